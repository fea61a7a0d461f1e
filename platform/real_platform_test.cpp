/*
 * Exercises RealPlatform through its public calls, mostly headless, so that no screen, camera or
 * keyboard is needed. Behaviour is provoked with generated clips, loopback ports, signals,
 * environment variables and ALSA configurations, then read back from return values, captured
 * streams, written files or elapsed time. The helpers own what they set up and undo it in their
 * destructors, so a test declares them before the platform that depends on them. Environment
 * variables, signals and the standard streams belong to the whole process, so these tests cannot
 * share a process in parallel threads. Forked children leave by exec or std::_Exit and never
 * return into the test runner.
 */
#include "platform/real_platform.hpp"

#include "platform/display.hpp"
#include "platform/tone.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// Uses the steady clock, so setting the system time cannot disturb a measurement, and keeps
// fractions of a millisecond for the lower bounds checked below.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A fresh directory under the test temp dir, removed at the end of the test.
class TempDir {
 public:
  // Must run while a test is current, as current_test_info() is null otherwise; a fixture member
  // such as ToneTest's meets this. The process id in the name keeps test processes that run side
  // by side apart.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        fs::path(::testing::TempDir()) / ("platform_" + std::string(info->test_suite_name()) + "_" +
                                          info->name() + "_" + std::to_string(::getpid()));
    // An aborted earlier run with the same process id may have left files here, which would upset
    // checks such as the one for an empty directory.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying the text, so pass a literal. A value of nullopt removes
  // the variable, which is different from setting it to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string, because the pointer from getenv may not survive the setenv or unsetenv
    // that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again rather than left empty. Objects for the same
  // variable must end in reverse order of creation, which scopes give for free.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

RealPlatformOptions headlessOptions() {
  RealPlatformOptions options;
  options.headless = true;
  return options;
}

// Frame k is a flat grey of level 20 + 20 k, easy to tell apart after JPEG.
int frameLevel(int k) {
  // Frames 0 to 11 get levels 20 to 240. Frame 12 would get 260, which an 8-bit image clips to
  // 255, so longer clips lose the even spacing.
  return 20 + 20 * k;
}

// The writer is closed when it goes out of scope here, so the caller gets the path of a finished
// file. The file name is fixed: a second call for the same directory overwrites the first clip.
fs::path writeTestVideo(const fs::path& dir, int frames, double fps) {
  const fs::path path = dir / "clip.avi";
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         cv::Size(64, 48));
  // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
  // compile in a function that returns one.
  EXPECT_TRUE(writer.isOpened());
  for (int k = 0; k < frames; ++k)
    writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(frameLevel(k))));
  return path;
}

// The host goes in verbatim, so a port or a bracketed IPv6 address passes through without any
// parsing.
TEST(StreamUrl, PutsTheHostIntoTheCameraPath) {
  EXPECT_EQ(streamUrl("cam:8080"), "http://cam:8080/mjpg/video.mjpg");
  EXPECT_EQ(streamUrl("192.168.0.90"), "http://192.168.0.90/mjpg/video.mjpg");
  EXPECT_EQ(streamUrl("[::1]:81"), "http://[::1]:81/mjpg/video.mjpg");
}

