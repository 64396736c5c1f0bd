// Blocked Cholesky factorisation and inversion of a packed symmetric matrix (see the header).
//
// Cost model: n³/3 flops for the factorisation, n³/3 for the inverse of the factor and n³/3 for
// the product L⁻ᵀ·L⁻¹. All three run almost entirely in register-tile products of packed panels
// (core/panel_products.hpp) over blocks of kBlock columns; the work inside each diagonal block
// (about n·kBlock²) is column arithmetic. Every element is computed by one thread in a fixed
// order, so the result does not depend on the number of threads.
#include "solve/packed_cholesky.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/float_env.hpp"
#include "core/panel_products.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRAMOL_X86_COLUMNS 1
#endif

namespace kramol {
namespace {

// Columns of one block of the factorisation and of the inverse of the factor.
constexpr Word kBlock = 128;
// Rows of one contraction step of the product L⁻ᵀ·L⁻¹ (and of the long contractions of the
// inverse of the factor): the tiles' panels stay in the second-level cache.
constexpr Word kContraction = 256;
// Rows of one range of the column arithmetic below a diagonal block, and of the packing of a
// panel's rows: short enough that the last blocks still give every thread a range.
constexpr Word kRowRange = 128;
// Rows of the column arithmetic held in registers at once (four 16-lane vectors): the block's
// columns over these rows stay in the first-level cache.
constexpr int kColumnVectors = 4;
constexpr Word kColumnRows = 16 * kColumnVectors;
// Order from which a solution uses more than one thread, and the order per extra thread.
constexpr Word kOrderPerThread = 96;

// The packed lower triangle: column(j)[i] is element (i, j) for i ≥ j.
struct PackedLower {
  float* ap;
  Word n;
  float* column(Word j) const { return ap + (j * n - j * (j - 1) / 2) - j; }
};

Word round_up(Word value, Word step) { return (value + step - 1) / step * step; }

// A work panel of at least `size` words, whose contents the caller writes in full. The panels are
// kept from one solution to the next (a refinement solves one order every cycle), so that their
// pages are cleared and faulted in once.
float* panel_of(std::vector<float>& panel, Word size) {
  if (panel.size() < static_cast<std::size_t>(size)) panel.resize(static_cast<std::size_t>(size));
  return panel.data();
}

// Row ranges of kRowRange below `first`, for run_tasks.
Word row_ranges(Word first, Word n) { return (n - first + kRowRange - 1) / kRowRange; }

// Runs body(t) for t = 0 .. tasks - 1 on the team, largest tasks first when they are numbered
// from the smallest; each task is one thread's alone.
template <class Body>
void run_tasks(Word tasks, int threads, Body body) {
  if (tasks <= 0) return;
  if (threads <= 1 || tasks == 1) {
    for (Word t = 0; t < tasks; ++t) body(t);
    return;
  }
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (Word t = 0; t < tasks; ++t) {
    enable_flush_to_zero();
    body(t);
  }
}

// --- Factorisation ------------------------------------------------------------------------------

// Cholesky factor of the diagonal block [k0, k1), column by column from the block's own earlier
// columns (the columns before k0 have been applied already). Returns 0 or the failing column.
Word factor_diagonal_block(const PackedLower& a, Word k0, Word k1) {
  for (Word j = k0; j < k1; ++j) {
    float* cj = a.column(j);
    for (Word l = k0; l < j; ++l) {
      const float* cl = a.column(l);
      const float ajl = cl[j];
      for (Word i = j; i < k1; ++i) cj[i] -= ajl * cl[i];
    }
    // A NaN pivot fails too.
    if (!(cj[j] > 0.0f)) return j + 1;
    const float ajj = std::sqrt(cj[j]);
    cj[j] = ajj;
    const float reciprocal = 1.0f / ajj;
    for (Word i = j + 1; i < k1; ++i) cj[i] *= reciprocal;
  }
  return 0;
}

#if defined(KRAMOL_X86_COLUMNS)
// Lanes [0, count) of a 16-lane vector.
inline __mmask16 first_lanes(Word count) {
  return count >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << count) - 1u);
}

