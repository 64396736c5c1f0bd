// Special-position constraints: finds the symmetry operations that map an atom onto itself within
// its SPEC distance and writes the coordinate, displacement and occupancy relations they imply
// into the atom's parameter codes, listing them.
#pragma once

#include <string_view>

#include "core/layout/records.hpp"

namespace kramol {

inline constexpr std::string_view kMsgLocalConstraintsClash = "LOCAL CONSTRAINTS CLASH WITH FREE VARIABLES";

// Which of the atom's input codes are fixed or tied to a free variable (from the decoding).
struct InputConstraintFlags {
  bool coordinates = false;   // some x, y, z code has m != 0
  bool displacements = false; // some decoded U code has m != 0
  bool occupancy = false;     // the sof code refers to a free variable m >= 2
};

// Result of the coincidence search, before any code is written.
struct SiteSymmetry {
  float multiplicity = 1.0f;  // number of operations that fix the site, the identity included
  // Fixed values of x, y, z (unset above kSiteSlotSetLimit) and the relations y(x), z(x), z(y).
  float fixed[3];
  float slope[3];     // 0: y(x), 1: z(x), 2: z(y)
  float constant[3];
  // Displacement components U11, U22, U33, U23, U13, U12 (0..5): own index = free, -1 = zero,
  // another (earlier) index = factor x that component.
  int u_target[6];
  float u_factor[6];
};
inline constexpr float kSiteSlotUnset = 9.0e9f;
inline constexpr float kSiteSlotSetLimit = 8.0e9f;

// True when the atom takes part in the analysis (not a riding hydrogen, SPEC d >= 1e-6, PART not
// negative).
bool analyses_special_position(ConstAtomView atom);

// The coincidence search for the atom; `with_displacements` adds the Uij relations.
SiteSymmetry find_site_symmetry(ConstAtomView atom, bool with_displacements);

// The analysis for the atom after its decoding: listing and codes when the site is special; the
// occupancy of the riding atoms that follow it takes the site factor too.
void constrain_special_position(AtomView atom, const InputConstraintFlags& flags);

}  // namespace kramol
