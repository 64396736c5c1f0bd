// Rigid-group fitting: lays the ideal geometry of an AFIX ring (pentagon, hexagon, Cp*,
// naphthalene) or of a FRAG fragment onto the group atoms whose coordinates are given, by a
// least-squares rotation about the centroids, and writes fitted coordinates for every member.
#pragma once

#include <cmath>

#include "core/layout/records.hpp"
#include "core/numeric.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Fits every rigid group of the atom list in list order (AFIX m = 5, 6, 7, 10, 11 and m >= 17).
// Reads and writes the atom records: kAtomAfixWord loses the group digits m (kept for n = 5 or 6 of
// a built-in ring), the coordinate codes (kAtomParamCodes) receive the fitted fractional
// coordinates, kAtomX..kAtomZ the model coordinates. While a group is fitted its member list is held
// in A from fvar_base + 1 on.
void fit_rigid_groups(WorkArray& A);

// The member list of the group being fitted, in A from fvar_base + 1 (the free-variable list is
// built there later): member i holds the word number of the atom's first coordinate code
// (kAtomParamCodes) + 0.1, negated when the atom's coordinates were not given.
class RigidGroupMembers {
 public:
  RigidGroupMembers(WorkArray& a, Word fvar_base) : a_(a), before_first_(fvar_base) {}
  // Word of A that holds member i (from 1).
  Word list_word(Word i) const { return before_first_ + i; }
  Word atom(Word i) const { return decode_int(std::fabs(a_.real(list_word(i)))) - (kAtomParamCodes - 1); }
  bool given(Word i) const { return a_.real(list_word(i)) > 0.0f; }
  void set(Word i, Word atom, bool given) {
    const float pointer = encode_int(record_word_number(atom, kAtomParamCodes));
    a_.real(list_word(i)) = given ? pointer : -pointer;
  }

 private:
  WorkArray& a_;
  Word before_first_;
};

}  // namespace kramol
