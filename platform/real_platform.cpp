#include "platform/real_platform.hpp"

#include "platform/capture_sources.hpp"
#include "platform/display.hpp"
#include "platform/error_box.hpp"
#include "platform/stop_signal.hpp"
#include "platform/tone.hpp"
#include "platform/view_saver.hpp"

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest stretch a key wait spends inside highgui or asleep before it looks
// at the stop flag again.
constexpr int kWaitSliceMs = 20;

// A video source that says, once, how many frames the video had when a read
// finds it over: a video shorter than a phase's warm-up is told apart from a
// camera that delivers nothing.
class CountedVideoSource : public FrameSource {
 public:
  CountedVideoSource(std::unique_ptr<FrameSource> video, std::string file)
      : video_(std::move(video)), file_(std::move(file)) {}
  bool read(cv::Mat& frame) override {
    if (video_->read(frame)) {
      ++frames_;
      return true;
    }
    if (!told_) {
      std::cerr << "the video " << file_ << " has no frame after its " << frames_
                << (frames_ == 1 ? " frame" : " frames") << std::endl;
      told_ = true;
    }
    return false;
  }

 private:
  std::unique_ptr<FrameSource> video_;
  std::string file_;
  int frames_ = 0;
  bool told_ = false;
};

extern "C" void onTrackbarMoved(int position, void* value) {
  *static_cast<int*>(value) = position;
}

}  // namespace

struct RealPlatform::Impl {
  // Before anything that may start Qt; destroyed after it all.
  std::optional<PrivateRuntimeDir> runtimeDir;
  bool headless = false;
  bool boxesOnStderr = false;
  StopSignals signals;
  std::shared_ptr<std::atomic<bool>> videoEnded = std::make_shared<std::atomic<bool>>(false);
  std::optional<ViewSaver> viewSaver;
  TonePlayer tone;
  std::set<std::pair<std::string, std::string>> trackbars;  // (window, trackbar)
};

std::string streamUrl(const std::string& cameraHost) {
  return "http://" + cameraHost + "/mjpg/video.mjpg";
}

RealPlatform::RealPlatform(RunSettings settings, RealPlatformOptions options)
    : Platform(std::move(settings)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->headless = options_.headless;
  if (!impl_->headless) {
    switch (probeDisplay()) {
      case DisplayKind::None:
        std::cerr << "no display reachable (" << displayDescription() << "): running headless"
                  << std::endl;
        impl_->headless = true;
        break;
      case DisplayKind::Offscreen:
        // A modal box nobody can see would hold the run for ever.
        impl_->boxesOnStderr = true;
        break;
      case DisplayKind::Screen:
        break;
    }
  }
  if (impl_->headless) impl_->boxesOnStderr = true;
  // Windows and error boxes start Qt, which wants a runtime directory.
  if (!impl_->headless) impl_->runtimeDir.emplace();
  if (!options_.saveViewsDir.empty()) impl_->viewSaver.emplace(options_.saveViewsDir);
}

RealPlatform::~RealPlatform() {
  if (!impl_->headless) cv::destroyAllWindows();
}

bool RealPlatform::stopRequested() const {
  return StopSignals::requested() || impl_->videoEnded->load();
}

bool RealPlatform::stopSignalled() const {
  return StopSignals::requested();
}

bool RealPlatform::headless() const {
  return impl_->headless;
}

std::unique_ptr<FrameSource> RealPlatform::openFrameSource(const std::string& captureSource) {
  const std::optional<CaptureSourceKind> named = parseCaptureSource(captureSource);
  if (!named) return nullptr;
  // The operator learns which source failed; the run operations only see null.
  std::unique_ptr<FrameSource> source;
  std::string tried;
  if (!options_.videoFile.empty()) {
    // A video played again starts from its beginning, so its earlier end no
    // longer stands.
    impl_->videoEnded->store(false);
    source = openVideoFileSource(options_.videoFile, impl_->videoEnded);
    if (source)
      source = std::make_unique<CountedVideoSource>(std::move(source), options_.videoFile);
    tried = "the video " + options_.videoFile + " (no readable frames)";
  } else if (*named == CaptureSourceKind::kNetworkCamera) {
    const std::string url = streamUrl(settings().cameraHost);
    source = openStreamSource(url, options_.openTimeoutMs, options_.readTimeoutMs);
    tried = "the camera stream " + url;
  } else {
    source = openCameraSource(0, options_.readTimeoutMs);
    tried = "local camera 0";
  }
  if (!source) std::cerr << "cannot open " << tried << std::endl;
  return source;
}

