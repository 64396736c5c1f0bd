// Numbers in fixed columns, read by the rules of the Fw.d input edit descriptor.
#include "core/fixed_fields.hpp"

#include <algorithm>
#include <cmath>

namespace kramol {

namespace {

// Exponents beyond this range give 0 or infinity in single precision anyway.
constexpr int kExponentLimit = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^e for the scales met in data files, the values std::pow gives (so that a table look-up
// and the general case agree to the bit).
constexpr int kTabulatedScale = 64;
struct PowersOfTen {
  double value[2 * kTabulatedScale + 1];
  PowersOfTen() {
    for (int e = -kTabulatedScale; e <= kTabulatedScale; ++e) value[e + kTabulatedScale] = std::pow(10.0, e);
  }
};

double power_of_ten(int e) {
  static const PowersOfTen table;
  if (e >= -kTabulatedScale && e <= kTabulatedScale) return table.value[e + kTabulatedScale];
  return std::pow(10.0, e);
}

// The characters of a field with its blanks left out, read one at a time without copying.
class FieldText {
 public:
  FieldText(std::string_view line, std::size_t start, std::size_t width)
      : line_(line), next_(start), end_(std::min(line.size(), start + width)) {
    skip_blanks();
  }
  bool done() const { return next_ >= end_; }
  char peek() const { return line_[next_]; }
  void advance() {
    ++next_;
    skip_blanks();
  }

 private:
  void skip_blanks() {
    while (next_ < end_ && line_[next_] == ' ') ++next_;
  }
  std::string_view line_;
  std::size_t next_;
  std::size_t end_;
};

}  // namespace

bool read_fixed_field(std::string_view line, std::size_t start, std::size_t width, int decimals, float& value) {
  value = 0.0f;
  if (start >= line.size()) return true;
  FieldText text(line, start, width);
  if (text.done()) return true;

  double sign = 1.0;
  if (text.peek() == '+' || text.peek() == '-') {
    sign = text.peek() == '-' ? -1.0 : 1.0;
    text.advance();
  }
  double mantissa = 0.0;
  int digits = 0;
  int fraction_digits = -1;  // -1: no decimal point
  for (; !text.done(); text.advance()) {
    const char c = text.peek();
    if (is_digit(c)) {
      mantissa = 10.0 * mantissa + (c - '0');
      ++digits;
      if (fraction_digits >= 0) ++fraction_digits;
    } else if (c == '.' && fraction_digits < 0) {
      fraction_digits = 0;
    } else {
      break;
    }
  }
  if (digits == 0) return false;

  int exponent = 0;
  if (!text.done()) {
    const char c = text.peek();
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') text.advance();
    else if (c != '+' && c != '-') return false;
    int exponent_sign = 1;
    if (!text.done() && (text.peek() == '+' || text.peek() == '-')) {
      exponent_sign = text.peek() == '-' ? -1 : 1;
      text.advance();
    }
    if (text.done()) return false;
    for (; !text.done(); text.advance()) {
      if (!is_digit(text.peek())) return false;
      if (exponent < kExponentLimit) exponent = 10 * exponent + (text.peek() - '0');
    }
    exponent *= exponent_sign;
  }
  const int scale = exponent - (fraction_digits >= 0 ? fraction_digits : decimals);
  value = static_cast<float>(sign * mantissa * power_of_ten(scale));
  return true;
}

}  // namespace kramol
