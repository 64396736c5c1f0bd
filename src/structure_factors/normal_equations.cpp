// Normal-equation accumulation (accumulate_normal_equations).
//
// Cost model: a chunk of m reflections with n refined parameters costs n(n + 1)·m flops for the
// packed triangle (a rank-m update) and 4nm for the right-hand side and the calculated vector.
// The triangle is updated as a cache-blocked rank-k product: the derivative rows of kBlock
// reflections are transposed into one reflection-major panel (a group of `lanes` parameters per
// reflection, 16 x 16 blocks at a time with vector shuffles), and every tile of the upper triangle
// (rows of 12 parameters against 32 lanes with AVX-512, 6 x 16 with AVX2) is summed in registers
// over those kBlock reflections and added to the stored elements at full vector width
// (core/panel_products.hpp). The tile rows are read from the same panel as the lanes, so the rows
// are packed once. Each stored element is read and written once per block (a whole chunk of the
// default length), fetched one tile pair ahead, and tiles on the diagonal leave out the vectors
// that lie wholly below it. The tile pairs of a block may be shared with threads of the block loop
// that have no work of their own left (SharedTilePairs). The right-hand side and calculated
// vector are summed in double, four derivative rows at a time.
#include "structure_factors/normal_equations.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/panel_products.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRAMOL_X86_TRANSPOSE 1
#endif

