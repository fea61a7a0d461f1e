#include "waymark/teach/teach_phase.hpp"

#include "waymark/route/route_commit.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace waymark {
namespace {

const std::string kTeachWindow = "TEACH PHASE";
const cv::Scalar kBlue(255, 0, 0);
const cv::Scalar kRed(0, 0, 255);
const cv::Scalar kYellow(0, 255, 255);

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

// Checks that the staged files read back as a whole route of `segments`
// segments of w x h milestone images, before they may replace the old route
// (a full disk, say, truncates a file storage without any error).
bool stagedRouteReadsBack(const RouteFiles& files, int segments, cv::Size frameSize,
                          std::string& error) {
  const std::optional<int> count = readSegmentCount(RouteFiles::staged(files.segNum));
  if (!count || *count != segments) {
    error = "segment count does not read back";
    return false;
  }
  try {
    cv::FileStorage keyPoints(RouteFiles::staged(files.keyPoints), cv::FileStorage::READ);
    cv::FileStorage descriptors(RouteFiles::staged(files.descriptors), cv::FileStorage::READ);
    if (!keyPoints.isOpened() || !descriptors.isOpened()) {
      error = "route files do not open";
      return false;
    }
    const std::vector<cv::String> keys = keyPoints.root().keys();
    if (static_cast<int>(keys.size()) != segments || descriptors.root().keys() != keys) {
      error = "route files do not hold every segment";
      return false;
    }
    for (int s = 0; s < segments; ++s) {
      const cv::FileNode records = keyPoints[segmentNodeName(s)];
      const cv::FileNode values = descriptors[segmentNodeName(s)];
      // A segment without features reads back as an empty (NONE) node.
      if (keys[static_cast<std::size_t>(s)] != segmentNodeName(s) ||
          !(records.isSeq() || records.isNone()) || !(values.isSeq() || values.isNone()) ||
          records.size() % kKeypointValues != 0 || values.size() % kDescriptorLength != 0 ||
          records.size() / kKeypointValues != values.size() / kDescriptorLength) {
        error = "segment " + std::to_string(s) + " does not read back";
        return false;
      }
    }
  } catch (const cv::Exception& e) {
    error = e.what();
    return false;
  }
  for (int s = 0; s < segments; ++s) {
    const cv::Mat image =
        cv::imread(RouteFiles::staged(RouteFiles::milestone(s)), cv::IMREAD_GRAYSCALE);
    if (image.size() != frameSize) {
      error = "milestone image " + std::to_string(s) + " does not read back";
      return false;
    }
  }
  return true;
}

// Flag of the mask pixel a reference position rounds to; positions on the
// far edge (rounding to column w or row h) use the nearest pixel.
uchar& maskFlag(cv::Mat& mask, cv::Point2f pt) {
  const int row = std::clamp(cvRound(pt.y), 0, mask.rows - 1);
  const int col = std::clamp(cvRound(pt.x), 0, mask.cols - 1);
  return mask.at<uchar>(row, col);
}

void showSaveError(platform::Platform& platform, const std::string& text) {
  platform.messageBox(text, "File save error");
}

}  // namespace

void TeachSegment::start(int segmentIndex, const cv::Mat& frame, const SurfParams& params) {
  index = segmentIndex;
  frame.copyTo(imageCopy);
  referenceIndex = DescriptorIndex();  // lets the extraction reuse the descriptor buffer
  extractFeatures(imageCopy, image, params, reference);
  referenceIndex = DescriptorIndex(reference.descriptors);
  mileStoneMask.create(frame.rows, frame.cols, CV_8UC1);
  mileStoneMask.setTo(0);
}

