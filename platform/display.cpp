#include "platform/display.hpp"

#include <xcb/xcb.h>

#include <cstdlib>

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

}  // namespace platform
