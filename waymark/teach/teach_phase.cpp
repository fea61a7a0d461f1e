#include "waymark/teach/teach_phase.hpp"

#include "waymark/features/surf.hpp"
#include "waymark/route/route_commit.hpp"
#include "waymark/route/route_lock.hpp"
#include "waymark/route/route_store.hpp"
#include "waymark/startup/startup.hpp"
#include "waymark/teach/teach_step.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace waymark {
namespace {

const std::string kTeachWindow = "TEACH PHASE";
// How long a run waits for a replay to finish reading the route.
constexpr int kRouteLockWaitMs = 1000;

// The route files of one teach run: where they end up and where the run
// writes them first.
struct RouteFiles {
  std::string keyPoints, descriptors, segNum;

  std::vector<fs::path> directories() const {
    std::set<fs::path> dirs;
    for (const std::string& file : {keyPoints, descriptors, segNum}) {
      const fs::path dir = fs::path(file).parent_path();
      dirs.insert(dir.empty() ? fs::path(".") : dir);
    }
    dirs.insert(kMilestoneDir);
    return {dirs.begin(), dirs.end()};
  }
  static std::string staged(const std::string& finalPath) { return stagedPath(finalPath).string(); }
  static std::string milestone(int s) { return milestoneImagePath(kMilestoneDir, s); }
};

// Removes the staging directories when the run ends, unless a commit is
// pending in the journal (recovery then needs the staged files).
class StagingCleanup {
 public:
  StagingCleanup(std::vector<fs::path> dirs, fs::path journal)
      : dirs_(std::move(dirs)), journal_(std::move(journal)) {}
  StagingCleanup(const StagingCleanup&) = delete;
  StagingCleanup& operator=(const StagingCleanup&) = delete;
  ~StagingCleanup() {
    std::error_code ec;
    if (fs::exists(journal_, ec)) return;
    for (const fs::path& dir : dirs_) discardStagingDir(dir);
  }

 private:
  std::vector<fs::path> dirs_;
  fs::path journal_;
};

// Checks that the staged files read back through the store's readers as a
// whole route of `segments` segments of w x h milestone images, before they
// may replace the old route (a full disk, say, truncates a file storage
// without any error).
bool stagedRouteReadsBack(const RouteFiles& files, int segments, cv::Size frameSize,
                          std::string& error) {
  const std::optional<int> count = readSegmentCount(RouteFiles::staged(files.segNum), &error);
  if (!count) return false;
  if (*count != segments) {
    error = "the segment count reads back as " + std::to_string(*count) + ", not " +
            std::to_string(segments);
    return false;
  }
  const auto keypoints = readRouteKeypoints(RouteFiles::staged(files.keyPoints), segments, &error);
  if (!keypoints) return false;
  const auto descriptors =
      readRouteDescriptors(RouteFiles::staged(files.descriptors), segments, &error);
  if (!descriptors) return false;
  for (int s = 0; s < segments; ++s) {
    const std::size_t k = static_cast<std::size_t>(s);
    if ((*descriptors)[k].rows != static_cast<int>((*keypoints)[k].size())) {
      error = "segment " + std::to_string(s) + " does not read back";
      return false;
    }
    const std::optional<std::string> image =
        readMilestoneFile(RouteFiles::staged(RouteFiles::milestone(s)), frameSize, &error);
    if (!image) return false;
    if (decodeMilestone(*image).size() != frameSize) {
      error = "milestone image " + std::to_string(s) + " does not decode";
      return false;
    }
  }
  return true;
}

void showSaveError(platform::Platform& platform, const std::string& text) {
  platform.messageBox(text, "File save error");
}

// The facts of one teach frame: a segment's reference frame, or a later frame
// matched against it.
void reportTeachFrame(platform::Platform& platform, int frameNumber, int segmentIndex,
                      bool referenceFrame, int features, int rawPairs, int keptPairs) {
  platform::FrameReport report;
  report.phase = platform::Phase::Teach;
  report.frame = frameNumber;
  report.segment = segmentIndex + 1;
  report.features = features;
  report.rawPairs = rawPairs;
  report.keptPairs = keptPairs;
  report.referenceFrame = referenceFrame;
  platform.reportFrame(report);
}

// Step 1 of a run: creates the route directories when missing and locks them
// for this run alone, completes an interrupted commit of an earlier run (so
// that emptying the staging area cannot destroy a committed route), then makes
// sure every route directory can take the new route and empties its staging
// area. On failure the box has been shown and `why` says what went wrong.
bool prepareRouteStore(platform::Platform& platform, const RouteFiles& files,
                       const fs::path& journal, const std::vector<fs::path>& dirs, RouteLock& lock,
                       std::string& why) {
  std::vector<std::string> lockDirs;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) fs::create_directories(dir, ec);
    lockDirs.push_back(dir.string());
  }
  if (!lock.acquire(lockDirs, RouteLock::Mode::Exclusive, kRouteLockWaitMs, why)) {
    const fs::path journalDir = journal.parent_path();
    showSaveError(platform, "Can't write to directory " +
                                (journalDir.empty() ? std::string(".") : journalDir.string()) +
                                ".");
    return false;
  }
  if (recoverRouteStore({files.keyPoints, files.descriptors, files.segNum, kMilestoneDir}, &why) ==
      RecoveryOutcome::Failed) {
    why = "the route saved before cannot be completed: " + why;
    const fs::path journalDir = journal.parent_path();
    showSaveError(platform, "Can't write to directory " +
                                (journalDir.empty() ? std::string(".") : journalDir.string()) +
                                ".");
    return false;
  }
  for (const fs::path& dir : dirs) {
    if (!prepareStagingDir(dir, why)) {
      showSaveError(platform, "Can't write to directory " + dir.string() + ".");
      return false;
    }
  }
  return true;
}

