/*
 * Runs showDebugImage against a scripted platform that records window calls, then checks the
 * recorded sequence at the required level and its absence below it.
 */
#include "floorseg/debug_view.hpp"

#include "platform/scripted_platform.hpp"

#include <gtest/gtest.h>

namespace floorseg {
namespace {

using Kind = platform::ScriptedPlatform::EventKind;

TEST(ShowDebugImage, ShowsScaledWaitsForAKeyAndCloses) {
  platform::ScriptedPlatform platform;
  RunContext ctx{platform, 2, {}};
  // A region of a larger image: only the region is shown, stretched to 640x360.
  cv::Mat whole(100, 200, CV_8UC1, cv::Scalar(0));
  // Columns 100 to 199 become 200 and the rest stays 0, so a view that ignored the region's bounds
  // would show zeros.
  cv::Mat region = whole(cv::Rect(100, 0, 100, 100));
  region.setTo(200);
  showDebugImage(ctx, "Originál", region, 0, 0, 0, 2);

  const auto& events = platform.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::NamedWindow);
  EXPECT_EQ(events[1].kind, Kind::MoveWindow);
  EXPECT_EQ(events[2].kind, Kind::Show);
  EXPECT_EQ(events[3].kind, Kind::WaitKey);
  EXPECT_EQ(events[3].a, 0);
  EXPECT_EQ(events[4].kind, Kind::Destroy);
  // The wait event at index 3 is left out because waitKey takes no title.
  for (const auto& e : {events[0], events[1], events[2], events[4]}) EXPECT_EQ(e.title, "Originál");
  const cv::Mat& shown = events[2].image;
  EXPECT_EQ(shown.size(), cv::Size(640, 360));
  EXPECT_EQ(shown.type(), CV_8UC1);
  EXPECT_EQ(cv::countNonZero(shown != 200), 0);
  EXPECT_TRUE(platform.openWindows().empty());
}

TEST(ShowDebugImage, BelowItsLevelNothingHappens) {
  platform::ScriptedPlatform platform;
  RunContext ctx{platform, 2, {}};
  // The context's level 2 is below the required 3, so the call returns before it scales anything.
  showDebugImage(ctx, "Filtrace", cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(1)), 0, 0, 0, 3);
  EXPECT_TRUE(platform.events().empty());
}

}  // namespace
}  // namespace floorseg
