#include "waymark/route/storage_syntax.hpp"

#include <array>
#include <cstring>
#include <string>

namespace waymark {
namespace {

// Why a text is refused; caught in storageSyntaxError.
struct SyntaxError {
  std::string reason;
};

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

// A recursive descent over the form described in the header; the first
// deviation throws SyntaxError with the byte position.
class StorageSyntax {
 public:
  explicit StorageSyntax(const std::string& text) : text_(text) {}

  void check() {
    if (text_.empty()) throw SyntaxError{"it is empty"};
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
    if (i_ >= text_.size()) throw SyntaxError{"it ends early (" + what + ")"};
    if (c < 0x20 && !isSpace(c))
      throw SyntaxError{"it holds control characters, so it is not a text file storage (byte " +
                        std::to_string(i_) + ")"};
    throw SyntaxError{"it is not an XML file storage of the expected form: " + what + " at byte " +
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

}  // namespace

std::optional<std::string> storageSyntaxError(const std::string& text) {
  try {
    StorageSyntax(text).check();
  } catch (const SyntaxError& error) {
    return error.reason;
  }
  return std::nullopt;
}

}  // namespace waymark
