#include "platform/display.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// The probe's connection stays open for the life of the process. A server
// started without -noreset (a bare Xvfb, say) resets when its last client
// leaves, and refuses the connections that arrive meanwhile: had the probe
// hung up, Qt's own connection a moment later could be that one, and Qt
// aborts the process when it cannot connect.
void keepOpen(Connection connection) {
  static std::mutex mutex;
  static Connection kept;
  const std::lock_guard<std::mutex> lock(mutex);
  kept = std::move(connection);
}

bool connects() {
  Connection connection(xcb_connect(nullptr, nullptr));
  if (!connection || xcb_connection_has_error(connection.get()) != 0) return false;
  keepOpen(std::move(connection));
  return true;
}

// The socket of a local display ":N" or ":N.S", where its server listens.
bool localServerSocketExists(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return false;
  const std::string number = display.substr(1, display.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::exists("/tmp/.X11-unix/X" + number, ec);
}

}  // namespace

DisplayKind probeDisplay() {
  const std::string qpa = envOrEmpty("QT_QPA_PLATFORM");
  const std::string plugin = qpa.substr(0, qpa.find(':'));
  if (plugin == "offscreen" || plugin == "minimal") return DisplayKind::Offscreen;
  // Another plugin chosen on purpose (wayland, eglfs, ...): trust the user.
  if (!plugin.empty() && plugin != "xcb") return DisplayKind::Screen;
  const std::string display = envOrEmpty("DISPLAY");
  if (display.empty()) return DisplayKind::None;
  if (connects()) return DisplayKind::Screen;
  // A local server whose socket is there but that refused us may still be
  // starting (a robot's session coming up) or too busy to accept at once:
  // ask again for about a second before running without windows.
  if (!localServerSocketExists(display)) return DisplayKind::None;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (connects()) return DisplayKind::Screen;
  }
  return DisplayKind::None;
}

std::string displayDescription() {
  const std::string display = envOrEmpty("DISPLAY");
  return display.empty() ? "no DISPLAY" : "DISPLAY=" + display;
}

PrivateRuntimeDir::PrivateRuntimeDir() {
  if (!envOrEmpty("XDG_RUNTIME_DIR").empty()) return;
  std::string base = envOrEmpty("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/runtime-" + std::to_string(::getuid()) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp makes the directory with mode 0700, as Qt requires.
  if (::mkdtemp(name.data()) == nullptr) return;
  path_ = name.data();
  ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  if (path_.empty()) return;
  if (envOrEmpty("XDG_RUNTIME_DIR") == path_) ::unsetenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace platform
