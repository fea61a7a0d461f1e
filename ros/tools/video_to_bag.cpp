// video_to_bag VIDEO BAG [FPS [FIRST [COUNT]]]: writes frames FIRST ..
// FIRST+COUNT-1 of VIDEO (all from FIRST when COUNT is left out) into BAG as
// sensor_msgs/Image (bgr8) on /image, stamped FPS frames a second (default:
// the video's rate) from 1 s after the epoch's start of today's run. The
// pixels are the ones cv::VideoCapture decodes, as the programs' --video
// reads them, so a replay of the bag shows a node the same frames.
#include <cv_bridge/cv_bridge.h>
#include <ros/time.h>
#include <rosbag/bag.h>
#include <sensor_msgs/image_encodings.h>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::cerr << "usage: video_to_bag VIDEO BAG [FPS [FIRST [COUNT]]]\n";
    return 2;
  }
  cv::VideoCapture video(argv[1]);
  if (!video.isOpened()) {
    std::cerr << "video_to_bag: cannot open " << argv[1] << "\n";
    return 1;
  }
  double fps = argc > 3 ? std::atof(argv[3]) : video.get(cv::CAP_PROP_FPS);
  if (!(fps > 0.0)) fps = 25.0;
  const long first = argc > 4 ? std::atol(argv[4]) : 0;
  const long count = argc > 5 ? std::atol(argv[5]) : -1;

  ros::Time::init();
  rosbag::Bag bag;
  bag.open(argv[2], rosbag::bagmode::Write);
  bag.setCompression(rosbag::compression::LZ4);
  const ros::Time start = ros::Time::now();
  cv::Mat frame;
  long index = 0;
  long written = 0;
  while ((count < 0 || written < count) && video.read(frame)) {
    if (index++ < first) continue;
    cv_bridge::CvImage image;
    image.header.seq = static_cast<std::uint32_t>(written);
    image.header.stamp = start + ros::Duration(static_cast<double>(written) / fps);
    image.header.frame_id = "camera";
    image.encoding = sensor_msgs::image_encodings::BGR8;
    image.image = frame;
    bag.write("/image", image.header.stamp, image.toImageMsg());
    ++written;
  }
  bag.close();
  std::cout << written << " frames\n";
  return written > 0 ? 0 : 1;
}