// The recording of a run, from the first reference frame to the last frame of
// the last segment.
class Recording {
 public:
  Recording(platform::Platform& platform, platform::FrameSource& capture, const cv::Mat& lastFrame,
            const OverlayFont& font, Matcher matcher)
      : platform_(platform), capture_(capture), warmUpFrame_(lastFrame), font_(font) {
    work_.correspond.create(2 * lastFrame.rows, lastFrame.cols, lastFrame.type());
    segment_.matcher = matcher;
  }

  RouteWriter& writer() { return writer_; }
  // The upright features of every reference frame (route_store.hpp); not
  // open when their files cannot be written, which costs only the
  // "HISTOGRAM" replay its upright features.
  RouteWriter& uprightWriter() { return upright_; }
  bool escapePressed() const { return pressedKey_ == platform::kEscapeKey; }
  bool milestonesSaved() const { return milestonesSaved_; }
  // Features written per recorded segment.
  const std::vector<int>& storedFeatures() const { return storedFeatures_; }
  // Why the last recordSegment failed.
  const std::string& frameError() const { return frameError_; }

  // Records segment `segmentIndex`: its reference frame, then current frames
  // until its time is up or ESC is read, then its milestone image. False when
  // a frame is missing or does not fit the warm-up frames.
  bool recordSegment(int segmentIndex) {
    const SurfParams params = makeSurfParams();
    std::ostream& console = platform_.console();
    if (!readFrame()) return false;
    segment_.start(segmentIndex, frame_, params);
    console << "Image Descriptors: " << segment_.reference.size() << "\n" << std::flush;
    reportTeachFrame(platform_, ++frameNumber_, segmentIndex, true,
                     static_cast<int>(segment_.reference.size()), -1, -1);
    writer_.beginSegment(segmentIndex);
    if (upright_.isOpen()) recordUprightFeatures(segmentIndex, params);
    storedFeatures_.push_back(0);

    const std::int64_t segmentStartTicks = platform_.tickCount();
    double elapsedMs = 0.0;
    int subSegment = 0;
    while (elapsedMs <= kSegmentDurationMs && !escapePressed()) {
      if (!readFrame()) return false;
      const TeachFrameResult result =
          processTeachFrame(frame_, subSegment, segment_, params, font_, work_, writer_);
      storedFeatures_.back() += result.storedFeatures;
      console << "Object Descriptors: " << work_.current.size() << "\n" << std::flush;
      reportTeachFrame(platform_, ++frameNumber_, segmentIndex, false,
                       static_cast<int>(work_.current.size()),
                       static_cast<int>(work_.ptpairsOld.size()), result.keptPairs);
      platform_.showImage(kTeachWindow, work_.correspond);
      pressedKey_ = static_cast<signed char>(platform_.waitKey(1) & 0xFF);
      work_.current.clear();
      ++subSegment;
      elapsedMs = static_cast<double>(platform_.tickCount() - segmentStartTicks) /
                  (platform_.tickFrequency() * 1000.0);
    }

    writer_.endSegment();
    segment_.reference.clear();
    milestonesSaved_ = saveMilestoneImage(RouteFiles::staged(RouteFiles::milestone(segmentIndex)),
                                          segment_.image) &&
                       milestonesSaved_;
    return true;
  }

