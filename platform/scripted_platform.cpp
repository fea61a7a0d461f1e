/*
 * Answers a program's window, key, camera and timing calls from a script held in memory, appending
 * an Event for most of them. Frames pass from generator_ through nextFrame, which every Source
 * calls on its owner. The resulting framesRead_ count also decides which after-frame key waitKey
 * returns and when stopSignalled turns true. No call blocks: durations are added to nowUs_, the
 * value behind tickCount.
 */
#include "platform/scripted_platform.hpp"

#include <algorithm>

namespace platform {

void ScriptedPlatform::record(EventKind kind, std::string title, std::string text, cv::Mat image,
                              int a, int b, int c) {
  events_.push_back(Event{kind, std::move(title), std::move(text), std::move(image), a, b, c});
}

// Keeps no position of its own, so a second source continues where the first stopped. It holds a
// plain reference, so the platform must outlive it.
class ScriptedPlatform::Source : public FrameSource {
 public:
  explicit Source(ScriptedPlatform& owner) : owner_(owner) {}
  bool read(cv::Mat& frame) override { return owner_.nextFrame(frame); }

 private:
  ScriptedPlatform& owner_;
};

void ScriptedPlatform::setFrames(std::vector<cv::Mat> frames) {
  auto shared = std::make_shared<std::vector<cv::Mat>>(std::move(frames));
  // Copies of this std::function share one vector through the pointer, so the frames themselves
  // are not duplicated.
  generator_ = [shared](int index, cv::Mat& frame) {
    if (index < 0 || index >= static_cast<int>(shared->size())) return false;
    frame = (*shared)[static_cast<std::size_t>(index)];
    return true;
  };
}

void ScriptedPlatform::setFrameGenerator(std::function<bool(int, cv::Mat&)> generator) {
  generator_ = std::move(generator);
}

bool ScriptedPlatform::nextFrame(cv::Mat& frame) {
  // Time advances even when the read then fails; 40 ms per read adds 40000 us.
  nowUs_ += msPerFrameRead * 1000.0;
  cv::Mat produced;
  // An empty image counts as no frame. A failed read leaves framesRead_ unchanged, so the next one
  // asks for the same index again.
  if (!generator_ || !generator_(framesRead_, produced) || produced.empty()) {
    frame.release();
    return false;
  }
  // Hand out a private copy, so that drawing on it never alters the script.
  frame = produced.clone();
  ++framesRead_;
  return true;
}

void ScriptedPlatform::setTrackbar(const std::string& window, const std::string& trackbar,
                                   int value) {
  // The map key is window first, the reverse of createTrackbar's argument order. Unknown trackbars
  // and null bindings are ignored.
  auto it = trackbars_.find({window, trackbar});
  if (it != trackbars_.end() && it->second) *it->second = value;
}

std::vector<ScriptedPlatform::Event> ScriptedPlatform::eventsOf(EventKind kind) const {
  std::vector<Event> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [kind](const Event& e) { return e.kind == kind; });
  return out;
}

std::vector<cv::Mat> ScriptedPlatform::shown(const std::string& title) const {
  std::vector<cv::Mat> out;
  for (const Event& e : events_)
    if (e.kind == EventKind::Show && e.title == title) out.push_back(e.image);
  return out;
}

std::vector<std::string> ScriptedPlatform::shownTitles() const {
  std::vector<std::string> out;
  for (const Event& e : events_)
    if (e.kind == EventKind::Show) out.push_back(e.title);
  return out;
}

std::vector<std::string> ScriptedPlatform::openWindows() const {
  return windows_;
}

std::unique_ptr<FrameSource> ScriptedPlatform::openFrameSource(const std::string& captureSource) {
  const bool known = parseCaptureSource(captureSource).has_value();
  std::unique_ptr<FrameSource> source;
  if (known && !failOpen_) source = std::make_unique<Source>(*this);
  // Failed opens are recorded too, with a = 0.
  record(EventKind::OpenSource, {}, captureSource, {}, source ? 1 : 0);
  return source;
}

void ScriptedPlatform::namedWindow(const std::string& title) {
  // Creating a window twice keeps one entry but records two events.
  if (std::find(windows_.begin(), windows_.end(), title) == windows_.end())
    windows_.push_back(title);
  record(EventKind::NamedWindow, title);
}

void ScriptedPlatform::moveWindow(const std::string& title, int x, int y) {
  record(EventKind::MoveWindow, title, {}, {}, x, y);
}

void ScriptedPlatform::showImage(const std::string& title, const cv::Mat& image) {
  // Copying a cv::Mat shares its pixels, so without the clone a caller reusing its buffer would
  // change the recorded image.
  record(EventKind::Show, title, {}, image.clone());
}

void ScriptedPlatform::destroyWindow(const std::string& title) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), title), windows_.end());
  record(EventKind::Destroy, title);
}

void ScriptedPlatform::createTrackbar(const std::string& trackbar, const std::string& window,
                                      int* value, int maxValue) {
  // Like highgui: the first registration's binding stays.
  trackbars_.emplace(std::make_pair(window, trackbar), value);
  // Records the value passed in this call, even when an earlier binding was kept.
  record(EventKind::Trackbar, window, trackbar, {}, value ? *value : 0, maxValue);
}

int ScriptedPlatform::waitKey(int delayMs) {
  const int waitIndex = keyWaits_++;
  // Runs before the lookups, so the hook can still script a key for this very wait.
  if (waitHook_) waitHook_(waitIndex);
  int key = -1;
  if (auto it = keysByWait_.find(waitIndex); it != keysByWait_.end()) {
    key = it->second;
  } else if (framesRead_ - 1 != lastFrameKeyed_) {
    // Each frame's key is given once: a key set after frame 4 is found when framesRead_ is 5, then
    // lastFrameKeyed_ = 4 blocks it at later waits. Before the first read both sides are -1, so
    // nothing is looked up.
    if (auto it2 = keysAfterFrame_.find(framesRead_ - 1); it2 != keysAfterFrame_.end()) {
      key = it2->second;
      lastFrameKeyed_ = framesRead_ - 1;
    }
  }
  // A stop overrides the scripted key, which is used up all the same.
  if (stopSignalled()) key = kEscapeKey;
  if (delayMs > 0) nowUs_ += delayMs * 1000.0;
  record(EventKind::WaitKey, {}, {}, {}, delayMs, key);
  return key;
}

void ScriptedPlatform::messageBox(const std::string& text, const std::string& title) {
  record(EventKind::Box, title, text);
}

void ScriptedPlatform::beep(int frequencyHz, int durationMs) {
  nowUs_ += durationMs * 1000.0;
  record(EventKind::Beep, {}, {}, {}, frequencyHz, durationMs);
}

void ScriptedPlatform::sleep(int ms) {
  nowUs_ += ms * 1000.0;
  record(EventKind::Sleep, {}, {}, {}, ms);
}

void ScriptedPlatform::reportFrame(const FrameReport& report) {
  frameReports_.push_back(report);
  record(EventKind::Turn, {}, {}, {}, report.turn, report.segment, report.segmentCount);
}

void ScriptedPlatform::reportPhase(const PhaseReport& report) {
  phaseReports_.push_back(report);
}

}  // namespace platform
