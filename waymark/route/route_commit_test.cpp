/*
 * Runs the commit and its recovery on real files in a temporary directory. The fixture puts an
 * "old" route in place and stages a "new" one beside it; each file's content names its route, so
 * reading the files back shows which route won. Crashes are played by throwing from the
 * afterRename callback, and damaged or foreign journals are written by hand. What is checked is
 * mostly the state on disk: which content stands under the final names, and whether the journal is
 * still there.
 */
#include "waymark/route/route_commit.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace waymark {
namespace {

// A file that cannot be opened reads as "". The route contents used here are never empty, so a
// missing file fails a comparison with them.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A small route store in a temporary directory: an "old" route in place and a
// "new" one staged beside it.
class RouteCommitTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate directories.
  // Leftovers under the same name are removed first.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("route_commit_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dataDir_ = root_ / "DataLoad";
    imageDir_ = root_ / "MilePointImgs";
    segNum_ = dataDir_ / "segNum.xml";
    // The order is key points, descriptors, segment count, image directory. The paths are
    // absolute, and journals must spell them in just this way.
    paths_ = {(dataDir_ / "keyPoints.xml").string(), (dataDir_ / "descriptors.xml").string(),
              segNum_.string(), imageDir_.string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  // Final name -> content, for three XML files and `images` milestone images.
  std::map<fs::path, std::string> route(const std::string& tag, int images) const {
    std::map<fs::path, std::string> files{{dataDir_ / "keyPoints.xml", tag + " keypoints"},
                                          {dataDir_ / "descriptors.xml", tag + " descriptors"},
                                          {segNum_, tag + " count"}};
    // Five zeros and one digit make the six digits of an image name, so `images` must not go above
    // 10.
    for (int i = 0; i < images; ++i)
      files[imageDir_ / ("MilePointImg00000" + std::to_string(i) + ".JPG")] =
          tag + " image " + std::to_string(i);
    return files;
  }

  // Overwrites what is there but deletes nothing, so a loop can call it each round to bring the
  // old content back.
  void putInPlace(const std::map<fs::path, std::string>& files) {
    for (const auto& [path, content] : files) {
      fs::create_directories(path.parent_path());
      writeFile(path, content);
    }
  }

  // Gives the plan in the order of the map, which is sorted by path: descriptors, keyPoints,
  // segNum, then the images by number. Tests that stop after the first rename, or block the last
  // file, depend on this order. prepareStagingDir empties the staging directories, so repeated
  // calls start afresh.
  std::vector<StagedFile> stage(const std::map<fs::path, std::string>& files) {
    std::string error;
    EXPECT_TRUE(prepareStagingDir(dataDir_, error)) << error;
    EXPECT_TRUE(prepareStagingDir(imageDir_, error)) << error;
    std::vector<StagedFile> plan;
    for (const auto& [path, content] : files) {
      writeFile(stagedPath(path), content);
      plan.push_back({stagedPath(path), path});
    }
    return plan;
  }

  void expectOnDisk(const std::map<fs::path, std::string>& files) const {
    for (const auto& [path, content] : files) EXPECT_EQ(readFile(path), content) << path;
  }

  fs::path root_, dataDir_, imageDir_, segNum_;
  RoutePaths paths_;
};

TEST_F(RouteCommitTest, StagedPathKeepsDirectoryAndExtension) {
  EXPECT_EQ(stagedPath("DataLoad/keyPoints.xml"), fs::path("DataLoad/.staged/keyPoints.xml"));
  EXPECT_EQ(stagedPath("MilePointImgs/MilePointImg000003.JPG"),
            fs::path("MilePointImgs/.staged/MilePointImg000003.JPG"));
  // With no directory in the name, the staged path is built from ".".
  EXPECT_EQ(stagedPath("segNum.xml"), fs::path("./.staged/segNum.xml"));
  EXPECT_EQ(commitJournalPath("DataLoad/segNum.xml"), fs::path("DataLoad/segNum.xml.commit"));
}

TEST_F(RouteCommitTest, CommitReplacesTheWholeRouteAndCleansUp) {
  // Four old images against two new ones: 0 and 1 are replaced, while 2 and 3 are not in the
  // commit.
  const auto oldRoute = route("old", 4);
  const auto newRoute = route("new", 2);
  putInPlace(oldRoute);
  std::string error;
  ASSERT_EQ(commitRoute(stage(newRoute), commitJournalPath(segNum_), error),
            CommitOutcome::Committed)
      << error;
  expectOnDisk(newRoute);
  // Images beyond the new count stay from the old route.
  EXPECT_EQ(readFile(imageDir_ / "MilePointImg000003.JPG"), "old image 3");
  EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
  // The commit moves the staged files out but leaves the empty staging directory.
  EXPECT_TRUE(fs::is_empty(dataDir_ / ".staged"));
  EXPECT_EQ(recoverRouteStore(paths_), RecoveryOutcome::NothingToDo);
}

TEST_F(RouteCommitTest, CrashAtAnyRenameRecoversTheWholeNewRoute) {
  const auto oldRoute = route("old", 3);
  const auto newRoute = route("new", 3);
  const std::size_t fileCount = newRoute.size();
  // Three XML files and three images make 6, so the loop runs 7 times. At 0 the journal stands and
  // nothing is renamed; at 6 everything is renamed but the journal is not yet removed.
  for (std::size_t crashAfter = 0; crashAfter <= fileCount; ++crashAfter) {
    SCOPED_TRACE("crash after rename " + std::to_string(crashAfter));
    // The round before ended with the new route in place, so the old content must be put back, or
    // recovery would have nothing to prove.
    putInPlace(oldRoute);
    const auto plan = stage(newRoute);
    std::string error;
    struct Crash {};
    // The exception leaves commitRoute without any clean-up, so the disk stays as a crash at that
    // moment would leave it.
    EXPECT_THROW(commitRoute(plan, commitJournalPath(segNum_), error,
                             [&](std::size_t done) {
                               if (done == crashAfter) throw Crash{};
                             }),
                 Crash);
    ASSERT_TRUE(fs::exists(commitJournalPath(segNum_)));
    EXPECT_EQ(recoverRouteStore(paths_), RecoveryOutcome::RolledForward);
    expectOnDisk(newRoute);
    EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
    // The second call shows that recovery leaves nothing behind that would start it again.
    EXPECT_EQ(recoverRouteStore(paths_), RecoveryOutcome::NothingToDo);
    expectOnDisk(newRoute);
  }
}

TEST_F(RouteCommitTest, UncommittedJournalsLeaveTheOldRoute) {
  const auto oldRoute = route("old", 2);
  const auto newRoute = route("new", 2);
  struct Case {
    const char* name;
    bool temporary;
    std::string content;
  };
  // A header and one valid rename without the end line. Only the missing "end" keeps it from being
  // applied.
  const std::string listing =
      "waymark-route-commit 1\n" + stagedPath(segNum_).string() + "\n" + segNum_.string() + "\n";
  // The first case is a whole journal, "end" included: it is uncommitted only because it still has
  // its temporary name.
  const Case cases[] = {
      {"crash while writing the journal", true, listing + "end\n"},
      {"journal cut before its end line", false, listing},
      {"not a journal", false, "garbage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putInPlace(oldRoute);
    // The plan is not used, but the staged files must exist: a rename done by mistake would then
    // show up as new content in the old route.
    stage(newRoute);
    fs::path journal = commitJournalPath(segNum_);
    if (c.temporary) journal += ".tmp";
    writeFile(journal, c.content);
    EXPECT_EQ(recoverRouteStore(paths_), RecoveryOutcome::NothingToDo);
    expectOnDisk(oldRoute);
    EXPECT_FALSE(fs::exists(journal));
  }
}

TEST_F(RouteCommitTest, FailedCommitLeavesTheOldRoute) {
  const auto oldRoute = route("old", 2);
  putInPlace(oldRoute);
  auto plan = stage(route("new", 2));
  // The new route has images 0 and 1, so number 2 is in the plan without a staged file. It comes
  // last, after the other files have passed their checks, and still nothing may be replaced.
  plan.push_back({stagedPath(imageDir_ / "MilePointImg000002.JPG"),
                  imageDir_ / "MilePointImg000002.JPG"});  // never staged
  std::string error;
  EXPECT_EQ(commitRoute(plan, commitJournalPath(segNum_), error), CommitOutcome::NotCommitted);
  EXPECT_NE(error.find("MilePointImg000002.JPG"), std::string::npos) << error;
  expectOnDisk(oldRoute);
  EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
  // The temporary journal must not stay behind either.
  EXPECT_FALSE(fs::exists(fs::path(commitJournalPath(segNum_)) += ".tmp"));
}

TEST_F(RouteCommitTest, PrepareCreatesMissingDirectoriesAndEmptiesLeftovers) {
  std::string error;
  // None of the three levels exists yet, so the parents have to be created too.
  const fs::path nested = root_ / "a" / "b" / "DataLoad";
  ASSERT_TRUE(prepareStagingDir(nested, error)) << error;
  EXPECT_TRUE(fs::is_directory(nested / ".staged"));

  // The same name is written in both places: the staged copy must go, and the route's own file
  // must stay.
  writeFile(stagedPath(nested / "keyPoints.xml"), "left by a crashed run");
  writeFile(nested / "keyPoints.xml", "the route");
  ASSERT_TRUE(prepareStagingDir(nested, error)) << error;
  EXPECT_TRUE(fs::is_empty(nested / ".staged"));
  EXPECT_EQ(readFile(nested / "keyPoints.xml"), "the route");
  // No probe file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 2);

  // The two entries counted above are the staging directory and keyPoints.xml; this call takes
  // away the first.
  discardStagingDir(nested);
  EXPECT_FALSE(fs::exists(nested / ".staged"));
}

TEST_F(RouteCommitTest, PrepareFailsWhereNoDirectoryCanBe) {
  writeFile(root_ / "DataLoad", "a file where the directory belongs");
  // The first path is itself a file and fails the directory check; the second lies below that file
  // and cannot be created.
  const fs::path cases[] = {root_ / "DataLoad", root_ / "DataLoad" / "sub"};
  for (const fs::path& dir : cases) {
    std::string error;
    EXPECT_FALSE(prepareStagingDir(dir, error)) << dir;
    EXPECT_NE(error.find(dir.string()), std::string::npos) << error;
  }
}

TEST_F(RouteCommitTest, PrepareFailsOnReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  fs::create_directories(dataDir_);
  // Without write permission the directory still exists and can be listed, so the failure comes
  // from the probe file.
  fs::permissions(dataDir_, fs::perms::owner_read | fs::perms::owner_exec);
  std::string error;
  EXPECT_FALSE(prepareStagingDir(dataDir_, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  // Gives the permissions back before TearDown removes the tree.
  fs::permissions(dataDir_, fs::perms::owner_all);
}

// A committed journal that names anything but the route's own renames is
// refused whole: nothing is moved, not even the route's own files it lists.
TEST_F(RouteCommitTest, JournalsNamingOtherFilesAreRefusedAndLeftAlone) {
  const fs::path outside = root_ / "elsewhere" / "victim.txt";
  const std::string keyPoints = paths_.keyPoints;
  const std::string stagedKeyPoints = stagedPath(keyPoints).string();
  struct Case {
    const char* name;
    std::string staged, final;
  };
  // Each case breaks one part of the rule: the final name, the staged name, or the match between
  // the two. In the fifth, both names belong to the route but not to each other. The milestone
  // cases miss by the number of digits, the directory and the extension.
  const Case cases[] = {
      {"final outside the route, absolute", stagedKeyPoints, outside.string()},
      {"final outside the route, by ..", stagedKeyPoints,
       (dataDir_ / ".." / "elsewhere" / "victim.txt").string()},
      {"a route file moved out of the route", keyPoints, outside.string()},
      {"source outside the staging area", outside.string(), keyPoints},
      {"staged name of another route file", stagedPath(paths_.descriptors).string(), keyPoints},
      {"a file the route does not have", stagedPath(dataDir_ / "other.xml").string(),
       (dataDir_ / "other.xml").string()},
      {"milestone image of five digits", stagedPath(imageDir_ / "MilePointImg00001.JPG").string(),
       (imageDir_ / "MilePointImg00001.JPG").string()},
      {"milestone image in the data directory",
       stagedPath(dataDir_ / "MilePointImg000001.JPG").string(),
       (dataDir_ / "MilePointImg000001.JPG").string()},
      {"milestone image with another extension",
       stagedPath(imageDir_ / "MilePointImg000001.PNG").string(),
       (imageDir_ / "MilePointImg000001.PNG").string()},
  };
  const auto oldRoute = route("old", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putInPlace(oldRoute);
    stage(route("new", 2));
    // Gives the outside file known content, so that moving or overwriting it would be noticed.
    putInPlace({{outside, "victim"}});
    // A valid rename of segNum.xml stands before the bad pair. If recovery renamed while it was
    // still reading, that file would already be replaced when the bad pair was found.
    const std::string journal = "waymark-route-commit 1\n" + stagedPath(segNum_).string() + "\n" +
                                segNum_.string() + "\n" + c.staged + "\n" + c.final + "\nend\n";
    writeFile(commitJournalPath(segNum_), journal);
    std::string error;
    EXPECT_EQ(recoverRouteStore(paths_, &error), RecoveryOutcome::Failed);
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
    EXPECT_NE(error.find(c.final), std::string::npos) << error;
    // A refused journal must stay as it was, byte for byte, for the operator to check.
    EXPECT_EQ(readFile(commitJournalPath(segNum_)), journal);
    expectOnDisk(oldRoute);
    EXPECT_EQ(readFile(outside), "victim");
    EXPECT_EQ(readFile(stagedPath(segNum_)), "new count");  // its own rename was not done either
  }
}

TEST_F(RouteCommitTest, JournalOfTheRoutesOwnFilesIsAcceptedWithAnyMilestoneNumber) {
  // parseCommitJournal works on text alone, so these relative paths need no files on disk.
  const RoutePaths relative;  // DataLoad/..., MilePointImgs
  std::vector<StagedFile> files;
  std::string reason;
  // Image 123 is accepted because only the pattern of six digits counts, not how many images the
  // route has.
  const std::string text =
      "waymark-route-commit 1\nMilePointImgs/.staged/MilePointImg000123.JPG\n"
      "MilePointImgs/MilePointImg000123.JPG\nDataLoad/.staged/keyPoints.xml\n"
      "DataLoad/keyPoints.xml\nend\n";
  ASSERT_EQ(parseCommitJournal(text, relative, files, reason), JournalContent::Complete) << reason;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].final, fs::path("DataLoad/keyPoints.xml"));
  // The same renames without the end line are no commit: nothing listed.
  const std::string cut = text.substr(0, text.size() - 4);
  // `files` still holds the two renames of the call before, so this also shows that they are
  // cleared. The cut takes off the four characters "end" and line break.
  EXPECT_EQ(parseCommitJournal(cut, relative, files, reason), JournalContent::Incomplete);
  EXPECT_TRUE(files.empty());
}

TEST_F(RouteCommitTest, NonRegularJournalIsRefusedWithoutWaitingOnIt) {
  putInPlace(route("old", 1));
  // Nobody ever opens this FIFO for writing, so a recovery that waited for a writer would hang the
  // test here.
  ASSERT_EQ(::mkfifo(commitJournalPath(segNum_).c_str(), 0600), 0);
  std::string error;
  EXPECT_EQ(recoverRouteStore(paths_, &error), RecoveryOutcome::Failed);
  EXPECT_NE(error.find("FIFO"), std::string::npos) << error;
  EXPECT_NE(error.find("delete " + commitJournalPath(segNum_).string()), std::string::npos)
      << error;
  // The FIFO is still there: recovery reports it and leaves its removal to the operator.
  EXPECT_TRUE(fs::is_fifo(commitJournalPath(segNum_)));
}

TEST_F(RouteCommitTest, DirectoryInTheWayIsFoundBeforeTheCommit) {
  const auto oldRoute = route("old", 1);
  putInPlace(oldRoute);
  auto plan = stage(route("new", 2));
  // The old route has only image 0, so the name of image 1 is free for a directory. Its staged
  // file is fine; it is the final name that stops the commit.
  fs::create_directories(imageDir_ / "MilePointImg000001.JPG" / "inside");
  std::string error;
  EXPECT_EQ(commitRoute(plan, commitJournalPath(segNum_), error), CommitOutcome::NotCommitted);
  EXPECT_NE(error.find("MilePointImg000001.JPG is a directory"), std::string::npos) << error;
  expectOnDisk(oldRoute);
  EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
}

// A rename that fails once the journal is durable leaves a mixed route behind
// the journal: the commit says so, recovery keeps failing with its reason and
// what to do until the obstacle is gone, and then completes the new route.
TEST_F(RouteCommitTest, RenameFailingAfterTheJournalIsReportedAndCompletedLater) {
  putInPlace(route("old", 2));
  const auto newRoute = route("new", 2);
  const auto plan = stage(newRoute);
  // The last file of the plan, image 1, so the renames before it succeed and the route on disk
  // ends up mixed.
  const fs::path obstacle = plan.back().final;
  std::string error;
  const CommitOutcome outcome =
      commitRoute(plan, commitJournalPath(segNum_), error, [&](std::size_t done) {
        // By now commitRoute has made its check for things in the way, so only the rename itself
        // can meet this directory. A plain file cannot be renamed over a directory.
        if (done == 1) {
          fs::remove(obstacle);
          fs::create_directories(obstacle / "inside");
        }
      });
  EXPECT_EQ(outcome, CommitOutcome::Incomplete);
  EXPECT_NE(error.find(obstacle.string()), std::string::npos) << error;
  EXPECT_NE(error.find("Remove what is in the way"), std::string::npos) << error;
  ASSERT_TRUE(fs::exists(commitJournalPath(segNum_)));

  // Two attempts show that a failed recovery keeps the journal and can be repeated with the same
  // result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string again;
    EXPECT_EQ(recoverRouteStore(paths_, &again), RecoveryOutcome::Failed);
    EXPECT_NE(again.find(obstacle.string()), std::string::npos) << again;
    EXPECT_NE(again.find("delete " + commitJournalPath(segNum_).string()), std::string::npos)
        << again;
  }
  // With the directory gone, recovery skips the files already renamed and does only the last one.
  fs::remove_all(obstacle);
  EXPECT_EQ(recoverRouteStore(paths_), RecoveryOutcome::RolledForward);
  expectOnDisk(newRoute);
}

// A symbolic link to the route directory (another disk, say) is followed.
TEST_F(RouteCommitTest, SymlinkedDataDirectoryCommitsAndRecovers) {
  const fs::path target = root_ / "other-disk" / "DataLoad";
  fs::create_directories(target);
  // The link is made before staging, so the staging directory and the journal are created inside
  // its target.
  fs::create_directory_symlink(target, dataDir_);
  const auto newRoute = route("new", 1);
  const auto plan = stage(newRoute);
  std::string error;
  struct Crash {};
  EXPECT_THROW(commitRoute(plan, commitJournalPath(segNum_), error,
                           [](std::size_t done) {
                             // Stops after the first rename, the descriptors, so recovery still
                             // has work to do through the link.
                             if (done == 1) throw Crash{};
                           }),
               Crash);
  EXPECT_EQ(recoverRouteStore(paths_, &error), RecoveryOutcome::RolledForward) << error;
  expectOnDisk(newRoute);
  // Only names inside the directory are replaced; the link must still be a link, and the target
  // must hold the new files.
  EXPECT_TRUE(fs::is_symlink(dataDir_));
  EXPECT_EQ(readFile(target / "segNum.xml"), "new count");
}

}  // namespace
}  // namespace waymark
