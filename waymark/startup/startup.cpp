/*
 * Draws overlay texts through cv::putText and runs the warm-up loop. Each pass reads a frame,
 * draws the progress text into it, shows it, pumps the window's events, sounds a tone and only
 * then looks for a stop request. `lastFrame` is assigned on completion alone, so callers must
 * check the result before using it.
 */
#include "waymark/startup/startup.hpp"

#include <opencv2/imgproc.hpp>

namespace waymark {

static_assert(cv::FONT_HERSHEY_SIMPLEX == 0, "OverlayFont's default face");

OverlayFont makeOverlayFont() {
  return OverlayFont{};
}

double overlayTextScale(const OverlayFont& font) {
  return (font.hscale + font.vscale) / 2.0;
}

void drawOverlayText(cv::Mat& image, const std::string& text, cv::Point org,
                     const OverlayFont& font, const cv::Scalar& color) {
  if (text.empty() || image.empty()) return;
  cv::putText(image, text, org, font.face, overlayTextScale(font), color, font.thickness,
              font.lineType);
}

WarmUpEnd runWarmUp(platform::Platform& platform, platform::FrameSource* capture, int windowX,
                    int windowY, const OverlayFont& font, cv::Mat& lastFrame) {
  const std::string window = "INIT";
  platform.namedWindow(window);
  platform.moveWindow(window, windowX, windowY);
  // The limit is inclusive: 10 gives 11 frames with numbers 0 to 100, 100 gives 101 frames up to
  // 1000.
  const int limit = platform::parseCaptureSource(platform.settings().captureSource) ==
                            platform::CaptureSourceKind::kLocalCamera
                        ? 10
                        : 100;
  const cv::Scalar blue(255, 0, 0);

  cv::Mat frame;
  for (int i = 0; i <= limit; ++i) {
    // The null test must come first, since the next operand dereferences `capture`.
    if (capture == nullptr || !capture->read(frame) || frame.empty()) {
      platform.messageBox("Image can't be loaded.", "Image load error");
      return WarmUpEnd::NoFrame;
    }
    drawOverlayText(frame, "INIT: " + std::to_string(i * 10), cv::Point(20, 30), font, blue);
    platform.showImage(window, frame);
    platform.waitKey(5);
    platform.beep(500 + 10 * i, 5);
    // Checked on the last frame too, so a stop there yields Stopped, not Done.
    if (platform.stopSignalled()) {
      platform.destroyWindow(window);
      return WarmUpEnd::Stopped;
    }
  }
  platform.destroyWindow(window);
  // The source may reuse the frame's buffer on its next read.
  lastFrame = frame.clone();
  return WarmUpEnd::Done;
}

}  // namespace waymark
