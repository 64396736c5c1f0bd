// Register-tile products of packed panels: the rank-k kernels that the normal-equation
// accumulation and the blocked Cholesky solution share. A tile of `rows` x `lanes` elements of a
// symmetric matrix is summed in registers over a contraction of kc terms and then added to,
// subtracted from or stored into the matrix at full vector width.
//
// Cost model: 2·rows·lanes·kc flops per tile, kc·(lanes + rows) floats read from the panels and
// 2·rows·lanes floats of the matrix read and written once.
#pragma once

#include <cstdint>
#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

// Largest tile of the kernels.
inline constexpr int kMaxTileRows = 12;
inline constexpr int kMaxTileLanes = 32;

// Where a tile goes. Row r of the tile is the matrix run row[r][0 .. lanes - 1]; bit j of
// lane_mask[r] says that element j is written (masked elements are neither read nor written).
// The sum is added to the stored element, or subtracted from it; elements whose bit is set in
// set_lanes (the same for every row) start from zero instead of their stored value.
struct TileTarget {
  float* row[kMaxTileRows] = {};
  std::uint32_t lane_mask[kMaxTileRows] = {};
  std::uint32_t set_lanes = 0;
  bool subtract = false;
};

// One tile product: out(r, j) = Σ_k p[k·p_stride + r]·q_k[j] for r < rows, j < lanes, k < kc,
// the sum formed from k = 0 upwards (one fused multiply-add per term) before it meets the matrix.
// q_0 = q and q_(k+1) = q_k + q_stride - k·q_stride_step, so that the lanes can also be read in
// place from the columns of a packed triangle (whose columns shorten by one word each).
// rows ≤ the kernel's rows (the p panel must be readable for the kernel's rows); lanes is the
// kernel's lane count or one vector of it.
struct TileProduct {
  const float* q = nullptr;
  Word q_stride = 0;
  Word q_stride_step = 0;
  const float* p = nullptr;
  Word p_stride = 0;
  Word kc = 0;
  int rows = 0;
  int lanes = 0;
};

using TileKernel = void (*)(const TileProduct& product, const TileTarget& target);

// A tile kernel with its shape: `lanes` elements per row in `lanes / vector` vector registers,
// at most `rows` rows.
struct TileShape {
  int rows = 0;
  int lanes = 0;
  int vector = 0;
  TileKernel kernel = nullptr;
};

// True when this processor runs AVX-512 (the widest kernels, and the vector forms of the packing
// and column arithmetic around them); checked once.
bool processor_runs_avx512();

// The kernels this processor runs, widest first (AVX-512 32 lanes, AVX2 16, plain 8).
std::vector<TileShape> available_tile_shapes();

// The kernel in use: the widest, unless select_tile_kernel chose another.
const TileShape& tile_shape();

// Makes the kernel of that lane count the one used (tests compare the kernels; not while
// threads run them). False when the processor does not run it.
bool select_tile_kernel(int lanes);

// The lanes a tile of the upper triangle computes when its first row is p0 and its group of lanes
// is [q0, q_end): the vectors wholly below the diagonal of the first row are left out, so the
// tile starts at lane q_start = q0 + skipped and is `width` lanes wide (whole vectors).
struct TileLanes {
  Word skipped = 0;
  Word q_start = 0;
  int width = 0;
};
inline TileLanes tile_lanes_from_diagonal(const TileShape& shape, Word p0, Word q0, Word q_end) {
  TileLanes t;
  t.skipped = p0 > q0 ? (p0 - q0) / shape.vector * shape.vector : 0;
  t.q_start = q0 + t.skipped;
  t.width = static_cast<int>((q_end - t.q_start + shape.vector - 1) / shape.vector * shape.vector);
  return t;
}

// Lanes [first, last) of a tile of `lanes` lanes as a mask (empty when last ≤ first).
inline std::uint32_t lane_range_mask(Word first, Word last, int lanes) {
  if (first < 0) first = 0;
  if (last > lanes) last = lanes;
  if (last <= first) return 0;
  const std::uint64_t upto_last = (std::uint64_t{1} << last) - 1;
  const std::uint64_t below_first = (std::uint64_t{1} << first) - 1;
  return static_cast<std::uint32_t>(upto_last & ~below_first);
}

}  // namespace kramol