 private:
  // Every feature of the reference frame, described upright, as segment
  // `segmentIndex` of the upright files: the keypoints of the segment's
  // extraction described again along the image axes (the same as an upright
  // extraction of the frame, without its second detection).
  void recordUprightFeatures(int segmentIndex, const SurfParams& params) {
    describeUpright(segment_.image, segment_.reference.keypoints, params, uprightFeatures_);
    upright_.beginSegment(segmentIndex);
    for (std::size_t k = 0; k < uprightFeatures_.size(); ++k)
      upright_.storeFeature(uprightFeatures_.keypoints[k],
                            uprightFeatures_.descriptors.ptr<float>(static_cast<int>(k)),
                            kDescriptorLength, static_cast<int>(k));
    upright_.endSegment();
  }

  // A frame that is missing, or does not fit the images sized from the
  // warm-up, ends the run; nothing of it replaces the old route.
  bool readFrame() {
    if (!capture_.read(frame_) || frame_.empty()) {
      frameError_ = "the camera delivered no frame";
      return false;
    }
    if (frame_.size() != warmUpFrame_.size() || frame_.type() != warmUpFrame_.type()) {
      frameError_ = "a frame of " + std::to_string(frame_.cols) + " x " +
                    std::to_string(frame_.rows) + " differs from the warm-up frames of " +
                    std::to_string(warmUpFrame_.cols) + " x " + std::to_string(warmUpFrame_.rows);
      return false;
    }
    return true;
  }

  platform::Platform& platform_;
  platform::FrameSource& capture_;
  const cv::Mat& warmUpFrame_;
  const OverlayFont& font_;
  RouteWriter writer_;
  RouteWriter upright_;
  FeatureSet uprightFeatures_;
  TeachSegment segment_;
  TeachFrameWork work_;
  cv::Mat frame_;
  int frameNumber_ = 0;
  signed char pressedKey_ = 0;
  bool milestonesSaved_ = true;
  std::vector<int> storedFeatures_;
  std::string frameError_;
};

// Step 4 of a run: completes the staged route of `segments` segments, checks
// that it reads back and commits it over the previous route. On anything but
// Committed, `error` says why.
CommitOutcome saveRoute(const RouteFiles& files, const fs::path& journal, int segments,
                        Recording& recording, cv::Size frameSize, std::string& error) {
  bool ready = true;
  if (!writeSegmentCount(RouteFiles::staged(files.segNum), segments)) {
    error = "the segment count cannot be written";
    ready = false;
  } else if (!recording.milestonesSaved()) {
    error = "a milestone image cannot be written";
    ready = false;
  }
  recording.writer().release();
  if (ready) ready = stagedRouteReadsBack(files, segments, frameSize, error);
  if (!ready) return CommitOutcome::NotCommitted;
  std::vector<StagedFile> commit;
  for (int s = 0; s < segments; ++s)
    commit.push_back({RouteFiles::staged(RouteFiles::milestone(s)), RouteFiles::milestone(s)});
  for (const std::string& file : {files.keyPoints, files.descriptors, files.segNum})
    commit.push_back({RouteFiles::staged(file), file});
  return commitRoute(commit, journal, error);
}

