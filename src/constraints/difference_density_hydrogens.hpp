// Hydrogen atoms from the difference density before the first cycle: AFIX 13 and 14 groups (a
// rotating XH3 or XH on a pivot X with one other bonded atom Y) that have no coordinates yet are
// placed where the difference density, summed from a share of the reflections at 24 trial points
// on the cone of possible positions, is highest; the same pass estimates the overall scale when
// it is still at its start value 1.
#pragma once

#include <string_view>

#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgArrayATooSmallForDensity = "KM3G: ARRAY A TOO SMALL FOR THIS PROBLEM";
inline constexpr std::string_view kMsgArrayBTooSmallForDensity = "KM3G: ARRAY B TOO SMALL FOR THIS PROBLEM";
inline constexpr std::string_view kTwinDensityWarning = " ** HFIX 13N and 14N not recommended for twins **";
inline constexpr std::string_view kScaleEstimateLine =
    "(/' Overall scale estimated from',I8,' reflections before the first cycle: k =',F10.5,'  (FVAR',F9.5,')')";

// Trial points on the cone of a group, 15 degrees apart.
inline constexpr int kTrialPoints = 24;

// Twin statistics component 0 for untwinned data; kAtomDensityPivot, kAtomDensityBondedAtom and
// kAtomDensityTorsionRef of every hydrogen and deuterium atom, and of fluorine atoms of AFIX m 13,
// set to 0 except for the first atom of each group found here; then, when a group exists or the
// overall scale is 1, the reflection pass, the scale estimate and the placement of the groups.
// [KM3G]
void place_density_hydrogens(Workspace& ws);

// Position of the density maximum on a ring of `count` values v (1-based, v[0] and v[count + 1]
// the ring neighbours of the ends): the index j of the largest value (a later equal value wins)
// and the parabolic offset t towards its higher neighbour, |t| <= 1/2 at a true maximum.
struct RingMaximum {
  int j = 1;
  float t = 0.0f;
};
RingMaximum ring_maximum(const float* v, int count);

}  // namespace kramol