TeachFrameResult processTeachFrame(const cv::Mat& frame, int subSegment, TeachSegment& segment,
                                   const SurfParams& params, const OverlayFont& font,
                                   TeachFrameWork& work, RouteWriter& writer) {
  const int w = frame.cols;
  const int h = frame.rows;
  TeachFrameResult result;
  extractFeatures(frame, work.object, params, work.current);
  result.noFeatures = work.current.empty() || segment.reference.empty();

  work.correspond.create(2 * h, w, frame.type());
  frame.copyTo(work.correspond(cv::Rect(0, 0, w, h)));
  segment.imageCopy.copyTo(work.correspond(cv::Rect(0, h, w, h)));

  if (!result.noFeatures) {
    work.ptpairsOld.clear();
    work.ptpairs.clear();
    segment.referenceIndex.findCorrespondences(work.current.descriptors, work.ptpairsOld,
                                               params.threads);
    filterByDirection(work.current.keypoints, segment.reference.keypoints, work.ptpairsOld,
                      work.ptpairs, h);
    const int length = segment.reference.descriptors.cols;
    result.keptPairs = static_cast<int>(work.ptpairs.size() / 2);
    for (int p = 0; p < result.keptPairs; ++p) {
      const int objectIndex = work.ptpairs[static_cast<std::size_t>(2 * p)];
      const int imageIndex = work.ptpairs[static_cast<std::size_t>(2 * p + 1)];
      const SurfPoint& o = work.current.keypoints[static_cast<std::size_t>(objectIndex)];
      const SurfPoint& m = segment.reference.keypoints[static_cast<std::size_t>(imageIndex)];
      cv::line(work.correspond, cv::Point(cvRound(o.pt.x), cvRound(o.pt.y)),
               cv::Point(cvRound(m.pt.x), cvRound(static_cast<float>(h) + m.pt.y)), kYellow, 1,
               cv::LINE_8, 0);
      uchar& written = maskFlag(segment.mileStoneMask, m.pt);
      if (written == 1) continue;
      writer.storeFeature(m, segment.reference.descriptors.ptr<float>(imageIndex), length, p);
      written = 1;
      ++result.storedFeatures;
    }
  }

  if (result.noFeatures)
    drawOverlayText(work.correspond, "NO FEATURE POINTS", cv::Point(20, 50), font, kRed);
  drawOverlayText(work.correspond, "SEGMENT: " + std::to_string(segment.index),
                  cv::Point(20, h + 30), font, kBlue);
  drawOverlayText(work.correspond, "SUB-SEGMENT: " + std::to_string(subSegment), cv::Point(20, 30),
                  font, kBlue);
  return result;
}