// solve_panel_rows for up to kColumnRows rows, the rows of a column held in registers while the
// earlier columns are taken off (the same fused operations, in the same order, as the plain loops).
__attribute__((target("avx512f"))) void solve_panel_rows_avx512(const PackedLower& a, Word k0, Word k1, Word r0,
                                                                Word r1) {
  __mmask16 mask[kColumnVectors];
  for (int v = 0; v < kColumnVectors; ++v) mask[v] = first_lanes(std::max<Word>(0, r1 - r0 - 16 * v));
  for (Word j = k0; j < k1; ++j) {
    float* cj = a.column(j) + r0;
    __m512 x[kColumnVectors];
    for (int v = 0; v < kColumnVectors; ++v) x[v] = _mm512_maskz_loadu_ps(mask[v], cj + 16 * v);
    for (Word l = k0; l < j; ++l) {
      const float* cl = a.column(l);
      const __m512 ajl = _mm512_set1_ps(cl[j]);
      cl += r0;
      for (int v = 0; v < kColumnVectors; ++v) {
        x[v] = _mm512_fnmadd_ps(ajl, _mm512_maskz_loadu_ps(mask[v], cl + 16 * v), x[v]);
      }
    }
    const __m512 reciprocal = _mm512_set1_ps(1.0f / a.column(j)[j]);
    for (int v = 0; v < kColumnVectors; ++v) {
      _mm512_mask_storeu_ps(cj + 16 * v, mask[v], _mm512_mul_ps(x[v], reciprocal));
    }
  }
}
#endif

// Rows [r0, r1) below the diagonal block [k0, k1): L21 = A21·L11⁻ᵀ, column by column.
void solve_panel_rows(const PackedLower& a, Word k0, Word k1, Word r0, Word r1) {
#if defined(KRAMOL_X86_COLUMNS)
  if (processor_runs_avx512()) {
    for (Word s0 = r0; s0 < r1; s0 += kColumnRows) {
      solve_panel_rows_avx512(a, k0, k1, s0, std::min(s0 + kColumnRows, r1));
    }
    return;
  }
#endif
  for (Word j = k0; j < k1; ++j) {
    float* cj = a.column(j);
    for (Word l = k0; l < j; ++l) {
      const float* cl = a.column(l);
      const float ajl = cl[j];
      for (Word i = r0; i < r1; ++i) cj[i] -= ajl * cl[i];
    }
    const float reciprocal = 1.0f / cj[j];
    for (Word i = r0; i < r1; ++i) cj[i] *= reciprocal;
  }
}

// Trailing update A22 -= L21·L21ᵀ for rows and columns from k1, L21 being columns [k0, k1).
void update_trailing(const PackedLower& a, Word k0, Word k1, int threads, std::vector<float>& panel) {
  const Word n = a.n;
  const TileShape& shape = tile_shape();
  const Word kb = k1 - k0;
  const Word rows = n - k1;
  // panel[l·stride + r] = L(k1 + r, k0 + l), zero beyond the last row so that tiles at the end
  // read zeros.
  const Word stride = round_up(rows + kMaxTileRows, shape.lanes);
  float* const packed = panel_of(panel, kb * stride);
  run_tasks(kb, threads, [&](Word l) {
    const float* cl = a.column(k0 + l);
    float* out = packed + l * stride;
    std::copy(cl + k1, cl + n, out);
    std::fill(out + rows, out + stride, 0.0f);
  });

  const Word groups = (rows + shape.lanes - 1) / shape.lanes;
  run_tasks(groups, threads, [&](Word task) {
    const Word g = groups - 1 - task;  // the groups lowest down have the most tiles
    const Word q0 = k1 + g * shape.lanes;
    const Word q_end = std::min(q0 + shape.lanes, n);
    for (Word p0 = k1; p0 < q_end; p0 += shape.rows) {
      const auto [skipped, q_start, width] = tile_lanes_from_diagonal(shape, p0, q0, q_end);
      TileTarget target;
      target.subtract = true;
      for (int r = 0; r < shape.rows && p0 + r < q_end; ++r) {
        const Word j = p0 + r;
        target.row[r] = a.column(j) + q_start;
        target.lane_mask[r] = lane_range_mask(std::max(j, q_start) - q_start, q_end - q_start, width);
      }
      TileProduct product;
      product.q = packed + (q_start - k1);
      product.q_stride = stride;
      product.p = packed + (p0 - k1);
      product.p_stride = stride;
      product.kc = kb;
      product.rows = shape.rows;
      product.lanes = width;
      shape.kernel(product, target);
    }
  });
}

// --- Inverse of the factor ----------------------------------------------------------------------