TEST(VideoSource, DeliversEveryFrameInOrderAtItsTimeThenEndsAsEscape) {
  TempDir dir;
  constexpr int kFrames = 8;
  constexpr double kFps = 20.0;
  RealPlatformOptions options = headlessOptions();
  options.videoFile = writeTestVideo(dir.path(), kFrames, kFps).string();
  RealPlatform platform({}, options);

  // Taken before the open, so a measured delivery time can only be longer than the time since the
  // source began. That keeps the lower bound in the loop valid however slow the open is.
  const auto beforeOpen = Clock::now();
  std::unique_ptr<FrameSource> source = platform.openFrameSource("IP");
  ASSERT_NE(source, nullptr);
  cv::Mat frame;
  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(source->read(frame));
    const double deliveredMs = msSince(beforeOpen);
    // At 20 frames a second frame k is due k * 50 ms after the start, so frame 7 may not come
    // before 350 ms, less 1 ms for rounding. There is no upper bound, so a busy machine does not
    // fail the test.
    EXPECT_GE(deliveredMs, k * 1000.0 / kFps - 1.0);
    ASSERT_EQ(frame.size(), cv::Size(64, 48));
    ASSERT_EQ(frame.type(), CV_8UC3);
    // The tolerance of 4 absorbs the JPEG loss and is far below the step of 20 between frames, so
    // a skipped or repeated frame cannot pass.
    EXPECT_NEAR(cv::mean(frame)[0], frameLevel(k), 4.0);
    // The end is announced only after the last frame has been handed out.
    if (k + 1 < kFrames) {
      EXPECT_EQ(platform.waitKey(1), -1);
      EXPECT_FALSE(platform.stopRequested());
    }
  }
  // No read has failed yet. The end flag is already up after the eighth frame, so a loop that
  // reads and then waits for a key stops without needing a ninth read.
  EXPECT_EQ(platform.waitKey(1), kEscapeKey);
  EXPECT_TRUE(platform.stopRequested());
  EXPECT_FALSE(source->read(frame));
  EXPECT_FALSE(source->read(frame));

  // Opened again, the video plays from the start and has not ended yet.
  source = platform.openFrameSource("OTHER");
  // openFrameSource clears the shared end flag before it opens the file, which is why the next key
  // wait gives -1 again instead of ESC.
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(platform.waitKey(1), -1);
  ASSERT_TRUE(source->read(frame));
  EXPECT_NEAR(cv::mean(frame)[0], frameLevel(0), 4.0);
}

TEST(VideoSource, ReplacesBothCamerasButNotAnUnknownSource) {
  TempDir dir;
  RealPlatformOptions options = headlessOptions();
  options.videoFile = writeTestVideo(dir.path(), 2, 25.0).string();
  RealPlatform platform({}, options);
  for (const char* name : {"IP", "OTHER"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<FrameSource> source = platform.openFrameSource(name);
    ASSERT_NE(source, nullptr);
    cv::Mat frame;
    ASSERT_TRUE(source->read(frame));
    EXPECT_NEAR(cv::mean(frame)[0], frameLevel(0), 4.0);
  }
  // The name is parsed before the video option is looked at, so a video does not rescue an unknown
  // name. Matching respects case: "IP" is a source, "ip" is not.
  EXPECT_EQ(platform.openFrameSource("USB"), nullptr);
  EXPECT_EQ(platform.openFrameSource(""), nullptr);
  EXPECT_EQ(platform.openFrameSource("ip"), nullptr);
}

// The name ends in .avi, so it is the content that has to be refused. The result is null, as for a
// camera that cannot be opened.
TEST(VideoSource, AFileThatIsNoVideoOpensNothing) {
  TempDir dir;
  const fs::path bogus = dir.path() / "bogus.avi";
  std::ofstream(bogus) << "not a video";
  RealPlatformOptions options = headlessOptions();
  options.videoFile = bogus.string();
  RealPlatform platform({}, options);
  EXPECT_EQ(platform.openFrameSource("IP"), nullptr);
}

// A video shorter than a warm-up is told apart from a camera that sends
// nothing: the platform says, once, how many frames the video had.
TEST(VideoSource, SaysHowManyFramesTheVideoHadWhenItRunsOut) {
  TempDir dir;
  RealPlatformOptions options = headlessOptions();
  // At 200 frames a second the third frame is due after 10 ms, which keeps the test short.
  options.videoFile = writeTestVideo(dir.path(), 3, 200.0).string();
  RealPlatform platform({}, options);
  std::unique_ptr<FrameSource> source = platform.openFrameSource("IP");
  ASSERT_NE(source, nullptr);
  cv::Mat frame;
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(source->read(frame)) << k;
  EXPECT_FALSE(source->read(frame));
  // The second failing read must add nothing to the captured text: the source remembers that it
  // has already told the operator.
  EXPECT_FALSE(source->read(frame));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the video " + options.videoFile + " has no frame after its 3 frames\n");
}

// A TCP port on 127.0.0.1 that is bound and, if `listening`, accepts
// connections into its backlog without ever answering.
class LocalPort {
 public:
  // Either way the kernel picks a free port. With `listening` false the socket is closed again, so
  // a connection to the port is refused; with it true the kernel completes the handshake by itself
  // and the client then waits for an answer that never comes.
  explicit LocalPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // The address was bound with port 0, so the chosen number is known only after getsockname has
    // written it back, in network byte order.
    port_ = ntohs(address.sin_port);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    } else {
      ::close(fd_);  // nothing listens there now
      fd_ = -1;
    }
  }
  ~LocalPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(StreamSource, ARefusedConnectionOpensNothingAtOnce) {
  LocalPort port(false);
  RunSettings settings;
  settings.cameraHost = port.host();
  RealPlatformOptions options = headlessOptions();
  // The time-out is twice the 10 s allowed below, so passing shows that the refusal itself ended
  // the attempt and not the time-out.
  options.openTimeoutMs = 20000;
  RealPlatform platform(settings, options);
  const auto start = Clock::now();
  EXPECT_EQ(platform.openFrameSource("IP"), nullptr);
  EXPECT_LT(msSince(start), 10000.0) << "a refused connection must not wait for the time-out";
}

