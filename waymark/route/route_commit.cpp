/*
 * Replaces a set of route files as one step, with a journal as the point of no return. commitRoute
 * flushes the staged files, writes the journal under a temporary name, renames it into place and
 * then lets applyJournal do the renames. recoverRouteStore reads a journal left behind, has
 * parseCommitJournal check each pair of names, and ends in the same applyJournal, so a commit and
 * its recovery finish alike. The order of flushes and renames is what makes this hold after a
 * crash.
 */
#include "waymark/route/route_commit.hpp"

#include "waymark/route/regular_file.hpp"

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

// Compared as a whole line. If this text changes, a journal written with the old one reads as
// Incomplete, and recovery deletes it instead of completing it.
constexpr const char* kJournalHeader = "waymark-route-commit 1";
constexpr const char* kJournalEnd = "end";
// stagedPath, prepareStagingDir and discardStagingDir must agree on this name, and recovery checks
// journals against it.
constexpr const char* kStagingDirName = ".staged";
constexpr const char* kProbeName = ".write-probe";

// A bare name such as "segNum.xml" has an empty parent path, which cannot be opened or flushed;
// "." stands for the same directory.
fs::path directoryOf(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Reads errno, so call it before another system call can overwrite the cause.
std::string lastSystemError() {
  return std::strerror(errno);
}

// Flushes a file's data, or a directory's entries, to the disk.
bool syncToDisk(const fs::path& path, bool isDirectory) {
  // fsync needs no write access, so read-only is enough for files and directories alike.
  // O_DIRECTORY makes the open fail when the path is not a directory.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (isDirectory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool syncDirectories(const std::set<fs::path>& dirs) {
  bool allSynced = true;
  // The sync stands left of the && so that it still runs after an earlier directory has failed.
  for (const fs::path& dir : dirs) allSynced = syncToDisk(dir, true) && allSynced;
  return allSynced;
}

// Writes `content` to a new file at `path` and flushes it to the disk.
bool writeDurably(const fs::path& path, const std::string& content) {
  // O_NONBLOCK: a FIFO put in the journal's place must not hold the run.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* data = content.data();
  std::size_t left = content.size();
  bool ok = true;
  // write may take only part of the data, so the pointer and the count move on by what was taken.
  // An interrupted call is repeated with nothing lost.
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
  // fsync and close stand left of `ok` so that both run even after a failed write; the descriptor
  // is released on that path too. An error that shows up only at close also counts as failure.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

// The temporary file is in the journal's own directory, so the later rename replaces the name in
// one step. `+=` appends without a separator: "segNum.xml.commit" becomes "segNum.xml.commit.tmp".
fs::path temporaryJournalPath(const fs::path& journalPath) {
  fs::path tmp = journalPath;
  tmp += ".tmp";
  return tmp;
}

// Whether `file` is one of the route's own renames: stagedPath(F) -> F for
// one of its three file storages or a milestone image of the %06d pattern.
bool ownRename(const StagedFile& file, const RoutePaths& route) {
  const std::string final = file.final.string();
  bool own = final == route.keyPoints || final == route.descriptors || final == route.segNum;
  // Cuts the ten characters "000000.JPG" off the name of image 0, which leaves for example
  // "MilePointImgs/MilePointImg". The length test below comes first, so the later compares and the
  // digit loop stay inside the string.
  const std::string prefix = route.milestone(0).substr(0, route.milestone(0).size() - 10);
  const std::string suffix = ".JPG";
  if (!own && final.size() == prefix.size() + 6 + suffix.size() &&
      final.compare(0, prefix.size(), prefix) == 0 &&
      final.compare(final.size() - suffix.size(), suffix.size(), suffix) == 0) {
    own = true;
    for (std::size_t k = prefix.size(); k < prefix.size() + 6; ++k)
      own = own && final[k] >= '0' && final[k] <= '9';
  }
  // Compares text, not paths: as paths "a//b" and "a/b" are equal, but a journal must spell the
  // names just as the route does.
  return own && file.staged.string() == stagedPath(final).string();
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
    // A staged file that is gone counts as renamed earlier. commitRoute makes this sound by
    // opening and flushing each staged file before it writes the journal.
    if (fs::exists(file.staged, ec)) {
      fs::rename(file.staged, file.final, ec);
      if (ec) {
        error = "cannot rename " + file.staged.string() + " to " + file.final.string() + ": " +
                ec.message();
        return false;
      }
    }
    // Skipped files are counted too, so the number is the position in the list.
    ++renamesDone;
    if (afterRename) afterRename(renamesDone);
  }
  // The renames must be on disk before the journal goes. If the journal vanished first and a crash
  // undid a rename, nothing would be left to repeat it.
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
  // The result is not needed: if a crash brings the journal back, its staged files are gone, so
  // recovery skips them and removes it again.
  syncToDisk(directoryOf(journalPath), true);
  return true;
}

// Why a journal that cannot be applied blocks the route, and what to do.
std::string blockedJournal(const fs::path& journal, const std::string& reason) {
  return "the commit journal " + journal.string() + " cannot be completed: " + reason +
         ". Remove what is in the way (or free the disk) and run again; to give up the new "
         "route instead, delete " +
         journal.string();
}

}  // namespace

