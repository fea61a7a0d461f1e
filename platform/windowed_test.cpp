// The window-system side of RealPlatform, driven through a real X server with
// xdotool. Runs where a display is reachable (CTest starts it under its own
// Xvfb, see CMakeLists.txt); skipped elsewhere.
#include "platform/display.hpp"
#include "platform/real_platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/highgui.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a shell command and returns its standard output, or nullopt when it
// failed.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The X window id of the window called exactly `title`, waiting up to 10 s.
std::string findWindow(const std::string& title) {
  const auto out =
      run("timeout 10 xdotool search --sync --onlyvisible --name '^" + title + "$' | head -n 1");
  return out ? out->substr(0, out->find('\n')) : std::string();
}

bool sendKey(const std::string& window, const std::string& key) {
  return run("xdotool windowfocus --sync " + window + " key " + key + " 2>/dev/null").has_value();
}

class Windowed : public ::testing::Test {
 protected:
  void SetUp() override {
    // They open windows and type into them: only on a display of their own.
    if (!std::getenv("PLATFORM_WINDOWED_TESTS"))
      GTEST_SKIP() << "runs as platform.windowed_under_xvfb (set PLATFORM_WINDOWED_TESTS=1 to "
                      "run it on the current display)";
    if (probeDisplay() != DisplayKind::Screen) GTEST_SKIP() << "no X display reachable";
    if (!run("command -v xdotool >/dev/null")) GTEST_SKIP() << "xdotool is not installed";
  }
  // Waits for keys until `want` arrives (or 10 s pass); returns the keys seen.
  std::vector<int> waitForKey(RealPlatform& platform, int want) {
    std::vector<int> keys;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      const int key = platform.waitKey(10);
      if (key == -1) continue;
      keys.push_back(key);
      if (key == want) break;
    }
    return keys;
  }
};

TEST_F(Windowed, WindowSitsWhereItWasMovedAndFitsItsImage) {
  RealPlatform platform({}, {});
  ASSERT_FALSE(platform.headless());
  platform.namedWindow("GEOMETRY");
  platform.moveWindow("GEOMETRY", 200, 150);
  platform.showImage("GEOMETRY", cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 100, 0)));
  for (int i = 0; i < 20; ++i) platform.waitKey(10);
  const std::string window = findWindow("GEOMETRY");
  ASSERT_FALSE(window.empty());
  const auto geometry = run("xdotool getwindowgeometry " + window);
  ASSERT_TRUE(geometry);
  EXPECT_THAT(*geometry, ::testing::HasSubstr("Position: 200,150"));
  // No toolbar or status bar around the image.
  EXPECT_THAT(*geometry, ::testing::HasSubstr("Geometry: 640x480"));
  platform.destroyWindow("GEOMETRY");
}

TEST_F(Windowed, KeysReachTheKeyWait) {
  RealPlatform platform({}, {});
  platform.namedWindow("KEYS");
  platform.showImage("KEYS", cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(90)));
  auto sender = std::async(std::launch::async, [] {
    const std::string window = findWindow("KEYS");
    return !window.empty() && sendKey(window, "a") && sendKey(window, "Escape");
  });
  const std::vector<int> keys = waitForKey(platform, kEscapeKey);
  ASSERT_TRUE(sender.get());
  EXPECT_THAT(keys, ::testing::ElementsAre('a', kEscapeKey));
  platform.destroyWindow("KEYS");
}

TEST_F(Windowed, TrackbarMovesReachTheFirstBoundValueOnly) {
  RealPlatform platform({}, {});
  platform.namedWindow("TRACK");
  platform.showImage("TRACK", cv::Mat(120, 320, CV_8UC3, cv::Scalar::all(40)));
  int tolerance = 25;
  int other = 3;
  platform.createTrackbar("Tolerance", "TRACK", &tolerance, 213);
  platform.createTrackbar("Tolerance", "TRACK", &other, 99);
  platform.waitKey(10);
  EXPECT_EQ(cv::getTrackbarPos("Tolerance", "TRACK"), 25);
  cv::setTrackbarPos("Tolerance", "TRACK", 77);
  platform.waitKey(10);
  EXPECT_EQ(tolerance, 77);
  EXPECT_EQ(other, 3);
  platform.destroyWindow("TRACK");
}

TEST_F(Windowed, ErrorBoxWaitsUntilItIsClosed) {
  RealPlatform platform({}, {});
  // Before any window exists, so the box brings its own application object;
  // then once more with a window open.
  for (const char* title : {"Image load error", "Second error"}) {
    SCOPED_TRACE(title);
    auto closer = std::async(std::launch::async, [title] {
      const std::string box = findWindow(title);
      if (box.empty()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return sendKey(box, "Return");
    });
    platform.messageBox("Image can't be loaded.", title);
    EXPECT_TRUE(closer.get()) << "the box was not found as a window of its title";
    platform.namedWindow("BEHIND");
    platform.showImage("BEHIND", cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(10)));
    platform.waitKey(1);
  }
}

TEST_F(Windowed, SignalEndsAWaitForAnyKey) {
  RealPlatform platform({}, {});
  platform.namedWindow("WAIT");
  platform.showImage("WAIT", cv::Mat(60, 80, CV_8UC3, cv::Scalar::all(10)));
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::raise(SIGTERM);
  });
  const int key = platform.waitKey(0);
  sender.join();
  EXPECT_EQ(key, kEscapeKey);
}

}  // namespace
}  // namespace platform