TEST(StreamSource, ASilentServerIsGivenUpAfterTheOpenTimeout) {
  LocalPort port(true);
  RunSettings settings;
  settings.cameraHost = port.host();
  RealPlatformOptions options = headlessOptions();
  // The limit below is generous on purpose: 15 s lies well above 300 ms and well below the
  // library's own wait, so it tells the two apart even on a loaded machine.
  options.openTimeoutMs = 300;
  RealPlatform platform(settings, options);
  const auto start = Clock::now();
  EXPECT_EQ(platform.openFrameSource("IP"), nullptr);
  // Without the time-out the library waits about 30 s.
  EXPECT_LT(msSince(start), 15000.0);
}

TEST(Headless, KeyWaitsOnlyWaitAndTrackbarsKeepTheirValue) {
  RealPlatform platform({}, headlessOptions());
  EXPECT_TRUE(platform.headless());
  int tolerance = 25;
  platform.namedWindow("NAVIGATION");
  platform.moveWindow("NAVIGATION", 300, 0);
  platform.createTrackbar("Tolerance", "NAVIGATION", &tolerance, 213);
  platform.showImage("NAVIGATION", cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(7)));

  auto start = Clock::now();
  // The wait is slept in slices of at most 20 ms, so 60 ms takes about three, with the stop flags
  // looked at after each. It returns only once the whole time has passed.
  EXPECT_EQ(platform.waitKey(60), -1);
  EXPECT_GE(msSince(start), 60.0);
  start = Clock::now();
  // Zero and negative delays mean waiting for any key. Headless there is no key to come, so both
  // return -1 at once.
  EXPECT_EQ(platform.waitKey(0), -1);
  EXPECT_LT(msSince(start), 1000.0) << "a wait for any key must not hang without a keyboard";
  EXPECT_EQ(platform.waitKey(-3), -1);
  // Headless, createTrackbar records the window and trackbar pair and returns before it touches
  // the value.
  EXPECT_EQ(tolerance, 25);
  platform.destroyWindow("NAVIGATION");
}

TEST(Headless, NoReachableDisplayFallsBackToHeadless) {
  // Both variables have to go: with QT_QPA_PLATFORM set to offscreen the probe would report
  // Offscreen, and the platform would not turn headless.
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt);
  ::testing::internal::CaptureStderr();
  // Default options do not ask for headless, so the constructor probes the display and prints its
  // notice. That is why the capture surrounds just this line.
  RealPlatform platform({}, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(platform.headless());
  EXPECT_THAT(err, HasSubstr("running headless"));
  // Would abort the process if it reached highgui.
  platform.namedWindow("INIT");
  platform.showImage("INIT", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)));
  EXPECT_EQ(platform.waitKey(1), -1);
  platform.destroyWindow("INIT");
}

