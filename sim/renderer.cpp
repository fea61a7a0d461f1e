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

// Where the camera is in this frame: its centre over the floor, its height
// and the horizontal unit vectors of its forward and left directions.
struct CameraInWorld {
  cv::Point2d centre;
  double height;
  cv::Point2d forward;
  cv::Point2d left;
};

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

// The faces a ray of this frame can meet. A face wholly in one of three
// half-planes outside the view (behind the lens, left of the leftmost ray,
// right of the rightmost) is left out, unless maxLateralRatio is 0.
std::vector<FaceInView> facesInView(const std::vector<WallFace>& worldFaces,
                                    const CameraInWorld& camera, double maxLateralRatio) {
  std::vector<FaceInView> faces;
  faces.reserve(worldFaces.size());
  const auto outside = [&](cv::Point2d p, int side) {
    const cv::Point2d rel = p - camera.centre;
    const double ahead = rel.dot(camera.forward);
    const double lateral = rel.dot(camera.left);
    if (side == 0) return ahead < 0.0;
    return side == 1 ? lateral > maxLateralRatio * ahead : lateral < -maxLateralRatio * ahead;
  };
  for (const WallFace& face : worldFaces) {
    if (maxLateralRatio > 0.0) {
      bool culled = false;
      for (int side = 0; side < 3 && !culled; ++side)
        culled = outside(face.a, side) && outside(face.b, side);
      if (culled) continue;
    }
    FaceInView view;
    view.face = &face;
    view.toStart = face.a - camera.centre;
    view.along = face.b - face.a;
    view.length = std::hypot(view.along.x, view.along.y);
    if (view.length <= 0.0) continue;
    view.startCross = cross(view.toStart, view.along);
    view.normal = cv::Point2d(-view.along.y, view.along.x) / view.length;
    faces.push_back(view);
  }
  return faces;
}

// The box tops below the lens (a top above it is never seen).
std::vector<BoxTopInView> boxTopsInView(const std::vector<Box>& boxes, double cameraHeight) {
  std::vector<BoxTopInView> tops;
  for (const Box& box : boxes) {
    if (box.heightM >= cameraHeight) continue;
    const double yaw = box.yawDeg * kPi / 180.0;
    tops.push_back({&box, {std::cos(yaw), std::sin(yaw)}, {-std::sin(yaw), std::cos(yaw)}});
  }
  return tops;
}

// One pixel's ray: horizontal direction `dir` (forward and left parts, not
// normalised), vertical part `up`, and its full length.
struct PixelRay {
  cv::Point2d dir;
  double up;
  double length;
};

// What a ray meets first. Neither a face nor a top: the floor when the ray
// points down (at `t`), else the sky.
struct RayHit {
  double t = 0.0;                    // ray parameter of the hit
  const FaceInView* face = nullptr;  // a wall face, at `s` (0..1) along it
  double s = 0.0;
  const BoxTopInView* top = nullptr;  // a box top, at `topLocal` in its frame
  cv::Point2d topLocal;
};

// The nearest wall face the ray meets before `hit.t`, between floor and the
// face's top edge.
void nearestFace(const PixelRay& ray, double cameraHeight, const std::vector<FaceInView>& faces,
                 RayHit& hit) {
  for (const FaceInView& f : faces) {
    const double den = cross(ray.dir, f.along);
    if (den == 0.0) continue;
    const double t = f.startCross / den;
    if (t <= kNearest || t >= hit.t) continue;
    const double s = cross(f.toStart, ray.dir) / den;
    if (s < 0.0 || s > 1.0) continue;
    const double z = cameraHeight + t * ray.up;
    if (z < 0.0 || z > f.face->heightM) continue;
    hit.t = t;
    hit.face = &f;
    hit.s = s;
  }
}

// The nearest box top a downward ray meets before `hit.t`.
void nearestTop(const PixelRay& ray, const CameraInWorld& camera,
                const std::vector<BoxTopInView>& tops, RayHit& hit) {
  for (const BoxTopInView& top : tops) {
    const double t = (top.box->heightM - camera.height) / ray.up;
    if (t <= kNearest || t >= hit.t) continue;
    const cv::Point2d rel = camera.centre + ray.dir * t - top.box->centre;
    const double lx = rel.x * top.axisX[0] + rel.y * top.axisX[1];
    const double ly = rel.x * top.axisY[0] + rel.y * top.axisY[1];
    if (std::abs(lx) > top.box->sizeM.width / 2 || std::abs(ly) > top.box->sizeM.height / 2)
      continue;
    hit.t = t;
    hit.top = &top;
    hit.topLocal = {lx, ly};
  }
}

// The colour of what the ray met: a box top (lit a little), a wall face (its
// skirting below skirtingM, else its shaded texture), the floor or the sky.
cv::Vec3b shade(const RayHit& hit, const PixelRay& ray, const CameraInWorld& camera,
                const Texture& floor, cv::Vec3b sky) {
  if (hit.top != nullptr) {
    const double footprint = hit.t / std::sqrt(std::abs(ray.up) / ray.length);
    return toPixel(sampleTexture(*hit.top->box->texture, hit.topLocal.x, hit.topLocal.y, footprint),
                   1.1f);
  }
  if (hit.face != nullptr) {
    const WallFace& face = *hit.face->face;
    const double z = camera.height + hit.t * ray.up;
    if (z < face.skirtingM) return face.skirtingColour;
    const double incidence =
        std::abs(ray.dir.x * hit.face->normal.x + ray.dir.y * hit.face->normal.y) / ray.length;
    const double footprint = hit.t / std::sqrt(std::max(incidence, 1e-3));
    const double u = face.uOffsetM + hit.s * hit.face->length;
    return toPixel(sampleTexture(*face.texture, u, face.heightM - z, footprint), face.shade);
  }
  if (ray.up < 0.0) {
    const cv::Point2d point = camera.centre + ray.dir * hit.t;
    const double footprint = hit.t / std::sqrt(std::abs(ray.up) / ray.length);
    return toPixel(sampleTexture(floor, point.x, point.y, footprint), 1.0f);
  }
  return sky;
}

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
  const cv::Point3d centre = cameraCentre(pose);
  const cv::Point2d forward(std::cos(pose.heading), std::sin(pose.heading));
  const CameraInWorld camera{
      {centre.x, centre.y}, centre.z, forward, cv::Point2d(-forward.y, forward.x)};
  const std::vector<FaceInView> faces = facesInView(world_.faces, camera, maxLateralRatio_);
  const std::vector<BoxTopInView> tops = boxTopsInView(world_.boxes, camera.height);
  const Texture& floor = *world_.floor;
  const cv::Vec3b sky = world_.skyColour;

  cv::parallel_for_(cv::Range(0, camera_.height), [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      cv::Vec3b* out = frame.ptr<cv::Vec3b>(r);
      const double up = rowUp_[r];
      const double fwd = rowForward_[r];
      const double floorT =
          up < 0.0 ? -camera.height / up : std::numeric_limits<double>::infinity();
      for (int c = 0; c < camera_.width; ++c) {
        const double lft = columnLeft_[c];
        const PixelRay ray{camera.forward * fwd + camera.left * lft, up,
                           std::sqrt(fwd * fwd + lft * lft + up * up)};
        RayHit hit;
        hit.t = floorT;
        nearestFace(ray, camera.height, faces, hit);
        if (up < 0.0) nearestTop(ray, camera, tops, hit);
        out[c] = shade(hit, ray, camera, floor, sky);
      }
    }
  });
}

}  // namespace sim