JournalContent parseCommitJournal(const std::string& text, const RoutePaths& route,
                                  std::vector<StagedFile>& files, std::string& reason) {
  files.clear();
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kJournalHeader) return JournalContent::Incomplete;
  int lineNumber = 1;
  while (std::getline(in, line)) {
    ++lineNumber;
    // "end" is looked for only where a staged path may stand. Text after it is not read, and a
    // journal with no pairs is Complete.
    if (line == kJournalEnd) return JournalContent::Complete;
    std::string finalLine;
    if (!std::getline(in, finalLine)) break;
    const StagedFile file{line, finalLine};
    if (!ownRename(file, route)) {
      reason = "lines " + std::to_string(lineNumber) + " and " + std::to_string(lineNumber + 1) +
               " rename " + line + " to " + finalLine + ", which is not a file of the route";
      // Pairs accepted before the bad one are dropped as well, so a caller cannot apply half a
      // journal.
      files.clear();
      return JournalContent::Refused;
    }
    ++lineNumber;
    files.push_back(file);
  }
  // Only a whole journal lists renames.
  files.clear();
  return JournalContent::Incomplete;
}

// ownRename compares journals with this result. A change to the rule would make recovery refuse
// journals written under the old one.
fs::path stagedPath(const fs::path& finalPath) {
  return directoryOf(finalPath) / kStagingDirName / finalPath.filename();
}

fs::path commitJournalPath(const fs::path& segNumFile) {
  fs::path journal = segNumFile;
  journal += ".commit";
  return journal;
}

RecoveryOutcome recoverRouteStore(const RoutePaths& route, std::string* error) {
  const fs::path journal = commitJournalPath(route.segNum);
  std::error_code ec;
  // A temporary journal was never committed.
  if (fs::remove(temporaryJournalPath(journal), ec)) syncToDisk(directoryOf(journal), true);
  // symlink_status looks at the link itself, so a link that leads nowhere still counts as a
  // journal and is not passed over.
  if (!fs::exists(fs::symlink_status(journal, ec))) return RecoveryOutcome::NothingToDo;

  std::string text, reason;
  std::vector<StagedFile> files;
  if (!readRegularFile(journal.string(), kMaxJournalBytes, text, reason)) {
    if (error) *error = blockedJournal(journal, "it cannot be read: " + reason);
    return RecoveryOutcome::Failed;
  }
  // The whole text is checked before the first rename, so a bad pair at the end stops the good
  // ones before it.
  switch (parseCommitJournal(text, route, files, reason)) {
    case JournalContent::Incomplete:
      // Journals come into place complete, by rename; an incomplete one is
      // damage from outside, and no rename can have started from it.
      fs::remove(journal, ec);
      syncToDisk(directoryOf(journal), true);
      return RecoveryOutcome::NothingToDo;
    case JournalContent::Refused:
      if (error) {
        *error = "the commit journal " + journal.string() +
                 " is refused and left alone: " + reason +
                 "; nothing was renamed. It was not written by a commit of this route: "
                 "check it, then delete it";
      }
      return RecoveryOutcome::Failed;
    case JournalContent::Complete:
      break;
  }
  if (!applyJournal(files, journal, reason, nullptr)) {
    if (error) *error = blockedJournal(journal, reason);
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
  // Creating a real file is the test for write access; it also catches a read-only file system,
  // which permission bits do not show.
  const fs::path probe = dir / kProbeName;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write in directory " + dir.string() + ": " + lastSystemError();
    return false;
  }
  ::close(fd);
  fs::remove(probe, ec);

  const fs::path staging = dir / kStagingDirName;
  // Recovery must have run before this: a committed journal still needs the staged files that are
  // deleted here.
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

// Call it only when no committed journal waits for these files. An error is dropped, and the next
// prepareStagingDir empties the directory again.
void discardStagingDir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir / kStagingDirName, ec);
}

