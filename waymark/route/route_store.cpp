#include "waymark/route/route_store.hpp"

#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <utility>

namespace waymark {

namespace {

std::string formatted(const char* pattern, int value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Why a store cannot be used; read into the caller's message.
struct InvalidStore {
  std::string reason;
};

void reportUnusable(const std::string& path, const std::string& reason) {
  std::cerr << "waymark: route store file " << path << " cannot be used: " << reason << '\n';
}

// Reads the whole file at `path`, or gives the reason it cannot be read.
std::string readText(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw InvalidStore{"it cannot be opened"};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InvalidStore{"it cannot be opened"};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw InvalidStore{"it cannot be read"};
  return text;
}

// The library's parser reads past its buffers on some bytes that a text file
// never holds (a NUL, for one), so those are refused before it sees them; and
// only the XML form of a storage is accepted, which is the form written.
void checkPlainXml(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t')
      throw InvalidStore{"it holds control characters, so it is not a text file storage"};
  }
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text.compare(start, 5, "<?xml") != 0)
    throw InvalidStore{"it is not an XML file storage"};
}

// Parses `path` as a file storage; malformed XML throws cv::Exception.
cv::FileStorage openForReading(const std::string& path) {
  const std::string text = readText(path);
  checkPlainXml(text);
  cv::FileStorage fs;
  if (!fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY))
    throw InvalidStore{"it is not a valid file storage"};
  return fs;
}

// The top-level entry `name`. An empty sequence reads back as a node of type
// NONE, just like a lookup that found nothing, so presence is decided by the
// map's keys.
std::optional<cv::FileNode> topLevelEntry(const cv::FileStorage& fs, const std::string& name) {
  const cv::FileNode root = fs.root();
  if (!root.isMap()) throw InvalidStore{"its top level is not a map"};
  for (cv::FileNodeIterator it = root.begin(); it != root.end(); ++it) {
    const cv::FileNode entry = *it;
    if (entry.name() == name) return entry;
  }
  return std::nullopt;
}

// The values of segment node `name`: its elements, or none for an empty node.
cv::FileNode segmentValues(const cv::FileStorage& fs, const std::string& name) {
  const std::optional<cv::FileNode> node = topLevelEntry(fs, name);
  if (!node) throw InvalidStore{"it has no node " + name};
  if (!node->isSeq() && !node->isNone()) throw InvalidStore{"node " + name + " is not a sequence"};
  return *node;
}

double finiteNumber(const cv::FileNode& value, std::size_t position) {
  if (!value.isInt() && !value.isReal())
    throw InvalidStore{"value " + std::to_string(position) + " is not a number"};
  const double number = value.real();
  if (!std::isfinite(number))
    throw InvalidStore{"value " + std::to_string(position) + " is not finite"};
  return number;
}

float floatValue(const cv::FileNode& value, std::size_t position) {
  const double number = finiteNumber(value, position);
  if (std::fabs(number) > std::numeric_limits<float>::max())
    throw InvalidStore{"value " + std::to_string(position) + " is out of the float range"};
  return static_cast<float>(number);
}

// Ints are written as ints; a real in their place rounds, as the old readers did.
int intValue(const cv::FileNode& value, std::size_t position) {
  if (value.isInt()) return static_cast<int>(value);
  const double number = finiteNumber(value, position);
  if (number <= std::numeric_limits<int>::min() - 0.5 ||
      number >= std::numeric_limits<int>::max() + 0.5)
    throw InvalidStore{"value " + std::to_string(position) + " is out of the int range"};
  return cvRound(number);
}

// Values after the last whole group are dropped, but a damaged one still
// makes the node unusable.
void checkTail(cv::FileNodeIterator it, std::size_t position, std::size_t size) {
  for (; position < size; ++position, ++it) finiteNumber(*it, position);
}

// Runs `read` on the storage at `path`; any failure, of the file or of the
// library's parser, becomes nullopt and a line on standard error.
template <typename Result, typename Read>
std::optional<Result> readStore(const std::string& path, Read read) {
  try {
    cv::FileStorage fs = openForReading(path);
    return read(fs);
  } catch (const InvalidStore& invalid) {
    reportUnusable(path, invalid.reason);
  } catch (const cv::Exception& error) {
    reportUnusable(path, "it is not a valid file storage (" + error.msg + ")");
  } catch (const std::exception& error) {
    reportUnusable(path, error.what());
  }
  return std::nullopt;
}

}  // namespace

std::string segmentNodeName(int s) {
  return formatted("segment%04d", s);
}

std::string milestoneImagePath(const std::string& dir, int s) {
  return dir + formatted("/MilePointImg%06d.JPG", s);
}

// ---- writer -------------------------------------------------------------

RouteWriter::~RouteWriter() {
  release();
}

RouteWriter& RouteWriter::operator=(RouteWriter&& other) noexcept {
  if (this != &other) {
    release();
    keyPoints_ = std::move(other.keyPoints_);
    descriptors_ = std::move(other.descriptors_);
    segmentOpen_ = std::exchange(other.segmentOpen_, false);
  }
  return *this;
}

