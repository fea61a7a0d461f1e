/*
 * Reads a file through one descriptor, which is opened without waiting, checked for kind and size,
 * and only then read. A check that fails leaves a short reason for the caller to put in its own
 * message. The words for the kinds of file are shared with the function that looks at a path
 * without opening it.
 */
#include "waymark/route/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace waymark {
namespace {

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

// Closes the descriptor on every path out.
struct FileDescriptor {
  int fd;
  // A copy of this object would close the same descriptor a second time, so keep one object for
  // each open.
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                     std::string& reason) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    reason = std::string("it cannot be opened (") + std::strerror(errno) + ")";
    return false;
  }
  struct stat info {};
  // Asks the open descriptor, not the path: the file checked is then the file read, even if the
  // path is renamed over in between.
  if (::fstat(file.fd, &info) != 0) {
    reason = std::string("it cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = "it is not a regular file (" + kindOf(info.st_mode) + ")";
    return false;
  }
  // The sign is tested before the cast, which would turn a negative size into a huge one. A size
  // of exactly maxBytes passes.
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > maxBytes) {
    reason = "it is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  content.assign(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    // One read may give fewer bytes than asked for; the next continues behind them.
    const ssize_t got = ::read(file.fd, content.data() + done, content.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = std::string("it cannot be read (") + std::strerror(errno) + ")";
      return false;
    }
    if (got == 0) break;  // shrank while being read
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  // One byte more than the size said: it grew while being read.
  char extra = 0;
  ssize_t more = 0;
  do {
    more = ::read(file.fd, &extra, 1);
  } while (more < 0 && errno == EINTR);
  if (more > 0) {
    reason = "it changed while being read";
    return false;
  }
  return true;
}

std::string nonRegularKind(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return "";
  return kindOf(info.st_mode);
}

}  // namespace waymark
