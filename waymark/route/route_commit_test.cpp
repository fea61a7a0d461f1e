#include "waymark/route/route_commit.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace waymark {
namespace {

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
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("route_commit_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    dataDir_ = root_ / "DataLoad";
    imageDir_ = root_ / "MilePointImgs";
    segNum_ = dataDir_ / "segNum.xml";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Final name -> content, for three XML files and `images` milestone images.
  std::map<fs::path, std::string> route(const std::string& tag, int images) const {
    std::map<fs::path, std::string> files{{dataDir_ / "keyPoints.xml", tag + " keypoints"},
                                          {dataDir_ / "descriptors.xml", tag + " descriptors"},
                                          {segNum_, tag + " count"}};
    for (int i = 0; i < images; ++i)
      files[imageDir_ / ("MilePointImg00000" + std::to_string(i) + ".JPG")] =
          tag + " image " + std::to_string(i);
    return files;
  }

  void putInPlace(const std::map<fs::path, std::string>& files) {
    for (const auto& [path, content] : files) {
      fs::create_directories(path.parent_path());
      writeFile(path, content);
    }
  }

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
};

TEST_F(RouteCommitTest, StagedPathKeepsDirectoryAndExtension) {
  EXPECT_EQ(stagedPath("DataLoad/keyPoints.xml"), fs::path("DataLoad/.staged/keyPoints.xml"));
  EXPECT_EQ(stagedPath("MilePointImgs/MilePointImg000003.JPG"),
            fs::path("MilePointImgs/.staged/MilePointImg000003.JPG"));
  EXPECT_EQ(stagedPath("segNum.xml"), fs::path("./.staged/segNum.xml"));
  EXPECT_EQ(commitJournalPath("DataLoad/segNum.xml"), fs::path("DataLoad/segNum.xml.commit"));
}

TEST_F(RouteCommitTest, CommitReplacesTheWholeRouteAndCleansUp) {
  const auto oldRoute = route("old", 4);
  const auto newRoute = route("new", 2);
  putInPlace(oldRoute);
  std::string error;
  ASSERT_TRUE(commitRoute(stage(newRoute), commitJournalPath(segNum_), error)) << error;
  expectOnDisk(newRoute);
  // Images beyond the new count stay from the old route.
  EXPECT_EQ(readFile(imageDir_ / "MilePointImg000003.JPG"), "old image 3");
  EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
  EXPECT_TRUE(fs::is_empty(dataDir_ / ".staged"));
  EXPECT_EQ(recoverRouteStore(segNum_), RecoveryOutcome::NothingToDo);
}

TEST_F(RouteCommitTest, CrashAtAnyRenameRecoversTheWholeNewRoute) {
  const auto oldRoute = route("old", 3);
  const auto newRoute = route("new", 3);
  const std::size_t fileCount = newRoute.size();
  for (std::size_t crashAfter = 0; crashAfter <= fileCount; ++crashAfter) {
    SCOPED_TRACE("crash after rename " + std::to_string(crashAfter));
    putInPlace(oldRoute);
    const auto plan = stage(newRoute);
    std::string error;
    struct Crash {};
    EXPECT_THROW(commitRoute(plan, commitJournalPath(segNum_), error,
                             [&](std::size_t done) {
                               if (done == crashAfter) throw Crash{};
                             }),
                 Crash);
    ASSERT_TRUE(fs::exists(commitJournalPath(segNum_)));
    EXPECT_EQ(recoverRouteStore(segNum_), RecoveryOutcome::RolledForward);
    expectOnDisk(newRoute);
    EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
    EXPECT_EQ(recoverRouteStore(segNum_), RecoveryOutcome::NothingToDo);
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
  const std::string listing =
      "waymark-route-commit 1\n" + stagedPath(segNum_).string() + "\n" + segNum_.string() + "\n";
  const Case cases[] = {
      {"crash while writing the journal", true, listing + "end\n"},
      {"journal cut before its end line", false, listing},
      {"not a journal", false, "garbage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putInPlace(oldRoute);
    stage(newRoute);
    fs::path journal = commitJournalPath(segNum_);
    if (c.temporary) journal += ".tmp";
    writeFile(journal, c.content);
    EXPECT_EQ(recoverRouteStore(segNum_), RecoveryOutcome::NothingToDo);
    expectOnDisk(oldRoute);
    EXPECT_FALSE(fs::exists(journal));
  }
}

TEST_F(RouteCommitTest, FailedCommitLeavesTheOldRoute) {
  const auto oldRoute = route("old", 2);
  putInPlace(oldRoute);
  auto plan = stage(route("new", 2));
  plan.push_back({stagedPath(imageDir_ / "MilePointImg000002.JPG"),
                  imageDir_ / "MilePointImg000002.JPG"});  // never staged
  std::string error;
  EXPECT_FALSE(commitRoute(plan, commitJournalPath(segNum_), error));
  EXPECT_NE(error.find("MilePointImg000002.JPG"), std::string::npos) << error;
  expectOnDisk(oldRoute);
  EXPECT_FALSE(fs::exists(commitJournalPath(segNum_)));
  EXPECT_FALSE(fs::exists(fs::path(commitJournalPath(segNum_)) += ".tmp"));
}

TEST_F(RouteCommitTest, PrepareCreatesMissingDirectoriesAndEmptiesLeftovers) {
  std::string error;
  const fs::path nested = root_ / "a" / "b" / "DataLoad";
  ASSERT_TRUE(prepareStagingDir(nested, error)) << error;
  EXPECT_TRUE(fs::is_directory(nested / ".staged"));

  writeFile(stagedPath(nested / "keyPoints.xml"), "left by a crashed run");
  writeFile(nested / "keyPoints.xml", "the route");
  ASSERT_TRUE(prepareStagingDir(nested, error)) << error;
  EXPECT_TRUE(fs::is_empty(nested / ".staged"));
  EXPECT_EQ(readFile(nested / "keyPoints.xml"), "the route");
  // No probe file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 2);

  discardStagingDir(nested);
  EXPECT_FALSE(fs::exists(nested / ".staged"));
}

TEST_F(RouteCommitTest, PrepareFailsWhereNoDirectoryCanBe) {
  writeFile(root_ / "DataLoad", "a file where the directory belongs");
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
  fs::permissions(dataDir_, fs::perms::owner_read | fs::perms::owner_exec);
  std::string error;
  EXPECT_FALSE(prepareStagingDir(dataDir_, error));
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  fs::permissions(dataDir_, fs::perms::owner_all);
}

}  // namespace
}  // namespace waymark
