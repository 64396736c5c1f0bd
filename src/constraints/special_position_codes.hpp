// Site-symmetry constraint codes of the atom parameter words: a fixed or linked coordinate, a
// zero or linked displacement component. The one encoder and decoder every phase uses.
//
// All four forms share one layout: code / 1e5 = 100 q + 10 p + c, meaning
//   value = (q / 2 - 2.5) x parameter p of the same atom + c,
// with p the parameter slot (1..3 x, y, z; 5..9 U11..U13; 0 none) and c the constant (|c| < 5).
// Codes are 4-byte reals like any parameter code (the constant keeps steps of about 4e-5), so
// they are decoded through double intermediates.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/free_variables.hpp"

namespace kramol {

inline constexpr double kSpecialCodeUnit = 1.0e5;
inline constexpr float kZeroUijCode = 5.0e7f;       // q = 5 (factor 0), no reference, c = 0
inline constexpr double kTranslationDenominator = 48.0;
inline constexpr double kTranslationTruncFactor = 48.1;
inline constexpr int kFirstUijSlot = 5;              // parameter slots: x y z sof U11 U22 U33 U23 U13 U12
inline constexpr int kSofSlot = 4;

// The multiplier n of the linked forms: twice the factor, cut toward zero with a 1 % margin
// (factor 1 gives 2, -0.5 gives -1); q = n + 5.
inline int link_multiplier(double factor) { return static_cast<int>(std::trunc(2.02 * factor)); }

inline float encode_special_code(int multiplier, int reference_slot, double constant) {
  return static_cast<float>((100.0 * (multiplier + 5) + 10.0 * reference_slot + constant) * kSpecialCodeUnit);
}
// Fixed coordinate c: (c + 500) x 1e5.
inline float encode_fixed_coordinate(double c) { return encode_special_code(0, 0, c); }
// Linked coordinate (n/2) r + c with r = x (reference 0) or y (reference 1):
// (100 n + 10 reference + 510 + c) x 1e5.
inline float encode_linked_coordinate(double slope, int reference, double c) {
  return encode_special_code(link_multiplier(slope), reference + 1, c);
}
// Linked Uij (n/2) x parameter slot k (5..9, an earlier component): (10 n + k + 50) x 1e6.
inline float encode_linked_uij(double factor, int reference_slot) {
  return encode_special_code(link_multiplier(factor), reference_slot, 0.0);
}

inline bool is_special_position_code(float code) { return std::fabs(code) >= kSpecialPositionCodeMin; }

struct SpecialPositionCode {
  double factor = 0.0;     // q / 2 - 2.5; 0 for a fixed coordinate or a zero component
  int reference_slot = 0;  // p
  double constant = 0.0;   // c
};

inline SpecialPositionCode decode_special_position_code(float code) {
  const double v = static_cast<double>(code) / kSpecialCodeUnit;
  // 10 p + c lies in (-5, 95), so v - 45 is within 50 of 100 q.
  const std::int64_t q = std::llround((v - 45.0) / 100.0);
  const double rest = v - 100.0 * static_cast<double>(q);
  const std::int64_t p = std::llround(rest / 10.0);
  // The constant is a translation in 48ths of the cell edge; 48.1 makes truncation safe for the
  // rounding of the stored code (1/3 gives 16, 2/3 gives 32).
  const double c = rest - 10.0 * static_cast<double>(p);
  const double constant = std::trunc(c * kTranslationTruncFactor) / kTranslationDenominator;
  return {0.5 * static_cast<double>(q) - 2.5, static_cast<int>(p), constant};
}

// The value a code gives, with `values` the atom's ten parameter values (slot k at values[k - 1]).
inline double special_position_value(const SpecialPositionCode& d, const float* values) {
  const double r = d.reference_slot >= 1 && d.reference_slot <= 10 ? values[d.reference_slot - 1] : 0.0;
  return d.factor * r + d.constant;
}

}  // namespace kramol