// Inverse of the lower-triangular diagonal block [j0, j1) in place, from its last column back.
// Each product is rounded before it is added (no fused multiply-add), as the element-by-element
// sums this column form replaced did, so that the inverse keeps its bits.
__attribute__((optimize("fp-contract=off"))) void invert_diagonal_block(const PackedLower& a, Word j0, Word j1,
                                                                         std::vector<float>& x) {
  for (Word j = j1 - 1; j >= j0; --j) {
    float* cj = a.column(j);
    cj[j] = 1.0f / cj[j];
    const float scale = -cj[j];
    // Column j below the diagonal: -W22·l / L(j, j), W22 the inverted block after j, summed
    // column by column of W22 (each element still adds its terms in the order of m).
    x.assign(cj + j + 1, cj + j1);
    std::fill(cj + j + 1, cj + j1, 0.0f);
    for (Word m = j + 1; m < j1; ++m) {
      const float* cm = a.column(m);
      const float xm = x[static_cast<std::size_t>(m - j - 1)];
      for (Word i = m; i < j1; ++i) cj[i] += cm[i] * xm;
    }
    for (Word i = j + 1; i < j1; ++i) cj[i] *= scale;
  }
}

// Rows [j1, n) of the columns [j0, j1): X = W22·L21 (W22 the inverse of the factor after j1).
void multiply_by_trailing_inverse(const PackedLower& a, Word j0, Word j1, int threads, std::vector<float>& lt) {
  const Word n = a.n;
  const TileShape& shape = tile_shape();
  const Word jb = j1 - j0;
  const Word rows = n - j1;
  // lt[m·stride + c] = L(j1 + m, j0 + c): the rows of L21 as tile rows.
  const Word stride = round_up(jb, shape.rows) + kMaxTileRows;
  float* const packed = panel_of(lt, rows * stride);
  run_tasks(row_ranges(j1, n), threads, [&](Word r) {
    const Word m0 = r * kRowRange;
    const Word m1 = std::min(m0 + kRowRange, rows);
    for (Word c = 0; c < jb; ++c) {
      const float* cc = a.column(j0 + c) + j1;
      for (Word m = m0; m < m1; ++m) packed[m * stride + c] = cc[m];
    }
    for (Word m = m0; m < m1; ++m) std::fill(packed + m * stride + jb, packed + (m + 1) * stride, 0.0f);
  });

  const Word groups = (rows + shape.lanes - 1) / shape.lanes;
  run_tasks(groups, threads, [&](Word task) {
    const Word g = groups - 1 - task;
    const Word q0 = j1 + g * shape.lanes;
    const Word q_end = std::min(q0 + shape.lanes, n);
    const bool whole = q_end - q0 == shape.lanes;
    // W22 rows q0..q_end - 1 against its columns j1 .. q_end - 1 (zero above the diagonal). A
    // whole group reads the columns before q0 in place; the columns from q0 on (and every column
    // of a last, partial group, whose lanes would run past the end of a column) come from a
    // small panel with the zeros above the diagonal.
    const Word in_place = whole ? q0 - j1 : 0;
    const Word depth = q_end - j1;
    thread_local std::vector<float> wpanel;
    wpanel.assign(static_cast<std::size_t>((depth - in_place) * shape.lanes), 0.0f);
    for (Word m = in_place; m < depth; ++m) {
      const float* cm = a.column(j1 + m);
      float* out = wpanel.data() + (m - in_place) * shape.lanes;
      for (Word i = std::max(q0, j1 + m); i < q_end; ++i) out[i - q0] = cm[i];
    }
    const int width = static_cast<int>(round_up(q_end - q0, shape.vector));
    for (Word c0 = 0; c0 < jb; c0 += shape.rows) {
      for (Word m0 = 0; m0 < depth; m0 += kContraction) {
        TileTarget target;
        if (m0 == 0) target.set_lanes = ~std::uint32_t{0};
        for (int r = 0; r < shape.rows && c0 + r < jb; ++r) {
          target.row[r] = a.column(j0 + c0 + r) + q0;
          target.lane_mask[r] = lane_range_mask(0, q_end - q0, width);
        }
        TileProduct product;
        product.p = packed + m0 * stride + c0;
        product.p_stride = stride;
        product.rows = shape.rows;
        product.lanes = width;
        // The part of this contraction step read in place, then the part from the panel.
        const Word m1 = std::min(m0 + kContraction, depth);
        if (m0 < in_place) {
          const Word m = j1 + m0;
          product.q = a.column(m) + q0;
          product.q_stride = n - m - 1;  // column m + 1 starts n - m - 1 words further on
          product.q_stride_step = 1;
          product.kc = std::min(m1, in_place) - m0;
          shape.kernel(product, target);
          if (m1 <= in_place) continue;
          target.set_lanes = 0;
          product.p = packed + in_place * stride + c0;
        }
        const Word from = std::max(m0, in_place);
        product.q = wpanel.data() + (from - in_place) * shape.lanes;
        product.q_stride = shape.lanes;
        product.q_stride_step = 0;
        product.kc = m1 - from;
        shape.kernel(product, target);
      }
    }
  });
}

