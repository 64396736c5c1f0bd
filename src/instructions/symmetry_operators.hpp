// Symmetry operators as the instructions give them: the reader of operator text such as
// "-X,1/2+Y,1/2-Z" into the 12 words of a symmetry_operator_record, and the lattice translation
// list that the first SFAC builds from LATT, checked against the SYMM operators.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgBadSymmetryOperator = "BAD SYMMETRY OPERATOR";
inline constexpr std::string_view kMsgInconsistentLattSymm = "INCONSISTENT LATT/SYMM";

// Lattice types of LATT: P, I, R (obverse), F, A, B, C.
inline constexpr int kLattTypeMax = 7;

// An operator in the symmetry_operator_record layout: rotation by rows, then the translation.
using OperatorWords = std::array<float, kSymopWords>;

enum class OperatorText {
  kComplete,      // three rows read
  kBad,           // a "/" without a proper divisor, or fewer than three rows
  kContinuation,  // an "=" in the text
};

// Reads an operator from upper-case text into `op` (cleared first). Numbers before X, Y or Z are
// coefficients; all other numbers are translations, stored as multiples of 1/24.
OperatorText parse_symmetry_operator(std::string_view text, OperatorWords& op);

// A translation as stored: trunc(t) + trunc(24.5 frac(t))/24, so every fraction with a
// denominator dividing 24 is exact and a decimal moves down to a multiple of 1/24.
float translation_in_24ths(float t);

// Determinant of the rotation part (words 1..9).
double rotation_determinant(std::span<const float, kSymopWords> op);

// The first SFAC: writes the lattice translation list after the last operator for `latt_type`
// (one entry per centring vector, and with `centrosymmetric` the same again combined with the
// inversion), sets latt_last and sfac_last, and checks the operators: each must have |det| = 1
// ("BAD SYMMETRY OPERATOR"), and no two operator-lattice combinations may map a general point
// to the same image ("INCONSISTENT LATT/SYMM").
void build_lattice_translation_list(WorkArray& A, int latt_type, bool centrosymmetric);

}  // namespace kramol
