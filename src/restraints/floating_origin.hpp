// Floating-origin restraint: in a polar space group a common shift of every atom along a floating
// direction leaves all structure factors unchanged; one weighted restraint on the centroid of the
// refined atoms, projected onto those directions, removes the singularity of the normal matrix.
#pragma once

#include "core/work_arrays.hpp"

namespace kramol {

// More candidate atoms than this left out of the cycle (BLOC) and no origin restraint is added.
inline constexpr int kMaxUnusedOriginCandidates = 7;
// Rounds of the weight iteration and the weight floor of a structure with one or two used atoms.
inline constexpr int kOriginWeightRounds = 20;
inline constexpr double kOriginMinWeightSquared = 10000.0;

// Adds the restraint straight into the packed full matrix of order n (the right-hand side is
// unchanged), using the words after the matrix (from B(n(n+3)/2 + 1)) as work space, and adds
// the trace kFloatOriginTrace of the projector to the restraint count kRestraintCount. Returns
// false, and adds nothing, when more than kMaxUnusedOriginCandidates candidates are not refined in
// this cycle. Sets cgls_row_next to the
// base of the work space. Stops with "ARRAY B TOO SMALL - INCREASE -b SETTING" when the n + 3N words
// of the work space (N atom records) pass b_length.
bool apply_floating_origin_restraint(WorkArray& A, ColumnArray& B, Word n, Word b_length);

}  // namespace kramol
