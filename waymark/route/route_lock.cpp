/*
 * Takes flock locks on a list of directories as one unit: acquire() opens each directory, keeps
 * its descriptor in fds_ and polls for the lock until a deadline that the whole list shares. The
 * descriptors are the only state, so closing them in release() is what unlocks, and the failure
 * paths go through it too. A move empties the source, so that one object alone closes each
 * descriptor.
 */
#include "waymark/route/route_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace waymark {

RouteLock::RouteLock(RouteLock&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}

RouteLock& RouteLock::operator=(RouteLock&& other) noexcept {
  if (this != &other) {
    release();
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

RouteLock::~RouteLock() {
  release();
}

void RouteLock::release() {
  for (const int fd : fds_) ::close(fd);  // closing drops the lock
  fds_.clear();
}

bool RouteLock::acquire(const std::vector<std::string>& dirs, Mode mode, int waitMs,
                        std::string& error) {
  // Drops the old locks first: flock would treat a new descriptor for the same directory as a
  // rival, even within one object.
  release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const int operation = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (const std::string& dir : dirs) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // nothing there to lock
      error = "cannot open directory " + dir + " to lock the route: " + std::strerror(errno);
      release();
      return false;
    }
    // Stored before the lock is tried, so that release() closes it on failure too.
    fds_.push_back(fd);
    while (::flock(fd, operation) != 0) {
      if (errno == EINTR) continue;
      // With waitMs 0 the deadline has passed by now, so a busy directory is refused at once.
      if (errno == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      error = errno == EWOULDBLOCK
                  ? "the route in " + dir +
                        " is in use by another waymark run (teaching or replaying it); try "
                        "again when that run has ended"
                  : "cannot lock directory " + dir + ": " + std::strerror(errno);
      release();
      return false;
    }
  }
  return true;
}

}  // namespace waymark
