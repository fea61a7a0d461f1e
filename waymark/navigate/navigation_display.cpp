#include "waymark/navigate/navigation_display.hpp"

#include "waymark/features/surf_pool.hpp"
#include "waymark/startup/thin_line.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace waymark {

TurnLine turnLineGeometry(int finalTurn, int w, int h) {
  TurnLine line;
  line.startPoint = cv::Point(w / 2, h);

  // The line through the start point with slope t is y = t x + b; it leaves
  // the image through the top edge unless it is flatter than the corner.
  const double t = std::tan((finalTurn + 90) * 3.14159265 / 180);
  const double b = h - (w / 2) * t;
  if (t == 0.0) {
    line.targetPoint = cv::Point(0, static_cast<int>(b));
  } else {
    const double x0 = std::trunc(-b / t);
    if (x0 < 0) {
      line.targetPoint = cv::Point(0, static_cast<int>(b));
    } else if (x0 >= w) {
      line.targetPoint = cv::Point(w, static_cast<int>(w * t + b));
    } else {
      line.targetPoint = cv::Point(static_cast<int>(x0), 0);
    }
  }

  const float r = std::min(std::fabs(finalTurn / 20.0f), 1.0f);
  line.color = cv::Scalar(0, static_cast<int>(255 * (1 - r)), static_cast<int>(255 * r));
  return line;
}

ArrivalBar arrivalBarGeometry(double matchDistanceSum, int arrivalThreshold, int w, int h) {
  ArrivalBar bar;
  float q = 0.0f;
  if (matchDistanceSum != 0.0) q = static_cast<float>(arrivalThreshold / matchDistanceSum);
  if (q > 1.0f) q = 1.0f;
  bar.q = q;
  bar.visible = q > 0.0f;
  bar.background = cv::Rect(w - w / 8, h / 40, w / 10, h - 20);
  bar.fill = cv::Rect(w - w / 8, h / 40, w / 10, static_cast<int>((h - 20) * q));
  bar.fillColor = cv::Scalar(0, static_cast<int>(255 * q), static_cast<int>(255 * (1 - q)));
  return bar;
}

namespace {

// Fills the part of `rect` that lies inside `image`, like cvSet on a region of
// interest (which the library clips to the image).
void fillRect(cv::Mat& image, const cv::Rect& rect, const cv::Scalar& color) {
  const cv::Rect inside = rect & cv::Rect(0, 0, image.cols, image.rows);
  if (!inside.empty()) image(inside).setTo(color);
}

}  // namespace

void drawNavigationFrame(const NavigationView& view, cv::Mat& correspond, cv::Mat& navImg) {
  const cv::Mat& frame = *view.frame;
  const int w = frame.cols;
  const int h = frame.rows;

  // Composite: live frame over the milestone image, pairs joined. The halves
  // are copied by two tasks; the lines wait for both.
  const auto copyLiveHalf = [&] { frame.copyTo(correspond(cv::Rect(0, 0, w, h))); };
  const auto copyMilestoneHalf = [&] { view.milestone->copyTo(correspond(cv::Rect(0, h, w, h))); };
  const auto drawPairs = [&] {
    const cv::Scalar yellow(0, 255, 255);
    for (const FeaturePair& pair : *view.ptpairs) {
      const SurfPoint& live = (*view.replImgKeypoints)[static_cast<std::size_t>(pair.query)];
      const SurfPoint& recorded =
          (*view.mileStoneKeypoints)[static_cast<std::size_t>(pair.indexed)];
      drawThinLine(correspond, cv::Point(cvRound(live.pt.x), cvRound(live.pt.y)),
                   cv::Point(cvRound(recorded.pt.x), cvRound(recorded.pt.y + h)), yellow);
    }
  };

  const auto drawNavigation = [&] {
    frame.copyTo(navImg);
    const TurnLine turn = turnLineGeometry(view.finalTurn, w, h);
    cv::line(navImg, turn.startPoint, turn.targetPoint, turn.color, 4, cv::LINE_8);

    const ArrivalBar bar = arrivalBarGeometry(view.matchDistanceSum, view.arrivalThreshold, w, h);
    if (bar.visible) {
      fillRect(navImg, bar.background, cv::Scalar(0, 0, 0));
      fillRect(navImg, bar.fill, bar.fillColor);
    }

    char textToPaint[70];
    std::snprintf(textToPaint, sizeof textToPaint, "TURN: %3d SEGMENT: %d/%d", view.finalTurn,
                  view.segIndex + 1, view.segmentNum);
    drawOverlayText(navImg, textToPaint, cv::Point(5, 30), *view.font, view.printTextColor);
    if (view.lost) {
      drawOverlayText(navImg, "LOST", cv::Point(20, h - 50), *view.font, view.printTextColor);
    } else if (view.notCorrespond) {
      drawOverlayText(navImg, "NOT CORRESPONDENCE", cv::Point(20, h - 50), *view.font,
                      view.printTextColor);
    }
  };

  const int threads = std::min(surf::resolveThreadCount(view.threads < 0 ? 1 : view.threads), 2);
  if (threads == 1) {
    copyLiveHalf();
    copyMilestoneHalf();
    drawPairs();
    drawNavigation();
    return;
  }
  // Tasks are claimed in order, so on two threads one copies the live half
  // and then draws NAVIGATION while the other copies the milestone half and
  // then, once the live half is in place, draws the pair lines.
  // A half that fails still counts as done, so that the lines never wait for
  // it (parallelFor then rethrows its exception).
  std::atomic<int> halvesCopied{0};
  struct CountsWhenDone {
    std::atomic<int>& count;
    ~CountsWhenDone() { count.fetch_add(1, std::memory_order_release); }
  };
  surf::parallelFor(4, threads, [&](int task) {
    switch (task) {
      case 0: {
        const CountsWhenDone done{halvesCopied};
        copyLiveHalf();
        break;
      }
      case 1: {
        const CountsWhenDone done{halvesCopied};
        copyMilestoneHalf();
        break;
      }
      case 2:
        drawNavigation();
        break;
      default:
        surf::waitForCount(halvesCopied, 2);
        drawPairs();
        break;
    }
  });
}

void showNavigationFrame(platform::Platform& platform, const NavigationView& view,
                         cv::Mat& correspond, cv::Mat& navImg) {
  drawNavigationFrame(view, correspond, navImg);
  platform.showImage("NAVIGATION", navImg);
  platform.showImage("FEATURE CORESPOND", correspond);
}

}  // namespace waymark
