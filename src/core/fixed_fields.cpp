// Numbers in fixed columns, read by the rules of the Fw.d input edit descriptor.
#include "core/fixed_fields.hpp"

#include <cmath>
#include <string>

namespace kramol {

namespace {

// Exponents beyond this range give 0 or infinity in single precision anyway.
constexpr int kExponentLimit = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool read_fixed_field(std::string_view line, std::size_t start, std::size_t width, int decimals, float& value) {
  std::string text;
  for (std::size_t i = start; i < start + width && i < line.size(); ++i) {
    if (line[i] != ' ') text.push_back(line[i]);
  }
  value = 0.0f;
  if (text.empty()) return true;

  std::size_t p = 0;
  double sign = 1.0;
  if (text[p] == '+' || text[p] == '-') sign = text[p++] == '-' ? -1.0 : 1.0;
  double mantissa = 0.0;
  int digits = 0;
  int fraction_digits = -1;  // -1: no decimal point
  for (; p < text.size(); ++p) {
    const char c = text[p];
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
  if (p < text.size()) {
    const char c = text[p];
    if (c == 'E' || c == 'e' || c == 'D' || c == 'd') ++p;
    else if (c != '+' && c != '-') return false;
    int exponent_sign = 1;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) exponent_sign = text[p++] == '-' ? -1 : 1;
    if (p >= text.size()) return false;
    for (; p < text.size(); ++p) {
      if (!is_digit(text[p])) return false;
      if (exponent < kExponentLimit) exponent = 10 * exponent + (text[p] - '0');
    }
    exponent *= exponent_sign;
  }
  const int scale = exponent - (fraction_digits >= 0 ? fraction_digits : decimals);
  value = static_cast<float>(sign * mantissa * std::pow(10.0, scale));
  return true;
}

}  // namespace kramol
