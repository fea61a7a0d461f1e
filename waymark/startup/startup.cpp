#include "waymark/startup/startup.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace waymark {

namespace {

// Grows `buffer` to at least `size` (never shrinks it) and returns a zeroed
// view of exactly `size`, so that text drawing allocates only while the
// largest text seen so far grows.
cv::Mat zeroedView(cv::Mat& buffer, cv::Size size) {
  if (buffer.cols < size.width || buffer.rows < size.height) {
    buffer.create(std::max(buffer.rows, size.height), std::max(buffer.cols, size.width), CV_8UC1);
  }
  cv::Mat view = buffer(cv::Rect(0, 0, size.width, size.height));
  view.setTo(0);
  return view;
}

}  // namespace

OverlayFont makeOverlayFont() {
  OverlayFont font;
  font.face = cv::FONT_HERSHEY_SIMPLEX;
  font.hscale = 0.5;
  font.vscale = 1.0;
  font.shear = 2.0;
  font.thickness = 3;
  font.lineType = 8;
  return font;
}

// The old C font transformed every stroke point of a glyph (x right of the
// origin, y above the baseline) to (hscale * x + shear * y, vscale * y) and
// then drew the strokes with the font's thickness. cv::putText knows only one
// scale and no shear, so we let it draw the strokes' centre lines (thickness 1)
// upright at vscale, map every centre-line pixel through the same transform,
// join mapped neighbours, and thicken the result afterwards. Stroke widths then
// stay `thickness` whatever the slant and the horizontal squeeze.
void drawOverlayText(cv::Mat& image, const std::string& text, cv::Point org,
                     const OverlayFont& font, const cv::Scalar& color) {
  if (text.empty() || image.empty() || font.vscale <= 0.0) return;
  thread_local cv::Mat uprightBuffer;
  thread_local cv::Mat slantedBuffer;

  int descent = 0;
  const cv::Size upright = cv::getTextSize(text, font.face, font.vscale, 1, &descent);
  const int margin = 2;
  const int ascent = upright.height + margin;
  descent += margin;
  cv::Mat skeleton =
      zeroedView(uprightBuffer, cv::Size(upright.width + 2 * margin, ascent + descent + 1));
  const cv::Point skeletonOrigin(margin, ascent);
  cv::putText(skeleton, text, skeletonOrigin, font.face, font.vscale, cv::Scalar(255), 1,
              font.lineType);

  const double squeeze = font.hscale / font.vscale;
  // Bounding box of the slanted text relative to `org`, widened by the stroke
  // half-width so that thickening never falls off the mask.
  const int pad = font.thickness / 2 + 1;
  const double xs[] = {-margin * squeeze - font.shear * descent,
                       -margin * squeeze + font.shear * ascent,
                       (upright.width + margin) * squeeze - font.shear * descent,
                       (upright.width + margin) * squeeze + font.shear * ascent};
  const int left =
      static_cast<int>(std::floor(*std::min_element(std::begin(xs), std::end(xs)))) - pad;
  const int right =
      static_cast<int>(std::ceil(*std::max_element(std::begin(xs), std::end(xs)))) + pad;
  const cv::Rect box(org.x + left, org.y - ascent - pad, right - left + 1,
                     ascent + descent + 2 * pad + 1);
  const cv::Rect visible = box & cv::Rect(0, 0, image.cols, image.rows);
  if (visible.empty()) return;

  cv::Mat slanted = zeroedView(slantedBuffer, box.size());
  // Mapped positions in 1/4 pixel, for cv::line's fractional shift.
  constexpr int kShift = 2;
  constexpr double kOne = 1 << kShift;
  auto mapped = [&](int col, int row) {
    const double x = col - skeletonOrigin.x;
    const double up = skeletonOrigin.y - row;
    return cv::Point(cvRound((x * squeeze + font.shear * up - left) * kOne),
                     cvRound((ascent + pad - up) * kOne));
  };
  const cv::Scalar on(255);
  for (int row = 0; row < skeleton.rows; ++row) {
    const uchar* line = skeleton.ptr<uchar>(row);
    const uchar* below = row + 1 < skeleton.rows ? skeleton.ptr<uchar>(row + 1) : nullptr;
    for (int col = 0; col < skeleton.cols; ++col) {
      if (!line[col]) continue;
      const cv::Point from = mapped(col, row);
      bool joined = false;
      if (col + 1 < skeleton.cols && line[col + 1]) {
        cv::line(slanted, from, mapped(col + 1, row), on, 1, cv::LINE_8, kShift);
        joined = true;
      }
      if (below) {
        for (int dc = -1; dc <= 1; ++dc) {
          const int c = col + dc;
          if (c < 0 || c >= skeleton.cols || !below[c]) continue;
          cv::line(slanted, from, mapped(c, row + 1), on, 1, cv::LINE_8, kShift);
          joined = true;
        }
      }
      if (!joined) cv::line(slanted, from, from, on, 1, cv::LINE_8, kShift);
    }
  }
  if (font.thickness > 1) {
    const cv::Mat pen =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(font.thickness, font.thickness));
    // Isolated: the view's neighbours in the buffer hold older texts.
    cv::dilate(slanted, slanted, pen, cv::Point(-1, -1), 1,
               cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar(0));
  }

  cv::Mat target = image(visible);
  target.setTo(color, slanted(cv::Rect(visible.tl() - box.tl(), visible.size())));
}

std::unique_ptr<platform::FrameSource> openFrameSource(platform::Platform& platform,
                                                       const std::string& captureSource) {
  // Only the two known names reach the platform; any other text leaves the
  // source empty, which the warm-up reports as a missing frame.
  if (captureSource != "IP" && captureSource != "OTHER") return nullptr;
  return platform.openFrameSource(captureSource);
}

bool runWarmUp(platform::Platform& platform, platform::FrameSource* capture, int windowX,
               int windowY, const OverlayFont& font, cv::Mat& lastFrame) {
  const std::string window = "INIT";
  platform.namedWindow(window);
  platform.moveWindow(window, windowX, windowY);
  const int limit = platform.settings().captureSource == "OTHER" ? 10 : 100;
  const cv::Scalar blue(255, 0, 0);

  cv::Mat frame;
  for (int i = 0; i <= limit; ++i) {
    if (capture == nullptr || !capture->read(frame) || frame.empty()) {
      platform.messageBox("Image can't be loaded.", "Image load error");
      return false;
    }
    drawOverlayText(frame, "INIT: " + std::to_string(i * 10), cv::Point(20, 30), font, blue);
    platform.showImage(window, frame);
    platform.waitKey(5);
    platform.beep(500 + 10 * i, 5);
  }
  platform.destroyWindow(window);
  // The source may reuse the frame's buffer on its next read.
  lastFrame = frame.clone();
  return true;
}

}  // namespace waymark