// A local display whose socket exists but refuses every connection (a server
// that died without cleaning up, or one not yet accepting) is asked again
// for a moment and then counts as none.
TEST(DisplayProbe, ASocketThatKeepsRefusingIsNoScreenAfterTheRetries) {
  // The error code keeps a failure from throwing; if the directory is unusable, the bind below
  // fails and the test is skipped.
  std::error_code ec;
  std::filesystem::create_directories("/tmp/.X11-unix", ec);
  // Starts between 5000 and 8999 depending on the process id, so that parallel test processes
  // seldom try the same number; the loop then steps over sockets that exist.
  int number = 5000 + static_cast<int>(::getpid() % 4000);
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Bound but never listening: every connect is refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot make " << path;
  }
  ScopedEnv display("DISPLAY", ":" + std::to_string(number));
  ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  const DisplayKind kind = probeDisplay();
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(fd);
  // Closing a Unix socket leaves its file behind, and a stale one would make later runs skip this
  // number.
  std::filesystem::remove(path, ec);
  EXPECT_EQ(kind, DisplayKind::None);
  // It asked again rather than giving up at once, and did not hang.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(DisplayProbe, OnlyAReachableServerCountsAsAScreen) {
  struct Case {
    // nullopt stands for an unset variable and "" for one that is set but empty; the table has a
    // row for each.
    std::optional<std::string> display;
    std::optional<std::string> qpa;
    DisplayKind expected;
  };
  // The last row shows that arguments after the plug-in name do not change the outcome. For the
  // xcb plug-in the display must still answer.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, DisplayKind::None},
      {std::string(""), std::nullopt, DisplayKind::None},
      // Set, but nothing serves it: Qt would abort.
      {std::string(":4711"), std::nullopt, DisplayKind::None},
      {std::string(":4711"), std::string("xcb"), DisplayKind::None},
      {std::nullopt, std::string("offscreen"), DisplayKind::Offscreen},
      {std::nullopt, std::string("minimal:enable_fonts"), DisplayKind::Offscreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)") + " / " + c.qpa.value_or("(unset)"));
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv qpa("QT_QPA_PLATFORM", c.qpa);
    EXPECT_EQ(probeDisplay(), c.expected);
  }
}

