// The machine's single-precision FMA rate, the roof the benchmarks measure their kernels against:
// each of `threads` threads runs 16 independent chains of 16-lane FMAs (AVX-512, compiled for it
// on its own as the tile kernels are).
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>

namespace kramol {

#if defined(__x86_64__) && defined(__GNUC__)
// GFLOP/s of `threads` threads over the wall time of the slowest.
__attribute__((target("avx512f"))) inline double fma_rate(int threads) {
  constexpr int kChains = 16;
  constexpr long kSteps = 1 << 22;
  double sink = 0.0;
  const auto start = std::chrono::steady_clock::now();
#pragma omp parallel num_threads(threads) reduction(+ : sink)
  {
    __m512 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm512_set1_ps(static_cast<float>(k));
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (long i = 0; i < kSteps; ++i)
#pragma GCC unroll 16
      for (int k = 0; k < kChains; ++k) acc[k] = _mm512_fmadd_ps(acc[k], a, b);
    __m512 sum = acc[0];
    for (int k = 1; k < kChains; ++k) sum = _mm512_add_ps(sum, acc[k]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    for (float lane : lanes) sink += lane;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(sink);
  return 2.0 * 16 * kChains * static_cast<double>(kSteps) * threads * 1e-9 / seconds;
}

// The best of a few measurements, once per thread count and run; 0 without AVX-512.
inline double fma_roof(int threads) {
  if (!__builtin_cpu_supports("avx512f")) return 0.0;
  static std::map<int, double> roofs;
  auto found = roofs.find(threads);
  if (found != roofs.end()) return found->second;
  double best = 0.0;
  for (int k = 0; k < 5; ++k) best = std::max(best, fma_rate(threads));
  return roofs[threads] = best;
}
#else
inline double fma_rate(int) { return 0.0; }
inline double fma_roof(int) { return 0.0; }
#endif

// 1 and every processor, and 8 as well where the machine has another count.
inline void thread_count_arguments(benchmark::internal::Benchmark* b, long first) {
  const int all = std::max(1, omp_get_num_procs());
  b->Args({first, 1})->Args({first, all});
  if (all != 8) b->Args({first, 8});
}

}  // namespace kramol
