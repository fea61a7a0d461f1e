// The plain XML form of an OpenCV file storage, as the file-storage writers
// produce it, checked before a route store file reaches the library's parser.
//
// The library's XML parser crashes on some malformed input (a header with line
// breaks in it, a NUL byte, ...) and misreads some ints (it wraps them around
// silently and takes a leading 0 for octal, 0x for hexadecimal), so only text
// of this form is handed to it:
//   - the header <?xml version="1.0"?>, then the root element <opencv_storage>
//     and nothing but white space and comments after it;
//   - elements without attributes that hold either values or further
//     elements (never both), nested at most four deep (root, segment, and two
//     more for values of other kinds); names of letters, digits and '_', at
//     most 255 bytes;
//   - values of letters, digits, '+', '-' and '.'; ints in decimal, in the int
//     range, without a leading zero;
//   - comments of printable ASCII and white space;
//   - no control characters other than tab, line feed and carriage return.
#pragma once

#include <optional>
#include <string>

namespace waymark {

// Why `text` is not of the form above ("it ends early (...)", "it holds
// control characters, ...", "it is not an XML file storage of the expected
// form: <what> at byte <n>"), or nullopt when it is.
std::optional<std::string> storageSyntaxError(const std::string& text);

}  // namespace waymark