// An Xvfb of its own, started as a bare one is: without -noreset, so that it
// resets whenever its last client leaves.
class ResettingXvfb {
 public:
  // Tries display numbers until a server of its own answers: another test
  // may take a number between the look and the start, and then ours exits.
  ResettingXvfb() {
    int number = 6000 + static_cast<int>(::getpid() % 3000);
    // A pid_ above zero means that our server answers, which ends the loop. After a failed fork or
    // a server that never answered, pid_ is -1 and the next number is tried, 20 times at most.
    for (int tries = 0; tries < 20 && pid_ <= 0; ++tries, ++number) {
      while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
             fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
        ++number;
      number_ = number;
      pid_ = ::fork();
      if (pid_ == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("Xvfb", "Xvfb", display().c_str(), "-nolisten", "tcp", "-screen", "0", "64x64x24",
                 static_cast<char*>(nullptr));
        // Reached only when execlp fails, for example without Xvfb in the path. The child must end
        // here, or it would go on running the tests as a second process.
        std::_Exit(127);
      }
      if (!answers()) stop();
    }
  }
  ~ResettingXvfb() { stop(); }
  // Whether a server of its own runs and accepts connections.
  bool started() const { return pid_ > 0; }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  // Waits at most 10 s for our server to accept a connection on our number
  // (its lock file names its process); false if it ended or never did.
  bool answers() {
    const std::string lock = "/tmp/.X" + std::to_string(number_) + "-lock";
    for (int attempt = 0; attempt < 200 && pid_ > 0; ++attempt) {
      // Checked first in each round, so a server that lost its number to another one and exited is
      // noticed within about 50 ms instead of after the full wait.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // reaped: its number may soon be another process's
        return false;
      }
      std::ifstream lockFile(lock);
      pid_t owner = 0;
      // A server of another test on the same number would accept connections too. Comparing the
      // owner in the lock file with our child rules it out.
      if (lockFile >> owner && owner == pid_) {
        xcb_connection_t* connection = xcb_connect(display().c_str(), nullptr);
        const bool ok = xcb_connection_has_error(connection) == 0;
        // xcb_connect returns an object even when it fails, so it is released in both cases.
        xcb_disconnect(connection);
        if (ok) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    // This guard matters: kill with a pid of -1 would signal every process the user may signal. It
    // also makes a second call harmless, as when the destructor follows a failed start.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int number_ = 0;
  pid_t pid_ = -1;
};

// Qt connects right after the probe, and aborts the process if that fails.
// A server that resets when the probe hangs up refuses about one connection
// in ten that arrive in that moment; the probe must not leave it clientless.
TEST(DisplayProbe, TheConnectionRightAfterAProbeIsNeverRefused) {
  if (std::system("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "Xvfb is not installed";
  ResettingXvfb server;
  ASSERT_TRUE(server.started()) << "Xvfb did not start (last tried " << server.display() << ")";
  ScopedEnv display("DISPLAY", server.display());
  ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt);
  int refused = 0;
  // If one connection in ten were refused, 100 rounds would all succeed with a chance of 0.9^100,
  // about 0.003 %, so the test hardly ever misses the fault.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ASSERT_EQ(probeDisplay(), DisplayKind::Screen);
    // A null display name makes xcb read DISPLAY, so this connection goes to the same server as
    // the probe.
    xcb_connection_t* qt = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(qt) != 0) ++refused;
    xcb_disconnect(qt);
  }
  EXPECT_EQ(refused, 0);
}

TEST(Offscreen, WindowsWorkButBoxesGoToStandardError) {
  ScopedEnv qpa("QT_QPA_PLATFORM", std::string("offscreen"));
  RealPlatform platform({}, {});
  // Offscreen is not headless: the calls below do reach highgui, and only the boxes are diverted.
  EXPECT_FALSE(platform.headless());
  int tolerance = 25;
  platform.namedWindow("OFFSCREEN");
  platform.createTrackbar("Tolerance", "OFFSCREEN", &tolerance, 213);
  platform.showImage("OFFSCREEN", cv::Mat(40, 60, CV_8UC3, cv::Scalar::all(5)));
  EXPECT_EQ(platform.waitKey(5), -1);
  // createTrackbar moves the slider to the initial 25 and writes that value back, so neither
  // creating it nor the key wait may change it.
  EXPECT_EQ(tolerance, 25);
  // Nobody could see a box there, let alone close it.
  ::testing::internal::CaptureStderr();
  platform.messageBox("Image can't be loaded.", "Image load error");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Image load error: Image can't be loaded.\n"));
  platform.destroyWindow("OFFSCREEN");
}

TEST(QtRuntimeDir, AWindowedRunWithoutOneGetsAPrivateOneForItsLifetime) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv qpa("QT_QPA_PLATFORM", std::string("offscreen"));
  std::string made;
  {
    RealPlatform platform({}, {});
    ASSERT_FALSE(platform.headless());
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(dir, nullptr);
    // Copied, because the path is needed after the platform has gone and the variable with it.
    made = dir;
    EXPECT_EQ(fs::path(made).parent_path(), tmp.path());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "Qt refuses a runtime directory others can enter";
    EXPECT_EQ(info.st_uid, ::getuid());
    // Qt starts with the first window and finds the directory.
    ::testing::internal::CaptureStderr();
    platform.namedWindow("RUNTIME");
    platform.showImage("RUNTIME", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(3)));
    platform.waitKey(1);
    platform.destroyWindow("RUNTIME");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::Not(HasSubstr("XDG_RUNTIME_DIR")));
  }
  // The runtime directory belongs to the platform, so leaving the block removes it and unsets the
  // variable.
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr);
}

