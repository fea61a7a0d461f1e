// One lock per route directory, so that runs of the two phases in the same
// working directory do not trip over each other: a teach run holds it
// exclusively from before it empties the staging area until its commit is
// done, a navigation run holds it shared while it reads the route.
//
// The lock is an advisory lock (flock) on each directory of the route itself
// (RoutePaths::directories), so no lock file is added to the route; a
// symbolic link to the directory locks its target. The lock goes with the
// object, and with the process when it ends in any way.
#pragma once

#include <string>
#include <vector>

namespace waymark {

class RouteLock {
 public:
  enum class Mode { Shared, Exclusive };

  RouteLock() = default;
  RouteLock(const RouteLock&) = delete;
  RouteLock& operator=(const RouteLock&) = delete;
  RouteLock(RouteLock&& other) noexcept;
  RouteLock& operator=(RouteLock&& other) noexcept;
  ~RouteLock();

  // Locks every existing directory of `dirs`, in order, trying again for up to
  // `waitMs` while another run holds one. False, with a one-line reason in
  // `error` (which directory, and that another waymark run teaches or replays
  // the route there), when a lock cannot be had; then nothing stays locked.
  // Paths that do not exist, or are not directories, are skipped (their use
  // fails later with its own reason).
  bool acquire(const std::vector<std::string>& dirs, Mode mode, int waitMs, std::string& error);

  // Drops every lock held (also done by the destructor).
  void release();

  bool held() const { return !fds_.empty(); }

 private:
  std::vector<int> fds_;
};

}  // namespace waymark