#if defined(KRAMOL_X86_COLUMNS)
// finish_off_diagonal_rows for up to kColumnRows rows, held in registers (the same operations in
// the same order as the plain loops).
__attribute__((target("avx512f"))) void finish_off_diagonal_rows_avx512(const PackedLower& a, Word j0, Word j1,
                                                                        Word r0, Word r1) {
  __mmask16 mask[kColumnVectors];
  for (int v = 0; v < kColumnVectors; ++v) mask[v] = first_lanes(std::max<Word>(0, r1 - r0 - 16 * v));
  for (Word c = j0; c < j1; ++c) {
    float* cc = a.column(c);
    const __m512 minus_w_cc = _mm512_set1_ps(-cc[c]);
    __m512 y[kColumnVectors];
    for (int v = 0; v < kColumnVectors; ++v) {
      y[v] = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask[v], cc + r0 + 16 * v), minus_w_cc);
    }
    for (Word d = c + 1; d < j1; ++d) {
      const float* cd = a.column(d) + r0;
      const __m512 w_dc = _mm512_set1_ps(-cc[d]);
      for (int v = 0; v < kColumnVectors; ++v) {
        y[v] = _mm512_fmadd_ps(w_dc, _mm512_maskz_loadu_ps(mask[v], cd + 16 * v), y[v]);
      }
    }
    for (int v = 0; v < kColumnVectors; ++v) _mm512_mask_storeu_ps(cc + r0 + 16 * v, mask[v], y[v]);
  }
}
#endif

// Rows [r0, r1) of the columns [j0, j1): Y = -X·W11, column by column from the first (each
// column needs X only in itself and the columns after it).
void finish_off_diagonal_rows(const PackedLower& a, Word j0, Word j1, Word r0, Word r1) {
#if defined(KRAMOL_X86_COLUMNS)
  if (processor_runs_avx512()) {
    for (Word s0 = r0; s0 < r1; s0 += kColumnRows) {
      finish_off_diagonal_rows_avx512(a, j0, j1, s0, std::min(s0 + kColumnRows, r1));
    }
    return;
  }
#endif
  for (Word c = j0; c < j1; ++c) {
    float* cc = a.column(c);
    const float w_cc = cc[c];
    for (Word i = r0; i < r1; ++i) cc[i] *= -w_cc;
    for (Word d = c + 1; d < j1; ++d) {
      const float* cd = a.column(d);
      const float w_dc = -cc[d];
      for (Word i = r0; i < r1; ++i) cc[i] += w_dc * cd[i];
    }
  }
}

// --- Product L⁻ᵀ·L⁻¹ ----------------------------------------------------------------------------

