// Cholesky factorisation and inversion of the packed normal matrix in its own place, blocked so
// that the work is done by register-tile products (level 3) on the program's thread team.
//
// Storage: the symmetric matrix of order n as its lower triangle packed by columns, element
// (i, j), i ≥ j (0-based), at ap[j·n - j·(j - 1)/2 + i - j]; n(n + 1)/2 words.
#pragma once

#include "core/work_arrays.hpp"

namespace kramol {

// Replaces the matrix by its Cholesky factor L (M = L·Lᵀ, L lower). Returns 0, or the column
// (1-based) whose pivot was not positive or not a number; the matrix is then partly factorised.
// [KMLS]
Word factor_packed_cholesky(float* ap, Word n, int threads);

// Replaces the factor L by the inverse of the matrix it was factorised from, (L·Lᵀ)⁻¹ = L⁻ᵀ·L⁻¹,
// in the same packed layout. [KMLS]
void invert_packed_cholesky(float* ap, Word n, int threads);

// Threads worth starting for a factorisation and inversion of order n: at most `threads`, one
// for a small matrix whose solution takes less time than waking a team.
int solve_thread_count(Word n, int threads);

}  // namespace kramol
