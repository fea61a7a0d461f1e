/*
 * Turns a YAML world description into a World ready for rendering and driving. loadWorld reads the
 * file and passes its text to parseWorld, which takes each value through a Reader and each texture
 * through a TextureCache. A missing or malformed value that has no default throws a runtime_error
 * naming the source and key, whereas a texture that cannot be made only adds a warning and is
 * replaced. Walls and boxes both end up as WallFace entries in one list, and are also kept
 * separately as segments and boxes.
 */
#include "sim/world.hpp"

#include "sim/textures.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#ifndef SIM_SAMPLE_IMAGE_DIR
// Used for "sample:" textures; a build can define the macro itself to point to another folder.
#define SIM_SAMPLE_IMAGE_DIR "/usr/share/doc/opencv-doc/examples/data"
#endif

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reads typed values out of the file's nodes and names the key on errors.
class Reader {
 public:
  explicit Reader(std::string sourceName) : source_(std::move(sourceName)) {}

  // Being noreturn, it lets the checks below stand as plain guards, with nothing after them. A
  // message reads like "world.yml: walls must be a list".
  [[noreturn]] void fail(const std::string& key, const std::string& problem) const {
    throw std::runtime_error(source_ + ": " + key + " " + problem);
  }

  // Only a missing key gives the fallback; a key that is present with the wrong type is an error.
  // A missing section is an empty node whose keys are all missing, so it takes the defaults
  // throughout.
  double number(const cv::FileNode& parent, const std::string& key, double fallback) const {
    const cv::FileNode node = parent[key];
    if (node.isNone()) return fallback;
    return numberOf(node, key);
  }

  // Accepts integers and reals alike. The finite check matters because YAML can spell infinity and
  // not-a-number, and a NaN would slip through the range checks of the callers, where every
  // comparison with it is false.
  double numberOf(const cv::FileNode& node, const std::string& key) const {
    if (!node.isReal() && !node.isInt()) fail(key, "must be a number");
    const double value = static_cast<double>(node);
    if (!std::isfinite(value)) fail(key, "must be finite");
    return value;
  }

  // A missing key and an empty list both return an empty vector. The callers give that its
  // meaning: size and colour use their fallback, point refuses it.
  std::vector<double> numbers(const cv::FileNode& parent, const std::string& key) const {
    const cv::FileNode node = parent[key];
    std::vector<double> values;
    if (node.isNone()) return values;
    if (!node.isSeq()) fail(key, "must be a list of numbers");
    for (const cv::FileNode& item : node) values.push_back(numberOf(item, key));
    return values;
  }

  cv::Size2d size(const cv::FileNode& parent, const std::string& key, cv::Size2d fallback) const {
    const std::vector<double> values = numbers(parent, key);
    if (values.empty()) return fallback;
    if (values.size() != 2 || values[0] <= 0.0 || values[1] <= 0.0)
      fail(key, "must be two positive numbers");
    return {values[0], values[1]};
  }

  // Has no fallback, which makes the key required.
  cv::Point2d point(const cv::FileNode& parent, const std::string& key) const {
    const std::vector<double> values = numbers(parent, key);
    if (values.size() != 2) fail(key, "must be two numbers [ x, y ]");
    return {values[0], values[1]};
  }

  cv::Vec3b colour(const cv::FileNode& parent, const std::string& key, cv::Vec3b fallback) const {
    const std::vector<double> values = numbers(parent, key);
    if (values.empty()) return fallback;
    if (values.size() != 3) fail(key, "must be three numbers [ B, G, R ]");
    cv::Vec3b result;
    for (int i = 0; i < 3; ++i) {
      // The range is checked before rounding, so the result fits a byte: 254.6 becomes 255, while
      // 255.2 is refused.
      if (values[i] < 0.0 || values[i] > 255.0) fail(key, "components must lie in 0..255");
      result[i] = static_cast<unsigned char>(std::lround(values[i]));
    }
    return result;
  }

