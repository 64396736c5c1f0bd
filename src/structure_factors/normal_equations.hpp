// Normal-equation accumulation (accumulate_normal_equations): adds one chunk of weighted derivative rows to a thread's
// right-hand side, packed normal matrix (or, in conjugate-gradient mode, its diagonal) and
// calculated-value vector, in the column layout of the least-squares storage.
#pragma once

#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

// How a chunk's sums meet the words of the column: added to them, or stored over them by the first
// chunk of a share, whose column is not cleared beforehand (a store of x gives the bits of 0 + x).
enum class ChunkSums { kAdd, kStore };

// Adds the contribution of m reflections to the normal equations held in `column` (word k of the
// share's column of B is column[k - 1]), or stores it there (ChunkSums::kStore: when m ≥ 1 every
// word from 1 to ls_vector_base + n - 1 is written, whatever it held). Run by the block worker
// after the finishing routine has weighted the chunk, whose words lie in `chunk` (a column of B
// laid out alike, word k at chunk[k - 1]): D_p(i) = K(d + (p-1)·stride + i - 1) is √w·dFc²/dp of
// reflection i (row 1 is √w·Fc², the overall-scale derivative), y(i) = K(o + i - 1) is √w·Fo².
//   ls_rhs C(1..n) += Σ y·D_p;  ls_calc_vector C(ls_vector_base ..) += Σ D_1·D_p;
//   full matrix (ls_cycles ≥ 0): ls_matrix (p, q), p ≤ q, += Σ D_p·D_q, packed from C(n + 1);
//   conjugate gradients (ls_cycles < 0): ls_diagonal C(n + 1 .. 2n) += Σ D_p². [KMLSACC]
void accumulate_normal_equations(Word n, Word m, Word d, Word ls_vector_base, Word o, Word stride, float ls_cycles,
                                 const float* chunk, float* column, ChunkSums mode = ChunkSums::kAdd);

// Tile widths of the matrix kernels this processor runs, widest (the one used) first.
std::vector<int> accumulation_kernel_widths();
// Makes the kernel of that tile width the one used (for tests that compare the kernels; not
// while threads accumulate). False when the processor does not run it.
bool select_accumulation_kernel(int tile_width);

}  // namespace kramol
