#include "platform/display.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace platform {
namespace {

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

DisplayKind probeDisplay() {
  const std::string qpa = envOrEmpty("QT_QPA_PLATFORM");
  const std::string plugin = qpa.substr(0, qpa.find(':'));
  if (plugin == "offscreen" || plugin == "minimal") return DisplayKind::Offscreen;
  // Another plugin chosen on purpose (wayland, eglfs, ...): trust the user.
  if (!plugin.empty() && plugin != "xcb") return DisplayKind::Screen;
  if (envOrEmpty("DISPLAY").empty()) return DisplayKind::None;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reachable = connection && xcb_connection_has_error(connection) == 0;
  if (connection) xcb_disconnect(connection);
  return reachable ? DisplayKind::Screen : DisplayKind::None;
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