TEST(QtRuntimeDir, AGivenOneAndHeadlessRunsAreLeftAlone) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());
    ScopedEnv qpa("QT_QPA_PLATFORM", std::string("offscreen"));
    RealPlatform platform({}, {});
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), tmp.path().string());
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    RealPlatform platform({}, headlessOptions());
    EXPECT_EQ(std::getenv("XDG_RUNTIME_DIR"), nullptr) << "no Qt, no directory";
  }
  // TMPDIR points here for both blocks, so a directory left behind by either platform would show
  // up.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(Headless, ErrorBoxGoesToStandardError) {
  RealPlatform platform({}, headlessOptions());
  ::testing::internal::CaptureStderr();
  // The arguments are text and then title, while the printed line has the title first.
  platform.messageBox("Image can't be loaded.", "Image load error");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Image load error: Image can't be loaded.\n");
}

TEST(StopSignal, InterruptAndTerminateAreReportedAsEscape) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    RealPlatform platform({}, headlessOptions());
    EXPECT_EQ(platform.waitKey(1), -1);
    // raise returns only after the handler has run in this thread, so the flag can be checked on
    // the next line. The platform has to exist by then: by default either signal would end the
    // test process.
    std::raise(signal);
    EXPECT_TRUE(platform.stopRequested());
    EXPECT_EQ(platform.waitKey(1), kEscapeKey);
    // The stop check comes before the headless shortcut for endless waits; in the other order this
    // would give -1 and the request would be missed.
    EXPECT_EQ(platform.waitKey(0), kEscapeKey);
  }
  // A new platform starts without the old request.
  RealPlatform platform({}, headlessOptions());
  EXPECT_FALSE(platform.stopRequested());
  EXPECT_EQ(platform.waitKey(1), -1);
}

// `waymark --teach ... | head -1`: the reader goes, the run goes on.
TEST(StopSignal, AClosedStandardOutputEndsTheConsoleNotTheRun) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  // Text still in the buffer would be copied by fork and could be printed by both processes.
  std::cout.flush();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);  // nobody reads any more
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    RealPlatformOptions options = headlessOptions();
    options.printTurn = true;
    RealPlatform platform({}, options);
    FrameReport report;
    // The console lines alone come to about 250 KB, more than a pipe usually holds. The child
    // therefore cannot finish by filling the buffer before the parent closes its read end, and
    // must meet the broken pipe.
    for (int line = 0; line < 10000; ++line) {
      platform.console() << "Object Descriptors: " << line << "\n" << std::flush;
      platform.reportFrame(report);
    }
    // Status 3 tells a run that took the closed pipe for a stop request from one that went on, and
    // both differ from death by a signal, which the parent checks first.
    std::_Exit(platform.stopRequested() ? 3 : 0);  // still running: the run ends normally
  }
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StopSignal, ASignalCutsALongKeyWaitShort) {
  RealPlatform platform({}, headlessOptions());
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGTERM);
  });
  const auto start = Clock::now();
  const int key = platform.waitKey(60000);
  // Joined before the checks, since destroying a thread that is still joinable ends the process.
  sender.join();
  EXPECT_EQ(key, kEscapeKey);
  // The wait looks at the flag after every slice of 20 ms, so it normally ends soon after the
  // signal at 50 ms. The limit only has to be clearly below the 60 s asked for.
  EXPECT_LT(msSince(start), 30000.0);
}

