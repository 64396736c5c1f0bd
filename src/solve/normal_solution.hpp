// Solution of the normal equations of a refinement pass: the full matrix is damped, factorised
// and inverted in its packed place; conjugate gradients solve the sparse form; the shifts are then
// limited by their largest shift/esd, damped and averaged with those of the previous pass.
#pragma once

#include <string_view>

#include "include/work_arrays.hpp"

namespace kramol {

// Fatal message of a normal matrix that cannot be factorised or inverted.
inline constexpr std::string_view kMsgCannotInvertMatrix = "REFINEMENT UNSTABLE - CANNOT INVERT L.S. MATRIX";

// Word of B holding the packed normal-matrix (or inverse) element of parameters i and j (1..n, in
// either order): the lower triangle by columns after the n words of the right-hand side, which is
// the packed lower storage of LAPACK offset by n words.
inline Word ls_matrix_word(Word n, Word i, Word j) {
  const Word a = i < j ? i : j;
  const Word b = i < j ? j : i;
  return b + a * (2 * n - a + 1) / 2;
}

// First word of `ls_saved_rhs` (the right-hand side kept by the full-matrix solution), right after
// the packed matrix; this is the place of `ls_vector_base`.
inline Word ls_saved_rhs_word(Word n) { return n * (n + 3) / 2 + 1; }

// Fixed damping of the shifts, and the share of the previous shift that the averaging adds.
inline constexpr float kShiftDamping = 0.75f;

// KMLS: solves the normal equations of one least-squares pass, after the restraint pass has
// completed them and before the shifts are applied; never called in the final pass (n = 0).
// A(177) > 0: full matrix (B(1..n) right-hand side, packed matrix from B(n+1)); on return
// B(1..n) hold the damped shifts, the matrix is replaced by its inverse and the right-hand side is
// kept in `ls_saved_rhs`. A(177) < 0: conjugate gradients (KMCG) on the sparse equations.
// From the second pass on the shifts are averaged with `previous_shifts` A(work_top + 1..+n),
// unless BLOC is in use or there is no room above work_top. A singular matrix ends the run.
void KMLS(int lst_unit, Word n, int cycle, Word work_top, Word a_length, Word b_length, WorkArray& A,
          ColumnArray& B);

}  // namespace kramol