namespace kramol {
namespace {

// Reflections per packed block. The stored triangle is read and written once per block, and a
// large one lies beyond the caches, so a block holds a whole chunk of the default block length
// (623 reflections); the lanes of one tile column (32 x kBlock floats, 80 KB with AVX-512) are read
// from the second-level cache.
constexpr Word kBlock = 640;

// Bytes of lane blocks kept together in the second-level cache.
constexpr Word kSlabBytes = 512 * 1024;

// Parameters and reflections of one transposed square.
constexpr int kSquare = 16;

// Per-thread packing panel, grown once to the largest size a thread needs.
std::vector<float>& thread_panel() {
  thread_local std::vector<float> panel;
  return panel;
}

#if defined(KRAMOL_X86_TRANSPOSE)
// GCC 12's AVX-512 shuffle and conversion intrinsics start from an undefined register, which
// -Wuninitialized reports in the functions below.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// out[i·out_stride + j] = rows[j][i] for the first `reflections` (≤ 16) rows i of a 16 x 16 square
// (rows[j] == nullptr reads zeros; nothing is read beyond reflection `reflections` - 1 of a row).
__attribute__((target("avx512f"))) void transpose_square(const float* const rows[kSquare], float* out,
                                                         Word out_stride, int reflections = kSquare) {
  const __mmask16 present = static_cast<__mmask16>((1u << reflections) - 1u);
  __m512 r[kSquare], t[kSquare];
  for (int j = 0; j < kSquare; ++j) {
    r[j] = rows[j] != nullptr ? _mm512_maskz_loadu_ps(present, rows[j]) : _mm512_setzero_ps();
  }
  for (int j = 0; j < kSquare; j += 2) {
    t[j] = _mm512_unpacklo_ps(r[j], r[j + 1]);
    t[j + 1] = _mm512_unpackhi_ps(r[j], r[j + 1]);
  }
  for (int j = 0; j < kSquare; j += 4) {
    r[j] = _mm512_shuffle_ps(t[j], t[j + 2], 0x44);
    r[j + 1] = _mm512_shuffle_ps(t[j], t[j + 2], 0xEE);
    r[j + 2] = _mm512_shuffle_ps(t[j + 1], t[j + 3], 0x44);
    r[j + 3] = _mm512_shuffle_ps(t[j + 1], t[j + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_f32x4(r[j], r[j + 4], 0x88);
    t[j + 4] = _mm512_shuffle_f32x4(r[j], r[j + 4], 0xDD);
    t[j + 8] = _mm512_shuffle_f32x4(r[j + 8], r[j + 12], 0x88);
    t[j + 12] = _mm512_shuffle_f32x4(r[j + 8], r[j + 12], 0xDD);
  }
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_f32x4(t[j], t[j + 8], 0xDD);
  }
  for (int i = 0; i < reflections; ++i) _mm512_storeu_ps(out + i * out_stride, r[i]);
}
#endif

// Transposes rows first..first + lanes - 1 of the derivative block (reflections i0 .. i0 + kc - 1)
// into panel[i·lanes + j] = D_{first + j}(i0 + i), zero beyond n.
void pack_group(const float* deriv, Word n, Word stride, Word i0, Word kc, Word first, int lanes, float* panel) {
#if defined(KRAMOL_X86_TRANSPOSE)
  if (lanes % kSquare == 0 && processor_runs_avx512()) {
    // Sixteen rows at a time along the reflections: few streams for the hardware to follow.
    // The last square is cut short at the end of the block.
    for (int j0 = 0; j0 < lanes; j0 += kSquare) {
      const float* rows[kSquare];
      for (int j = 0; j < kSquare; ++j) {
        const Word p = first + j0 + j;
        rows[j] = p < n ? deriv + p * stride + i0 : nullptr;
      }
      for (Word r = 0; r < kc; r += kSquare) {
        const float* at[kSquare];
        for (int j = 0; j < kSquare; ++j) at[j] = rows[j] != nullptr ? rows[j] + r : nullptr;
        transpose_square(at, panel + r * lanes + j0, lanes, static_cast<int>(std::min<Word>(kSquare, kc - r)));
      }
    }
    return;
  }
#endif
  for (int j = 0; j < lanes; ++j) {
    const Word p = first + j;
    const float* row = deriv + p * stride + i0;
    for (Word r = 0; r < kc; ++r) panel[r * lanes + j] = p < n ? row[r] : 0.0f;
  }
}

// Start (0-based) of row p (0-based) of the packed upper triangle: rows 0..p-1 hold n, n-1, ... words.
inline Word packed_row_start(Word n, Word p) { return p * n - p * (p - 1) / 2; }

// Asks for the stored elements (p, q), p0 ≤ p < p_end, max(p, q0) ≤ q < q_end, in the second-level
// cache. A large triangle lies beyond the caches and its rows start anywhere in a line, so the
// next tile pair's elements are fetched while the current pair is summed.
void prefetch_elements(const float* matrix, Word n, Word p0, Word p_end, Word q0, Word q_end) {
  constexpr Word kLineFloats = 16;
  for (Word p = p0; p < std::min(p_end, q_end); ++p) {
    const float* row = matrix + packed_row_start(n, p) - p;
    const Word first = std::max(p, q0);
    for (Word q = first; q < q_end; q += kLineFloats) __builtin_prefetch(row + q, 1, 2);
    __builtin_prefetch(row + q_end - 1, 1, 2);
  }
}

// The tiles of one pair (rows of group pg against the lanes of group qg ≥ pg), added to (or stored
// into) the triangle; the stored elements of the pair after it are fetched meanwhile.
void multiply_tile_pair(const ChunkTiles& c, std::size_t index, TileTarget& target) {
  const TileShape& shape = tile_shape();
  const int lanes = shape.lanes;
  const std::vector<TilePair>& pairs = *c.pairs;
  const Word n = c.n;
  if (index + 1 < pairs.size()) {
    const TilePair next = pairs[index + 1];
    const Word p0 = Word{next.row_group} * lanes;
    const Word q0 = Word{next.lane_group} * lanes;
    prefetch_elements(c.matrix, n, p0, std::min(n, p0 + lanes), q0, std::min(q0 + lanes, n));
  }
  const Word pg = pairs[index].row_group;
  const Word qg = pairs[index].lane_group;
  const Word q0 = qg * lanes;
  const Word q_end = std::min(q0 + lanes, n);
  const float* group_rows = c.panel + pg * c.kc * lanes;
  const float* qpanel = c.panel + qg * c.kc * lanes;
  target.set_lanes = c.set_lanes;
  for (int offset = 0; offset < lanes; offset += shape.rows) {
    const Word p0 = pg * lanes + offset;
    if (p0 >= q_end) break;
    const int rows = std::min(shape.rows, lanes - offset);
    const auto [skipped, q_start, width] = tile_lanes_from_diagonal(shape, p0, q0, q_end);
    for (int r = 0; r < rows; ++r) {
      const Word p = p0 + r;
      const bool inside = p < n;
      target.row[r] = inside ? c.matrix + packed_row_start(n, p) - p + q_start : nullptr;
      target.lane_mask[r] = inside ? lane_range_mask(std::max(p, q_start) - q_start, q_end - q_start, width) : 0;
    }
    TileProduct product;
    product.q = qpanel + skipped;
    product.q_stride = lanes;
    product.p = group_rows + offset;
    product.p_stride = lanes;
    product.kc = c.kc;
    product.rows = rows;
    product.lanes = width;
    shape.kernel(product, target);
  }
}

// Tile pairs a block needs before it is shared: a helper reads the owner's panel and triangle
// from another core's cache, which costs more than it gains on a small triangle (224 parameters,
// 28 pairs a block, ran slower with helpers).
constexpr std::size_t kMinSharedPairs = 256;

// Waits a moment in a spin loop.
inline void spin_pause() {
#if defined(KRAMOL_X86_TRANSPOSE)
  _mm_pause();
#endif
}

// Takes pairs of an open share until none is left; false when it found the share closed.
bool help_with_pairs(SharedTilePairs& shared) {
  if (!shared.open.load(std::memory_order_acquire)) return false;
  // Counted in before the second look at `open`: the owner, having closed it, waits for the count.
  shared.helpers.fetch_add(1);
  bool helped = false;
  if (shared.open.load()) {
    const ChunkTiles& c = shared.tiles;
    TileTarget target;
    for (std::size_t i = shared.next.fetch_add(1); i < c.pairs->size(); i = shared.next.fetch_add(1)) {
      multiply_tile_pair(c, i, target);
      helped = true;
    }
  }
  shared.helpers.fetch_sub(1, std::memory_order_release);
  return helped;
}

// Every pair of the block, on this thread and on the helpers that join while it is open.
void run_tile_pairs(const ChunkTiles& c, SharedTilePairs* shared) {
  TileTarget target;
  if (shared == nullptr || c.pairs->size() < kMinSharedPairs) {
    for (std::size_t i = 0; i < c.pairs->size(); ++i) multiply_tile_pair(c, i, target);
    return;
  }
  shared->tiles = c;
  shared->next.store(0, std::memory_order_relaxed);
  shared->open.store(true, std::memory_order_release);
  for (std::size_t i = shared->next.fetch_add(1); i < c.pairs->size(); i = shared->next.fetch_add(1)) {
    multiply_tile_pair(c, i, target);
  }
  shared->open.store(false);
  while (shared->helpers.load() != 0) spin_pause();
}

// The tile pairs of a triangle of `groups` lane groups in the order one thread sums them: lane
// groups in slabs that stay in the second-level cache; within a slab, a group of rows against every
// lane group at or after it, so that the rows' block stays near while each lane block is read once
// for all tiles of the row group.
void order_tile_pairs(Word groups, Word slab, std::vector<TilePair>& pairs) {
  pairs.clear();
  for (Word s0 = 0; s0 < groups; s0 += slab) {
    const Word s1 = std::min(groups, s0 + slab);
    for (Word pg = 0; pg < s1; ++pg) {
      for (Word qg = std::max(pg, s0); qg < s1; ++qg) {
        pairs.push_back({static_cast<std::int32_t>(pg), static_cast<std::int32_t>(qg)});
      }
    }
  }
}

std::vector<TilePair>& thread_tile_pairs() {
  thread_local std::vector<TilePair> pairs;
  return pairs;
}

// ls_matrix += Dᵀ·D over the chunk, tile by tile of the upper triangle (row p, columns q ≥ p); with
// kStore the chunk's first block stores its tiles, which cover every element of the triangle.
void accumulate_matrix(const float* deriv, Word n, Word m, Word stride, float* matrix, ChunkSums mode,
                       SharedTilePairs* shared) {
  const TileShape& shape = tile_shape();
  const int lanes = shape.lanes;
  const Word groups = (n + lanes - 1) / lanes;
  std::vector<float>& panel = thread_panel();
  const std::size_t panel_size = static_cast<std::size_t>(groups * lanes * kBlock);
  if (panel.size() < panel_size) panel.resize(panel_size);

  // The chunk in equal blocks (whole transposed squares but the last), so that no short block
  // costs a pass over the stored triangle for a few reflections.
  const Word block_count = (m + kBlock - 1) / kBlock;
  const Word block_length = std::min(kBlock, ((m + block_count - 1) / block_count + kSquare - 1) / kSquare * kSquare);
  std::vector<TilePair>& pairs = thread_tile_pairs();
  for (Word i0 = 0; i0 < m; i0 += block_length) {
    const Word kc = std::min(block_length, m - i0);
    for (Word g = 0; g < groups; ++g) pack_group(deriv, n, stride, i0, kc, g * lanes, lanes, panel.data() + g * kc * lanes);
    order_tile_pairs(groups, std::max<Word>(1, kSlabBytes / static_cast<Word>(sizeof(float) * lanes * kc)), pairs);
    ChunkTiles c;
    c.panel = panel.data();
    c.matrix = matrix;
    c.n = n;
    c.kc = kc;
    c.set_lanes = mode == ChunkSums::kStore && i0 == 0 ? ~std::uint32_t{0} : 0;
    c.pairs = &pairs;
    run_tile_pairs(c, shared);
  }
}

// Σ_i u(i)·v(i) in double, four partial sums so that the loop is not one long dependency chain.
inline double dot_double(const float* u, const float* v, Word m) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  Word i = 0;
  for (; i + 4 <= m; i += 4)
    for (int k = 0; k < 4; ++k) s[k] += static_cast<double>(u[i + k]) * static_cast<double>(v[i + k]);
  for (; i < m; ++i) s[0] += static_cast<double>(u[i]) * static_cast<double>(v[i]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

constexpr int kPartialSums = 8;
#if defined(KRAMOL_X86_TRANSPOSE)
constexpr int kRowsTogether = 4;
#endif

// Adds reflections `from` .. m - 1 of the row to the partial sums (reflection from + k to sum k)
// and returns the partial sums added up in order.
ParameterRowSums reduce_parameter_sums(double* sy, double* sc, double* sd, const double* y, const double* c,
                                       const float* row, Word from, Word m) {
  for (Word i = from, k = 0; i < m; ++i, ++k) {
    const double d = row[i];
    sy[k] += y[i] * d;
    sc[k] += c[i] * d;
    sd[k] += d * d;
  }
  ParameterRowSums s;
  for (int k = 0; k < kPartialSums; ++k) {
    s.y += sy[k];
    s.c += sc[k];
    s.d += sd[k];
  }
  return s;
}

ParameterRowSums parameter_sums_plain(const double* y, const double* c, const float* row, Word m) {
  double sy[kPartialSums] = {}, sc[kPartialSums] = {}, sd[kPartialSums] = {};
  Word i = 0;
  for (; i + kPartialSums <= m; i += kPartialSums)
    for (int k = 0; k < kPartialSums; ++k) {
      const double d = row[i + k];
      sy[k] += y[i + k] * d;
      sc[k] += c[i + k] * d;
      sd[k] += d * d;
    }
  return reduce_parameter_sums(sy, sc, sd, y, c, row, i, m);
}

#if defined(KRAMOL_X86_TRANSPOSE)
// The same sums eight lanes at a time with AVX-512, for `count` ≤ kRowsTogether rows.
__attribute__((target("avx512f"))) void parameter_sums_avx512(const double* y, const double* c,
                                                              const float* const* rows, int count, Word m,
                                                              ParameterRowSums* out) {
  __m512d sy[kRowsTogether], sc[kRowsTogether], sd[kRowsTogether];
  for (int r = 0; r < kRowsTogether; ++r) sy[r] = sc[r] = sd[r] = _mm512_setzero_pd();
  Word i = 0;
  for (; i + kPartialSums <= m; i += kPartialSums) {
    const __m512d yi = _mm512_loadu_pd(y + i), ci = _mm512_loadu_pd(c + i);
    for (int r = 0; r < kRowsTogether; ++r) {
      if (r >= count) break;
      const __m512d d = _mm512_cvtps_pd(_mm256_loadu_ps(rows[r] + i));
      sy[r] = _mm512_fmadd_pd(yi, d, sy[r]);
      sc[r] = _mm512_fmadd_pd(ci, d, sc[r]);
      sd[r] = _mm512_fmadd_pd(d, d, sd[r]);
    }
  }
  for (int r = 0; r < count; ++r) {
    alignas(64) double ly[kPartialSums], lc[kPartialSums], ld[kPartialSums];
    _mm512_store_pd(ly, sy[r]);
    _mm512_store_pd(lc, sc[r]);
    _mm512_store_pd(ld, sd[r]);
    out[r] = reduce_parameter_sums(ly, lc, ld, y, c, rows[r], i, m);
  }
}
#endif

// Per-thread widened observation and calculation columns of a chunk, and the chunk's rows.
struct WideColumns {
  std::vector<double> y;
  std::vector<double> c;
  std::vector<const float*> rows;
  std::vector<ParameterRowSums> sums;
};
WideColumns& thread_wide_columns() {
  thread_local WideColumns columns;
  return columns;
}

}  // namespace

TilePairSharing::TilePairSharing(int shares)
    : shares_(std::max(1, shares)), slots_(std::make_unique<SharedTilePairs[]>(static_cast<std::size_t>(shares_))) {}

void TilePairSharing::help_until_all_done(int first) {
  // A thread that finds nothing open spins a while, then yields its processor between looks (on a
  // busy machine another process may want it).
  constexpr int kSpinsBeforeYield = 64;
  int idle = 0;
  while (done_.load(std::memory_order_acquire) < shares_) {
    bool helped = false;
    for (int k = 0; k < shares_; ++k) {
      if (help_with_pairs(slots_[static_cast<std::size_t>((first - 1 + k) % shares_)])) helped = true;
    }
    if (helped) {
      idle = 0;
    } else if (++idle < kSpinsBeforeYield) {
      spin_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void parameter_row_sums(const double* y, const double* c, const float* const* rows, int count, Word m,
                        ParameterRowSums* out) {
#if defined(KRAMOL_X86_TRANSPOSE)
  if (processor_runs_avx512()) {
    for (int r = 0; r < count; r += kRowsTogether) {
      parameter_sums_avx512(y, c, rows + r, std::min(kRowsTogether, count - r), m, out + r);
    }
    return;
  }
#endif
  for (int r = 0; r < count; ++r) out[r] = parameter_sums_plain(y, c, rows[r], m);
}

std::vector<int> accumulation_kernel_widths() {
  std::vector<int> widths;
  for (const TileShape& s : available_tile_shapes()) widths.push_back(s.lanes);
  return widths;
}

bool select_accumulation_kernel(int tile_width) { return select_tile_kernel(tile_width); }

void accumulate_normal_equations(const NormalEquationChunk& rows, float ls_cycles, const float* chunk, float* column,
                                 ChunkSums mode, SharedTilePairs* shared) {
  const Word n = rows.parameters;
  const Word m = rows.reflections;
  const Word d = rows.derivative_rows;
  const Word stride = rows.row_stride;
  const Word o = rows.observed;
  const Word ls_vector_base = rows.calc_vector;
  if (n < 1 || m < 1) return;
  auto put = [mode](float& word, float sum) { word = mode == ChunkSums::kStore ? sum : word + sum; };
  const float* deriv = chunk + (d - 1);
  const float* y = chunk + (o - 1);
  const float* calc = deriv;  // row 1: √w·Fc², the derivative with respect to the overall scale
  float* rhs = column;
  float* calc_vector = column + (ls_vector_base - 1);
  // The chunk's sums are formed in double and added once to the stored single-precision words.
  WideColumns& wide = thread_wide_columns();
  wide.y.assign(y, y + m);
  wide.c.assign(calc, calc + m);
  wide.sums.resize(static_cast<std::size_t>(n));
  wide.rows.resize(static_cast<std::size_t>(n));
  for (Word p = 0; p < n; ++p) wide.rows[static_cast<std::size_t>(p)] = deriv + p * stride;
  parameter_row_sums(wide.y.data(), wide.c.data(), wide.rows.data(), static_cast<int>(n), m, wide.sums.data());
  for (Word p = 0; p < n; ++p) {
    const ParameterRowSums& sums = wide.sums[static_cast<std::size_t>(p)];
    put(rhs[p], static_cast<float>(sums.y));
    put(calc_vector[p], static_cast<float>(sums.c));
  }
  float* after_rhs = column + n;  // word n + 1: ls_matrix, or ls_diagonal in CGLS mode
  if (ls_cycles >= 0.0f) {
    accumulate_matrix(deriv, n, m, stride, after_rhs, mode, shared);
  } else {
    for (Word p = 0; p < n; ++p) {
      const float* row = deriv + p * stride;
      put(after_rhs[p], static_cast<float>(dot_double(row, row, m)));
    }
  }
}

}  // namespace kramol
