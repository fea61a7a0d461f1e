// Renders the bundled sample videos from Debian's opencv-doc images:
//   route.avi  a camera travelling slowly along a wall of photographs, with a
//              gentle sideways drift and zoom (for teaching and replaying a
//              route by its features);
//   floor.avi  a camera driving over a plain floor towards a photo wall, past
//              a few dark boxes (for the free-floor finder).
// Both 640x480 MJPG at 10 frames per second. The output depends only on the
// input images: there is no randomness beyond fixed seeds.
//
// Usage: make-sample-videos [--images DIR] [--out DIR] [--quality Q]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFps = 10.0;

struct Settings {
  fs::path images = "/usr/share/doc/opencv-doc/examples/data";
  fs::path out = "samples";
  int routeQuality = 16;
  int floorQuality = 20;
};

cv::Mat loadImage(const fs::path& dir, const std::string& name) {
  cv::Mat image = cv::imread((dir / name).string(), cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("cannot read " + (dir / name).string());
  return image;
}

// The photographs side by side, each scaled to `height`.
cv::Mat mosaic(const fs::path& dir, const std::vector<std::string>& names, int height) {
  std::vector<cv::Mat> scaled;
  for (const std::string& name : names) {
    const cv::Mat image = loadImage(dir, name);
    const int width = static_cast<int>(std::lround(image.cols * double(height) / image.rows));
    cv::Mat resized;
    cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    scaled.push_back(resized);
  }
  cv::Mat strip;
  cv::hconcat(scaled, strip);
  return strip;
}

// Collects frames as JPEG and writes them as an MJPG AVI. Written here
// rather than through cv::VideoWriter, whose MJPEG encoders ignore the quality
// setting or produce files about twice as large for the same picture.
class AviWriter {
 public:
  AviWriter(fs::path path, int quality, double blurSigma)
      : path_(std::move(path)), quality_(quality), blurSigma_(blurSigma) {}

  void write(const cv::Mat& frame) {
    CV_Assert(frame.size() == cv::Size(kWidth, kHeight) && frame.type() == CV_8UC3);
    cv::Mat soft = frame;
    // A slight blur takes out the finest detail that costs the most bytes and
    // that no camera at this resolution would deliver anyway.
    if (blurSigma_ > 0) cv::GaussianBlur(frame, soft, cv::Size(0, 0), blurSigma_);
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", soft, jpeg,
                 {cv::IMWRITE_JPEG_QUALITY, quality_, cv::IMWRITE_JPEG_OPTIMIZE, 1});
    frames_.push_back(std::move(jpeg));
  }

  // Writes the file: the headers, the frames and the index.
  void finish() {
    std::string file;
    const auto u32 = [](std::string& out, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [](std::string& out, std::uint16_t v) {
      out.push_back(static_cast<char>(v & 0xff));
      out.push_back(static_cast<char>(v >> 8));
    };
    const auto chunk = [&](const char* id, const std::string& body) {
      std::string out(id, 4);
      u32(out, static_cast<std::uint32_t>(body.size()));
      out += body;
      if (body.size() % 2) out.push_back('\0');
      return out;
    };
    const auto list = [&](const char* type, const std::string& body) {
      return chunk("LIST", std::string(type, 4) + body);
    };

    std::size_t largest = 0;
    for (const auto& f : frames_) largest = std::max(largest, f.size());
    const auto count = static_cast<std::uint32_t>(frames_.size());
    const std::uint32_t usPerFrame = static_cast<std::uint32_t>(std::lround(1e6 / kFps));

    std::string avih;
    for (std::uint32_t v :
         {usPerFrame, static_cast<std::uint32_t>(largest * kFps), 0u, 0x10u, count, 0u, 1u,
          static_cast<std::uint32_t>(largest), static_cast<std::uint32_t>(kWidth),
          static_cast<std::uint32_t>(kHeight), 0u, 0u, 0u, 0u})
      u32(avih, v);
    std::string strh = "vidsMJPG";
    for (std::uint32_t v : {0u, 0u, 0u, 1u, static_cast<std::uint32_t>(kFps), 0u, count,
                            static_cast<std::uint32_t>(largest), 0xffffffffu, 0u})
      u32(strh, v);
    for (std::uint16_t v :
         {std::uint16_t(0), std::uint16_t(0), std::uint16_t(kWidth), std::uint16_t(kHeight)})
      u16(strh, v);
    std::string strf;
    u32(strf, 40);
    u32(strf, kWidth);
    u32(strf, kHeight);
    u16(strf, 1);
    u16(strf, 24);
    strf += "MJPG";
    for (std::uint32_t v : {static_cast<std::uint32_t>(kWidth * kHeight * 3), 0u, 0u, 0u, 0u})
      u32(strf, v);
    const std::string hdrl =
        list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)));

    std::string movi = "movi";
    std::string idx1;
    for (const auto& f : frames_) {
      idx1 += "00dc";
      u32(idx1, 0x10);  // key frame
      u32(idx1, static_cast<std::uint32_t>(movi.size()));
      u32(idx1, static_cast<std::uint32_t>(f.size()));
      movi += chunk("00dc", std::string(f.begin(), f.end()));
    }
    const std::string riff =
        chunk("RIFF", "AVI " + hdrl + chunk("LIST", movi) + chunk("idx1", idx1));
    std::ofstream out(path_, std::ios::binary);
    out.write(riff.data(), static_cast<std::streamsize>(riff.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path_.string());
    std::cout << path_.string() << ": " << count << " frames, " << riff.size() / 1024 << " KiB"
              << std::endl;
  }

 private:
  fs::path path_;
  int quality_;
  double blurSigma_;
  std::vector<std::vector<uchar>> frames_;
};