  // An unquoted number is not a string node, so a name such as 12 has to be quoted in the file.
  std::string text(const cv::FileNode& parent, const std::string& key,
                   const std::string& fallback) const {
    const cv::FileNode node = parent[key];
    if (node.isNone()) return fallback;
    if (!node.isString()) fail(key, "must be a text");
    return static_cast<std::string>(node);
  }

  // The fallback passes through the same check. A fallback of 0 therefore makes the key required,
  // which parseWorld uses for the duration of a teach step.
  double positive(const cv::FileNode& parent, const std::string& key, double fallback) const {
    const double value = number(parent, key, fallback);
    if (value <= 0.0) fail(key, "must be greater than 0");
    return value;
  }

  double nonNegative(const cv::FileNode& parent, const std::string& key, double fallback) const {
    const double value = number(parent, key, fallback);
    if (value < 0.0) fail(key, "must not be negative");
    return value;
  }

 private:
  std::string source_;
};

// Picks the source by prefix: "procedural:", "colour:", "sample:", or else a file path. Every
// branch ends in a non-empty 8-bit BGR image, which makeTexture insists on; when a source fails, a
// warning is added and a substitute returned.
cv::Mat loadTextureImage(const std::string& source, const std::string& baseDir,
                         std::vector<std::string>& warnings) {
  const auto startsWith = [&source](const std::string& prefix) {
    return source.compare(0, prefix.size(), prefix) == 0;
  };
  if (startsWith("procedural:")) {
    // "procedural:blobs:door" splits into the kind "blobs" and a seed made from "door". Without a
    // second colon the whole rest is the kind and the seed stays 1.
    const std::string rest = source.substr(11);
    const std::size_t colon = rest.find(':');
    const std::string kind = rest.substr(0, colon);
    std::uint64_t seed = 1;
    if (colon != std::string::npos) seed = seedFromText(rest.substr(colon + 1));
    cv::Mat image = proceduralTexture(kind, seed);
    if (!image.empty()) return image;
    warnings.push_back("unknown procedural texture \"" + source + "\", using blobs");
    return proceduralTexture("blobs", seedFromText(source));
  }
  if (startsWith("colour:")) {
    int b = 0, g = 0, r = 0;
    char comma1 = 0, comma2 = 0;
    std::istringstream in(source.substr(7));
    // The order is blue, green, red, as in the colour lists of the file: "colour:0,0,255" is pure
    // red. The separators are read as characters and compared, so "1;2;3" is refused.
    if ((in >> b >> comma1 >> g >> comma2 >> r) && comma1 == ',' && comma2 == ',' && b >= 0 &&
        b <= 255 && g >= 0 && g <= 255 && r >= 0 && r <= 255)
      return cv::Mat(8, 8, CV_8UC3, cv::Scalar(b, g, r));
    warnings.push_back("bad colour \"" + source + "\", using grey");
    return cv::Mat(8, 8, CV_8UC3, cv::Scalar(128, 128, 128));
  }
  std::filesystem::path file;
  if (startsWith("sample:")) {
    file = std::filesystem::path(sampleImageDir()) / source.substr(7);
  } else {
    file = source;
    // Relative paths are taken from the world's base folder, not from the process's working
    // directory.
    if (file.is_relative()) file = std::filesystem::path(baseDir) / file;
  }
  // imread reports a missing or undecodable file by an empty image rather than an exception.
  cv::Mat image = cv::imread(file.string(), cv::IMREAD_COLOR);
  if (!image.empty()) return image;
  warnings.push_back("cannot read image " + file.string() + ", using procedural blobs");
  return proceduralTexture("blobs", seedFromText(source));
}

// One shared texture per distinct source and tile size.
class TextureCache {
 public:
  // Keeps a reference to the warnings, so the vector must outlive the cache.
  TextureCache(std::string baseDir, std::vector<std::string>& warnings)
      : baseDir_(std::move(baseDir)), warnings_(warnings) {}

