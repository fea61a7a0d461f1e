#include "platform/latest_frame_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the scripted camera does on its next reads, and what it has seen. Shared
// by the test and the camera, which is read on the grabber's thread.
struct CameraScript {
  enum class Kind { Frame, Fail, Throw };
  struct Step {
    Kind kind;
    int number;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Step> steps;
  bool hungUp = false;  // a blocked read returns false, as a stream's read time-out does
  int readsStarted = 0;
  bool destroyed = false;

  void push(Kind kind, int number = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      steps.push_back({kind, number});
    }
    changed.notify_all();
  }
  void send(int number) { push(Kind::Frame, number); }
  void hangUp() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      hungUp = true;
    }
    changed.notify_all();
  }
  // Waits until every step pushed so far has been taken and the grabber has
  // come back for more, so that the last frame is stored.
  void waitUntilTaken() {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return steps.empty() && readsStarted > taken; }));
  }
  int taken = 0;  // steps handed to the grabber
};

// A camera whose read blocks until the script says what happens. Like a
// capture, it decodes every frame into the same buffer.
class ScriptedCamera : public FrameSource {
 public:
  explicit ScriptedCamera(std::shared_ptr<CameraScript> script) : script_(std::move(script)) {}
  ~ScriptedCamera() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->destroyed = true;
  }

  bool read(cv::Mat& frame) override {
    std::unique_lock<std::mutex> lock(script_->mutex);
    ++script_->readsStarted;
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return !script_->steps.empty() || script_->hungUp; });
    if (script_->steps.empty()) return false;
    const CameraScript::Step step = script_->steps.front();
    script_->steps.pop_front();
    ++script_->taken;
    script_->changed.notify_all();
    switch (step.kind) {
      case CameraScript::Kind::Frame:
        buffer_.create(2, 2, CV_32SC1);
        buffer_.setTo(step.number);
        frame = buffer_;
        return true;
      case CameraScript::Kind::Fail:
        return false;
      case CameraScript::Kind::Throw:
        throw std::runtime_error("capture broke");
    }
    return false;
  }

 private:
  std::shared_ptr<CameraScript> script_;
  cv::Mat buffer_;
};

struct Rig {
  explicit Rig(milliseconds staleAfter = milliseconds(10000))
      : script(std::make_shared<CameraScript>()),
        source(std::make_unique<LatestFrameSource>(std::make_unique<ScriptedCamera>(script),
                                                   staleAfter)) {}
  ~Rig() {
    // A grabber blocked in the camera would keep the destructor waiting.
    script->hangUp();
  }
  std::shared_ptr<CameraScript> script;
  std::unique_ptr<LatestFrameSource> source;
};

int numberOf(const cv::Mat& frame) {
  return frame.empty() ? -1 : frame.at<int>(0, 0);
}

TEST(LatestFrame, AReadGetsTheNewestFrameAndThenWaitsForANewerOne) {
  Rig rig;
  for (int n = 1; n <= 5; ++n) rig.script->send(n);
  rig.script->waitUntilTaken();
  cv::Mat frame;
  ASSERT_TRUE(rig.source->read(frame));
  EXPECT_EQ(numberOf(frame), 5) << "frames 1 to 4 were superseded before the read";

  // Nothing newer yet: the read waits for frame 6 instead of handing out 5 again.
  std::thread camera([&] {
    std::this_thread::sleep_for(milliseconds(150));
    rig.script->send(6);
  });
  const auto start = Clock::now();
  ASSERT_TRUE(rig.source->read(frame));
  const double waitedMs = msSince(start);
  camera.join();
  EXPECT_EQ(numberOf(frame), 6);
  EXPECT_GE(waitedMs, 100.0);

  rig.script->send(7);
  rig.script->send(8);
  rig.script->waitUntilTaken();
  ASSERT_TRUE(rig.source->read(frame));
  EXPECT_EQ(numberOf(frame), 8);
}

TEST(LatestFrame, AFrameHandedOutIsNeverWrittenAfterwards) {
  Rig rig;
  rig.script->send(1);
  cv::Mat first;
  ASSERT_TRUE(rig.source->read(first));
  const cv::Mat alias = first;  // a caller keeping the frame by a shallow copy
  // The camera decodes its next frames into the buffer that held frame 1.
  rig.script->send(2);
  rig.script->send(3);
  rig.script->waitUntilTaken();
  EXPECT_EQ(numberOf(alias), 1);
  cv::Mat second;
  ASSERT_TRUE(rig.source->read(second));
  EXPECT_EQ(numberOf(second), 3);
  EXPECT_EQ(numberOf(alias), 1);
  EXPECT_NE(second.data, alias.data);
  // Reading into the Mat that holds a kept frame replaces the Mat, not its pixels.
  rig.script->send(4);
  ASSERT_TRUE(rig.source->read(first));
  EXPECT_EQ(numberOf(first), 4);
  EXPECT_EQ(numberOf(alias), 1);
}

