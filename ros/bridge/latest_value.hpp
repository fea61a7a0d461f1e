// The newest of a stream of values handed from one thread to another: a
// writer puts values as they come, a reader takes the newest one it has not
// seen yet, and older unseen values are dropped. A camera stream read this way
// never falls behind the scene, whatever the reader's pace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace rosbridge {

template <class T>
class LatestValue {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores `value` as the newest one and wakes a waiting reader.
  void put(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      value_ = std::move(value);
      ++sequence_;
      lastPut_ = Clock::now();
    }
    changed_.notify_all();
  }

  // The newest value put after the one numbered *seen (0: none seen yet), and
  // its number in *seen. When there is none yet, waits for one: until `silence`
  // has passed since the latest put, or, when nothing was ever put, for up to
  // `firstWait` (zero: without limit) or until `abandon` returns true (checked
  // every 50 ms). Returns nothing when the wait ends without a new value.
  std::optional<T> takeNewer(std::uint64_t* seen, Clock::duration silence,
                             Clock::duration firstWait, const std::function<bool()>& abandon) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto start = Clock::now();
    for (;;) {
      if (sequence_ > *seen) {
        *seen = sequence_;
        return value_;
      }
      const auto now = Clock::now();
      std::optional<Clock::time_point> deadline;
      if (sequence_ > 0) {
        deadline = lastPut_ + silence;
      } else {
        if (abandon && abandon()) return std::nullopt;
        if (firstWait > Clock::duration::zero()) deadline = start + firstWait;
      }
      if (deadline && now >= *deadline) return std::nullopt;
      auto until = now + std::chrono::milliseconds(50);
      if (deadline && *deadline < until) until = *deadline;
      changed_.wait_until(lock, until);
    }
  }

  // Time since the latest put; nothing when no value was ever put.
  std::optional<Clock::duration> sinceLastPut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sequence_ == 0) return std::nullopt;
    return Clock::now() - lastPut_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_{};
  std::uint64_t sequence_ = 0;
  Clock::time_point lastPut_{};
};

}  // namespace rosbridge
