// Integer conventions of the real work arrays: nearest integer with halves away from zero,
// truncation toward zero, and integers kept in real words with a small positive fraction.
#pragma once

#include <cmath>
#include <cstdint>

namespace kramol {

// Reals beyond this magnitude (and NaN) give the integer helpers a saturated result: a value whose
// magnitude, negation and small sums all fit a 64-bit integer, so no caller can overflow.
inline constexpr double kIntegerSaturation = 9.2e18;

// The result of nint and trunc_toward_zero for x at or beyond the saturation: 0 for NaN, else
// kIntegerSaturation with the sign of x.
inline std::int64_t saturated_integer(double x) {
  return std::isnan(x) ? 0 : static_cast<std::int64_t>(std::copysign(kIntegerSaturation, x));
}

// Nearest integer, halves away from zero (the Fortran NINT rule); x - trunc(x) is exact for every
// value below the saturation.
inline std::int64_t nint(double x) {
  if (!(std::fabs(x) < kIntegerSaturation)) return saturated_integer(x);
  double whole = std::trunc(x);
  const double fraction = x - whole;
  if (fraction >= 0.5) whole += 1.0;
  else if (fraction <= -0.5) whole -= 1.0;
  return static_cast<std::int64_t>(whole);
}

// Integer part, cut toward zero.
inline std::int64_t trunc_toward_zero(double x) {
  if (!(std::fabs(x) < kIntegerSaturation)) return saturated_integer(x);
  return static_cast<std::int64_t>(std::trunc(x));
}

// Codes, lengths, counts and pointers are stored in real words as n + 0.1 so that truncation
// reads them back exactly; `decode_int` is that truncation.
inline constexpr float kIntegerFraction = 0.1f;

// Largest integer a single-precision word holds exactly (2^24).
inline constexpr std::int64_t kExactRealLimit = 16777216;

// Stops the run: an integer that a real word cannot hold exactly (defined with the run services).
[[noreturn]] void exact_word_overflow(std::int64_t n);

inline float encode_int(std::int64_t n) {
  if (n >= kExactRealLimit || n <= -kExactRealLimit) exact_word_overflow(n);
  return static_cast<float>(static_cast<double>(n) + 0.1);
}
inline std::int64_t decode_int(float stored) { return trunc_toward_zero(stored); }

// PART numbers are stored times 1.000001 so that truncation recovers the sign and value.
inline constexpr float kPartFactor = 1.000001f;

}  // namespace kramol
