// Solution of the normal equations of a refinement pass: the full matrix is damped, factorised
// and inverted in its packed place; conjugate gradients solve the sparse form; the shifts are then
// limited by their largest shift/esd, damped and averaged with those of the previous pass.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {

// Fatal message of a normal matrix that cannot be factorised or inverted.
inline constexpr std::string_view kMsgCannotInvertMatrix = "REFINEMENT UNSTABLE - CANNOT INVERT L.S. MATRIX";
// Fatal message of a least-squares pass with fewer observations (reflections and restraints)
// than parameters; the counts follow it.
inline constexpr std::string_view kMsgFewerReflectionsThanParameters = "FEWER REFLECTIONS THAN PARAMETERS: ";

// The shifts of a solved pass: ls_shifts in B(1..n), parameter k at B(kLsShifts + k - 1); the
// packed matrix (then its inverse) follows at ls_matrix_word (parameter_numbering.hpp).
inline constexpr Word kLsShifts = 1;

// First word of `ls_saved_rhs` (the right-hand side kept by the full-matrix solution), right after
// the packed matrix; this is the place of `ls_vector_base`.
inline Word ls_saved_rhs_word(Word n) { return n * (n + 3) / 2 + 1; }

// Fixed damping of the shifts, and the share of the previous shift that the averaging adds.
inline constexpr float kShiftDamping = 0.75f;

// Solves the normal equations of one least-squares pass, after the restraint pass has
// completed them and before the shifts are applied; never called in the final pass (n = 0).
// kLsCycles > 0: full matrix (B(1..n) right-hand side, packed matrix from B(n+1)); on return
// B(1..n) hold the damped shifts, the matrix is replaced by its inverse and the right-hand side is
// kept in `ls_saved_rhs`. kLsCycles < 0: conjugate gradients (solve_by_conjugate_gradients) on the
// sparse equations.
// From the second pass on the shifts are averaged with `previous_shifts` A(work_top + 1..+n),
// unless BLOC is in use or there is no room above work_top. A singular matrix ends the run. [KMLS]
void solve_normal_equations(int lst_unit, Word n, int cycle, Word work_top, Word b_length, WorkArray& A,
                            ColumnArray& B);

}  // namespace kramol
