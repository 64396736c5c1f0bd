// AFIX and HFIX codes mn: m names the kind of group (riding hydrogens for m = 1..4, 8, 9, 12..16;
// rings and rigid groups for the others), n how the group is refined.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/numeric.hpp"

namespace kramol {

// The AFIX word of an atom is mn + 0.1 d (d the distance given with AFIX or HFIX).
inline constexpr float kAfixDistanceFraction = 0.1f;

// m of a methyl group disordered over two sets of three hydrogens, each at half occupancy.
inline constexpr std::int64_t kAfixDisorderedMethyl = 12;

// Hydrogens that HFIX or AFIX m places on one parent atom: CH, CH2 and CH3 for m = 1, 2, 3, the
// two of =CH2 for m = 9, the three of an ordered methyl group for m = 13 and the six of a methyl
// group disordered over two sets of three for m = 12; one for every other code.
constexpr int hydrogens_per_parent(std::int64_t m) {
  switch (m) {
    case 1: case 2: case 3: return static_cast<int>(m);
    case 9: return 2;
    case kAfixDisorderedMethyl: return 6;
    case 13: return 3;
    default: return 1;
  }
}

// Reading an atom's AFIX word (negative while ANIS is pending; AtomView::afix_word): the code mn,
// the group code m, the idealisation code n and the distance d. m is a tenth of the magnitude cut
// to an integer, so a word just below a multiple of ten that rounds up when scaled reads as the
// next m; the atom views and every caller share this one rule.
inline int afix_m(float word) { return static_cast<int>(trunc_toward_zero(std::fabs(word) * 0.1f)); }
inline int afix_mn(float word) { return static_cast<int>(trunc_toward_zero(std::fabs(word))); }
inline int afix_n(float word) { return afix_mn(word) % 10; }
// The distance given with AFIX or HFIX; 0.2 or less selects the default.
inline float afix_distance(float word) {
  const float a = std::fabs(word);
  return 10.0f * (a - std::trunc(a));
}
// The same distance in double precision, as the ring models of the rigid-group fit take it.
inline double afix_distance_in_double(float word) { return std::fmod(10.0 * std::fabs(static_cast<double>(word)), 10.0); }
// The distance as the idealised hydrogens of every pass read it: a word stored a little below
// mn + 0.1 d still gives d, and a word without a distance gives 0 rather than nearly 10.
inline float afix_distance_of_hydrogens(float word) {
  const float w = std::fabs(word) + 0.001f;
  return 10.0f * (w - std::trunc(w)) - 0.01f;
}
// m as the idealised hydrogens read it: the tens of the nearest integer of the magnitude, where
// afix_m cuts the scaled word. The two differ only where a distance of 5 A or more sits on an n of
// 9 (or a word rounds across a multiple of ten); the riding groups keep this rule.
inline int afix_m_of_nearest_code(float word) { return static_cast<int>(nint(std::fabs(word)) / 10); }
// The word without its group digits m: n + 0.1 d, sign kept (a group member, or the code that
// follows a closed group).
inline float afix_without_m(float word) { return std::fmod(word, 10.0f); }

// AFIX m of hydrogen atoms that ride on the preceding atom.
constexpr bool is_riding_afix_m(std::int64_t m) {
  return (m >= 1 && m <= 4) || m == 8 || m == 9 || (m >= 12 && m <= 16);
}

}  // namespace kramol
