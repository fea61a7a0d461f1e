#include "waymark/features/surf_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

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

TEST(SurfPool, ThreadCountsAreClampedToTheHardware) {
  EXPECT_GE(resolveThreadCount(0), 1);
  EXPECT_EQ(resolveThreadCount(1), 1);
  EXPECT_EQ(resolveThreadCount(-3), 1);
  EXPECT_EQ(resolveThreadCount(1 << 20), resolveThreadCount(0));
}

}  // namespace
}  // namespace waymark::surf
