// Writes a synthetic corridor video for the navigators' end-to-end tests: a
// textured floor under a wall, a dark obstacle that sweeps from side to side
// and a side wall whose width changes, so that the free floor and with it the
// turn change from frame to frame. Motion JPEG in an AVI, the camera's format.
//
//   floor_video OUTPUT.avi [FRAMES=40] [FPS=4] [WIDTH=640] [HEIGHT=480]
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

cv::Mat sceneFrame(int index, int frames, cv::Size size, cv::RNG& rng) {
  const int w = size.width;
  const int h = size.height;
  const int horizon = h * 2 / 5;
  cv::Mat frame(size, CV_8UC3);
  // Wall above the horizon, floor below it getting lighter toward the robot.
  frame.rowRange(0, horizon).setTo(cv::Scalar(60, 90, 150));
  for (int y = horizon; y < h; ++y)
    frame.row(y).setTo(cv::Scalar(110 + 30 * (y - horizon) / (h - horizon), 125, 135));
  // Floor texture: small speckles the smoothing removes.
  cv::Mat noise(size, CV_8UC3);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  frame.rowRange(horizon, h) += noise.rowRange(horizon, h);

  const double phase = 2.0 * CV_PI * index / std::max(frames, 1);
  // An obstacle on the floor sweeping across the middle.
  const int obstacleW = w / 5;
  const int obstacleX = static_cast<int>(w / 2 - obstacleW / 2 + std::sin(phase) * w * 0.35);
  const int obstacleY = horizon + (h - horizon) / 5;
  cv::rectangle(frame, cv::Rect(obstacleX, obstacleY, obstacleW, (h - horizon) / 3),
                cv::Scalar(30, 30, 40), cv::FILLED);
  // A side wall coming in from the right, then from the left.
  const int sideW = static_cast<int>(w * 0.12 * (1.0 + std::cos(phase)));
  const cv::Rect side =
      std::cos(phase * 0.5) > 0 ? cv::Rect(w - sideW, 0, sideW, h) : cv::Rect(0, 0, sideW, h);
  if (sideW > 0) cv::rectangle(frame, side, cv::Scalar(170, 60, 60), cv::FILLED);
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: floor_video OUTPUT.avi [FRAMES=40] [FPS=4] [WIDTH=640] [HEIGHT=480]\n";
    return 2;
  }
  const std::string output = argv[1];
  const int frames = argc > 2 ? std::atoi(argv[2]) : 40;
  const double fps = argc > 3 ? std::atof(argv[3]) : 4.0;
  const cv::Size size(argc > 4 ? std::atoi(argv[4]) : 640, argc > 5 ? std::atoi(argv[5]) : 480);
  if (frames <= 0 || fps <= 0.0 || size.width <= 0 || size.height <= 0) {
    std::cerr << "floor_video: FRAMES, FPS, WIDTH and HEIGHT must be positive\n";
    return 2;
  }
  cv::VideoWriter writer(output, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
  if (!writer.isOpened()) {
    std::cerr << "floor_video: cannot write " << output << "\n";
    return 1;
  }
  cv::RNG rng(20261221);
  for (int i = 0; i < frames; ++i) writer.write(sceneFrame(i, frames, size, rng));
  return 0;
}