TEST(LatestFrame, AFailingOrThrowingCameraIsLostAtOnceAndStaysLost) {
  for (const CameraScript::Kind kind : {CameraScript::Kind::Fail, CameraScript::Kind::Throw}) {
    SCOPED_TRACE(kind == CameraScript::Kind::Fail ? "fail" : "throw");
    Rig rig;  // a 10 s limit: only the failure itself may end these reads
    rig.script->send(1);
    cv::Mat frame;
    ASSERT_TRUE(rig.source->read(frame));
    rig.script->push(kind);
    const auto start = Clock::now();
    EXPECT_FALSE(rig.source->read(frame));
    EXPECT_TRUE(frame.empty());
    EXPECT_FALSE(rig.source->read(frame));
    EXPECT_LT(msSince(start), 5000.0);
    // The grabber stopped reading the failed camera.
    std::lock_guard<std::mutex> lock(rig.script->mutex);
    EXPECT_EQ(rig.script->readsStarted, 2);
  }
}

TEST(LatestFrame, ASilentCameraIsLostAfterTheLimitCountedFromItsLastFrame) {
  constexpr int kLimitMs = 1000;
  struct Case {
    const char* what;
    bool sendsAFrame;   // else silent from the start
    int callerPauseMs;  // between the frame and the next read
    double minWaitMs;   // how long that read may wait at least and at most
    double maxWaitMs;
  };
  const Case cases[] = {
      {"silent from the start", false, 0, kLimitMs - 50.0, kLimitMs + 700.0},
      {"silent after a frame, read at once", true, 0, kLimitMs - 50.0, kLimitMs + 700.0},
      // A caller that reads rarely learns of the loss no later than one that
      // reads often: the limit runs from the last frame, not from the read.
      {"silent after a frame, read 600 ms later", true, 600, 0.0, 750.0},
      {"silent after a frame, read after the limit", true, kLimitMs + 200, 0.0, 300.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(milliseconds{kLimitMs});
    cv::Mat frame;
    if (c.sendsAFrame) {
      rig.script->send(1);
      ASSERT_TRUE(rig.source->read(frame));
      if (c.callerPauseMs > 0) {
        // A frame arrives and then the camera falls silent.
        rig.script->send(2);
        rig.script->waitUntilTaken();
        std::this_thread::sleep_for(milliseconds(c.callerPauseMs));
      }
    }
    const auto start = Clock::now();
    const bool got = rig.source->read(frame);
    const double waitedMs = msSince(start);
    if (c.callerPauseMs > 0 && c.callerPauseMs < kLimitMs) {
      // Frame 2 is still fresh; the loss shows on the read after it.
      ASSERT_TRUE(got);
      EXPECT_EQ(numberOf(frame), 2);
      const auto next = Clock::now();
      EXPECT_FALSE(rig.source->read(frame));
      EXPECT_LT(msSince(next), c.maxWaitMs);
    } else {
      EXPECT_FALSE(got);
      EXPECT_GE(waitedMs, c.minWaitMs);
      EXPECT_LT(waitedMs, c.maxWaitMs);
    }
    // Lost for good, even when the camera comes back.
    rig.script->send(9);
    const auto after = Clock::now();
    EXPECT_FALSE(rig.source->read(frame));
    EXPECT_LT(msSince(after), 300.0);
  }
}

TEST(LatestFrame, ShutdownWaitsForTheBlockedCameraReadAndStartsNoOther) {
  const auto script = std::make_shared<CameraScript>();
  auto source = std::make_unique<LatestFrameSource>(std::make_unique<ScriptedCamera>(script),
                                                    milliseconds(10000));
  script->send(1);
  cv::Mat frame;
  ASSERT_TRUE(source->read(frame));
  script->waitUntilTaken();  // the grabber now blocks in its second camera read

  std::thread camera([&] {
    std::this_thread::sleep_for(milliseconds(200));
    // The blocked read returns with a frame, as a live camera's would.
    script->send(2);
  });
  const auto start = Clock::now();
  source.reset();
  const double shutdownMs = msSince(start);
  camera.join();
  EXPECT_GE(shutdownMs, 150.0) << "the camera was destroyed while its read was in progress";
  std::lock_guard<std::mutex> lock(script->mutex);
  EXPECT_TRUE(script->destroyed);
  EXPECT_EQ(script->readsStarted, 2);
}

TEST(LatestFrame, ShutdownOfAFreeRunningCameraWithABusyReaderIsPrompt) {
  // The camera sends as fast as it can while the caller reads; every frame is
  // newer than the one before and the source shuts down at once.
  const auto script = std::make_shared<CameraScript>();
  auto source = std::make_unique<LatestFrameSource>(std::make_unique<ScriptedCamera>(script),
                                                    milliseconds(10000));
  std::atomic<bool> running{true};
  std::thread camera([&] {
    for (int n = 1; running.load(); ++n) {
      script->send(n);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    script->hangUp();
  });
  cv::Mat frame;
  int last = 0;
  for (int k = 0; k < 200; ++k) {
    ASSERT_TRUE(source->read(frame));
    ASSERT_GT(numberOf(frame), last);
    last = numberOf(frame);
  }
  const auto start = Clock::now();
  source.reset();
  EXPECT_LT(msSince(start), 2000.0);
  running = false;
  camera.join();
}

}  // namespace
}  // namespace platform
