// Register-tile products of packed panels (see the header), one kernel per instruction set: the
// AVX-512 and AVX2 kernels are compiled for their instruction set on their own and chosen at run
// time, so one binary runs on every x86-64 machine.
#include "core/panel_products.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRAMOL_X86_KERNELS 1
#endif

namespace kramol {
namespace {

#if defined(KRAMOL_X86_KERNELS)
// AVX-512: up to 12 rows of two 16-lane vectors, 24 accumulators of the 32 registers. Every
// multiply-add of one element runs in the order of k, whatever the shape, so a tile's sums do not
// depend on how the matrix is cut into tiles.
template <int P, int V>
__attribute__((target("avx512f"))) void tile_avx512(const TileProduct& t, const TileTarget& target) {
  // The stored elements are fetched while the sums are formed (a large matrix lies beyond the
  // second-level cache).
  for (int r = 0; r < P && r < t.rows; ++r) {
    if (target.lane_mask[r] == 0) continue;
    for (int v = 0; v < V; ++v) _mm_prefetch(reinterpret_cast<const char*>(target.row[r] + 16 * v), _MM_HINT_T0);
  }
  __m512 acc[P][V];
  for (int r = 0; r < P; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
  const float* q = t.q;
  const float* p = t.p;
  Word q_stride = t.q_stride;
  for (Word k = 0; k < t.kc; ++k, q += q_stride, q_stride -= t.q_stride_step, p += t.p_stride) {
    __m512 a[V];
    for (int v = 0; v < V; ++v) a[v] = _mm512_loadu_ps(q + 16 * v);
    for (int r = 0; r < P; ++r) {
      const __m512 b = _mm512_set1_ps(p[r]);
      for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(a[v], b, acc[r][v]);
    }
  }
  for (int r = 0; r < P && r < t.rows; ++r) {
    float* row = target.row[r];
    for (int v = 0; v < V; ++v) {
      const __mmask16 write = static_cast<__mmask16>(target.lane_mask[r] >> (16 * v));
      if (write == 0) continue;
      const __mmask16 set = static_cast<__mmask16>(target.set_lanes >> (16 * v));
      const __m512 old = _mm512_maskz_loadu_ps(static_cast<__mmask16>(write & ~set), row + 16 * v);
      const __m512 sum = target.subtract ? _mm512_sub_ps(old, acc[r][v]) : _mm512_add_ps(old, acc[r][v]);
      _mm512_mask_storeu_ps(row + 16 * v, write, sum);
    }
  }
}

__attribute__((target("avx512f"))) void dispatch_avx512(const TileProduct& t, const TileTarget& target) {
  const bool two = t.lanes > 16;
  if (t.rows > 8) return two ? tile_avx512<12, 2>(t, target) : tile_avx512<12, 1>(t, target);
  if (t.rows > 4) return two ? tile_avx512<8, 2>(t, target) : tile_avx512<8, 1>(t, target);
  return two ? tile_avx512<4, 2>(t, target) : tile_avx512<4, 1>(t, target);
}

// AVX2 with FMA: up to 6 rows of two 8-lane vectors, 12 accumulators of the 16 registers.
template <int P, int V>
__attribute__((target("avx2,fma"))) void tile_avx2(const TileProduct& t, const TileTarget& target) {
  __m256 acc[P][V];
  for (int r = 0; r < P; ++r)
    for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
  const float* q = t.q;
  const float* p = t.p;
  Word q_stride = t.q_stride;
  for (Word k = 0; k < t.kc; ++k, q += q_stride, q_stride -= t.q_stride_step, p += t.p_stride) {
    __m256 a[V];
    for (int v = 0; v < V; ++v) a[v] = _mm256_loadu_ps(q + 8 * v);
    for (int r = 0; r < P; ++r) {
      const __m256 b = _mm256_set1_ps(p[r]);
      for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(a[v], b, acc[r][v]);
    }
  }
  for (int r = 0; r < P && r < t.rows; ++r) {
    float* row = target.row[r];
    for (int v = 0; v < V; ++v) {
      const unsigned write = (target.lane_mask[r] >> (8 * v)) & 0xFFu;
      if (write == 0) continue;
      const unsigned set = (target.set_lanes >> (8 * v)) & 0xFFu;
      float* out = row + 8 * v;
      if (write == 0xFFu && set == 0) {
        const __m256 old = _mm256_loadu_ps(out);
        _mm256_storeu_ps(out, target.subtract ? _mm256_sub_ps(old, acc[r][v]) : _mm256_add_ps(old, acc[r][v]));
        continue;
      }
      alignas(32) float sum[8];
      _mm256_store_ps(sum, acc[r][v]);
      for (int j = 0; j < 8; ++j) {
        if ((write >> j & 1u) == 0) continue;
        const float old = (set >> j & 1u) != 0 ? 0.0f : out[j];
        out[j] = target.subtract ? old - sum[j] : old + sum[j];
      }
    }
  }
}

__attribute__((target("avx2,fma"))) void dispatch_avx2(const TileProduct& t, const TileTarget& target) {
  const bool two = t.lanes > 8;
  if (t.rows > 4) return two ? tile_avx2<6, 2>(t, target) : tile_avx2<6, 1>(t, target);
  return two ? tile_avx2<4, 2>(t, target) : tile_avx2<4, 1>(t, target);
}
#endif

// Any machine: 4 rows of 8 lanes in plain arithmetic.
void tile_plain(const TileProduct& t, const TileTarget& target) {
  constexpr int P = 4, Q = 8;
  float acc[P][Q] = {};
  const float* q = t.q;
  Word q_stride = t.q_stride;
  for (Word k = 0; k < t.kc; ++k, q += q_stride, q_stride -= t.q_stride_step) {
    const float* p = t.p + k * t.p_stride;
    for (int r = 0; r < P; ++r)
      for (int j = 0; j < Q; ++j) acc[r][j] += p[r] * q[j];
  }
  for (int r = 0; r < P && r < t.rows; ++r) {
    for (int j = 0; j < Q && j < t.lanes; ++j) {
      if ((target.lane_mask[r] >> j & 1u) == 0) continue;
      float& out = target.row[r][j];
      const float old = (target.set_lanes >> j & 1u) != 0 ? 0.0f : out;
      out = target.subtract ? old - acc[r][j] : old + acc[r][j];
    }
  }
}

std::vector<TileShape>& shapes_of_this_machine() {
  static std::vector<TileShape> shapes = [] {
    std::vector<TileShape> s;
#if defined(KRAMOL_X86_KERNELS)
    __builtin_cpu_init();
    if (processor_runs_avx512()) s.push_back({12, 32, 16, dispatch_avx512});
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) s.push_back({6, 16, 8, dispatch_avx2});
#endif
    s.push_back({4, 8, 8, tile_plain});
    return s;
  }();
  return shapes;
}

TileShape& current_shape() {
  static TileShape shape = shapes_of_this_machine().front();
  return shape;
}

}  // namespace

bool processor_runs_avx512() {
#if defined(KRAMOL_X86_KERNELS)
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

std::vector<TileShape> available_tile_shapes() { return shapes_of_this_machine(); }

const TileShape& tile_shape() { return current_shape(); }

bool select_tile_kernel(int lanes) {
  for (const TileShape& s : shapes_of_this_machine()) {
    if (s.lanes == lanes) {
      current_shape() = s;
      return true;
    }
  }
  return false;
}

}  // namespace kramol