// After the route's commit: its upright features replace the old ones, or,
// when there are none, the old ones go (they belong to the route replaced).
// A failure here leaves the "HISTOGRAM" replay on the described features;
// it checks that upright files belong to the route they lie beside.
void saveUprightFeatures(platform::Platform& platform, const RouteFiles& files,
                         Recording& recording) {
  const bool written = recording.uprightWriter().isOpen();
  recording.uprightWriter().release();
  for (const char* name : {kUprightKeyPointsName, kUprightDescriptorsName}) {
    const std::string file = fileBeside(files.keyPoints, name);
    std::error_code ec;
    if (written)
      fs::rename(RouteFiles::staged(file), file, ec);
    else
      fs::remove(file, ec);
    if (ec)
      platform.diagnostics() << "waymark: the upright features " << file
                             << " cannot be replaced: " << ec.message() << "\n";
  }
}

// What a run leaves behind, for its summary line.
struct TeachOutcome {
  int status = kTeachDone;
  std::vector<int> storedFeatures;  // per segment, when a route was committed
  std::optional<int> replacedSegments;
  bool partlyInPlace = false;  // committed, but a rename failed (see why)
  std::string why;             // why nothing was saved
};

int runTeach(platform::Platform& platform, const std::string& keyPointsFile,
             const std::string& descriptorsFile, const std::string& segNumFile, int windowX,
             int windowY, Matcher matcher, TeachOutcome& outcome) {
  const OverlayFont font = makeOverlayFont();

  const RouteFiles files{keyPointsFile, descriptorsFile, segNumFile};
  const fs::path journal = commitJournalPath(segNumFile);
  const std::vector<fs::path> dirs = files.directories();
  RouteLock lock;
  if (!prepareRouteStore(platform, files, journal, dirs, lock, outcome.why))
    return kTeachCannotSave;
  const StagingCleanup cleanup(dirs, journal);
  outcome.replacedSegments = readSegmentCount(segNumFile);

  std::unique_ptr<platform::FrameSource> capture =
      platform.openFrameSource(platform.settings().captureSource);
  cv::Mat lastFrame;
  switch (runWarmUp(platform, capture.get(), windowX, windowY, font, lastFrame)) {
    case WarmUpEnd::NoFrame:
      outcome.why = "the camera delivered no frame during the warm-up";
      return kTeachNoFrame;
    case WarmUpEnd::Stopped:
      // ESC before the first segment: no segment, so nothing to commit.
      outcome.why = "stopped during the warm-up, before any segment was recorded";
      return kTeachCannotSave;
    case WarmUpEnd::Done:
      break;
  }
  if (lastFrame.cols > kMaxFrameSide || lastFrame.rows > kMaxFrameSide) {
    outcome.why = "frames of " + std::to_string(lastFrame.cols) + " x " +
                  std::to_string(lastFrame.rows) + " are larger than the largest frame taken, " +
                  std::to_string(kMaxFrameSide) + " x " + std::to_string(kMaxFrameSide);
    platform.messageBox("Image can't be loaded.", "Image load error");
    return kTeachNoFrame;
  }

  Recording recording(platform, *capture, lastFrame, font, matcher);
  if (!recording.writer().open(RouteFiles::staged(keyPointsFile),
                               RouteFiles::staged(descriptorsFile))) {
    outcome.why = "the staged route files cannot be opened for writing";
    showSaveError(platform, "Can't save the route. The previous route is kept.");
    return kTeachCannotSave;
  }
  if (!recording.uprightWriter().open(
          RouteFiles::staged(fileBeside(keyPointsFile, kUprightKeyPointsName)),
          RouteFiles::staged(fileBeside(keyPointsFile, kUprightDescriptorsName)))) {
    platform.diagnostics() << "waymark: the upright features cannot be written; the route is "
                              "saved without them\n";
  }
  platform.namedWindow(kTeachWindow);
  platform.moveWindow(kTeachWindow, windowX, windowY);
  platform.console() << "START TEACH\n" << std::flush;

  int segments = 0;
  while (segments < kMaxSegments && !recording.escapePressed()) {
    if (!recording.recordSegment(segments)) {
      outcome.why = recording.frameError();
      platform.messageBox("Image can't be loaded.", "Image load error");
      platform.destroyWindow(kTeachWindow);
      capture.reset();
      return kTeachNoFrame;
    }
    ++segments;
  }
  capture.reset();

  const std::vector<int>& stored = recording.storedFeatures();
  CommitOutcome saved = CommitOutcome::NotCommitted;
  std::string error;
  if (std::all_of(stored.begin(), stored.end(), [](int n) { return n == 0; })) {
    // Such a route could never be replayed (a covered lens, a blank stream).
    error = "no segment has features";
    recording.writer().release();
  } else {
    saved = saveRoute(files, journal, segments, recording, lastFrame.size(), error);
  }
  if (saved == CommitOutcome::Committed) saveUprightFeatures(platform, files, recording);
  int status = kTeachDone;
  if (saved == CommitOutcome::Committed) {
    outcome.storedFeatures = stored;
  } else if (saved == CommitOutcome::Incomplete) {
    outcome.storedFeatures = stored;
    outcome.partlyInPlace = true;
    outcome.why = error;
    showSaveError(platform, "Can't save the route completely. The next run completes it.");
    status = kTeachCannotSave;
  } else {
    outcome.why = error;
    showSaveError(platform, "Can't save the route. The previous route is kept.");
    status = kTeachCannotSave;
  }
  platform.destroyWindow(kTeachWindow);
  return status;
}

}  // namespace

