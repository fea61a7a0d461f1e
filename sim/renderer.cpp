#include "sim/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNearest = 1e-6;

double cross(cv::Point2d a, cv::Point2d b) {
  return a.x * b.y - a.y * b.x;
}

int wrap(long long i, int n) {
  const long long m = i % n;
  return static_cast<int>(m < 0 ? m + n : m);
}

// Bilinear sample of a tiling image at texel coordinates (x, y) (texel centres
// at integers + 0.5, as in OpenCV's resize).
cv::Vec3f sampleWrapped(const cv::Mat& image, double x, double y) {
  const double sx = x - 0.5;
  const double sy = y - 0.5;
  const double fx0 = std::floor(sx);
  const double fy0 = std::floor(sy);
  const float ax = static_cast<float>(sx - fx0);
  const float ay = static_cast<float>(sy - fy0);
  const int x0 = wrap(static_cast<long long>(fx0), image.cols);
  const int y0 = wrap(static_cast<long long>(fy0), image.rows);
  const int x1 = x0 + 1 == image.cols ? 0 : x0 + 1;
  const int y1 = y0 + 1 == image.rows ? 0 : y0 + 1;
  const cv::Vec3b* row0 = image.ptr<cv::Vec3b>(y0);
  const cv::Vec3b* row1 = image.ptr<cv::Vec3b>(y1);
  cv::Vec3f result;
  for (int c = 0; c < 3; ++c) {
    const float top = row0[x0][c] + ax * (row0[x1][c] - row0[x0][c]);
    const float bottom = row1[x0][c] + ax * (row1[x1][c] - row1[x0][c]);
    result[c] = top + ay * (bottom - top);
  }
  return result;
}

// Samples `texture` at surface coordinates (u, v) in metres, on the mip level
// whose texels are about as large as the pixel's footprint.
cv::Vec3f sampleTexture(const Texture& texture, double u, double v, double footprintM) {
  const cv::Mat& base = texture.levels.front();
  const double texelM = texture.tileM.width / base.cols;
  int level = 0;
  const double ratio = footprintM / texelM * 1.41421356;
  if (ratio >= 2.0)
    level = std::min(std::ilogb(ratio), static_cast<int>(texture.levels.size()) - 1);
  const cv::Mat& image = texture.levels[level];
  return sampleWrapped(image, u / texture.tileM.width * image.cols,
                       v / texture.tileM.height * image.rows);
}

cv::Vec3b toPixel(const cv::Vec3f& colour, float shade) {
  return {cv::saturate_cast<unsigned char>(colour[0] * shade),
          cv::saturate_cast<unsigned char>(colour[1] * shade),
          cv::saturate_cast<unsigned char>(colour[2] * shade)};
}

// A face as seen from this frame's camera centre.
struct FaceInView {
  const WallFace* face;
  cv::Point2d toStart;  // a - camera
  cv::Point2d along;    // b - a
  double startCross;    // cross(toStart, along)
  double length;
  cv::Point2d normal;  // unit, horizontal
};

struct BoxTopInView {
  const Box* box;
  double axisX[2];
  double axisY[2];
};

}  // namespace

Renderer::Renderer(const World& world) : Renderer(world, world.camera) {}

Renderer::Renderer(const World& world, const CameraModel& camera) : world_(world), camera_(camera) {
  CV_Assert(camera.width > 0 && camera.height > 0 && camera.horizontalFovDeg > 0.0 &&
            camera.horizontalFovDeg < 180.0);
  focal_ = (camera.width / 2.0) / std::tan(camera.horizontalFovDeg * kPi / 360.0);
  cx_ = (camera.width - 1) / 2.0;
  cy_ = (camera.height - 1) / 2.0;
  const double pitch = camera.pitchDownDeg * kPi / 180.0;
  const double cp = std::cos(pitch);
  const double sp = std::sin(pitch);
  rowForward_.resize(camera.height);
  rowUp_.resize(camera.height);
  for (int r = 0; r < camera.height; ++r) {
    const double b = r - cy_;
    rowForward_[r] = focal_ * cp - b * sp;
    rowUp_[r] = -(b * cp + focal_ * sp);
  }
  columnLeft_.resize(camera.width);
  for (int c = 0; c < camera.width; ++c) columnLeft_[c] = -(c - cx_);
  const double minForward = *std::min_element(rowForward_.begin(), rowForward_.end());
  if (minForward > 0.0) maxLateralRatio_ = (cx_ + 0.5) / minForward;
}

double Renderer::horizonRow() const {
  return cy_ - focal_ * std::tan(camera_.pitchDownDeg * kPi / 180.0);
}

cv::Point3d Renderer::cameraCentre(const Pose& pose) const {
  return {pose.x + camera_.forwardOffsetM * std::cos(pose.heading),
          pose.y + camera_.forwardOffsetM * std::sin(pose.heading), camera_.heightM};
}

