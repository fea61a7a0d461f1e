// Frames that carry their own number, for the end-to-end tests of live
// streams: which frame of the stream did a program process?
//
//   numbered-video make OUT.avi FRAMES [FPS=25] [BACKGROUND_IMAGE]
//       Writes a Motion JPEG AVI whose frame k shows the number k as a 4 x 4
//       grid of black and white 32 px cells (12 bits of number, 4 bits of
//       check) at (32, 96), on a wall-and-floor scene or on BACKGROUND_IMAGE.
//   numbered-video read frame|composite IMAGE...
//       Prints "NUMBER IMAGE" for every image, NUMBER -1 when no valid code is
//       found. `frame`: the image is a frame as made; `composite`: it is
//       floorseg's "original + segmented" view of such a frame.
//
// The cells lie on the JPEG block grid and are sampled at their centres, so the
// code survives compression and the views' nearest-neighbour scaling. They sit
// above the floor, left of the middle, clear of the programs' overlays.
#include "floorseg/display.hpp"
#include "floorseg/navigate_by_segmentation.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

namespace {

constexpr int kCell = 32;
constexpr int kGrid = 4;
const cv::Point kOrigin(32, 96);
const cv::Size kFrameSize(640, 480);
constexpr int kMaxNumber = (1 << 12) - 1;

int checkOf(int number) {
  return ((number & 0xF) + ((number >> 4) & 0xF) + ((number >> 8) & 0xF) + 5) & 0xF;
}

// Bit i (0 = most significant of the 16) is cell (i % 4, i / 4).
cv::Point cellCentre(int bit) {
  return kOrigin + cv::Point((bit % kGrid) * kCell + kCell / 2, (bit / kGrid) * kCell + kCell / 2);
}

void stamp(cv::Mat& frame, int number) {
  const int word = (number << 4) | checkOf(number);
  for (int bit = 0; bit < kGrid * kGrid; ++bit) {
    const bool one = (word >> (15 - bit)) & 1;
    const cv::Point centre = cellCentre(bit);
    cv::rectangle(frame, cv::Rect(centre - cv::Point(kCell / 2, kCell / 2), cv::Size(kCell, kCell)),
                  one ? cv::Scalar::all(255) : cv::Scalar::all(0), cv::FILLED);
  }
}

cv::Mat scene() {
  cv::Mat frame(kFrameSize, CV_8UC3);
  frame.rowRange(0, 240).setTo(cv::Scalar(60, 90, 150));
  frame.rowRange(240, 480).setTo(cv::Scalar(120, 125, 135));
  return frame;
}

// Decodes with `toImage` mapping a frame point to the image. -1: no code.
int decode(const cv::Mat& image, const std::function<cv::Point2f(cv::Point2f)>& toImage) {
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  int word = 0;
  for (int bit = 0; bit < kGrid * kGrid; ++bit) {
    const cv::Point2f c = toImage(cellCentre(bit));
    const cv::Rect probe =
        cv::Rect(cvRound(c.x) - 2, cvRound(c.y) - 2, 5, 5) & cv::Rect(cv::Point(), grey.size());
    if (probe.area() < 25) return -1;
    const double level = cv::mean(grey(probe))[0];
    if (level > 80.0 && level < 175.0) return -1;  // neither black nor white
    word = (word << 1) | (level >= 175.0 ? 1 : 0);
  }
  const int number = word >> 4;
  return checkOf(number) == (word & 0xF) ? number : -1;
}

int make(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string output = argv[2];
  const int frames = std::atoi(argv[3]);
  const double fps = argc > 4 ? std::atof(argv[4]) : 25.0;
  if (frames <= 0 || frames > kMaxNumber + 1 || fps <= 0.0) {
    std::cerr << "numbered-video: FRAMES must be 1-" << kMaxNumber + 1 << ", FPS positive\n";
    return 2;
  }
  cv::Mat background = scene();
  if (argc > 5) {
    background = cv::imread(argv[5], cv::IMREAD_COLOR);
    if (background.size() != kFrameSize) {
      std::cerr << "numbered-video: " << argv[5] << " is not a 640 x 480 image\n";
      return 1;
    }
  }
  cv::VideoWriter writer(output, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         kFrameSize);
  if (!writer.isOpened()) {
    std::cerr << "numbered-video: cannot write " << output << "\n";
    return 1;
  }
  cv::Mat frame;
  for (int k = 0; k < frames; ++k) {
    background.copyTo(frame);
    stamp(frame, k);
    writer.write(frame);
  }
  return 0;
}

int read(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string kind = argv[2];
  std::function<cv::Point2f(cv::Point2f)> toImage;
  if (kind == "frame") {
    toImage = [](cv::Point2f p) { return p; };
  } else if (kind == "composite") {
    // The working area (the frame below its top rows) scaled into the top half.
    const double sx = static_cast<double>(floorseg::kCompositeHalfSize.width) / kFrameSize.width;
    const double sy = static_cast<double>(floorseg::kCompositeHalfSize.height) /
                      (kFrameSize.height - floorseg::kWorkingAreaTop);
    toImage = [sx, sy](cv::Point2f p) {
      return cv::Point2f(static_cast<float>(p.x * sx),
                         static_cast<float>((p.y - floorseg::kWorkingAreaTop) * sy));
    };
  } else {
    return 2;
  }
  int status = 0;
  for (int i = 3; i < argc; ++i) {
    const cv::Mat image = cv::imread(argv[i], cv::IMREAD_COLOR);
    if (image.empty()) status = 1;
    std::cout << (image.empty() ? -1 : decode(image, toImage)) << " " << argv[i] << "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  int status = 2;
  if (command == "make") status = make(argc, argv);
  if (command == "read") status = read(argc, argv);
  if (status == 2)
    std::cerr << "usage: numbered-video make OUT.avi FRAMES [FPS=25] [BACKGROUND_IMAGE]\n"
                 "       numbered-video read frame|composite IMAGE...\n";
  return status;
}
