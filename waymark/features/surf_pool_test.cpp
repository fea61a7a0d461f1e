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