TEST(SaveViews, EveryShownImageIsWrittenLosslesslyPerWindow) {
  TempDir dir;
  RealPlatformOptions options = headlessOptions();
  options.saveViewsDir = (dir.path() / "views").string();
  RealPlatform platform({}, options);

  // The fixed seed gives the same pictures on every run, and noise makes any lossy encoding show.
  cv::RNG rng(7);
  cv::Mat colour(48, 64, CV_8UC3);
  rng.fill(colour, cv::RNG::UNIFORM, 0, 256);
  cv::Mat grey(30, 40, CV_8UC1);
  rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
  cv::Mat deep(20, 20, CV_16UC1);
  rng.fill(deep, cv::RNG::UNIFORM, 0, 65536);
  // A view into `colour`, whose rows lie 192 bytes apart though only 60 belong to it. It fails to
  // match if the image is written as one continuous block.
  const cv::Mat region = colour(cv::Rect(5, 6, 20, 10));

  platform.showImage("NAVIGATION", colour);
  platform.showImage("Prahování R", grey);
  platform.showImage("NAVIGATION", region);
  platform.showImage("NAVIGATION", deep);
  platform.showImage("a/b", grey);

  const fs::path views = dir.path() / "views";
  // A fatal assertion in here leaves only the lambda, so the remaining files are still compared.
  const auto expectFile = [&](const fs::path& file, const cv::Mat& expected) {
    SCOPED_TRACE(file.string());
    ASSERT_TRUE(fs::exists(file));
    // The default flag would turn grey and 16-bit files into 8-bit colour and hide a wrong format.
    const cv::Mat read = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(read.type(), expected.type());
    ASSERT_EQ(read.size(), expected.size());
    EXPECT_EQ(cv::norm(read, expected, cv::NORM_INF), 0.0);
  };
  expectFile(views / "NAVIGATION" / "000000.png", colour);
  expectFile(views / "NAVIGATION" / "000001.png", region);
  // Numbers count per window: the grey image shown between the first two NAVIGATION images does
  // not use one up.
  expectFile(views / "NAVIGATION" / "000002.png", deep);
  expectFile(views / "Prahování R" / "000000.png", grey);
  // The slash becomes an underscore, so the title names one directory rather than a nested pair.
  expectFile(views / "a_b" / "000000.png", grey);
  EXPECT_FALSE(fs::exists(views / "NAVIGATION" / "000003.png"));
}