void Renderer::render(const Pose& pose, cv::Mat& frame) const {
  frame.create(camera_.height, camera_.width, CV_8UC3);
  const cv::Point3d centre3 = cameraCentre(pose);
  const cv::Point2d centre(centre3.x, centre3.y);
  const double camHeight = centre3.z;
  const cv::Point2d forward(std::cos(pose.heading), std::sin(pose.heading));
  const cv::Point2d left(-forward.y, forward.x);

  std::vector<FaceInView> faces;
  faces.reserve(world_.faces.size());
  // A face wholly in one of three half-planes outside the view (behind the
  // lens, left of the leftmost ray, right of the rightmost) is not tested.
  const auto outside = [&](cv::Point2d p, int side) {
    const cv::Point2d rel = p - centre;
    const double ahead = rel.dot(forward);
    const double lateral = rel.dot(left);
    if (side == 0) return ahead < 0.0;
    return side == 1 ? lateral > maxLateralRatio_ * ahead : lateral < -maxLateralRatio_ * ahead;
  };
  for (const WallFace& face : world_.faces) {
    if (maxLateralRatio_ > 0.0) {
      bool culled = false;
      for (int side = 0; side < 3 && !culled; ++side)
        culled = outside(face.a, side) && outside(face.b, side);
      if (culled) continue;
    }
    FaceInView view;
    view.face = &face;
    view.toStart = face.a - centre;
    view.along = face.b - face.a;
    view.length = std::hypot(view.along.x, view.along.y);
    if (view.length <= 0.0) continue;
    view.startCross = cross(view.toStart, view.along);
    view.normal = cv::Point2d(-view.along.y, view.along.x) / view.length;
    faces.push_back(view);
  }
  std::vector<BoxTopInView> tops;
  for (const Box& box : world_.boxes) {
    if (box.heightM >= camHeight) continue;  // a top above the lens is never seen
    const double yaw = box.yawDeg * kPi / 180.0;
    tops.push_back({&box, {std::cos(yaw), std::sin(yaw)}, {-std::sin(yaw), std::cos(yaw)}});
  }

  const Texture& floor = *world_.floor;
  const cv::Vec3b sky = world_.skyColour;

  cv::parallel_for_(cv::Range(0, camera_.height), [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      cv::Vec3b* out = frame.ptr<cv::Vec3b>(r);
      const double up = rowUp_[r];
      const double fwd = rowForward_[r];
      const double floorT = up < 0.0 ? -camHeight / up : std::numeric_limits<double>::infinity();
      for (int c = 0; c < camera_.width; ++c) {
        const double lft = columnLeft_[c];
        const cv::Point2d dir = forward * fwd + left * lft;
        const double rayLength = std::sqrt(fwd * fwd + lft * lft + up * up);
        double bestT = floorT;
        const FaceInView* hitFace = nullptr;
        double hitS = 0.0;
        for (const FaceInView& f : faces) {
          const double den = cross(dir, f.along);
          if (den == 0.0) continue;
          const double t = f.startCross / den;
          if (t <= kNearest || t >= bestT) continue;
          const double s = cross(f.toStart, dir) / den;
          if (s < 0.0 || s > 1.0) continue;
          const double z = camHeight + t * up;
          if (z < 0.0 || z > f.face->heightM) continue;
          bestT = t;
          hitFace = &f;
          hitS = s;
        }
        const BoxTopInView* hitTop = nullptr;
        cv::Point2d topLocal;
        if (up < 0.0) {
          for (const BoxTopInView& top : tops) {
            const double t = (top.box->heightM - camHeight) / up;
            if (t <= kNearest || t >= bestT) continue;
            const cv::Point2d rel = centre + dir * t - top.box->centre;
            const double lx = rel.x * top.axisX[0] + rel.y * top.axisX[1];
            const double ly = rel.x * top.axisY[0] + rel.y * top.axisY[1];
            if (std::abs(lx) > top.box->sizeM.width / 2 || std::abs(ly) > top.box->sizeM.height / 2)
              continue;
            bestT = t;
            hitTop = &top;
            topLocal = {lx, ly};
          }
        }

        if (hitTop != nullptr) {
          const double footprint = bestT / std::sqrt(std::abs(up) / rayLength);
          out[c] = toPixel(sampleTexture(*hitTop->box->texture, topLocal.x, topLocal.y, footprint),
                           1.1f);
        } else if (hitFace != nullptr) {
          const WallFace& face = *hitFace->face;
          const double z = camHeight + bestT * up;
          if (z < face.skirtingM) {
            out[c] = face.skirtingColour;
          } else {
            const double incidence =
                std::abs(dir.x * hitFace->normal.x + dir.y * hitFace->normal.y) / rayLength;
            const double footprint = bestT / std::sqrt(std::max(incidence, 1e-3));
            const double u = face.uOffsetM + hitS * hitFace->length;
            out[c] =
                toPixel(sampleTexture(*face.texture, u, face.heightM - z, footprint), face.shade);
          }
        } else if (up < 0.0) {
          const cv::Point2d hit = centre + dir * bestT;
          const double footprint = bestT / std::sqrt(std::abs(up) / rayLength);
          out[c] = toPixel(sampleTexture(floor, hit.x, hit.y, footprint), 1.0f);
        } else {
          out[c] = sky;
        }
      }
    }
  });
}

}  // namespace sim
