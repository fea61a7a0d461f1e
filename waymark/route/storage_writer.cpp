#include "waymark/route/storage_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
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

__extension__ typedef unsigned __int128 Wide;

// base^0 .. base^(Count - 1).
template <int Base, int Count>
constexpr std::array<Wide, Count> powers() {
  std::array<Wide, Count> table{};
  Wide p = 1;
  for (int k = 0; k < Count; ++k, p *= Base) table[static_cast<std::size_t>(k)] = p;
  return table;
}

constexpr std::uint64_t kSeventeenDigits = 100000000000000000ull;  // 10^17

// The two digits of each number 0 .. 99.
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

// Writes the eight digits of `n` (below 10^8) to out[0 .. 7], in two
// independent halves of four.
void eightDigits(std::uint32_t n, char* out) {
  const std::uint32_t high = n / 10000;
  const std::uint32_t low = n % 10000;
  std::memcpy(out, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, kDigitPairs + 2 * (low % 100), 2);
}

// The most bits after the binary point of the floats formatted below:
// m * 2^-k with m < 2^24 and k <= 44, the floats from about 1e-6 up.
constexpr int kMaxFractionBits = 44;
// 10^(16 - E) for the decimal exponents E of those floats, -14 .. 7.
constexpr int kMaxScale = 16 + 14 + 1;
constexpr std::array<Wide, kMaxScale + 1> kPowersOf5 = powers<5, kMaxScale + 1>();

// floor(x * log10(2)) for |x| < 200 (1233 / 4096 is log10(2) to 4 places).
int floorLog10Of2(int x) {
  const int scaled = x * 1233;
  return scaled >= 0 ? scaled / 4096 : -((-scaled + 4095) / 4096);
}

// %.16e of `value` for the floats it covers: those with at most
// kMaxFractionBits bits after the binary point and below 2^24 (larger floats
// are whole numbers; those of the int range are written as such). Returns the
// length, or 0 for any other value, which to_chars formats instead.
//
// Such a float is m * 2^-k (integers m < 2^24, 0 < k <= 44). With E its
// decimal exponent, its 17 digits are m * 10^t / 2^k, t = 16 - E, rounded to
// the nearest integer, ties to even as printf rounds: m * 5^t shifted right by
// k - t bits, the bits shifted out deciding the rounding. All of it fits in
// 128 bits, and no division is needed.
int formatFloatScientific(double value, char* out) {
  const float single = static_cast<float>(value);
  if (static_cast<double>(single) != value) return 0;
  std::uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  const int biased = static_cast<int>((bits >> 23) & 0xFFu);
  std::uint32_t m = bits & 0x7FFFFFu;
  if (biased != 0) m |= 0x800000u;
  if (m == 0) return 0;
  int k = biased != 0 ? 150 - biased : 149;
  if (k <= 0) return 0;
  const int zeros = std::min(__builtin_ctz(m), k);
  m >>= zeros;
  k -= zeros;
  if (k > kMaxFractionBits) return 0;

  const int mBits = 32 - __builtin_clz(m);
  // value lies in [2^(mBits - 1 - k), 2^(mBits - k)): E is the floor of the
  // lower end's log10, or one more.
  int decimalExponent = floorLog10Of2(mBits - 1 - k);
  std::uint64_t q = 0;
  for (;;) {
    const int t = 16 - decimalExponent;
    if (t < 0 || t > kMaxScale) return 0;
    const Wide scaled = m * kPowersOf5[static_cast<std::size_t>(t)];  // m * 10^t / 2^t
    const int drop = k - t;  // the bits of 2^k not yet divided out
    bool roundUp = false;
    if (drop <= 0) {
      q = static_cast<std::uint64_t>(scaled << -drop);
    } else {
      q = static_cast<std::uint64_t>(scaled >> drop);
      const Wide rest = scaled & ((Wide{1} << drop) - 1);
      const Wide half = Wide{1} << (drop - 1);
      roundUp = rest > half || (rest == half && (q & 1u) != 0);
    }
    if (q >= kSeventeenDigits) {  // 18 digits: E is one more
      ++decimalExponent;
      continue;
    }
    if (roundUp && ++q == kSeventeenDigits) {  // 9.99...95 and up: 1.0e(E + 1)
      q /= 10;
      ++decimalExponent;
    }
    break;
  }

  char* p = out;
  if (value < 0) *p++ = '-';
  const std::uint64_t lead = q / 10000000000000000ull;
  const std::uint64_t rest = q % 10000000000000000ull;
  *p++ = static_cast<char>('0' + lead);
  *p++ = '.';
  eightDigits(static_cast<std::uint32_t>(rest / 100000000u), p);
  eightDigits(static_cast<std::uint32_t>(rest % 100000000u), p + 8);
  p += 16;
  *p++ = 'e';
  *p++ = decimalExponent < 0 ? '-' : '+';
  const int magnitude = decimalExponent < 0 ? -decimalExponent : decimalExponent;
  if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
  std::memcpy(p, kDigitPairs + 2 * (magnitude % 100), 2);
  p += 2;
  return static_cast<int>(p - out);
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
  if (const int length = formatFloatScientific(value, out)) return length;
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
  text_.reserve(kFlushBytes + 1024);  // a line or two past the flush mark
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