std::string teachSummaryLine(const std::vector<int>& storedFeatures,
                             std::optional<int> replacedSegments, bool partlyInPlace,
                             const std::string& why) {
  std::string line = "waymark: teach: ";
  if (storedFeatures.empty()) return line + "nothing saved, the previous route is kept: " + why;
  int total = 0;
  std::string each;
  for (const int n : storedFeatures) {
    total += n;
    each += (each.empty() ? "" : ", ") + std::to_string(n);
  }
  const int segments = static_cast<int>(storedFeatures.size());
  line += (partlyInPlace ? "committed " : "saved ") + std::to_string(segments) +
          (segments == 1 ? " segment" : " segments") + " with " + std::to_string(total) +
          (total == 1 ? " feature" : " features") + " (" + each + ")";
  if (replacedSegments && *replacedSegments > segments) {
    line += "; the route it replaces had " + std::to_string(*replacedSegments) + " segments";
  }
  if (partlyInPlace) line += "; not all of it is in place yet: " + why;
  return line;
}

int teachPhase(platform::Platform& platform, const std::string& keyPointsFile,
               const std::string& descriptorsFile, const std::string& segNumFile, int windowX,
               int windowY, Matcher matcher) {
  platform.reportPhase({platform::Phase::Teach, false, 0, {}});
  TeachOutcome outcome;
  const int status = runTeach(platform, keyPointsFile, descriptorsFile, segNumFile, windowX,
                              windowY, matcher, outcome);
  platform.diagnostics() << teachSummaryLine(outcome.storedFeatures, outcome.replacedSegments,
                                             outcome.partlyInPlace, outcome.why)
                         << "\n";
  platform.reportPhase({platform::Phase::Teach, true, status, {}});
  return status;
}

}  // namespace waymark
