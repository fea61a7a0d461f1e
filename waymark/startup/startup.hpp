// Start-up of both waymark phases: the overlay font, the frame source and the
// "INIT" warm-up that lets the camera settle before the first frame is used.
#pragma once

#include "platform/platform.hpp"

#include <opencv2/core.hpp>

#include <memory>
#include <string>

namespace waymark {

// The overlay font record of both phases' windows: Hershey simplex, hscale
// 0.5, vscale 1.0, shear 2.0, thickness 3, 8-connected strokes.
struct OverlayFont {
  int face = 0;  // cv::FONT_HERSHEY_SIMPLEX
  double hscale = 0.5;
  double vscale = 1.0;
  double shear = 2.0;
  int thickness = 3;
  int lineType = 8;
};

// The overlay font with the values above.
OverlayFont makeOverlayFont();

// The scale the texts are drawn at: the mean of hscale and vscale (0.75 for the
// overlay font).
double overlayTextScale(const OverlayFont& font);

// Draws `text` with `font` in `color`, the baseline starting at `org` (pixels),
// as OpenCV's C text call (cvPutText) drew with such a record: upright Hershey
// text at overlayTextScale(font), with the record's thickness and line type;
// the shear is ignored. Slanted by the record's shear and squeezed to half
// width, the texts would be unreadable smears. Pixels outside `image` are
// clipped. `image` is an 8-bit image of 1 or 3 channels.
void drawOverlayText(cv::Mat& image, const std::string& text, cv::Point org,
                     const OverlayFont& font, const cv::Scalar& color);

// How the warm-up ended.
enum class WarmUpEnd {
  Done,     // every warm-up frame was read; `lastFrame` holds the last one
  NoFrame,  // a frame could not be read; the "Image load error" box was shown
  Stopped,  // the operating system asked the run to stop (Ctrl-C, SIGTERM)
};

// The "INIT" warm-up: reads frames 0 .. limit (limit 10 when
// platform.settings() names the "OTHER" source, else 100), showing each in the
// "INIT" window at (windowX, windowY) with the text "INIT: <i>" and a rising
// 5 ms tone, then closes the window. `capture` is the platform's source of
// that name (null when it names none or does not open).
// Keys read during the warm-up are ignored, ESC included; a stop request of
// the operating system (platform.stopSignalled(), looked at after every
// frame) ends it after the frame in progress, so that it acts within one
// frame's time: "INIT" is destroyed and nothing else is done (Stopped).
// NoFrame when a frame cannot be read (or `capture` is null): the
// "Image can't be loaded." box ("Image load error") has been shown; nothing is
// closed, so the caller only drops the source. On Done "INIT" is destroyed
// and `lastFrame` holds a copy (own buffer) of the last warm-up frame, text
// included; the phases size their working images from it.
WarmUpEnd runWarmUp(platform::Platform& platform, platform::FrameSource* capture, int windowX,
                    int windowY, const OverlayFont& font, cv::Mat& lastFrame);

}  // namespace waymark
