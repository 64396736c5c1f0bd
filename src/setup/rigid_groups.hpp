// Rigid-group fitting: lays the ideal geometry of an AFIX ring (pentagon, hexagon, Cp*,
// naphthalene) or of a FRAG fragment onto the group atoms whose coordinates are given, by a
// least-squares rotation about the centroids, and writes fitted coordinates for every member.
#pragma once

#include "core/work_arrays.hpp"

namespace kramol {

// Fits every rigid group of the atom list in list order (AFIX m = 5, 6, 7, 10, 11 and m >= 17).
// Reads and writes the atom records: word 7 loses the group digits m (kept for n = 5 or 6 of a
// built-in ring), words 8..10 receive the fitted fractional coordinates, words 18..20 the model
// coordinates. While a group is fitted its member list is held in A from fvar_base + 1 on.
void fit_rigid_groups(Word a_length, WorkArray& A);

}  // namespace kramol
