// Latency from an image's stamp to the node's turn message, on loopback,
// against a running node (ros/bench/run-latency.sh starts a master and
// floorseg_node, then this program). Each iteration publishes one real frame
// stamped now and waits for its turn message; the iteration time is that
// latency. Counters: processing_ms, the node's time from taking the frame to
// deciding the turn (from its status message); overhead_ms = latency -
// processing, with its median, 95th percentile and maximum over the run, split
// into in_ms (stamp to the run taking the frame: transport, conversion, and
// any wait for the run to finish the frame before) and out_ms (turn decided to
// its message received).
//
// usage: bench_ros_latency [benchmark flags] VIDEO [PAUSE_MS [WARM_UP]]
//   PAUSE_MS: wait after each turn before the next frame, so the node is back
//   in its frame read (floorseg pauses 200 ms after a frame; default 300).
//   WARM_UP: frames the run reads before its first turn (waymark's warm-up:
//   101), fed first, each once the node has taken the one before (default 0).
#include <benchmark/benchmark.h>
#include <cv_bridge/cv_bridge.h>
#include <robot_camera_msgs/FrameStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/image_encodings.h>
#include <std_msgs/Header.h>
#include <std_msgs/Int32.h>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

template <class M>
using Callback = boost::function<void(const typename M::ConstPtr&)>;

std::string videoPath;
int pauseMs = 300;
std::size_t warmUpFrames = 0;

struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  bool turnArrived = false;
  ros::Time turnTime;
  bool statusArrived = false;
  ros::Time statusStamp;
  double processingS = 0.0;
  ros::Time frameTaken;
  ros::Time decided;
  ros::Time takenStamp;
};

