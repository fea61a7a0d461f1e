// The writer of the route's keypoint and descriptor files: a top-level map of
// named sequences of unnamed numbers with comments between them, in the plain
// XML form of an OpenCV file storage, byte for byte the text that
// cv::FileStorage writes for the same calls (storage_writer_test.cpp compares
// the two). It formats numbers without printf, which costs the library's writer
// about half a microsecond per number: a route file holds 70 numbers per
// feature, and a teach frame writes tens to hundreds of features.
//
// The text, as the library lays it out:
//   <?xml version="1.0"?>             header, then
//   <opencv_storage>
//   <name>                            per sequence: its start tag on a line
//     <!-- text -->                   of its own, comments on lines of their
//     v v v ...                       own, values two spaces in, separated by
//     v v</name>                      a space, a new line where one more value
//   </opencv_storage>                 would pass column 72; the end tag right
//                                     after the last value (or alone on an
//                                     indented line).
// Numbers: ints as %d; a real that is a whole number in the int range as
// %d followed by "." (so -0.0 is "0."); other finite reals as %.16e; ".Inf",
// "-.Inf" and ".Nan" for the others.
#pragma once

#include <cstdio>
#include <string>

namespace waymark {

// The text of real `value` as the file storage writes it (see above) into
// `out`, which must hold kMaxRealText bytes; returns the length (no NUL).
constexpr int kMaxRealText = 32;
int formatStorageReal(double value, char* out);

class StorageWriter {
 public:
  StorageWriter() = default;
  StorageWriter(const StorageWriter&) = delete;
  StorageWriter& operator=(const StorageWriter&) = delete;
  ~StorageWriter();  // close()

  // Creates or truncates `path`; false when it cannot be opened for writing.
  bool open(const std::string& path);
  bool isOpen() const { return file_ != nullptr; }

  // A sequence `name` at the top level; values and comments go into the one
  // begun last. beginSequence while one is open ends it first.
  void beginSequence(const std::string& name);
  void endSequence();
  // A comment on a line of its own (`text` holds no "--" and no line break).
  void comment(const std::string& text);
  void writeInt(int value);
  void writeReal(double value);

  // Ends an open sequence, completes the file and closes it. False when
  // anything could not be written. Safe to call more than once.
  bool close();

 private:
  void value(const char* text, std::size_t length);
  void newLine();
  // Hands the completed lines to the file once enough have gathered.
  void flushLines(bool all);

  std::FILE* file_ = nullptr;
  bool failed_ = false;
  bool inSequence_ = false;
  std::string name_;  // of the open sequence
  std::string text_;  // not yet written; text_.substr(lineStart_) is the current line
  std::size_t lineStart_ = 0;
  bool lineHasText_ = false;  // the current line holds more than its indent
};

}  // namespace waymark
