#include "waymark/route/route_store.hpp"

#include <opencv2/imgcodecs.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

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
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw InvalidStore{"it cannot be opened"};
  const std::streamoff size = in.tellg();
  if (size < 0) throw InvalidStore{"it cannot be read"};
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) throw InvalidStore{"it cannot be read"};
  return text;
}

constexpr bool isAsciiLetter(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAsciiDigit(int c) {
  return c >= '0' && c <= '9';
}

// The bytes a stored value may consist of: letters, digits, '+', '-', '.'.
constexpr std::array<bool, 256> valueChars() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] =
        isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
  return table;
}
constexpr std::array<bool, 256> kValueChars = valueChars();

// The library's XML parser crashes on some malformed input (a header with
// line breaks in it, a NUL byte, ...), so a file reaches it only when it has
// the plain form that the file-storage writers produce: the XML header, the
// root element, elements without attributes holding either values (letters,
// digits, '+', '-', '.') or further elements, nested at most kMaxDepth deep,
// and comments. Anything else is refused with the byte position.
class StorageSyntax {
 public:
  explicit StorageSyntax(const std::string& text) : text_(text) {}

  void check() {
    if (text_.empty()) throw InvalidStore{"it is empty"};
    expect("<?xml version=\"1.0\"?>");
    skipSpaceAndComments();
    expect("<opencv_storage>");
    content("opencv_storage", 1);
    skipSpaceAndComments();
    if (i_ != text_.size()) fail("text after the root element");
  }

