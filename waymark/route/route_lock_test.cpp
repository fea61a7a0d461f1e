/*
 * Checks how several RouteLock objects in one process exclude each other, which works because
 * flock ties a lock to the opened directory and not to the process. The fixture gives each test
 * two real directories under the temporary directory, and the tests ask with a wait of 0 except
 * where the waiting itself is tested.
 */
#include "waymark/route/route_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace waymark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Mode = RouteLock::Mode;

class RouteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run side by side out of each other's
    // directories.
    root_ = fs::temp_directory_path() /
            ("route_lock_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "DataLoad");
    fs::create_directories(root_ / "MilePointImgs");
    dirs_ = {(root_ / "DataLoad").string(), (root_ / "MilePointImgs").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::vector<std::string> dirs_;
};

// Readers share the route; a teach run has it alone.
TEST_F(RouteLockTest, SharedBesideSharedOnlyExclusiveExcludes) {
  const struct {
    Mode held, wanted;
    bool granted;
  } cases[] = {
      {Mode::Shared, Mode::Shared, true},
      {Mode::Shared, Mode::Exclusive, false},
      {Mode::Exclusive, Mode::Shared, false},
      {Mode::Exclusive, Mode::Exclusive, false},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.held == Mode::Shared ? "shared" : "exclusive") +
                             " then " + (c.wanted == Mode::Shared ? "shared" : "exclusive");
    RouteLock first, second;
    std::string error;
    ASSERT_TRUE(first.acquire(dirs_, c.held, 0, error)) << name << ": " << error;
    EXPECT_EQ(second.acquire(dirs_, c.wanted, 0, error), c.granted) << name;
    EXPECT_EQ(second.held(), c.granted) << name;
    if (!c.granted) {
      EXPECT_THAT(error, HasSubstr("in use by another waymark run")) << name;
    }
    first.release();
    // Where second was granted its lock before, this call drops it and takes it anew; where it was
    // refused, the release of first is what lets it in.
    EXPECT_TRUE(second.acquire(dirs_, c.wanted, 0, error)) << name << " after release: " << error;
  }
}

// The second directory is held elsewhere: the first must not stay locked.
TEST_F(RouteLockTest, AFailedAcquireHoldsNothing) {
  RouteLock images, route, other;
  std::string error;
  ASSERT_TRUE(images.acquire({dirs_[1]}, Mode::Exclusive, 0, error)) << error;
  // Locks the first directory, fails on the second and has to give the first one back, which the
  // last line proves by locking it through another object.
  EXPECT_FALSE(route.acquire(dirs_, Mode::Exclusive, 0, error));
  EXPECT_THAT(error, HasSubstr(dirs_[1]));
  EXPECT_TRUE(other.acquire({dirs_[0]}, Mode::Exclusive, 0, error)) << error;
}

TEST_F(RouteLockTest, WaitsForAReaderThatIsAboutToFinish) {
  RouteLock reader;
  std::string error;
  ASSERT_TRUE(reader.acquire(dirs_, Mode::Shared, 0, error)) << error;
  std::thread finish([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader.release();
  });
  RouteLock teacher;
  // The reader lets go after about 100 ms, well within the 2000 ms allowed. EXPECT rather than
  // ASSERT, because returning before join() would destroy a running thread and end the process.
  EXPECT_TRUE(teacher.acquire(dirs_, Mode::Exclusive, 2000, error)) << error;
  finish.join();
}

// A symbolic link (a DataLoad on another disk) locks the directory it names.
TEST_F(RouteLockTest, SymlinkLocksItsTargetAndMissingDirectoriesAreSkipped) {
  fs::create_directory_symlink(root_ / "DataLoad", root_ / "link");
  RouteLock viaLink, direct, missing;
  std::string error;
  ASSERT_TRUE(viaLink.acquire({(root_ / "link").string()}, Mode::Exclusive, 0, error)) << error;
  EXPECT_FALSE(direct.acquire({dirs_[0]}, Mode::Shared, 0, error));
  // Skipping is a success: acquire() returns true here although no directory was locked.
  EXPECT_TRUE(missing.acquire({(root_ / "nothing").string()}, Mode::Exclusive, 0, error)) << error;
}

}  // namespace
}  // namespace waymark