  // The tile size is part of the key because it is stored in the texture itself. The same source
  // at two sizes is therefore loaded twice, and a failing one warns twice, while a repeated pair
  // shares one texture and adds no further warning.
  std::shared_ptr<const Texture> get(const std::string& source, cv::Size2d tileM) {
    std::ostringstream key;
    key << source << '|' << tileM.width << 'x' << tileM.height;
    auto found = cache_.find(key.str());
    if (found != cache_.end()) return found->second;
    auto texture = makeTexture(loadTextureImage(source, baseDir_, warnings_), tileM);
    cache_.emplace(key.str(), texture);
    return texture;
  }

 private:
  std::string baseDir_;
  std::vector<std::string>& warnings_;
  std::map<std::string, std::shared_ptr<const Texture>> cache_;
};

// Faces lit from the side of (1, 2) look brighter than those facing away.
float faceShade(cv::Point2d a, cv::Point2d b) {
  const cv::Point2d along = b - a;
  const double length = std::hypot(along.x, along.y);
  // A face without length has no normal; returning here avoids a division by zero.
  if (length <= 0.0) return 1.0f;
  const cv::Point2d normal(-along.y / length, along.x / length);
  // The cosine between the normal and the light direction. Its absolute value is used below, so
  // the order of the two end points does not matter and the shade stays within 0.8 to 1.0. A face
  // along x has the normal (0, 1) and gets 0.8 + 0.2 * 0.894 = 0.979; one along y gets 0.889.
  const double light = (normal.x * 1.0 + normal.y * 2.0) / std::sqrt(5.0);
  return static_cast<float>(0.8 + 0.2 * std::abs(light));
}

}  // namespace

// Builds a chain of images, each half the size of the one before, with the full image at level 0.
// The image is cloned, so later changes to the caller's pixels do not reach the texture.
std::shared_ptr<const Texture> makeTexture(const cv::Mat& image, cv::Size2d tileM) {
  CV_Assert(!image.empty() && image.type() == CV_8UC3);
  auto texture = std::make_shared<Texture>();
  texture->tileM = tileM;
  texture->levels.push_back(image.clone());
  // Stops once either side is 4 or less: 512 gives eight levels, 512 down to 4, and the 8 x 8
  // plain colours give two. Halving rounds up, so 5 becomes 3.
  while (texture->levels.back().cols > 4 && texture->levels.back().rows > 4) {
    // This reference points into the vector, so it must not be used after the push_back below,
    // which may move the elements.
    const cv::Mat& last = texture->levels.back();
    cv::Mat next;
    cv::resize(last, next, cv::Size((last.cols + 1) / 2, (last.rows + 1) / 2), 0, 0,
               cv::INTER_AREA);
    texture->levels.push_back(next);
  }
  return texture;
}

// Returns the corners in counter-clockwise order, each next to the following one; addBox relies on
// this to join them into sides. An unturned box of 0.4 x 0.4 at (3, 1) gives (2.8, 0.8), (3.2,
// 0.8), (3.2, 1.2), (2.8, 1.2).
std::vector<cv::Point2d> Box::corners() const {
  const double yaw = yawDeg * kPi / 180.0;
  const cv::Point2d ax(std::cos(yaw), std::sin(yaw));
  const cv::Point2d ay(-ax.y, ax.x);
  const double hw = sizeM.width / 2.0;
  const double hd = sizeM.height / 2.0;
  return {centre - ax * hw - ay * hd, centre + ax * hw - ay * hd, centre + ax * hw + ay * hd,
          centre - ax * hw + ay * hd};
}

double World::teachDurationS() const {
  double total = 0.0;
  for (const DriveStep& step : teachPath) total += step.durationS;
  return total;
}

