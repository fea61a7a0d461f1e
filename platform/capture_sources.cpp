/*
 * Opens OpenCV captures and turns them into frame sources of two kinds. Streams and cameras get a
 * plain reader wrapped in LatestFrameSource, which applies the read time-out. A recorded video
 * gets a reader that paces itself by the steady clock and stays one frame ahead, so it can raise
 * the shared end flag together with the last frame. Each source owns its capture, moved in once it
 * has opened.
 */
#include "platform/capture_sources.hpp"

#include "platform/latest_frame_source.hpp"

#include <opencv2/videoio.hpp>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace platform {
namespace {

class CaptureSource : public FrameSource {
 public:
  explicit CaptureSource(cv::VideoCapture capture) : capture_(std::move(capture)) {}
  bool read(cv::Mat& frame) override { return capture_.read(frame) && !frame.empty(); }

 private:
  cv::VideoCapture capture_;
};

class VideoFileSource : public FrameSource {
 public:
  // `ended` must not be null, as it is written through when the look-ahead finds no further frame.
  // For a video of one frame that happens in the first read().
  VideoFileSource(cv::VideoCapture capture, std::shared_ptr<std::atomic<bool>> ended)
      : capture_(std::move(capture)), ended_(std::move(ended)) {
    const double fps = capture_.get(cv::CAP_PROP_FPS);
    // 25 fps gives 40 ms a frame. A missing or senseless rate gives 0, so a frame that also lacks
    // a usable timestamp is due at once.
    frameMs_ = (std::isfinite(fps) && fps > 0.0) ? 1000.0 / fps : 0.0;
    // Needs frameMs_ set. The clock starts after this first read, so the time spent decoding it
    // does not shorten the schedule.
    haveNext_ = readAhead();
    start_ = std::chrono::steady_clock::now();
  }

  bool hasFrames() const { return haveNext_; }

  bool read(cv::Mat& frame) override {
    if (!haveNext_) {
      frame.release();
      return false;
    }
    // Due times count from start_, not from the previous read, so delays do not add up. A caller
    // that is late finds the time already past, does not sleep, and catches up without skipping
    // frames.
    const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double, std::milli>(nextMs_));
    std::this_thread::sleep_until(due);
    current_ = std::move(next_);
    // With next_ empty the read-ahead needs a new buffer and cannot write over the pixels that
    // current_ and the caller's frame share.
    next_ = cv::Mat();
    haveNext_ = readAhead();
    if (!haveNext_) ended_->store(true);
    frame = current_;
    return true;
  }

 private:
  // Reads frame `index_` into next_ and works out when it is due.
  bool readAhead() {
    if (!capture_.read(next_) || next_.empty()) return false;
    // Usable means finite and not before the previous frame's. With 40 ms a frame, index_ 3 and
    // lastMs_ 80, a reported 0 is replaced by 120.
    double positionMs = capture_.get(cv::CAP_PROP_POS_MSEC);
    // The container's timestamp where it has a sane one, else the frame's
    // place at the nominal rate.
    if (!std::isfinite(positionMs) || positionMs < lastMs_)
      positionMs = frameMs_ * static_cast<double>(index_);
    nextMs_ = positionMs;
    lastMs_ = positionMs;
    ++index_;
    return true;
  }

  cv::VideoCapture capture_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::chrono::steady_clock::time_point start_;
  cv::Mat current_;
  cv::Mat next_;
  bool haveNext_ = false;
  double frameMs_ = 0.0;
  double nextMs_ = 0.0;
  double lastMs_ = 0.0;
  long index_ = 0;
};

}  // namespace

std::unique_ptr<FrameSource> openStreamSource(const std::string& url, int openTimeoutMs,
                                              int readTimeoutMs) {
  cv::VideoCapture capture;
  // Name and value pairs, passed to open() itself because the first one limits the opening.
  const std::vector<int> params = {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, openTimeoutMs,
                                   cv::CAP_PROP_READ_TIMEOUT_MSEC, readTimeoutMs};
  if (!capture.open(url, cv::CAP_FFMPEG, params) || !capture.isOpened()) return nullptr;
  return std::make_unique<LatestFrameSource>(std::make_unique<CaptureSource>(std::move(capture)),
                                             std::chrono::milliseconds(readTimeoutMs));
}

std::unique_ptr<FrameSource> openCameraSource(int index, int readTimeoutMs) {
  cv::VideoCapture capture;
  if (!capture.open(index) || !capture.isOpened()) return nullptr;
  return std::make_unique<LatestFrameSource>(std::make_unique<CaptureSource>(std::move(capture)),
                                             std::chrono::milliseconds(readTimeoutMs));
}

std::unique_ptr<FrameSource> openVideoFileSource(const std::string& path,
                                                 std::shared_ptr<std::atomic<bool>> ended) {
  cv::VideoCapture capture;
  if (!capture.open(path, cv::CAP_FFMPEG) || !capture.isOpened()) return nullptr;
  auto source = std::make_unique<VideoFileSource>(std::move(capture), std::move(ended));
  if (!source->hasFrames()) return nullptr;
  return source;
}

}  // namespace platform
