// Normal-equation accumulation (accumulate_normal_equations).
//
// Cost model: a chunk of m reflections with n refined parameters costs n(n + 1)·m flops for the
// packed triangle (a rank-m update) and 4nm for the right-hand side and the calculated vector.
// The triangle is updated as a cache-blocked rank-k product: the derivative rows of kBlock
// reflections are packed into two panel layouts (reflection-major, a group of parameters per
// reflection), and every tile of the triangle (12 x 32 elements with AVX-512, 6 x 16 with AVX2)
// is summed in registers over those kBlock reflections before it is added to the stored elements
// once. Each stored element is therefore read and written once per kBlock reflections, which keeps
// the update bound by the arithmetic instead of by the memory traffic of the packed matrix.
#include "structure_factors/normal_equations.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KRAMOL_X86_KERNELS 1
#endif

namespace kramol {
namespace {

// A tile kernel: out[r·q + j] = Σ_i ppanel[i·p + r]·qpanel[i·q + j] over kc reflections, for a tile
// of p rows (broadcast) and q columns (vector lanes, contiguous in a row of the packed triangle).
using TileKernel = void (*)(const float* qpanel, const float* ppanel, Word kc, float* out);
struct TileShape {
  int p;
  int q;
  TileKernel kernel;
};
// Largest tile of the kernels below.
constexpr int kMaxTileP = 12;
constexpr int kMaxTileQ = 32;

#if defined(KRAMOL_X86_KERNELS)
// AVX-512: 12 x 32 tile, 24 accumulators of the 32 vector registers. The kernel is compiled for
// AVX-512 on its own and chosen at run time; it uses unmasked loads and stores only.
__attribute__((target("avx512f"))) void tile_avx512(const float* qpanel, const float* ppanel, Word kc, float* out) {
  constexpr int P = 12, Q = 32;
  __m512 acc0[P], acc1[P];
#pragma GCC unroll 12
  for (int r = 0; r < P; ++r) acc0[r] = acc1[r] = _mm512_setzero_ps();
  for (Word i = 0; i < kc; ++i) {
    const __m512 a0 = _mm512_loadu_ps(qpanel + i * Q);
    const __m512 a1 = _mm512_loadu_ps(qpanel + i * Q + 16);
    const float* b = ppanel + i * P;
#pragma GCC unroll 12
    for (int r = 0; r < P; ++r) {
      const __m512 br = _mm512_set1_ps(b[r]);
      acc0[r] = _mm512_fmadd_ps(a0, br, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(a1, br, acc1[r]);
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < P; ++r) {
    _mm512_storeu_ps(out + r * Q, acc0[r]);
    _mm512_storeu_ps(out + r * Q + 16, acc1[r]);
  }
}

// AVX2 with FMA: 6 x 16 tile, 12 accumulators of the 16 vector registers.
__attribute__((target("avx2,fma"))) void tile_avx2(const float* qpanel, const float* ppanel, Word kc, float* out) {
  constexpr int P = 6, Q = 16;
  __m256 acc0[P], acc1[P];
#pragma GCC unroll 6
  for (int r = 0; r < P; ++r) acc0[r] = acc1[r] = _mm256_setzero_ps();
  for (Word i = 0; i < kc; ++i) {
    const __m256 a0 = _mm256_loadu_ps(qpanel + i * Q);
    const __m256 a1 = _mm256_loadu_ps(qpanel + i * Q + 8);
    const float* b = ppanel + i * P;
#pragma GCC unroll 6
    for (int r = 0; r < P; ++r) {
      const __m256 br = _mm256_set1_ps(b[r]);
      acc0[r] = _mm256_fmadd_ps(a0, br, acc0[r]);
      acc1[r] = _mm256_fmadd_ps(a1, br, acc1[r]);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < P; ++r) {
    _mm256_storeu_ps(out + r * Q, acc0[r]);
    _mm256_storeu_ps(out + r * Q + 8, acc1[r]);
  }
}
#endif

// Any machine: 4 x 8 tile in plain arithmetic.
void tile_generic(const float* qpanel, const float* ppanel, Word kc, float* out) {
  constexpr int P = 4, Q = 8;
  float acc[P][Q] = {};
  for (Word i = 0; i < kc; ++i)
    for (int r = 0; r < P; ++r)
      for (int j = 0; j < Q; ++j) acc[r][j] += ppanel[i * P + r] * qpanel[i * Q + j];
  for (int r = 0; r < P; ++r)
    for (int j = 0; j < Q; ++j) out[r * Q + j] = acc[r][j];
}

// The kernels this processor runs, widest first.
std::vector<TileShape> available_shapes() {
  std::vector<TileShape> shapes;
#if defined(KRAMOL_X86_KERNELS)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) shapes.push_back({12, 32, tile_avx512});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) shapes.push_back({6, 16, tile_avx2});
#endif
  shapes.push_back({4, 8, tile_generic});
  return shapes;
}

// The kernel in use: the widest, unless a test selected another before the accumulation ran.
TileShape& tile_shape() {
  static TileShape shape = available_shapes().front();
  return shape;
}

// Reflections per packed block: the q panel of one tile column (32 x kBlock floats, 32 KB with
// AVX-512) stays in the first-level cache while the p panels stream from the second level. The
// stored triangle is read and written once per block, so longer derivative chunks (up to kBlock
// reflections) lower the memory traffic that limits many threads.
constexpr Word kBlock = 256;

// Per-thread packing panels, grown once to the largest size a thread needs.
struct Panels {
  std::vector<float> q;
  std::vector<float> p;
};
Panels& thread_panels() {
  thread_local Panels panels;
  return panels;
}

// Packs rows first..first + width·groups - 1 of the derivative block (reflections i0 .. i0 + kc - 1)
// reflection-major: panel[(g·kc + i)·width + j] = D_{g·width + j}(i0 + i), zero beyond n.
void pack_panel(const float* deriv, Word n, Word stride, Word i0, Word kc, int width, Word groups, float* panel) {
  for (Word g = 0; g < groups; ++g) {
    float* out = panel + g * kc * width;
    for (int j = 0; j < width; ++j) {
      const Word p = g * width + j;
      if (p < n) {
        const float* row = deriv + p * stride + i0;
        for (Word i = 0; i < kc; ++i) out[i * width + j] = row[i];
      } else {
        for (Word i = 0; i < kc; ++i) out[i * width + j] = 0.0f;
      }
    }
  }
}

// Start (0-based) of row p (0-based) of the packed upper triangle: rows 0..p-1 hold n, n-1, ... words.
inline Word packed_row_start(Word n, Word p) { return p * n - p * (p - 1) / 2; }

// ls_matrix += Dᵀ·D over the chunk, tile by tile of the upper triangle (row p, columns q ≥ p).
void accumulate_matrix(const float* deriv, Word n, Word m, Word stride, float* matrix) {
  const TileShape shape = tile_shape();
  const Word q_groups = (n + shape.q - 1) / shape.q;
  const Word p_groups = (n + shape.p - 1) / shape.p;
  Panels& panels = thread_panels();
  const std::size_t q_size = static_cast<std::size_t>(q_groups * shape.q * kBlock);
  const std::size_t p_size = static_cast<std::size_t>(p_groups * shape.p * kBlock);
  if (panels.q.size() < q_size) panels.q.resize(q_size);
  if (panels.p.size() < p_size) panels.p.resize(p_size);
  float tile[kMaxTileP * kMaxTileQ];

  for (Word i0 = 0; i0 < m; i0 += kBlock) {
    const Word kc = std::min(kBlock, m - i0);
    pack_panel(deriv, n, stride, i0, kc, shape.q, q_groups, panels.q.data());
    pack_panel(deriv, n, stride, i0, kc, shape.p, p_groups, panels.p.data());
    for (Word qg = 0; qg < q_groups; ++qg) {
      const Word q0 = qg * shape.q;
      const Word q_end = std::min(q0 + shape.q, n);
      const float* qpanel = panels.q.data() + qg * kc * shape.q;
      // Only the tiles that reach the upper triangle (some q ≥ p).
      for (Word pg = 0; pg < p_groups && pg * shape.p < q_end; ++pg) {
        const Word p0 = pg * shape.p;
        shape.kernel(qpanel, panels.p.data() + pg * kc * shape.p, kc, tile);
        const Word p_end = std::min(p0 + shape.p, n);
        for (Word p = p0; p < p_end; ++p) {
          float* row = matrix + packed_row_start(n, p) - p;  // row[q] is element (p, q)
          const float* t = tile + (p - p0) * shape.q - q0;
          for (Word q = std::max(q0, p); q < q_end; ++q) row[q] += t[q];
        }
      }
    }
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

}  // namespace

std::vector<int> accumulation_kernel_widths() {
  std::vector<int> widths;
  for (const TileShape& s : available_shapes()) widths.push_back(s.q);
  return widths;
}

bool select_accumulation_kernel(int tile_width) {
  for (const TileShape& s : available_shapes()) {
    if (s.q == tile_width) {
      tile_shape() = s;
      return true;
    }
  }
  return false;
}

void accumulate_normal_equations(Word n, Word m, Word d, Word ls_vector_base, Word o, Word stride, float ls_cycles, float* column) {
  if (n < 1 || m < 1) return;
  const float* deriv = column + (d - 1);
  const float* y = column + (o - 1);
  const float* calc = deriv;  // row 1: √w·Fc², the derivative with respect to the overall scale
  float* rhs = column;
  float* calc_vector = column + (ls_vector_base - 1);
  // The chunk's sums are formed in double and added once to the stored single-precision words.
  for (Word p = 0; p < n; ++p) {
    const float* row = deriv + p * stride;
    rhs[p] += static_cast<float>(dot_double(y, row, m));
    calc_vector[p] += static_cast<float>(dot_double(calc, row, m));
  }
  float* after_rhs = column + n;  // word n + 1: ls_matrix, or ls_diagonal in CGLS mode
  if (ls_cycles >= 0.0f) {
    accumulate_matrix(deriv, n, m, stride, after_rhs);
  } else {
    for (Word p = 0; p < n; ++p) {
      const float* row = deriv + p * stride;
      after_rhs[p] += static_cast<float>(dot_double(row, row, m));
    }
  }
}

}  // namespace kramol