 private:
  static constexpr int kMaxDepth = 4;  // root, segment, and two more for values of other kinds
  static constexpr std::size_t kMaxName = 255;

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool isLetter(unsigned char c) { return isAsciiLetter(c); }
  static bool isDigit(unsigned char c) { return isAsciiDigit(c); }
  // Looked up rather than tested: every byte of every value passes here.
  static bool isValueChar(unsigned char c) { return kValueChars[c]; }
  static bool isNameStart(unsigned char c) { return isLetter(c) || c == '_'; }
  static bool isNameChar(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_'; }

  unsigned char at(std::size_t k) const {
    return k < text_.size() ? static_cast<unsigned char>(text_[k]) : 0;
  }
  // Most calls come between two values, where the next byte already decides
  // it; the full comparison is left for the few places that start with '<'.
  bool startsWith(const char* token) const {
    return at(i_) == static_cast<unsigned char>(token[0]) &&
           text_.compare(i_, std::strlen(token), token) == 0;
  }

  [[noreturn]] void fail(const std::string& what) const {
    const unsigned char c = at(i_);
    if (i_ >= text_.size()) throw InvalidStore{"it ends early (" + what + ")"};
    if (c < 0x20 && !isSpace(c))
      throw InvalidStore{"it holds control characters, so it is not a text file storage (byte " +
                         std::to_string(i_) + ")"};
    throw InvalidStore{"it is not an XML file storage of the expected form: " + what + " at byte " +
                       std::to_string(i_)};
  }

  void expect(const char* token) {
    if (!startsWith(token)) fail(std::string("expected ") + token);
    i_ += std::strlen(token);
  }

  void skipSpace() {
    while (isSpace(at(i_))) ++i_;
  }

  void comment() {
    i_ += 4;  // "<!--"
    while (!startsWith("-->")) {
      const unsigned char c = at(i_);
      if (i_ >= text_.size()) fail("unterminated comment");
      if (!isSpace(c) && (c < 0x20 || c > 0x7e)) fail("unexpected character in a comment");
      ++i_;
    }
    i_ += 3;
  }

  void skipSpaceAndComments() {
    for (skipSpace(); startsWith("<!--"); skipSpace()) comment();
  }

  std::string name() {
    const std::size_t start = i_;
    if (!isNameStart(at(i_))) fail("expected an element name");
    while (isNameChar(at(i_))) ++i_;
    if (i_ - start > kMaxName) fail("element name too long");
    return text_.substr(start, i_ - start);
  }

  // The parser reads ints in C's manner: it wraps them around silently
  // (2147483648 reads as -2147483648) and takes a leading 0 for octal and 0x
  // for hexadecimal. None of these is ever written, so all are refused.
  void checkInteger(std::size_t start) const {
    std::size_t k = start;
    if (at(k) == '+' || at(k) == '-') ++k;
    std::size_t end = k;
    while (end < i_ && isDigit(at(end))) ++end;
    if (at(k) == '0' && (at(k + 1) == 'x' || at(k + 1) == 'X')) fail("hexadecimal value");
    if (end != i_ || end == k) return;  // not a plain integer
    if (at(k) == '0' && end - k > 1) fail("integer with a leading zero");
    const char* const limit = at(start) == '-' ? "2147483648" : "2147483647";
    if (end - k > 10 || (end - k == 10 && text_.compare(k, 10, limit) > 0))
      fail("integer out of the int range");
  }

  // The content of element `element` up to and including its closing tag.
  void content(const std::string& element, int depth) {
    bool values = false, elements = false;
    for (;;) {
      skipSpaceAndComments();
      if (i_ >= text_.size()) fail("unterminated element " + element);
      if (startsWith("</")) {
        i_ += 2;
        if (name() != element) fail("mismatched closing tag of " + element);
        expect(">");
        return;
      }
      if (at(i_) == '<') {
        ++i_;
        const std::string child = name();
        expect(">");
        if (values) fail("values and elements mixed");
        if (depth >= kMaxDepth) fail("elements nested too deep");
        elements = true;
        content(child, depth + 1);
      } else if (isValueChar(at(i_))) {
        if (elements || depth == 1) fail("values and elements mixed");
        values = true;
        const std::size_t start = i_;
        while (isValueChar(at(i_))) ++i_;
        if (!isSpace(at(i_)) && at(i_) != '<') fail("unexpected character in a value");
        checkInteger(start);
      } else {
        fail("unexpected character");
      }
    }
  }

  const std::string& text_;
  std::size_t i_ = 0;
};

// Parses `path` as a file storage; malformed XML throws cv::Exception.
cv::FileStorage openForReading(const std::string& path) {
  const std::string text = readText(path);
  StorageSyntax(text).check();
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

// Every value of a segment node as a double, in stored order; all of them
// must be finite numbers, including any after the last whole group.
std::vector<double> numbers(const cv::FileNode& values) {
  std::vector<double> numbers(values.size());
  if (numbers.empty()) return numbers;
  try {
    // One pass in the library instead of a node object per value; it accepts
    // only ints and reals.
    values.readRaw("d", numbers.data(), numbers.size() * sizeof(double));
  } catch (const cv::Exception&) {
    throw InvalidStore{"a value is not a number"};
  }
  for (std::size_t position = 0; position < numbers.size(); ++position)
    if (!std::isfinite(numbers[position]))
      throw InvalidStore{"value " + std::to_string(position) + " is not finite"};
  return numbers;
}

float floatValue(double number, std::size_t position) {
  if (std::fabs(number) > std::numeric_limits<float>::max())
    throw InvalidStore{"value " + std::to_string(position) + " is out of the float range"};
  return static_cast<float>(number);
}

// Ints are written as ints; a real in their place rounds, as the old readers did.
int intValue(double number, std::size_t position) {
  if (number <= std::numeric_limits<int>::min() - 0.5 ||
      number >= std::numeric_limits<int>::max() + 0.5)
    throw InvalidStore{"value " + std::to_string(position) + " is out of the int range"};
  return cvRound(number);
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
    const std::vector<double> values = numbers(segmentValues(fs, segmentNodeName(segIndex)));
    // An incomplete group at the end is dropped.
    std::vector<SurfPoint> keypoints(values.size() / kKeypointValues);
    for (std::size_t k = 0; k < keypoints.size(); ++k) {
      const std::size_t i = k * kKeypointValues;
      SurfPoint& record = keypoints[k];
      record.pt.x = floatValue(values[i], i);
      record.pt.y = floatValue(values[i + 1], i + 1);
      record.laplacian = intValue(values[i + 2], i + 2);
      record.size = intValue(values[i + 3], i + 3);
      record.dir = floatValue(values[i + 4], i + 4);
      record.hessian = floatValue(values[i + 5], i + 5);
    }
    return keypoints;
  });
}

std::optional<cv::Mat> readSegmentDescriptors(const std::string& descriptorsFile, int segIndex) {
  return readStore<cv::Mat>(descriptorsFile, [&](const cv::FileStorage& fs) {
    const std::vector<double> values = numbers(segmentValues(fs, segmentNodeName(segIndex)));
    // An incomplete group at the end is dropped.
    cv::Mat descriptors(static_cast<int>(values.size() / kDescriptorLength), kDescriptorLength,
                        CV_32F);
    float* out = descriptors.ptr<float>();  // freshly allocated, so continuous
    for (std::size_t i = 0; i < descriptors.total(); ++i) out[i] = floatValue(values[i], i);
    return descriptors;
  });
}

std::optional<int> readSegmentCount(const std::string& segNumFile) {
  return readStore<int>(segNumFile, [](const cv::FileStorage& fs) {
    const std::optional<cv::FileNode> node = topLevelEntry(fs, "segmentNum");
    if (!node) return 0;
    if (!node->isInt() && !node->isReal()) throw InvalidStore{"segmentNum is not a number"};
    const double count = node->real();
    if (!std::isfinite(count)) throw InvalidStore{"segmentNum is not finite"};
    return intValue(count, 0);
  });
}

}  // namespace waymark