void BM_ImageToTurn(benchmark::State& state) {
  std::vector<sensor_msgs::ImagePtr> frames;
  cv::VideoCapture video(videoPath);
  cv::Mat frame;
  while (frames.size() < warmUpFrames + 50 && video.read(frame)) {
    cv_bridge::CvImage image;
    image.encoding = sensor_msgs::image_encodings::BGR8;
    image.image = frame.clone();
    frames.push_back(image.toImageMsg());
  }
  if (frames.size() <= warmUpFrames) {
    state.SkipWithError("too few frames in the video");
    return;
  }

  ros::NodeHandle node;
  Arrivals arrivals;
  auto publisher = node.advertise<sensor_msgs::Image>("image", 1);
  auto turns = node.subscribe<std_msgs::Int32>(
      "turn", 10, Callback<std_msgs::Int32>([&arrivals](const std_msgs::Int32::ConstPtr&) {
        const ros::Time now = ros::Time::now();
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        arrivals.turnArrived = true;
        arrivals.turnTime = now;
        arrivals.changed.notify_all();
      }));
  auto statuses = node.subscribe<robot_camera_msgs::FrameStatus>(
      "status", 10,
      Callback<robot_camera_msgs::FrameStatus>(
          [&arrivals](const robot_camera_msgs::FrameStatus::ConstPtr& m) {
            if (m->event != robot_camera_msgs::FrameStatus::EVENT_FRAME) return;
            std::lock_guard<std::mutex> lock(arrivals.mutex);
            arrivals.statusArrived = true;
            arrivals.statusStamp = m->header.stamp;
            arrivals.processingS = (m->decided - m->frame_taken).toSec();
            arrivals.frameTaken = m->frame_taken;
            arrivals.decided = m->decided;
            arrivals.changed.notify_all();
          }));
  auto taken = node.subscribe<std_msgs::Header>(
      "image_taken", 10,
      Callback<std_msgs::Header>([&arrivals](const std_msgs::Header::ConstPtr& m) {
        std::lock_guard<std::mutex> lock(arrivals.mutex);
        arrivals.takenStamp = m->stamp;
        arrivals.changed.notify_all();
      }));
  ros::AsyncSpinner spinner(1);
  spinner.start();
  const ros::WallTime connectBy = ros::WallTime::now() + ros::WallDuration(10.0);
  while ((publisher.getNumSubscribers() == 0 || turns.getNumPublishers() == 0 ||
          statuses.getNumPublishers() == 0) &&
         ros::WallTime::now() < connectBy) {
    ros::WallDuration(0.01).sleep();
  }
  if (publisher.getNumSubscribers() == 0 || turns.getNumPublishers() == 0) {
    state.SkipWithError("no node subscribes to image and publishes turn");
    return;
  }

  // The warm-up, untimed: each frame once the one before is taken.
  for (std::size_t i = 0; i < warmUpFrames; ++i) {
    sensor_msgs::ImagePtr image = frames[i];
    image->header.stamp = ros::Time::now();
    publisher.publish(image);
    std::unique_lock<std::mutex> lock(arrivals.mutex);
    if (!arrivals.changed.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return arrivals.takenStamp == image->header.stamp; })) {
      state.SkipWithError("a warm-up frame was not taken within 5 s");
      return;
    }
  }

  std::vector<double> overheadsMs;
  std::vector<double> inMs;   // stamp to the run taking the frame
  std::vector<double> outMs;  // the turn decided to its message received
  double processingSumMs = 0.0;
  std::size_t index = 0;
  const std::size_t measured = frames.size() - warmUpFrames;
  for (auto _ : state) {
    sensor_msgs::ImagePtr image = frames[warmUpFrames + index++ % measured];
    {
      std::lock_guard<std::mutex> lock(arrivals.mutex);
      arrivals.turnArrived = false;
      arrivals.statusArrived = false;
    }
    image->header.stamp = ros::Time::now();
    publisher.publish(image);
    std::unique_lock<std::mutex> lock(arrivals.mutex);
    const bool arrived = arrivals.changed.wait_for(lock, std::chrono::seconds(5), [&] {
      return arrivals.turnArrived && arrivals.statusArrived &&
             arrivals.statusStamp == image->header.stamp;
    });
    if (!arrived) {
      state.SkipWithError("no turn for a frame within 5 s");
      break;
    }
    const double latencyS = (arrivals.turnTime - image->header.stamp).toSec();
    state.SetIterationTime(latencyS);
    processingSumMs += arrivals.processingS * 1000.0;
    overheadsMs.push_back((latencyS - arrivals.processingS) * 1000.0);
    inMs.push_back((arrivals.frameTaken - image->header.stamp).toSec() * 1000.0);
    outMs.push_back((arrivals.turnTime - arrivals.decided).toSec() * 1000.0);
    lock.unlock();
    ros::WallDuration(pauseMs / 1000.0).sleep();
  }
  spinner.stop();
  if (overheadsMs.empty()) return;
  const auto quantile = [](std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(values.size())))];
  };
  state.counters["processing_ms"] = processingSumMs / static_cast<double>(overheadsMs.size());
  state.counters["overhead_median_ms"] = quantile(overheadsMs, 0.5);
  state.counters["overhead_p95_ms"] = quantile(overheadsMs, 0.95);
  state.counters["overhead_max_ms"] = quantile(overheadsMs, 1.0);
  state.counters["in_median_ms"] = quantile(inMs, 0.5);
  state.counters["in_p95_ms"] = quantile(inMs, 0.95);
  state.counters["out_median_ms"] = quantile(outMs, 0.5);
  state.counters["out_p95_ms"] = quantile(outMs, 0.95);
}
BENCHMARK(BM_ImageToTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::cerr << "usage: bench_ros_latency [benchmark flags] VIDEO [PAUSE_MS]\n";
    return 2;
  }
  videoPath = argv[1];
  if (argc > 2) pauseMs = std::atoi(argv[2]);
  if (argc > 3) warmUpFrames = static_cast<std::size_t>(std::atol(argv[3]));
  ros::init(argc, argv, "bench_ros_latency", ros::init_options::AnonymousName);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ros::shutdown();
  return 0;
}
