// Reading an atom's AFIX word (mn + 0.1 d, negative while ANIS is pending): the group code m, the
// idealisation code n and the distance d.
#pragma once

#include <cmath>

#include "core/numeric.hpp"
#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline int afix_m(float word) { return static_cast<int>(trunc_toward_zero(std::fabs(word) * 0.1f)); }
inline int afix_mn(float word) { return static_cast<int>(trunc_toward_zero(std::fabs(word))); }
inline int afix_n(float word) { return afix_mn(word) % 10; }
// The distance given with AFIX or HFIX; 0.2 or less selects the default.
inline float afix_distance(float word) {
  const float a = std::fabs(word);
  return 10.0f * (a - std::trunc(a));
}

inline float atom_afix_word(const WorkArray& A, Word q) { return A.real(q + kAtomAfixWord - 1); }

// PART number of an atom (stored times 1.000001, possibly marked +0.2 for namesakes).
inline int atom_part(const WorkArray& A, Word q) {
  return static_cast<int>(trunc_toward_zero(A.real(q + kAtomPartWord - 1)));
}

// Start of the atom's scattering-type record.
inline Word atom_sfac(const WorkArray& A, Word q) {
  return static_cast<Word>(decode_int(std::fabs(A.real(q + kAtomSfacWord - 1))));
}

}  // namespace kramol
