#include "ros/bridge/latest_value.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace rosbridge {
namespace {

using namespace std::chrono_literals;
using Clock = LatestValue<int>::Clock;

// A reader that polls faster than the writer puts still sees every value once,
// in order; a slower reader sees only the newest.
TEST(LatestValue, ReaderGetsTheNewestUnseenValueOnlyOnce) {
  LatestValue<int> latest;
  std::uint64_t seen = 0;
  latest.put(1);
  latest.put(2);
  latest.put(3);
  auto v = latest.takeNewer(&seen, 200ms, 0ms, nullptr);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 3) << "older unread values must be dropped";
  // Nothing newer: the wait ends with the silence limit, without a value.
  EXPECT_FALSE(latest.takeNewer(&seen, 100ms, 0ms, nullptr).has_value());
  latest.put(4);
  v = latest.takeNewer(&seen, 100ms, 0ms, nullptr);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 4);
}

TEST(LatestValue, WaitingReaderWakesForAValuePutByAnotherThread) {
  LatestValue<int> latest;
  std::uint64_t seen = 0;
  latest.put(7);
  ASSERT_TRUE(latest.takeNewer(&seen, 2s, 0ms, nullptr).has_value());
  std::thread writer([&latest] {
    std::this_thread::sleep_for(100ms);
    latest.put(8);
  });
  const auto v = latest.takeNewer(&seen, 5s, 0ms, nullptr);
  writer.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 8);
}

// The silence limit counts from the latest put, not from the start of the
// read: a reader that comes back late after a stream died learns it at once.
TEST(LatestValue, SilenceCountsFromTheLatestPut) {
  LatestValue<int> latest;
  std::uint64_t seen = 0;
  latest.put(1);
  ASSERT_TRUE(latest.takeNewer(&seen, 10s, 0ms, nullptr).has_value());
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_FALSE(latest.takeNewer(&seen, 250ms, 0ms, nullptr).has_value());
  EXPECT_LT(Clock::now() - start, 150ms) << "the silence had already passed before the read";
  ASSERT_TRUE(latest.sinceLastPut().has_value());
  EXPECT_GE(*latest.sinceLastPut(), 300ms);
}

// Before the first value the reader waits for `firstWait`, or without limit
// until it is told to give up.
TEST(LatestValue, FirstValueWaitEndsByLimitOrByAbandon) {
  {
    LatestValue<int> latest;
    std::uint64_t seen = 0;
    EXPECT_FALSE(latest.sinceLastPut().has_value());
    const auto start = Clock::now();
    EXPECT_FALSE(latest.takeNewer(&seen, 10ms, 200ms, nullptr).has_value());
    EXPECT_GE(Clock::now() - start, 200ms) << "the silence limit must not apply before a value";
  }
  {
    LatestValue<int> latest;
    std::uint64_t seen = 0;
    std::atomic<bool> giveUp{false};
    std::thread stopper([&giveUp] {
      std::this_thread::sleep_for(150ms);
      giveUp = true;
    });
    EXPECT_FALSE(latest.takeNewer(&seen, 10ms, 0ms, [&giveUp] { return giveUp.load(); }));
    stopper.join();
    EXPECT_TRUE(giveUp.load());
  }
  {
    // A value that comes during an unlimited first wait is returned.
    LatestValue<int> latest;
    std::uint64_t seen = 0;
    std::thread writer([&latest] {
      std::this_thread::sleep_for(100ms);
      latest.put(5);
    });
    const auto v = latest.takeNewer(&seen, 10ms, 0ms, [] { return false; });
    writer.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 5);
  }
}

}  // namespace
}  // namespace rosbridge
