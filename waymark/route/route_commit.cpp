#include "waymark/route/route_commit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace waymark {
namespace {

constexpr const char* kJournalHeader = "waymark-route-commit 1";
constexpr const char* kJournalEnd = "end";
constexpr const char* kStagingDirName = ".staged";
constexpr const char* kProbeName = ".write-probe";

fs::path directoryOf(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string lastSystemError() {
  return std::strerror(errno);
}

// Flushes a file's data, or a directory's entries, to the disk.
bool syncToDisk(const fs::path& path, bool isDirectory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (isDirectory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool syncDirectories(const std::set<fs::path>& dirs) {
  bool allSynced = true;
  for (const fs::path& dir : dirs) allSynced = syncToDisk(dir, true) && allSynced;
  return allSynced;
}

// Writes `content` to a new file at `path` and flushes it to the disk.
bool writeDurably(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* data = content.data();
  std::size_t left = content.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

fs::path temporaryJournalPath(const fs::path& journalPath) {
  fs::path tmp = journalPath;
  tmp += ".tmp";
  return tmp;
}

// Reads a journal. Returns false when it is not a complete journal.
bool readJournal(const fs::path& journalPath, std::vector<StagedFile>& files) {
  std::ifstream in(journalPath);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return false;
  while (std::getline(in, line)) {
    if (line == kJournalEnd) return true;
    std::string finalLine;
    if (!std::getline(in, finalLine)) return false;
    files.push_back({line, finalLine});
  }
  return false;
}

// Renames every staged file that is still there over its final name (files
// already renamed by an interrupted attempt are skipped), flushes the
// directories and removes the journal.
bool applyJournal(const std::vector<StagedFile>& files, const fs::path& journalPath,
                  std::string& error,
                  const std::function<void(std::size_t renamesDone)>& afterRename) {
  std::set<fs::path> dirs;
  std::size_t renamesDone = 0;
  if (afterRename) afterRename(renamesDone);
  for (const StagedFile& file : files) {
    dirs.insert(directoryOf(file.staged));
    dirs.insert(directoryOf(file.final));
    std::error_code ec;
    if (fs::exists(file.staged, ec)) {
      fs::rename(file.staged, file.final, ec);
      if (ec) {
        error = "cannot rename " + file.staged.string() + " to " + file.final.string() + ": " +
                ec.message();
        return false;
      }
    }
    ++renamesDone;
    if (afterRename) afterRename(renamesDone);
  }
  if (!syncDirectories(dirs)) {
    error = "cannot flush the route directories: " + lastSystemError();
    return false;
  }
  std::error_code ec;
  fs::remove(journalPath, ec);
  if (ec) {
    error = "cannot remove " + journalPath.string() + ": " + ec.message();
    return false;
  }
  syncToDisk(directoryOf(journalPath), true);
  return true;
}

}  // namespace

fs::path stagedPath(const fs::path& finalPath) {
  return directoryOf(finalPath) / kStagingDirName / finalPath.filename();
}

fs::path commitJournalPath(const fs::path& segNumFile) {
  fs::path journal = segNumFile;
  journal += ".commit";
  return journal;
}

RecoveryOutcome recoverRouteStore(const fs::path& segNumFile, std::string* error) {
  const fs::path journal = commitJournalPath(segNumFile);
  std::error_code ec;
  // A temporary journal was never committed.
  if (fs::remove(temporaryJournalPath(journal), ec)) syncToDisk(directoryOf(journal), true);
  if (!fs::exists(journal, ec)) return RecoveryOutcome::NothingToDo;

  std::vector<StagedFile> files;
  if (!readJournal(journal, files)) {
    // Journals come into place complete, by rename; an incomplete one is
    // damage from outside, and no rename can have started from it.
    fs::remove(journal, ec);
    syncToDisk(directoryOf(journal), true);
    return RecoveryOutcome::NothingToDo;
  }
  std::string reason;
  if (!applyJournal(files, journal, reason, nullptr)) {
    if (error) *error = reason;
    return RecoveryOutcome::Failed;
  }
  return RecoveryOutcome::RolledForward;
}

bool prepareStagingDir(const fs::path& dir, std::string& error) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      error = "cannot create directory " + dir.string() + ": " + ec.message();
      return false;
    }
  }
  if (!fs::is_directory(dir, ec)) {
    error = dir.string() + " is not a directory";
    return false;
  }
  const fs::path probe = dir / kProbeName;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write in directory " + dir.string() + ": " + lastSystemError();
    return false;
  }
  ::close(fd);
  fs::remove(probe, ec);

  const fs::path staging = dir / kStagingDirName;
  fs::remove_all(staging, ec);
  if (ec) {
    error = "cannot empty " + staging.string() + ": " + ec.message();
    return false;
  }
  fs::create_directory(staging, ec);
  if (ec) {
    error = "cannot create directory " + staging.string() + ": " + ec.message();
    return false;
  }
  return true;
}

void discardStagingDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir / kStagingDirName, ec);
}

bool commitRoute(const std::vector<StagedFile>& files, const fs::path& journalPath,
                 std::string& error,
                 const std::function<void(std::size_t renamesDone)>& afterRename) {
  std::ostringstream journal;
  journal << kJournalHeader << '\n';
  std::set<fs::path> stagedDirs;
  for (const StagedFile& file : files) {
    const std::string staged = file.staged.string();
    const std::string final = file.final.string();
    if (staged.find('\n') != std::string::npos || final.find('\n') != std::string::npos ||
        staged == kJournalEnd) {
      error = "a route path holds a line break: " + final;
      return false;
    }
    if (!syncToDisk(file.staged, false)) {
      error = "cannot flush " + staged + ": " + lastSystemError();
      return false;
    }
    stagedDirs.insert(directoryOf(file.staged));
    journal << staged << '\n' << final << '\n';
  }
  journal << kJournalEnd << '\n';
  stagedDirs.insert(directoryOf(journalPath));
  if (!syncDirectories(stagedDirs)) {
    error = "cannot flush the staging directories: " + lastSystemError();
    return false;
  }

  const fs::path tmp = temporaryJournalPath(journalPath);
  std::error_code ec;
  if (!writeDurably(tmp, journal.str())) {
    error = "cannot write " + tmp.string() + ": " + lastSystemError();
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, journalPath, ec);
  if (ec) {
    error = "cannot write " + journalPath.string() + ": " + ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  if (!syncToDisk(directoryOf(journalPath), true)) {
    // Renaming before the journal is durable could leave a mixed route after
    // a crash; take the journal back instead.
    error = "cannot flush " + directoryOf(journalPath).string() + ": " + lastSystemError();
    fs::remove(journalPath, ec);
    return false;
  }
  // Committed: whatever happens from here on, recovery completes it.
  std::string applyError;
  if (!applyJournal(files, journalPath, applyError, afterRename)) error = applyError;
  return true;
}

}  // namespace waymark
