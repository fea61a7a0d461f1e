// A live camera read as a robot needs it: the newest frame, not the oldest one
// still queued.
//
// A camera keeps sending frames whether or not the program keeps up; read in
// order, a program slower than the camera falls further behind the scene with
// every frame and, when the camera dies, goes on steering on frames queued long
// ago. LatestFrameSource puts a grabber thread in front of such a source: the
// thread reads the inner source continuously and keeps only the newest frame.
//
// read() hands out a frame that arrived after the one it handed out before,
// waiting for it when none has arrived yet: every processed frame is a new
// view of the scene, never the same view twice. A source that has sent no
// frame for `staleAfter` (counted from its last frame, or from the start when
// none came yet) is lost, and so is one whose inner read failed; from then on
// every read returns false at once, however rarely the caller reads.
#pragma once

#include "platform/platform.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class LatestFrameSource : public FrameSource {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the grabber on `inner` at once. `inner` is read only by the
  // grabber thread from then on.
  LatestFrameSource(std::unique_ptr<FrameSource> inner, std::chrono::milliseconds staleAfter);
  // Stops the grabber and joins it. A read of the inner source in progress is
  // waited for (the inner source's own time-out bounds it); no read starts
  // after this has begun.
  ~LatestFrameSource() override;
  LatestFrameSource(const LatestFrameSource&) = delete;
  LatestFrameSource& operator=(const LatestFrameSource&) = delete;

  // The newest frame that arrived after the previous read's; waits for one at
  // most until the source counts as lost. The frame is the caller's own: the
  // grabber never writes into it.
  bool read(cv::Mat& frame) override;

 private:
  void grab();

  std::unique_ptr<FrameSource> inner_;
  const Clock::duration staleAfter_;

  std::mutex mutex_;
  std::condition_variable changed_;
  cv::Mat newest_;  // newest frame not yet handed out; empty when there is none
  Clock::time_point lastArrival_;
  bool innerFailed_ = false;
  bool lost_ = false;
  bool stopping_ = false;

  std::thread grabber_;  // last: started once everything above is set up
};

}  // namespace platform
