// Latency from an image's stamp to the node's turn message, on loopback,
// against a running node (ros/bench/run-latency.sh starts a master and
// floorseg_node, then this program). Each iteration publishes one real frame
// stamped now and waits for its turn message; the iteration time is that
// latency. Counters: processing_ms, the node's time from taking the frame to
// deciding the turn (from its status message); overhead_ms = latency -
// processing (transport in and out, conversion, publishing), with its
// median, 95th percentile and maximum over the run.
//
// usage: bench_ros_latency [benchmark flags] VIDEO [PAUSE_MS]
//   PAUSE_MS: wait after each turn before the next frame, so the node is back
//   in its frame read (floorseg pauses 200 ms after a frame; default 300).
#include <benchmark/benchmark.h>
#include <cv_bridge/cv_bridge.h>
#include <robot_camera_msgs/FrameStatus.h>
#include <ros/ros.h>
#include <sensor_msgs/Image.h>
#include <sensor_msgs/image_encodings.h>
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

struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  bool turnArrived = false;
  ros::Time turnTime;
  bool statusArrived = false;
  ros::Time statusStamp;
  double processingS = 0.0;
};

void BM_ImageToTurn(benchmark::State& state) {
  std::vector<sensor_msgs::ImagePtr> frames;
  cv::VideoCapture video(videoPath);
  cv::Mat frame;
  while (frames.size() < 50 && video.read(frame)) {
    cv_bridge::CvImage image;
    image.encoding = sensor_msgs::image_encodings::BGR8;
    image.image = frame.clone();
    frames.push_back(image.toImageMsg());
  }
  if (frames.empty()) {
    state.SkipWithError("no frames in the video");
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

  std::vector<double> overheadsMs;
  double processingSumMs = 0.0;
  std::size_t index = 0;
  for (auto _ : state) {
    sensor_msgs::ImagePtr image = frames[index++ % frames.size()];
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
    lock.unlock();
    ros::WallDuration(pauseMs / 1000.0).sleep();
  }
  spinner.stop();
  if (overheadsMs.empty()) return;
  std::sort(overheadsMs.begin(), overheadsMs.end());
  const auto at = [&overheadsMs](double q) {
    return overheadsMs[std::min(
        overheadsMs.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(overheadsMs.size())))];
  };
  state.counters["processing_ms"] = processingSumMs / static_cast<double>(overheadsMs.size());
  state.counters["overhead_median_ms"] = at(0.5);
  state.counters["overhead_p95_ms"] = at(0.95);
  state.counters["overhead_max_ms"] = overheadsMs.back();
}
BENCHMARK(BM_ImageToTurn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::cerr << "usage: bench_ros_latency [benchmark flags] VIDEO [PAUSE_MS]\n";
    return 2;
  }
  videoPath = argv[1];
  if (argc > 2) pauseMs = std::atoi(argv[2]);
  ros::init(argc, argv, "bench_ros_latency", ros::init_options::AnonymousName);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ros::shutdown();
  return 0;
}