// --- route.avi --------------------------------------------------------------

void makeRoute(const Settings& settings) {
  constexpr int kFrames = 400;
  // A wall of posters: two rows of photographs.
  constexpr int kRowHeight = 400;
  constexpr int kStripHeight = 2 * kRowHeight;
  cv::Mat upper =
      mosaic(settings.images,
             {"graf1.png", "board.jpg", "leuvenA.jpg", "fruits.jpg", "building.jpg", "baboon.jpg"},
             kRowHeight);
  cv::Mat lower = mosaic(
      settings.images,
      {"aero1.jpg", "home.jpg", "stuff.jpg", "starry_night.jpg", "box_in_scene.png", "graf3.png"},
      kRowHeight);
  const int stripWidth = std::min(upper.cols, lower.cols);
  cv::Mat strip;
  cv::vconcat(upper.colRange(0, stripWidth), lower.colRange(0, stripWidth), strip);
  AviWriter writer(settings.out / "route.avi", settings.routeQuality, 1.0);
  const double travel = strip.cols - 1.25 * kWidth * 1.1 - 40;
  for (int k = 0; k < kFrames; ++k) {
    const double t = k / double(kFrames - 1);
    // Window size: a slow zoom in and out, as when driving towards and along
    // a wall.
    const double scale = 1.05 + 0.12 * std::cos(2.0 * CV_PI * k / 160.0);
    const double w = kWidth * scale;
    const double h = kHeight * scale;
    // Steady travel to the right, a gentle sideways sway and a small bob.
    const double x = 20 + travel * t + 35.0 * std::sin(2.0 * CV_PI * k / 130.0);
    const double y = (kStripHeight - h) / 2 + 18.0 * std::sin(2.0 * CV_PI * k / 90.0);
    // Map the output frame onto the window, with a slight roll.
    const double roll = 0.02 * std::sin(2.0 * CV_PI * k / 200.0);
    const cv::Point2d centre(x + w / 2, y + h / 2);
    const double c = std::cos(roll) * scale, s = std::sin(roll) * scale;
    cv::Mat map = (cv::Mat_<double>(2, 3) << c, -s, centre.x - c * kWidth / 2 + s * kHeight / 2, s,
                   c, centre.y - s * kWidth / 2 - c * kHeight / 2);
    cv::Mat frame;
    cv::warpAffine(strip, frame, map, cv::Size(kWidth, kHeight),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
    writer.write(frame);
  }
  writer.finish();
}

// --- floor.avi --------------------------------------------------------------

struct Box {
  double x, z;  // centre on the floor, metres
  double size;  // edge length, metres
  cv::Scalar colour;
};

struct Camera {
  double x, z, heading;  // heading 0 looks along +z; positive turns right
};

constexpr double kFocal = 520.0;
constexpr double kCameraHeight = 0.32;
constexpr double kHorizonRow = 170.0;   // image row of the horizon
constexpr double kWallDistance = 12.0;  // the wall ahead stands at this z
constexpr double kWallHeight = 4.5;
constexpr double kSkirtingHeight = 0.08;

// World point (x right, y up, z ahead) to image coordinates; false when
// behind the camera.
bool project(const Camera& camera, double wx, double wy, double wz, cv::Point2d& image) {
  const double dx = wx - camera.x, dz = wz - camera.z;
  const double c = std::cos(camera.heading), s = std::sin(camera.heading);
  const double cx = c * dx - s * dz;
  const double cz = s * dx + c * dz;
  if (cz < 0.05) return false;
  image.x = kWidth / 2.0 + kFocal * cx / cz;
  image.y = kHorizonRow + kFocal * (kCameraHeight - wy) / cz;
  return true;
}

void makeFloor(const Settings& settings) {
  constexpr int kFrames = 200;
  const cv::Mat wallPhoto =
      mosaic(settings.images, {"building.jpg", "home.jpg", "stuff.jpg", "board.jpg"}, 600);

  // Floor texture in world units: soft noise, one texel per 2 cm.
  cv::Mat floorNoise(512, 512, CV_32F);
  cv::RNG rng(20261221);
  rng.fill(floorNoise, cv::RNG::NORMAL, 0.0, 1.0);
  cv::GaussianBlur(floorNoise, floorNoise, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REFLECT);
  cv::normalize(floorNoise, floorNoise, -1.0, 1.0, cv::NORM_MINMAX);
  const cv::Vec3d floorColour(118, 146, 160);  // warm grey, B G R

  const std::vector<Box> boxes = {
      {0.55, 2.8, 0.35, cv::Scalar(38, 32, 30)}, {-0.6, 4.6, 0.4, cv::Scalar(30, 30, 36)},
      {0.15, 6.6, 0.45, cv::Scalar(34, 38, 30)}, {-0.35, 8.3, 0.35, cv::Scalar(28, 28, 28)},
      {0.65, 9.6, 0.4, cv::Scalar(36, 30, 34)},
  };

  AviWriter writer(settings.out / "floor.avi", settings.floorQuality, 1.0);
  for (int k = 0; k < kFrames; ++k) {
    const double t = k / kFps;
    // Drive forward with a slow weave, turning with it.
    Camera camera;
    camera.heading = 0.22 * std::sin(2.0 * CV_PI * t / 9.0);
    camera.z = 0.45 * t;
    camera.x = -0.6 * std::cos(2.0 * CV_PI * t / 9.0) + 0.6;

    cv::Mat frame(kHeight, kWidth, CV_8UC3);
    const double c = std::cos(camera.heading), s = std::sin(camera.heading);
    for (int row = 0; row < kHeight; ++row) {
      auto* out = frame.ptr<cv::Vec3b>(row);
      for (int col = 0; col < kWidth; ++col) {
        // The pixel's ray in world coordinates (per unit of camera depth).
        const double u = (col - kWidth / 2.0) / kFocal;
        const double dirX = c * u + s;
        const double dirZ = -s * u + c;
        if (row > kHorizonRow) {
          const double depth = kFocal * kCameraHeight / (row - kHorizonRow);
          const double wx = camera.x + depth * dirX;
          const double wz = camera.z + depth * dirZ;
          if (wz < kWallDistance) {
            const int tx = static_cast<int>(std::floor(wx * 50.0)) & 511;
            const int tz = static_cast<int>(std::floor(wz * 50.0)) & 511;
            const double noise = 6.0 * floorNoise.at<float>(tz, tx);
            const double shade = 1.0 - 0.08 * std::min(depth / 8.0, 1.0);
            for (int ch = 0; ch < 3; ++ch)
              out[col][ch] = cv::saturate_cast<uchar>(floorColour[ch] * shade + noise);
            continue;
          }
        }
        // The ray meets the wall.
        const double depth = (kWallDistance - camera.z) / dirZ;
        const double wx = camera.x + depth * dirX;
        const double wy = kCameraHeight - (row - kHorizonRow) * depth / kFocal;
        if (wy < kSkirtingHeight) {
          out[col] = cv::Vec3b(26, 24, 22);
          continue;
        }
        const double pixelsPerMetre = wallPhoto.rows / kWallHeight;
        int px = static_cast<int>(
                     std::floor((wx + wallPhoto.cols / pixelsPerMetre / 2) * pixelsPerMetre)) %
                 wallPhoto.cols;
        if (px < 0) px += wallPhoto.cols;
        const int py = std::clamp(static_cast<int>((kWallHeight - wy) * pixelsPerMetre), 0,
                                  wallPhoto.rows - 1);
        out[col] = wallPhoto.at<cv::Vec3b>(py, px);
      }
    }

    // Boxes, farthest first, as their visible faces.
    std::vector<const Box*> order;
    for (const Box& box : boxes) order.push_back(&box);
    std::sort(order.begin(), order.end(), [&](const Box* a, const Box* b) {
      return std::hypot(a->x - camera.x, a->z - camera.z) >
             std::hypot(b->x - camera.x, b->z - camera.z);
    });
    for (const Box* box : order) {
      const double half = box->size / 2;
      std::array<cv::Point2d, 8> corner;
      bool visible = true;
      int i = 0;
      for (double dy : {0.0, box->size})
        for (double dz : {-half, half})
          for (double dx : {-half, half})
            visible = project(camera, box->x + dx, dy, box->z + dz, corner[i++]) && visible;
      if (!visible) continue;
      std::vector<cv::Point> hull;
      std::vector<cv::Point> points;
      for (const cv::Point2d& p : corner)
        points.emplace_back(cv::Point(std::lround(p.x), std::lround(p.y)));
      cv::convexHull(points, hull);
      cv::fillConvexPoly(frame, hull, box->colour, cv::LINE_AA);
      // The lid, a little lighter.
      std::vector<cv::Point> lid = {points[4], points[5], points[7], points[6]};
      std::vector<cv::Point> lidHull;
      cv::convexHull(lid, lidHull);
      cv::fillConvexPoly(frame, lidHull, box->colour + cv::Scalar::all(22), cv::LINE_AA);
    }
    writer.write(frame);
  }
  writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--images" || arg == "--out" || arg == "--quality") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--images") settings.images = value;
      if (arg == "--out") settings.out = value;
      if (arg == "--quality") settings.routeQuality = settings.floorQuality = std::stoi(value);
    } else {
      std::cerr << "usage: make-sample-videos [--images DIR] [--out DIR] [--quality Q]\n";
      return 2;
    }
  }
  try {
    fs::create_directories(settings.out);
    makeRoute(settings);
    makeFloor(settings);
  } catch (const std::exception& e) {
    std::cerr << "make-sample-videos: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