TEST(SaveViews, FloatImagesAreWrittenAsAWindowShowsThem) {
  TempDir dir;
  RealPlatformOptions options = headlessOptions();
  options.saveViewsDir = dir.path().string();
  RealPlatform platform({}, options);
  cv::Mat ramp(1, 3, CV_32FC1);
  ramp.at<float>(0) = 0.0f;
  ramp.at<float>(1) = 0.5f;
  ramp.at<float>(2) = 1.0f;
  platform.showImage("ramp", ramp);
  const cv::Mat read =
      cv::imread((dir.path() / "ramp" / "000000.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(read.type(), CV_8UC1);
  EXPECT_EQ(read.at<uchar>(0), 0);
  // Floats are scaled by 255, so 0.5 becomes 127.5, which is rounded to 128.
  EXPECT_EQ(read.at<uchar>(1), 128);
  EXPECT_EQ(read.at<uchar>(2), 255);
}

FrameReport turnReport(int turn, int segment, int segmentCount, Phase phase = Phase::Navigation) {
  FrameReport report;
  report.turn = turn;
  report.segment = segment;
  report.segmentCount = segmentCount;
  report.phase = phase;
  return report;
}

TEST(ReportTurn, PrintsOneFlushedLinePerTurnWhenAskedTo) {
  RealPlatformOptions options = headlessOptions();
  options.printTurn = true;
  RealPlatform printing({}, options);
  ::testing::internal::CaptureStdout();
  printing.reportFrame(turnReport(-5, 0, 0, Phase::Floorseg));
  // The segment part appears only for a segmentCount above zero, so this report has one and the
  // report before it has not.
  printing.reportFrame(turnReport(12, 2, 7));
  printing.reportFrame(turnReport(0, 3, 0, Phase::Teach));  // a teach frame decides no turn
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "turn -5\nturn 12 segment 2/7\n");

  RealPlatform quiet({}, headlessOptions());
  ::testing::internal::CaptureStdout();
  quiet.reportFrame(turnReport(3, 1, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Clock, TicksArePerMicrosecond) {
  RealPlatform platform({}, headlessOptions());
  const std::int64_t start = platform.tickCount();
  const auto wallStart = Clock::now();
  platform.sleep(50);
  // tickFrequency is in ticks per microsecond, hence the division by 1000. With 1e9 ticks a second
  // it is 1000, and 50,000,000 ticks give 50,000 microseconds, or 50 ms.
  const double tickMs = (platform.tickCount() - start) / platform.tickFrequency() / 1000.0;
  const double wallMs = msSince(wallStart);
  EXPECT_GE(tickMs, 50.0);
  EXPECT_NEAR(tickMs, wallMs, 5.0);
}

// ALSA configuration files for the tone tests.
class ToneTest : public ::testing::Test {
 protected:
  // Makes ALSA's "default" device the given PCM definition.
  std::optional<ScopedEnv> useDefaultPcm(const std::string& definition) {
    const fs::path conf = dir_.path() / "asound.conf";
    std::ofstream(conf) << "pcm.!default " << definition << "\n";
    const char* system = "/usr/share/alsa/alsa.conf";
    if (!fs::exists(system)) return std::nullopt;
    // ALSA reads the files in this order, and the exclamation mark makes our definition replace
    // the system's. Built in place, since the destructor of a temporary would restore the old
    // value at once. The caller must keep the result while the tone plays.
    return std::optional<ScopedEnv>(std::in_place, "ALSA_CONFIG_PATH",
                                    std::string(system) + ":" + conf.string());
  }
  TempDir dir_;
};

TEST_F(ToneTest, WithoutADeviceATakesItsFullLengthInSilence) {
  const fs::path empty = dir_.path() / "empty.conf";
  // An empty configuration defines no "default" device, so the tone has nothing to open.
  std::ofstream(empty) << "";
  ScopedEnv alsa("ALSA_CONFIG_PATH", empty.string());
  TonePlayer tone;
  const auto start = Clock::now();
  tone.play(1000, 80);
  EXPECT_GE(msSince(start), 80.0);
  EXPECT_FALSE(tone.hasDevice());
  const auto again = Clock::now();
  tone.play(500, 5);
  EXPECT_GE(msSince(again), 5.0);
}

TEST_F(ToneTest, ADeviceThatDoesNotBlockStillTakesTheFullLength) {
  // The null device takes samples without waiting for them to sound, so play has to spend the
  // remaining time itself.
  auto env = useDefaultPcm("{ type null }");
  if (!env) GTEST_SKIP() << "no ALSA configuration at /usr/share/alsa/alsa.conf";
  TonePlayer tone;
  const auto start = Clock::now();
  tone.play(1000, 100);
  EXPECT_GE(msSince(start), 100.0);
  EXPECT_TRUE(tone.hasDevice());
}

TEST_F(ToneTest, PlaysASineOfTheGivenFrequencyAndLength) {
  const fs::path raw = dir_.path() / "tone.raw";
  // The file plug-in hands the raw samples to `cat` and passes them on to the null device, so no
  // sound hardware is involved.
  auto env = useDefaultPcm("{ type file slave.pcm null file \"|cat >> " + raw.string() +
                           "\" format \"raw\" }");
  if (!env) GTEST_SKIP() << "no ALSA configuration at /usr/share/alsa/alsa.conf";
  {
    RealPlatform platform({}, headlessOptions());
    platform.beep(1000, 100);
  }
  // The pipe's reader may still be writing.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    // 4800 samples of 2 bytes make 9600. The error code is needed as well, because file_size
    // returns the largest possible number while the file does not exist.
    if (fs::file_size(raw, ec) >= 9600 && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  std::vector<std::int16_t> samples(fs::file_size(raw, ec) / 2);
  std::ifstream(raw, std::ios::binary)
      .read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  ASSERT_EQ(samples.size(), 4800u) << "100 ms at 48 kHz mono";
  int crossings = 0;
  int peak = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  }
  // 100 ms hold 100 periods, so 200 changes of sign. The margin of 3 covers the two ends of the
  // tone.
  EXPECT_NEAR(crossings, 200, 3) << "1000 Hz crosses zero twice per period";
  EXPECT_GT(peak, 3000);
}

}  // namespace
}  // namespace platform
