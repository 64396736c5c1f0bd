// AFIX and HFIX codes mn: m names the kind of group (riding hydrogens for m = 1..4, 8, 9, 12..16;
// rings and rigid groups for the others), n how the group is refined.
#pragma once

#include <cstdint>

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

}  // namespace kramol
