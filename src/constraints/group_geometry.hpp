// Geometry shared by the placement of hydrogen groups before the first pass: Cartesian vectors,
// the conversions between fractional and Cartesian coordinates, an atom's bonded records and the
// element tests by scattering type.
#pragma once

#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "constraints/afix_codes.hpp"
#include "connectivity/symmetry_equivalents.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"

namespace kramol::group_geometry {

using Vec = std::array<double, 3>;

inline Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec plus(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec scaled(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Fractional position (words 18..20) of an atom or symmetry-equivalent record.
inline Vec fractional(const WorkArray& A, Word record) {
  return {A.real(record + kAtomX - 1), A.real(record + kAtomY - 1), A.real(record + kAtomZ - 1)};
}
inline Vec orthogonal(const WorkArray& A, const Vec& f) {
  const auto c = to_cartesian(A, static_cast<float>(f[0]), static_cast<float>(f[1]), static_cast<float>(f[2]));
  return {c.x, c.y, c.z};
}
// Back-substitution through the upper-triangular orthogonalisation matrix.
inline Vec to_fractional(const WorkArray& A, const Vec& c) {
  const double z = c[2] / A.real(kOrthMatrix + 5);
  const double y = (c[1] - A.real(kOrthMatrix + 4) * z) / A.real(kOrthMatrix + 3);
  const double x = (c[0] - A.real(kOrthMatrix + 1) * y - A.real(kOrthMatrix + 2) * z) / A.real(kOrthMatrix);
  return {x, y, z};
}

inline bool is_symmetry_record(Word p) { return p > run_state.atom_last; }
// The atom of the asymmetric unit behind a record.
inline Word source_atom(const WorkArray& A, Word p) {
  return is_symmetry_record(p) ? static_cast<Word>(nint(A.real(p + kSymequivSourceAtom - 1))) : p;
}

inline bool of_type(Word sfac, Word type) { return type != 0 && sfac == type; }
inline bool hydrogen_or_deuterium(const WorkArray& A, Word q) {
  const Word s = atom_sfac(A, q);
  return of_type(s, run_state.first_h_sfac) || of_type(s, run_state.first_d_sfac);
}
inline bool fluorine(const WorkArray& A, Word q) { return of_type(atom_sfac(A, q), run_state.first_f_sfac); }

// Element label of an atom's scattering type, upper case and trimmed.
inline std::string element(const WorkArray& A, Word q) {
  std::string t = reference_text(A.real(atom_sfac(A, q) + kSfacLabelRef - 1));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (char& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return t;
}

// The bonded records of an atom's connectivity list (the last entry is stored negated).
inline std::vector<Word> bonded_records(const WorkArray& A, Word q) {
  std::vector<Word> out;
  const float head = A.real(q + kAtomConnListWord - 1);
  if (head <= kIntegerFraction) return out;
  for (Word k = static_cast<Word>(nint(head)) + 1; k <= A.length(); ++k) {
    const float entry = A.real(k);
    const Word p = static_cast<Word>(nint(std::fabs(entry)));
    if (p <= 0) break;
    out.push_back(p);
    if (entry < 0.0f) break;
  }
  return out;
}

inline bool has_connectivity(const WorkArray& A, Word q) { return A.real(q + kAtomConnListWord - 1) > kIntegerFraction; }

}  // namespace kramol::group_geometry