namespace {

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

int runTeach(platform::Platform& platform, const std::string& keyPointsFile,
             const std::string& descriptorsFile, const std::string& segNumFile, int windowX,
             int windowY) {
  const OverlayFont font = makeOverlayFont();

  // The route store must be able to take the new route before anything is
  // recorded; an interrupted commit of an earlier run is completed first, so
  // that emptying the staging area cannot destroy a committed route.
  const RouteFiles files{keyPointsFile, descriptorsFile, segNumFile};
  const fs::path journal = commitJournalPath(segNumFile);
  const std::vector<fs::path> dirs = files.directories();
  std::string error;
  if (recoverRouteStore(segNumFile, &error) == RecoveryOutcome::Failed) {
    platform.diagnostics() << "waymark: the route saved before cannot be completed: " << error
                           << "\n";
    const fs::path journalDir = journal.parent_path();
    showSaveError(platform, "Can't write to directory " +
                                (journalDir.empty() ? std::string(".") : journalDir.string()) +
                                ".");
    return kTeachCannotSave;
  }
  for (const fs::path& dir : dirs) {
    if (!prepareStagingDir(dir, error)) {
      platform.diagnostics() << "waymark: " << error << "\n";
      showSaveError(platform, "Can't write to directory " + dir.string() + ".");
      return kTeachCannotSave;
    }
  }
  const StagingCleanup cleanup(dirs, journal);

  std::unique_ptr<platform::FrameSource> capture =
      openFrameSource(platform, platform.settings().captureSource);
  cv::Mat lastFrame;
  if (!runWarmUp(platform, capture.get(), windowX, windowY, font, lastFrame)) return kTeachNoFrame;
  const int w = lastFrame.cols;
  const int h = lastFrame.rows;

  RouteWriter writer;
  if (!writer.open(RouteFiles::staged(keyPointsFile), RouteFiles::staged(descriptorsFile))) {
    showSaveError(platform, "Can't save the route. The previous route is kept.");
    return kTeachCannotSave;
  }
  TeachSegment segment;
  TeachFrameWork work;
  work.correspond.create(2 * h, w, lastFrame.type());
  platform.namedWindow(kTeachWindow);
  platform.moveWindow(kTeachWindow, windowX, windowY);
  std::ostream& console = platform.console();
  console << "START TEACH\n" << std::flush;

  // A frame that is missing, or does not fit the images sized from the
  // warm-up, ends the run; nothing of it replaces the old route.
  cv::Mat frame;
  auto readFrame = [&]() {
    return capture->read(frame) && frame.size() == lastFrame.size() &&
           frame.type() == lastFrame.type();
  };
  auto abortRun = [&]() {
    platform.messageBox("Image can't be loaded.", "Image load error");
    platform.destroyWindow(kTeachWindow);
    capture.reset();
    return kTeachNoFrame;
  };

  bool milestonesSaved = true;
  int frameNumber = 0;
  signed char pressedKey = 0;
  int segmentIndex = 0;
  while (segmentIndex < kMaxSegments && pressedKey != platform::kEscapeKey) {
    const SurfParams params = makeSurfParams();
    if (!readFrame()) return abortRun();
    segment.start(segmentIndex, frame, params);
    console << "Image Descriptors: " << segment.reference.size() << "\n" << std::flush;
    reportTeachFrame(platform, ++frameNumber, segmentIndex, true,
                     static_cast<int>(segment.reference.size()), -1, -1);
    writer.beginSegment(segmentIndex);

    const std::int64_t segmentStartTicks = platform.tickCount();
    double elapsedMs = 0.0;
    int subSegment = 0;
    while (elapsedMs <= kSegmentDurationMs && pressedKey != platform::kEscapeKey) {
      if (!readFrame()) return abortRun();
      const TeachFrameResult result =
          processTeachFrame(frame, subSegment, segment, params, font, work, writer);
      console << "Object Descriptors: " << work.current.size() << "\n" << std::flush;
      reportTeachFrame(platform, ++frameNumber, segmentIndex, false,
                       static_cast<int>(work.current.size()),
                       static_cast<int>(work.ptpairsOld.size() / 2), result.keptPairs);
      platform.showImage(kTeachWindow, work.correspond);
      pressedKey = static_cast<signed char>(platform.waitKey(1) & 0xFF);
      work.current.clear();
      ++subSegment;
      elapsedMs = static_cast<double>(platform.tickCount() - segmentStartTicks) /
                  (platform.tickFrequency() * 1000.0);
    }

    writer.endSegment();
    segment.reference.clear();
    milestonesSaved = saveMilestoneImage(RouteFiles::staged(RouteFiles::milestone(segmentIndex)),
                                         segment.image) &&
                      milestonesSaved;
    ++segmentIndex;
  }

  bool saved = true;
  if (!writeSegmentCount(RouteFiles::staged(segNumFile), segmentIndex)) {
    error = "the segment count cannot be written";
    saved = false;
  } else if (!milestonesSaved) {
    error = "a milestone image cannot be written";
    saved = false;
  }
  writer.release();
  if (saved) saved = stagedRouteReadsBack(files, segmentIndex, lastFrame.size(), error);
  if (saved) {
    std::vector<StagedFile> commit;
    for (int s = 0; s < segmentIndex; ++s)
      commit.push_back({RouteFiles::staged(RouteFiles::milestone(s)), RouteFiles::milestone(s)});
    for (const std::string& file : {keyPointsFile, descriptorsFile, segNumFile})
      commit.push_back({RouteFiles::staged(file), file});
    saved = commitRoute(commit, journal, error);
  }
  capture.reset();
  if (!saved) {
    platform.diagnostics() << "waymark: the new route cannot be saved: " << error << "\n";
    showSaveError(platform, "Can't save the route. The previous route is kept.");
  }
  platform.destroyWindow(kTeachWindow);
  return saved ? kTeachDone : kTeachCannotSave;
}

}  // namespace

int teachPhase(platform::Platform& platform, const std::string& keyPointsFile,
               const std::string& descriptorsFile, const std::string& segNumFile, int windowX,
               int windowY) {
  platform.reportPhase({platform::Phase::Teach, false, 0, {}});
  const int status =
      runTeach(platform, keyPointsFile, descriptorsFile, segNumFile, windowX, windowY);
  platform.reportPhase({platform::Phase::Teach, true, status, {}});
  return status;
}

}  // namespace waymark
