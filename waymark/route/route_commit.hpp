// Crash-safe replacement of a route store.
//
// A teach run never writes over the route taught before. It writes the new
// route under staged names (staged_path: a ".staged" directory beside each
// file) and, when the run ends normally, replaces the old files in one commit:
//   1. every staged file and staging directory is flushed to disk (fsync);
//   2. a commit journal listing the renames (staged -> final) is written to a
//      temporary name, flushed, and renamed into place; from this moment the
//      new route is committed;
//   3. each staged file is renamed over its final name, the directories are
//      flushed;
//   4. the journal is removed.
// A crash before step 2 completes leaves the whole old route; a crash after it
// leaves a journal that recoverRouteStore rolls forward to the whole new route.
// Both phases call recoverRouteStore before they read or write the route.
//
// Journal format (text, one item per line): "waymark-route-commit 1", then
// for every rename the staged path on one line and the final path on the next,
// then "end". A journal without its "end" line is not a commit.
//
// Recovery only ever renames a route's own files: stagedPath(F) to F, for F
// one of the route's three file storages or a milestone image
// "<milestone dir>/MilePointImg<six digits>.JPG", with the paths written as
// the route names them. A journal naming anything else was not written by a
// commit of this route; it is refused and left alone, and nothing is renamed.
#pragma once

#include "waymark/route/route_store.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace waymark {

// The staged name of a route store file: "<dir>/.staged/<name>" for
// "<dir>/<name>" (keeps the extension, so the writers pick the same format,
// and stays on the same file system, so the rename is atomic).
std::filesystem::path stagedPath(const std::filesystem::path& finalPath);

// Where the commit journal of the route whose segment-count file is
// `segNumFile` lives: "<segNumFile>.commit" ("DataLoad/segNum.xml.commit").
std::filesystem::path commitJournalPath(const std::filesystem::path& segNumFile);

enum class RecoveryOutcome {
  NothingToDo,    // no committed journal: the route on disk is complete as it is
  RolledForward,  // an interrupted commit was completed; the new route is in place
  Failed,         // a journal exists but could not be applied, or was refused (see `error`)
};

// Completes a commit that a crash interrupted. Call it at the start of either
// phase, before the route store is read or written, with the phase's route
// (its journal is commitJournalPath(route.segNum)).
// An uncommitted journal (no "end" line, or only its temporary file) is
// removed without touching the route. On Failed, `error` (when given) says
// why and what the operator can do; the journal is left in place.
RecoveryOutcome recoverRouteStore(const RoutePaths& route, std::string* error = nullptr);

// One file of a commit.
struct StagedFile {
  std::filesystem::path staged;
  std::filesystem::path final;
};

// The largest journal recovery reads; a commit of ten segments takes about
// 1 KB.
constexpr std::size_t kMaxJournalBytes = 64 * 1024;

enum class JournalContent {
  Complete,    // a whole journal of `route`'s own renames, in `files`
  Incomplete,  // not a commit: the header or the "end" line is missing
  Refused,     // it names a file that is not one of `route`'s (see `reason`)
};

// Reads journal text: which renames it lists, and whether recovery may apply
// them to `route`. `files` holds renames only when the result is Complete.
JournalContent parseCommitJournal(const std::string& text, const RoutePaths& route,
                                  std::vector<StagedFile>& files, std::string& reason);

// Makes `dir` ready to receive staged files: creates it (with its parents) when
// missing, checks that files can be created in it, and creates its staging
// directory empty (anything a crashed run left there is removed).
// Returns false, with a one-line reason in `error`, when any step fails.
bool prepareStagingDir(const std::filesystem::path& dir, std::string& error);

// Removes the staging directory of `dir` and everything in it (best effort).
void discardStagingDir(const std::filesystem::path& dir);

enum class CommitOutcome {
  NotCommitted,  // nothing was replaced: the old route is untouched (see `error`)
  Committed,     // the new route is in place, the journal removed
  Incomplete,    // the journal is durable but a rename failed (see `error`): the
                 // route on disk is mixed until recoverRouteStore completes it
};

// Replaces each file's final name by its staged file, as described at the top.
// Every staged file must exist, and no final name may be taken by anything but
// a regular file (a directory in the way is found before the journal is
// written, so the old route stays).
//
// `afterRename`, when set, is called once the journal is in place (with 0) and
// after each rename, with the number of renames done so far (tests use it to
// interrupt the commit as a crash would, by throwing).
CommitOutcome commitRoute(
    const std::vector<StagedFile>& files, const std::filesystem::path& journalPath,
    std::string& error, const std::function<void(std::size_t renamesDone)>& afterRename = nullptr);

}  // namespace waymark
