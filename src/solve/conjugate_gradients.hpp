// Conjugate-gradient solution of the sparse normal equations (CGLS mode): the matrix is the data
// diagonal plus the products of the stored restraint rows, applied to vectors but never formed,
// and the system is solved with a diagonal (Jacobi) preconditioner.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

// Column 1 of B in conjugate-gradient mode, n = ls_param_count: seven n-word vectors, then the
// restraint row store. Each function gives the word of element k (1..n) of its vector.
inline Word cgls_solution_word(Word /*n*/, Word k) { return k; }                  // b on entry, x on return
inline Word cgls_operator_diagonal_word(Word n, Word k) { return n + k; }         // D, then D p²
inline Word cgls_residual_word(Word n, Word k) { return 2 * n + k; }              // preconditioned residual z
inline Word cgls_direction_word(Word n, Word k) { return 3 * n + k; }             // search direction u
inline Word cgls_preconditioner_word(Word n, Word k) { return 4 * n + k; }        // full diagonal, then p
inline Word cgls_product_word(Word n, Word k) { return 5 * n + k; }               // q = operator x u
inline Word cgls_saved_rhs_word(Word n, Word k) { return 6 * n + k; }             // copy of b
// First word of `restraint_row_store`: rows [m + 0.1][a_1 + 0.1 .. a_m + 0.1][v_1 .. v_m], then 0.
inline Word restraint_row_store_word(Word n) { return 7 * n + 1; }

// Iteration limits.
inline constexpr int kCgMaxIterations = 100;
inline constexpr double kCgResidualRatio = 1.0e-5;  // of the squared preconditioned residual

// Summary lines.
inline constexpr std::string_view kCgHeading = " Conjugate gradient solution of sparse normal equations";
inline constexpr std::string_view kCgSummaryLayout =
    "(I4,' Iterations   Ratio of residuals =',F9.5,'   Maximum memory (B) =',I9)";

// Solves M x = b, M = D + Rᵀ R (D the data diagonal B(n+1..2n), R the restraint rows from
// B(7n+1)), b = B(1..n). eps is added to the full diagonal before the preconditioner is formed; a
// parameter whose full diagonal is not above eps gets preconditioner 0 and no shift.
// Leaves x in B(1..n), the preconditioner in B(4n+1..5n), b in B(6n+1..7n) and the row values
// multiplied by the preconditioner; writes the summary to `lst_unit`. Called only by solve_normal_equations.
// [KMCG]
void solve_by_conjugate_gradients(int lst_unit, Word n, float eps, Word b_length, ColumnArray& B);

}  // namespace kramol