void RealPlatform::namedWindow(const std::string& title) {
  if (impl_->headless) return;
  cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  keepGuiAlive();
}

void RealPlatform::moveWindow(const std::string& title, int x, int y) {
  if (impl_->headless) return;
  cv::moveWindow(title, x, y);
}

void RealPlatform::showImage(const std::string& title, const cv::Mat& image) {
  if (impl_->viewSaver) impl_->viewSaver->save(title, image);
  if (impl_->headless) return;
  cv::imshow(title, image);
  keepGuiAlive();
}

void RealPlatform::destroyWindow(const std::string& title) {
  for (auto it = impl_->trackbars.begin(); it != impl_->trackbars.end();)
    it = it->first == title ? impl_->trackbars.erase(it) : std::next(it);
  if (impl_->headless) return;
  cv::destroyWindow(title);
}

void RealPlatform::createTrackbar(const std::string& trackbar, const std::string& window,
                                  int* value, int maxValue) {
  // The first registration binds the value; later ones change nothing, in
  // both modes (highgui's Qt backend ignores them too).
  if (!impl_->trackbars.emplace(window, trackbar).second) return;
  if (impl_->headless) return;
  // Bound through the callback rather than highgui's deprecated value pointer;
  // the callback runs only inside key waits, like the pointer's updates.
  const int initial = *value;
  cv::createTrackbar(trackbar, window, nullptr, maxValue, onTrackbarMoved, value);
  cv::setTrackbarPos(trackbar, window, initial);
  *value = initial;
}

int RealPlatform::waitKey(int delayMs) {
  if (stopRequested()) return kEscapeKey;
  if (impl_->headless && delayMs <= 0) return -1;
  const bool forever = delayMs <= 0;
  const auto end = Clock::now() + std::chrono::milliseconds(std::max(delayMs, 0));
  while (true) {
    const auto now = Clock::now();
    if (!forever && now >= end) return -1;
    int sliceMs = kWaitSliceMs;
    if (!forever)
      sliceMs = static_cast<int>(std::min<long long>(
          sliceMs, std::chrono::ceil<std::chrono::milliseconds>(end - now).count()));
    const auto sliceEnd = now + std::chrono::milliseconds(sliceMs);
    if (!impl_->headless) {
      const int key = cv::waitKey(sliceMs);
      if (key != -1) return key;
    }
    // highgui returns at once when no window is open; the wait still lasts.
    std::this_thread::sleep_until(std::min(sliceEnd, forever ? sliceEnd : end));
    if (stopRequested()) return kEscapeKey;
  }
}

void RealPlatform::messageBox(const std::string& text, const std::string& title) {
  if (impl_->boxesOnStderr) {
    std::cerr << title << ": " << text << std::endl;
    return;
  }
  showErrorBox(title, text);
}

void RealPlatform::beep(int frequencyHz, int durationMs) {
  impl_->tone.play(frequencyHz, durationMs);
}

void RealPlatform::sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::int64_t RealPlatform::tickCount() {
  return cv::getTickCount();
}

double RealPlatform::tickFrequency() {
  return cv::getTickFrequency() / 1e6;
}

std::ostream& RealPlatform::console() {
  return std::cout;
}

std::ostream& RealPlatform::diagnostics() {
  return std::cerr;
}

void RealPlatform::reportFrame(const FrameReport& report) {
  // A teach frame decides no turn.
  if (!options_.printTurn || report.phase == Phase::Teach) return;
  std::cout << "turn " << report.turn;
  if (report.segmentCount > 0)
    std::cout << " segment " << report.segment << "/" << report.segmentCount;
  std::cout << std::endl;
}

void RealPlatform::reportPhase(const PhaseReport&) {}

}  // namespace platform