// V = Wᵀ·W in place (W = L⁻¹ lower): V(i, j) = Σ_{m ≥ i} W(m, i)·W(m, j), i ≥ j. The rows m are
// taken kContraction at a time from the top; an element (i, j) first receives the block that
// holds row i (W(m, i) = 0 above it), which replaces W(i, j) after the block has been packed, and
// later blocks are added to it.
void multiply_inverse_by_its_transpose(const PackedLower& a, int threads, std::vector<float>& panel) {
  const Word n = a.n;
  const TileShape& shape = tile_shape();
  const int lanes = shape.lanes;
  for (Word m0 = 0; m0 < n; m0 += kContraction) {
    const Word m1 = std::min(m0 + kContraction, n);
    const Word kc = m1 - m0;
    const Word groups = (m1 + lanes - 1) / lanes;
    // panel of group g: [m·lanes + j] = W(m0 + m, g·lanes + j), zero above the diagonal.
    float* const packed = panel_of(panel, groups * kc * lanes);
    run_tasks(groups, threads, [&](Word g) {
      float* out = packed + g * kc * lanes;
      for (int j = 0; j < lanes; ++j) {
        const Word col = g * lanes + j;
        // Rows above the diagonal, and every row of a lane past the last column, are zero.
        const Word first = col < m1 ? std::clamp<Word>(col - m0, 0, kc) : kc;
        for (Word m = 0; m < first; ++m) out[m * lanes + j] = 0.0f;
        if (first == kc) continue;
        const float* cw = a.column(col) + m0;
        for (Word m = first; m < kc; ++m) out[m * lanes + j] = cw[m];
      }
    });
    const std::uint32_t all = ~std::uint32_t{0};
    run_tasks(groups, threads, [&](Word task) {
      const Word qg = groups - 1 - task;
      const Word q0 = qg * lanes;
      const Word q_end = std::min(q0 + lanes, m1);
      const float* qpanel = packed + qg * kc * lanes;
      for (Word pg = 0; pg <= qg; ++pg) {
        for (int offset = 0; offset < lanes; offset += shape.rows) {
          const Word p0 = pg * lanes + offset;
          if (p0 >= q_end) break;
          const int rows = std::min(shape.rows, lanes - offset);
          const auto [skipped, q_start, width] = tile_lanes_from_diagonal(shape, p0, q0, q_end);
          TileTarget target;
          // Rows i of this block are replaced, rows above it added to.
          target.set_lanes = all & ~lane_range_mask(0, m0 - q_start, width);
          for (int r = 0; r < rows && p0 + r < q_end; ++r) {
            const Word j = p0 + r;
            target.row[r] = a.column(j) + q_start;
            target.lane_mask[r] = lane_range_mask(std::max(j, q_start) - q_start, q_end - q_start, width);
          }
          TileProduct product;
          product.q = qpanel + skipped;
          product.q_stride = lanes;
          product.p = packed + pg * kc * lanes + offset;
          product.p_stride = lanes;
          product.kc = kc;
          product.rows = rows;
          product.lanes = width;
          shape.kernel(product, target);
        }
      }
    });
  }
}

}  // namespace

int solve_thread_count(Word n, int threads) {
  const Word useful = std::max<Word>(1, n / kOrderPerThread);
  return static_cast<int>(std::max<Word>(1, std::min<Word>(threads, useful)));
}

Word factor_packed_cholesky(float* ap, Word n, int threads) {
  const PackedLower a{ap, n};
  thread_local std::vector<float> panel;
  for (Word k0 = 0; k0 < n; k0 += kBlock) {
    const Word k1 = std::min(k0 + kBlock, n);
    const Word failed = factor_diagonal_block(a, k0, k1);
    if (failed != 0) return failed;
    if (k1 == n) break;
    run_tasks(row_ranges(k1, n), threads, [&](Word r) {
      const Word r0 = k1 + r * kRowRange;
      solve_panel_rows(a, k0, k1, r0, std::min(r0 + kRowRange, n));
    });
    update_trailing(a, k0, k1, threads, panel);
  }
  return 0;
}

void invert_packed_cholesky(float* ap, Word n, int threads) {
  if (n <= 0) return;
  const PackedLower a{ap, n};
  thread_local std::vector<float> work;
  // The panels of both stages at their largest, allocated once.
  const TileShape& shape = tile_shape();
  panel_of(work,
           std::max(n * (round_up(kBlock, shape.rows) + kMaxTileRows), round_up(n, shape.lanes) * kContraction));
  std::vector<float> x;
  // The inverse of the factor, block column by block column from the last.
  for (Word j0 = (n - 1) / kBlock * kBlock; j0 >= 0; j0 -= kBlock) {
    const Word j1 = std::min(j0 + kBlock, n);
    if (j1 < n) multiply_by_trailing_inverse(a, j0, j1, threads, work);
    invert_diagonal_block(a, j0, j1, x);
    if (j1 < n) {
      run_tasks(row_ranges(j1, n), threads, [&](Word r) {
        const Word r0 = j1 + r * kRowRange;
        finish_off_diagonal_rows(a, j0, j1, r0, std::min(r0 + kRowRange, n));
      });
    }
  }
  multiply_inverse_by_its_transpose(a, threads, work);
}

}  // namespace kramol