bool RouteWriter::open(const std::string& keyPointsFile, const std::string& descriptorsFile) {
  release();
  try {
    keyPoints_ = std::make_unique<cv::FileStorage>(keyPointsFile, cv::FileStorage::WRITE);
    descriptors_ = std::make_unique<cv::FileStorage>(descriptorsFile, cv::FileStorage::WRITE);
  } catch (const cv::Exception&) {
  }
  if (isOpen()) return true;
  release();
  return false;
}

bool RouteWriter::isOpen() const {
  return keyPoints_ && keyPoints_->isOpened() && descriptors_ && descriptors_->isOpened();
}

void RouteWriter::beginSegment(int s) {
  if (!isOpen()) return;
  if (segmentOpen_) endSegment();
  const std::string segName = segmentNodeName(s);
  keyPoints_->startWriteStruct(segName, cv::FileNode::SEQ);
  descriptors_->startWriteStruct(segName, cv::FileNode::SEQ);
  segmentOpen_ = true;
}

void RouteWriter::storeFeature(const SurfPoint& r, const float* d, int length, int n) {
  if (!isOpen() || !segmentOpen_) return;
  const cv::String unnamed;
  keyPoints_->writeComment(formatted("KeyPoint %06d", n), false);
  keyPoints_->write(unnamed, static_cast<double>(r.pt.x));
  keyPoints_->write(unnamed, static_cast<double>(r.pt.y));
  keyPoints_->write(unnamed, r.laplacian);
  keyPoints_->write(unnamed, r.size);
  keyPoints_->write(unnamed, static_cast<double>(r.dir));
  keyPoints_->write(unnamed, static_cast<double>(r.hessian));

  descriptors_->writeComment(formatted("Descriptor %06d", n), false);
  for (int j = 0; d != nullptr && j < length; ++j)
    descriptors_->write(unnamed, static_cast<double>(d[j]));
}

void RouteWriter::endSegment() {
  if (!isOpen() || !segmentOpen_) return;
  keyPoints_->endWriteStruct();
  descriptors_->endWriteStruct();
  segmentOpen_ = false;
}

void RouteWriter::release() {
  try {
    endSegment();
  } catch (const cv::Exception&) {
  }
  segmentOpen_ = false;
  for (std::unique_ptr<cv::FileStorage>* fs : {&keyPoints_, &descriptors_}) {
    if (!*fs) continue;
    try {
      (*fs)->release();
    } catch (const cv::Exception&) {
    }
    fs->reset();
  }
}

bool saveMilestoneImage(const std::string& path, const cv::Mat& image) {
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    return false;
  }
}

bool writeSegmentCount(const std::string& segNumFile, int segments) {
  try {
    cv::FileStorage fsNumSeg(segNumFile, cv::FileStorage::WRITE);
    if (!fsNumSeg.isOpened()) return false;
    fsNumSeg << "segmentNum" << segments;
    fsNumSeg.release();
    return true;
  } catch (const cv::Exception&) {
    return false;
  }
}

// ---- readers ------------------------------------------------------------

std::optional<std::vector<SurfPoint>> readSegmentKeypoints(const std::string& keyPointsFile,
                                                           int segIndex) {
  return readStore<std::vector<SurfPoint>>(keyPointsFile, [&](const cv::FileStorage& fs) {
    const cv::FileNode values = segmentValues(fs, segmentNodeName(segIndex));
    const std::size_t count = values.size() / kKeypointValues;  // an incomplete tail is dropped
    std::vector<SurfPoint> keypoints(count);
    cv::FileNodeIterator it = values.begin();
    std::size_t position = 0;
    const auto nextFloat = [&] {
      const float value = floatValue(*it, position++);
      ++it;
      return value;
    };
    const auto nextInt = [&] {
      const int value = intValue(*it, position++);
      ++it;
      return value;
    };
    for (SurfPoint& record : keypoints) {
      // Field by field in stored order (the order of evaluation matters).
      record.pt.x = nextFloat();
      record.pt.y = nextFloat();
      record.laplacian = nextInt();
      record.size = nextInt();
      record.dir = nextFloat();
      record.hessian = nextFloat();
    }
    checkTail(it, position, values.size());
    return keypoints;
  });
}

std::optional<cv::Mat> readSegmentDescriptors(const std::string& descriptorsFile, int segIndex) {
  return readStore<cv::Mat>(descriptorsFile, [&](const cv::FileStorage& fs) {
    const cv::FileNode values = segmentValues(fs, segmentNodeName(segIndex));
    const int count = static_cast<int>(values.size() / kDescriptorLength);
    cv::Mat descriptors(count, kDescriptorLength, CV_32F);
    cv::FileNodeIterator it = values.begin();
    std::size_t position = 0;
    for (int i = 0; i < count; ++i) {
      float* row = descriptors.ptr<float>(i);
      for (int j = 0; j < kDescriptorLength; ++j, ++it) row[j] = floatValue(*it, position++);
    }
    checkTail(it, position, values.size());
    return descriptors;
  });
}

std::optional<int> readSegmentCount(const std::string& segNumFile) {
  return readStore<int>(segNumFile, [](const cv::FileStorage& fs) {
    const std::optional<cv::FileNode> node = topLevelEntry(fs, "segmentNum");
    if (!node) return 0;
    if (!node->isInt() && !node->isReal()) throw InvalidStore{"segmentNum is not a number"};
    return intValue(*node, 0);
  });
}

}  // namespace waymark
