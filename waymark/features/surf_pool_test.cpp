#include "waymark/features/surf_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace waymark::surf {
namespace {

TEST(SurfPool, RunsEveryTaskExactlyOnce) {
  for (int threads : {1, 2, 5, 0}) {
    for (int tasks : {0, 1, 3, 100}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
      parallelFor(tasks, threads, [&](int i) { ++runs[static_cast<std::size_t>(i)]; });
      for (int i = 0; i < tasks; ++i)
        EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1)
            << "task " << i << " of " << tasks << " on " << threads << " threads";
    }
  }
}

TEST(SurfPool, RethrowsATaskErrorAfterTheOthersFinish) {
  std::atomic<int> finished{0};
  EXPECT_THROW(parallelFor(50, 4,
                           [&](int i) {
                             if (i == 7) throw std::runtime_error("task failed");
                             ++finished;
                           }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 49);
}

TEST(SurfPool, NestedAndConcurrentCallsAllFinish) {
  // Tasks that start their own parallel loops, from several callers at once:
  // every caller works on its own loop, so none waits for a busy worker.
  std::vector<std::atomic<int>> runs(4 * 8 * 8);
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      parallelFor(8, 0, [&](int outer) {
        parallelFor(8, 3, [&](int inner) {
          ++runs[static_cast<std::size_t>((c * 8 + outer) * 8 + inner)];
        });
      });
    });
  for (std::thread& t : callers) t.join();
  for (std::size_t k = 0; k < runs.size(); ++k) EXPECT_EQ(runs[k].load(), 1) << "task " << k;
}

TEST(SurfPool, WorkersThatWentToSleepJoinTheNextCall) {
  if (resolveThreadCount(0) < 2) GTEST_SKIP() << "one hardware thread: no worker to join";
  for (int round = 0; round < 3; ++round) {
    // Longer than any polling: the workers are asleep when the call comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Each of the two tasks waits for the other to start, which only a
    // second thread can do.
    std::atomic<int> started{0};
    std::atomic<int> metTheOther{0};
    parallelFor(2, 2, [&](int) {
      ++started;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (started.load() == 2) ++metTheOther;
    });
    EXPECT_EQ(metTheOther.load(), 2) << "round " << round;
  }
}

// Stages of uneven shares, some empty, on more shares than the machine has
// threads (shares nobody owns must be taken by the others), under both
// helping policies. Every task waits until all tasks of the stages before
// its own have finished, which hangs if a thread moves on to a stage before
// the one it leaves is wholly claimed.
TEST(SurfPool, StagesRunEveryTaskOnceAndMayWaitForTheStagesBefore) {
  struct Case {
    int shares;
    std::vector<int> shareEnds;
  };
  const int many = resolveThreadCount(0) + 3;
  std::vector<int> manyEnds;
  for (int stage = 0; stage < 4; ++stage)
    for (int j = 0; j < many; ++j) manyEnds.push_back(stage * 40 + (j + 1) * 40 / many);
  const std::vector<Case> cases = {
      {1, {5, 9}},
      {2, {3, 10, 10, 10, 11, 30}},
      {3, {0, 0, 7, 7, 8, 8, 20, 40, 41}},
      {many, manyEnds},
  };
  for (const Helping helping : {Helping::kAlways, Helping::kWhenBehind})
    for (const Case& c : cases) {
      const int tasks = c.shareEnds.back();
      const auto stages = c.shareEnds.size() / static_cast<std::size_t>(c.shares);
      std::vector<std::size_t> stageOf(static_cast<std::size_t>(tasks));
      std::vector<int> stageSize(stages, 0);
      for (std::size_t s = 0, i = 0; s < stages; ++s)
        for (; static_cast<int>(i) < c.shareEnds[(s + 1) * static_cast<std::size_t>(c.shares) - 1];
             ++i) {
          stageOf[i] = s;
          ++stageSize[s];
        }
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tasks));
      std::vector<std::atomic<int>> stageDone(stages);
      parallelStages(c.shareEnds, c.shares, helping, [&](int i) {
        const std::size_t s = stageOf[static_cast<std::size_t>(i)];
        for (std::size_t r = 0; r < s; ++r) waitForCount(stageDone[r], stageSize[r]);
        ++runs[static_cast<std::size_t>(i)];
        ++stageDone[s];
      });
      for (int i = 0; i < tasks; ++i)
        EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1)
            << "task " << i << " of " << tasks << ", " << c.shares << " shares, policy "
            << static_cast<int>(helping);
    }
}

// The caller owns share 0. Its second-to-last task blocks until its last
// task has run: only another thread can run that one, and under
// kWhenBehind the others wait for an owner that is nearly done, so they
// must notice that it has stopped claiming and take the task over.
TEST(SurfPool, AnOwnerThatStopsClaimingHasItsLastTasksTakenOver) {
  if (resolveThreadCount(2) < 2) GTEST_SKIP() << "needs two CPUs";
  for (const Helping helping : {Helping::kAlways, Helping::kWhenBehind}) {
    std::atomic<bool> lastRan{false};
    std::atomic<bool> takenOver{false};
    std::vector<std::atomic<int>> runs(16);
    parallelStages({8, 16}, 2, helping, [&](int i) {
      ++runs[static_cast<std::size_t>(i)];
      if (i == 7) lastRan = true;
      if (i != 6) return;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!lastRan && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      takenOver = lastRan.load();
    });
    EXPECT_TRUE(takenOver) << "policy " << static_cast<int>(helping);
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
  }
}

TEST(SurfPool, StagesRejectShareEndsThatAreNotWholeStagesOrDecrease) {
  auto none = [](int) {};
  EXPECT_THROW(parallelStages({1, 2, 3}, 2, none), std::invalid_argument);
  EXPECT_THROW(parallelStages({4, 2}, 2, none), std::invalid_argument);
  EXPECT_THROW(parallelStages({1}, 0, none), std::invalid_argument);
  EXPECT_NO_THROW(parallelStages({}, 3, none));
}

TEST(SurfPool, StagesRethrowATaskError) {
  std::atomic<int> finished{0};
  EXPECT_THROW(parallelStages({10, 20, 30, 40}, 2,
                              [&](int i) {
                                if (i == 25) throw std::runtime_error("task failed");
                                ++finished;
                              }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 39);
}

TEST(SurfPool, ThreadCountsAreClampedToTheHardware) {
  EXPECT_GE(resolveThreadCount(0), 1);
  EXPECT_EQ(resolveThreadCount(1), 1);
  EXPECT_EQ(resolveThreadCount(-3), 1);
  EXPECT_EQ(resolveThreadCount(1 << 20), resolveThreadCount(0));
}

#if defined(__linux__)
// In a fresh process (the death test runs the binary again) restricted to
// one CPU before the pool is first used, as `taskset -c N` would.
TEST(SurfPoolDeathTest, AllThreadsMeansTheCpusTheProcessMayRunOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::_Exit(2);
        int first = 0;
        while (!CPU_ISSET(first, &allowed)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) std::_Exit(3);
        std::_Exit(resolveThreadCount(0) == 1 && resolveThreadCount(8) == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace waymark::surf
