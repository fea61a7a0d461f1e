// topic_log [SECONDS]: prints what a node publishes, one line per message, as
// it arrives (wall time in seconds first):
//   T image_taken SEQ
//   T turn N
//   T cmd_vel LINEAR_X ANGULAR_Z
//   T status EVENT TURN SEGMENT/COUNT STATUS LATENCY_MS PROCESSING_MS FRAME
//     FEATURES RAW_PAIRS KEPT_PAIRS SHIFT_PX DISTANCE_SUM THRESHOLD ARRIVED LOST
//     REFERENCE_FRAME PHASE REASON
// LATENCY_MS is the arrival time minus the image stamp, PROCESSING_MS the time
// from taking the frame to deciding its turn; the flags are 0 or 1. Ends 1 s after a status message
// with EVENT 2 (the run ended), or after SECONDS (default 600).
#include <geometry_msgs/Twist.h>
#include <robot_camera_msgs/FrameStatus.h>
#include <ros/ros.h>
#include <std_msgs/Header.h>
#include <std_msgs/Int32.h>

#include <cstdio>
#include <cstdlib>

namespace {

template <class M>
using Callback = boost::function<void(const typename M::ConstPtr&)>;

double wallNow() {
  return ros::WallTime::now().toSec();
}

ros::WallTime endAt;

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "topic_log", ros::init_options::AnonymousName);
  const double limit = argc > 1 ? std::atof(argv[1]) : 600.0;
  ros::NodeHandle node;
  endAt = ros::WallTime::now() + ros::WallDuration(limit);

  auto taken = node.subscribe<std_msgs::Header>(
      "image_taken", 1000, Callback<std_msgs::Header>([](const std_msgs::Header::ConstPtr& m) {
        std::printf("%.6f image_taken %u\n", wallNow(), m->seq);
        std::fflush(stdout);
      }));
  auto turn = node.subscribe<std_msgs::Int32>(
      "turn", 1000, Callback<std_msgs::Int32>([](const std_msgs::Int32::ConstPtr& m) {
        std::printf("%.6f turn %d\n", wallNow(), m->data);
        std::fflush(stdout);
      }));
  auto drive = node.subscribe<geometry_msgs::Twist>(
      "cmd_vel", 1000, Callback<geometry_msgs::Twist>([](const geometry_msgs::Twist::ConstPtr& m) {
        std::printf("%.6f cmd_vel %.9g %.9g\n", wallNow(), m->linear.x, m->angular.z);
        std::fflush(stdout);
      }));
  auto status = node.subscribe<robot_camera_msgs::FrameStatus>(
      "status", 1000,
      Callback<robot_camera_msgs::FrameStatus>(
          [](const robot_camera_msgs::FrameStatus::ConstPtr& m) {
            const double now = ros::Time::now().toSec();
            const double latency = m->event == robot_camera_msgs::FrameStatus::EVENT_FRAME
                                       ? (now - m->header.stamp.toSec()) * 1000.0
                                       : 0.0;
            const double processing = m->event == robot_camera_msgs::FrameStatus::EVENT_FRAME
                                          ? (m->decided - m->frame_taken).toSec() * 1000.0
                                          : 0.0;
            std::printf(
                "%.6f status %u %d %d/%d %d %.3f %.3f %d %d %d %d %.3f %.3f %.3f %d %d %d %s %s\n",
                wallNow(), m->event, m->turn, m->segment, m->segment_count, m->status, latency,
                processing, m->frame, m->features, m->raw_pairs, m->kept_pairs, m->shift_px,
                m->match_distance_sum, m->arrival_threshold, m->arrived ? 1 : 0, m->lost ? 1 : 0,
                m->reference_frame ? 1 : 0, m->phase.c_str(), m->reason.c_str());
            std::fflush(stdout);
            if (m->event == robot_camera_msgs::FrameStatus::EVENT_END) {
              endAt = std::min(endAt, ros::WallTime::now() + ros::WallDuration(1.0));
            }
          }));
  std::printf("%.6f ready\n", wallNow());
  std::fflush(stdout);
  while (ros::ok() && ros::WallTime::now() < endAt) {
    ros::spinOnce();
    ros::WallDuration(0.005).sleep();
  }
  return 0;
}