// Adds the four sides as faces and records the box itself. The box's texture has to be set
// beforehand, since each face copies the pointer.
void addBox(World& world, const Box& box) {
  const std::vector<cv::Point2d> corners = box.corners();
  double u = 0.0;
  for (int i = 0; i < 4; ++i) {
    WallFace face;
    face.a = corners[i];
    // The remainder closes the loop: the fourth side runs from corner 3 back to corner 0.
    face.b = corners[(i + 1) % 4];
    face.heightM = box.heightM;
    face.uOffsetM = u;
    face.texture = box.texture;
    face.shade = faceShade(face.a, face.b);
    // Carries the texture on around the corners instead of restarting it on each side. For a box
    // of 0.4 x 0.3 the offsets are 0, 0.4, 0.7 and 1.1.
    u += std::hypot(face.b.x - face.a.x, face.b.y - face.a.y);
    world.faces.push_back(face);
  }
  world.boxes.push_back(box);
}

std::string sampleImageDir() {
  return SIM_SAMPLE_IMAGE_DIR;
}

// Builds the world section by section, with the model structs' own initial values as defaults. The
// text comes from memory, so baseDir is needed to find image files and sourceName to label errors.
World parseWorld(const std::string& yamlText, const std::string& baseDir,
                 const std::string& sourceName) {
  const Reader read(sourceName);
  cv::FileStorage fs;
  try {
    fs.open(yamlText,
            cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
  } catch (const cv::Exception& e) {
    // OpenCV may report bad text by an exception or by a storage that is not open; both become the
    // same kind of error for the caller.
    throw std::runtime_error(sourceName + ": not a readable YAML world file (" + e.msg + ")");
  }
  if (!fs.isOpened()) throw std::runtime_error(sourceName + ": not a readable YAML world file");
  const cv::FileNode root = fs.root();

  World world;
  // Without a name the file's stem serves: "worlds/ci-corridor.yml" becomes "ci-corridor".
  world.name = read.text(root, "name", std::filesystem::path(sourceName).stem().string());

  const cv::FileNode camera = root["camera"];
  CameraModel& cam = world.camera;
  cam.width = static_cast<int>(read.positive(camera, "width", cam.width));
  cam.height = static_cast<int>(read.positive(camera, "height", cam.height));
  cam.horizontalFovDeg = read.positive(camera, "horizontalFovDeg", cam.horizontalFovDeg);
  if (cam.horizontalFovDeg >= 170.0) read.fail("camera.horizontalFovDeg", "must be below 170");
  cam.heightM = read.positive(camera, "heightM", cam.heightM);
  cam.pitchDownDeg = read.number(camera, "pitchDownDeg", cam.pitchDownDeg);
  if (std::abs(cam.pitchDownDeg) >= 80.0) read.fail("camera.pitchDownDeg", "must lie in -80..80");
  cam.forwardOffsetM = read.number(camera, "forwardOffsetM", cam.forwardOffsetM);
  // Checked on the converted integers, because the conversion drops fractions: a width of 0.5
  // passes as positive, becomes 0 and is refused here.
  if (cam.width < 16 || cam.height < 16 || cam.width > 8192 || cam.height > 8192)
    read.fail("camera.width/height", "must lie in 16..8192");

  const cv::FileNode robot = root["robot"];
  RobotModel& bot = world.robot;
  bot.radiusM = read.positive(robot, "radiusM", bot.radiusM);
  bot.speedMps = read.nonNegative(robot, "speedMps", bot.speedMps);
  bot.turnGain = read.number(robot, "turnGain", bot.turnGain);
  bot.framePeriodS = read.positive(robot, "framePeriodS", bot.framePeriodS);

  const cv::FileNode start = root["start"];
  world.start.x = read.number(start, "x", 0.0);
  world.start.y = read.number(start, "y", 0.0);
  world.start.heading = read.number(start, "headingDeg", 0.0) * kPi / 180.0;

  world.skyColour = read.colour(root, "sky", world.skyColour);

  // Declared after the world whose warnings it refers to. The cache ends with this function; the
  // textures live on through the shared pointers in the world.
  TextureCache textures(baseDir, world.warnings);
  const cv::FileNode floor = root["floor"];
  world.floor = textures.get(read.text(floor, "texture", "procedural:carpet"),
                             read.size(floor, "tileM", {2.0, 2.0}));

  const cv::FileNode walls = root["walls"];
  if (!walls.isNone() && !walls.isSeq()) read.fail("walls", "must be a list");
  for (const cv::FileNode& wall : walls) {
    const std::vector<double> coords = read.numbers(wall, "points");
    if (coords.size() < 4 || coords.size() % 2 != 0)
      read.fail("walls.points", "must hold at least two points as x0, y0, x1, y1, ...");
    // One face serves as a template for the whole wall: height, skirting and texture are set once,
    // and the loop below changes only the ends, offset and shade before each copy.
    WallFace face;
    face.heightM = read.positive(wall, "heightM", 1.0);
    face.skirtingM = read.nonNegative(wall, "skirtingM", 0.0);
    face.skirtingColour = read.colour(wall, "skirtingColour", face.skirtingColour);
    // By default a tile is as high as the wall, so the image fits its height exactly once.
    face.texture = textures.get(read.text(wall, "texture", "procedural:blobs"),
                                read.size(wall, "tileM", {face.heightM, face.heightM}));
    double u = 0.0;
    // Each point after the first closes one face, so 0, 0, 4, 0, 4, 3 gives two faces with offsets
    // 0 and 4. The line is left open; a closed room has to repeat its first point.
    for (std::size_t i = 2; i + 1 < coords.size(); i += 2) {
      face.a = {coords[i - 2], coords[i - 1]};
      face.b = {coords[i], coords[i + 1]};
      face.uOffsetM = u;
      face.shade = faceShade(face.a, face.b);
      u += std::hypot(face.b.x - face.a.x, face.b.y - face.a.y);
      world.faces.push_back(face);
      world.wallSegments.emplace_back(face.a, face.b);
    }
  }

  const cv::FileNode boxes = root["boxes"];
  if (!boxes.isNone() && !boxes.isSeq()) read.fail("boxes", "must be a list");
  for (const cv::FileNode& node : boxes) {
    Box box;
    box.centre = read.point(node, "centre");
    box.sizeM = read.size(node, "sizeM", box.sizeM);
    box.heightM = read.positive(node, "heightM", box.heightM);
    box.yawDeg = read.number(node, "yawDeg", 0.0);
    // Needs the height read above for its default tile size, and must come before addBox, which
    // hands the texture to the sides.
    box.texture = textures.get(read.text(node, "texture", "procedural:bricks"),
                               read.size(node, "tileM", {box.heightM, box.heightM}));
    addBox(world, box);
  }
  if (world.faces.empty()) read.fail("walls/boxes", "must describe at least one wall or box");

  const cv::FileNode teach = root["teach"];
  if (!teach.isNone() && !teach.isSeq()) read.fail("teach", "must be a list of steps");
  for (const cv::FileNode& node : teach) {
    DriveStep step;
    step.durationS = read.positive(node, "durationS", 0.0);
    // Falls back to the robot's speed, so the robot section has to be read before the steps. Zero
    // and negative speeds are accepted here.
    step.speedMps = read.number(node, "speedMps", world.robot.speedMps);
    step.turnRateDegPerS = read.number(node, "turnDegPerS", 0.0);
    world.teachPath.push_back(step);
  }
  world.repeatTimeLimitS = read.positive(root, "repeatTimeLimitS", world.repeatTimeLimitS);
  world.freeFloorDurationS = read.positive(root, "freeFloorDurationS", world.freeFloorDurationS);
  return world;
}

// The path also serves as the source name, so parse errors begin with the file as the user gave
// it.
World loadWorld(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open the world file");
  std::ostringstream text;
  text << in.rdbuf();
  // A bare file name has an empty parent, which is replaced by the current folder.
  const std::filesystem::path base = std::filesystem::path(path).parent_path();
  return parseWorld(text.str(), base.empty() ? "." : base.string(), path);
}

}  // namespace sim
