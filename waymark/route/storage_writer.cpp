#include "waymark/route/storage_writer.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

namespace waymark {
namespace {

constexpr std::size_t kWrapColumn = 72;  // no line of values passes this column
constexpr std::size_t kFlushBytes = std::size_t{1} << 16;
constexpr const char* kIndent = "  ";

int copyText(const char* text, char* out) {
  const std::size_t length = std::strlen(text);
  std::memcpy(out, text, length);
  return static_cast<int>(length);
}

}  // namespace

int formatStorageReal(double value, char* out) {
  if (std::isnan(value)) return copyText(".Nan", out);
  if (std::isinf(value)) return copyText(value < 0 ? "-.Inf" : ".Inf", out);
  char* const end = out + kMaxRealText;
  if (value >= INT_MIN && value <= INT_MAX && value == std::trunc(value)) {
    char* last = std::to_chars(out, end, static_cast<int>(value)).ptr;
    *last++ = '.';
    return static_cast<int>(last - out);
  }
  // With a precision, to_chars gives exactly the digits of printf's %.16e.
  return static_cast<int>(std::to_chars(out, end, value, std::chars_format::scientific, 16).ptr -
                          out);
}

StorageWriter::~StorageWriter() {
  close();
}

bool StorageWriter::open(const std::string& path) {
  close();
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) return false;
  failed_ = false;
  inSequence_ = false;
  text_ = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
  lineStart_ = text_.size();
  lineHasText_ = false;
  return true;
}

void StorageWriter::newLine() {
  text_ += '\n';
  if (inSequence_) text_ += kIndent;
  lineStart_ = text_.size() - (inSequence_ ? std::strlen(kIndent) : 0);
  lineHasText_ = false;
  if (text_.size() >= kFlushBytes) flushLines(false);
}

void StorageWriter::flushLines(bool all) {
  const std::size_t length = all ? text_.size() : lineStart_;
  if (file_ != nullptr && length > 0 && std::fwrite(text_.data(), 1, length, file_) != length)
    failed_ = true;
  text_.erase(0, length);
  lineStart_ = 0;
}

void StorageWriter::beginSequence(const std::string& name) {
  if (!isOpen()) return;
  if (inSequence_) endSequence();
  text_ += '<';
  text_ += name;
  text_ += '>';
  name_ = name;
  inSequence_ = true;
  newLine();
}

void StorageWriter::endSequence() {
  if (!isOpen() || !inSequence_) return;
  text_ += "</";
  text_ += name_;
  text_ += '>';
  inSequence_ = false;
  newLine();
}

void StorageWriter::comment(const std::string& text) {
  if (!isOpen() || !inSequence_) return;
  if (lineHasText_) newLine();
  text_ += "<!-- ";
  text_ += text;
  text_ += " -->";
  newLine();
}

void StorageWriter::value(const char* text, std::size_t length) {
  if (!isOpen() || !inSequence_) return;
  if (lineHasText_) {
    if (text_.size() - lineStart_ + 1 + length > kWrapColumn)
      newLine();
    else
      text_ += ' ';
  }
  text_.append(text, length);
  lineHasText_ = true;
}

void StorageWriter::writeInt(int number) {
  char text[16];
  const char* end = std::to_chars(text, text + sizeof text, number).ptr;
  value(text, static_cast<std::size_t>(end - text));
}

void StorageWriter::writeReal(double number) {
  char text[kMaxRealText];
  value(text, static_cast<std::size_t>(formatStorageReal(number, text)));
}

bool StorageWriter::close() {
  if (file_ == nullptr) return !failed_;
  endSequence();
  text_ += "</opencv_storage>\n";
  flushLines(true);
  if (std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  text_.clear();
  text_.shrink_to_fit();
  lineStart_ = 0;
  return !failed_;
}

}  // namespace waymark
