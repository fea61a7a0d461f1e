#include "platform/latest_frame_source.hpp"

#include <utility>

namespace platform {

LatestFrameSource::LatestFrameSource(std::unique_ptr<FrameSource> inner,
                                     std::chrono::milliseconds staleAfter)
    : inner_(std::move(inner)), staleAfter_(staleAfter), lastArrival_(Clock::now()) {
  grabber_ = std::thread([this] { grab(); });
}

LatestFrameSource::~LatestFrameSource() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  grabber_.join();
}

void LatestFrameSource::grab() {
  cv::Mat buffer;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    bool ok = false;
    try {
      ok = inner_->read(buffer) && !buffer.empty();
    } catch (...) {
      ok = false;  // a capture that throws has lost its camera as surely as one that fails
    }
    // The inner source may reuse its buffer on its next read; the frame kept
    // for the caller must be one nobody else writes into.
    cv::Mat own;
    if (ok) own = buffer.clone();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!ok) {
        innerFailed_ = true;
      } else {
        newest_ = std::move(own);
        lastArrival_ = Clock::now();
      }
    }
    changed_.notify_all();
    if (!ok) return;
  }
}

bool LatestFrameSource::read(cv::Mat& frame) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!lost_) {
    // lastArrival_ moves only together with a new frame, which ends the wait,
    // so the deadline stays put while waiting.
    const Clock::time_point deadline = lastArrival_ + staleAfter_;
    changed_.wait_until(lock, deadline, [&] { return !newest_.empty() || innerFailed_; });
    // A frame older than the limit comes from a camera that has been silent
    // for that long: the caller read too late to see it fresh.
    if (innerFailed_ || newest_.empty() || Clock::now() - lastArrival_ >= staleAfter_) lost_ = true;
  }
  if (lost_) {
    newest_.release();
    frame.release();
    return false;
  }
  frame = std::move(newest_);
  newest_ = cv::Mat();
  return true;
}

}  // namespace platform
