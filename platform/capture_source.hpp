// The names of the frame sources a run can be given (RunSettings::captureSource,
// the --source option): the one place that knows which texts name a source.
#pragma once

#include <optional>
#include <string>

namespace platform {

enum class CaptureSourceKind {
  kNetworkCamera,  // "IP": the network camera's MJPEG stream
  kLocalCamera,    // "OTHER": local camera 0
};

// The accepted names, as an error message lists them.
inline const char* const kCaptureSourceChoices = "\"IP\" or \"OTHER\"";

// The source named exactly (case included) by `text`; nullopt for any other
// text, which names no source.
inline std::optional<CaptureSourceKind> parseCaptureSource(const std::string& text) {
  if (text == "IP") return CaptureSourceKind::kNetworkCamera;
  if (text == "OTHER") return CaptureSourceKind::kLocalCamera;
  return std::nullopt;
}

}  // namespace platform