CommitOutcome commitRoute(const std::vector<StagedFile>& files, const fs::path& journalPath,
                          std::string& error,
                          const std::function<void(std::size_t renamesDone)>& afterRename) {
  std::ostringstream journal;
  journal << kJournalHeader << '\n';
  std::set<fs::path> stagedDirs;
  for (const StagedFile& file : files) {
    const std::string staged = file.staged.string();
    const std::string final = file.final.string();
    // The journal holds one path per line, so a line break would split a name in two, and a staged
    // path "end" would be taken for the end of the journal.
    if (staged.find('\n') != std::string::npos || final.find('\n') != std::string::npos ||
        staged == kJournalEnd) {
      error = "a route path holds a line break: " + final;
      return CommitOutcome::NotCommitted;
    }
    // A rename over a directory fails; found now, the old route stays.
    const std::string inTheWay = nonRegularKind(final);
    if (!inTheWay.empty()) {
      error = final + " is " + inTheWay + ", not a file";
      return CommitOutcome::NotCommitted;
    }
    // This also finds a staged file that was never written, since it cannot be opened.
    if (!syncToDisk(file.staged, false)) {
      error = "cannot flush " + staged + ": " + lastSystemError();
      return CommitOutcome::NotCommitted;
    }
    stagedDirs.insert(directoryOf(file.staged));
    journal << staged << '\n' << final << '\n';
  }
  journal << kJournalEnd << '\n';
  stagedDirs.insert(directoryOf(journalPath));
  // The directory entries of the staged files must be durable before the journal is, or a journal
  // could outlive the files it lists.
  if (!syncDirectories(stagedDirs)) {
    error = "cannot flush the staging directories: " + lastSystemError();
    return CommitOutcome::NotCommitted;
  }

  const fs::path tmp = temporaryJournalPath(journalPath);
  std::error_code ec;
  if (!writeDurably(tmp, journal.str())) {
    error = "cannot write " + tmp.string() + ": " + lastSystemError();
    fs::remove(tmp, ec);
    return CommitOutcome::NotCommitted;
  }
  // A reader finds the whole journal under this name or none, because the content was flushed
  // before the rename.
  fs::rename(tmp, journalPath, ec);
  if (ec) {
    error = "cannot write " + journalPath.string() + ": " + ec.message();
    fs::remove(tmp, ec);
    return CommitOutcome::NotCommitted;
  }
  if (!syncToDisk(directoryOf(journalPath), true)) {
    // Renaming before the journal is durable could leave a mixed route after
    // a crash; take the journal back instead.
    error = "cannot flush " + directoryOf(journalPath).string() + ": " + lastSystemError();
    fs::remove(journalPath, ec);
    return CommitOutcome::NotCommitted;
  }
  // Committed: whatever happens from here on, recovery completes it.
  std::string applyError;
  // The old route can no longer be promised here, so a failure is Incomplete, not NotCommitted,
  // and the journal stays for recovery.
  if (!applyJournal(files, journalPath, applyError, afterRename)) {
    error = blockedJournal(journalPath, applyError);
    return CommitOutcome::Incomplete;
  }
  return CommitOutcome::Committed;
}

}  // namespace waymark
