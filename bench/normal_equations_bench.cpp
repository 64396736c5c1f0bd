// Cost of the normal-equation accumulation of one pass: n = 1,000 full-matrix parameters and
// 50,000 reflections, dealt to the threads in chunks as the block loop does, each thread adding
// into its own packed triangle. Counters: GFLOP/s per thread over the wall time (n(n + 1) + 4n
// flops per reflection) and over the threads' CPU time, and the chunk length; compare the thread
// counts for the speed-up.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <immintrin.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#include "structure_factors/normal_equations.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

constexpr Word kParams = 1000;
constexpr Word kReflections = 50000;

// One thread's column: the storage, then a chunk of derivative rows and the observations.
struct ThreadColumn {
  std::vector<float> column;
  Word d = 0, o = 0;
};

double thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

ThreadColumn make_column(Word chunk, unsigned seed) {
  ThreadColumn t;
  const Word store = ls_store_size_for(kParams, false);
  t.d = store + 1;
  t.o = t.d + kParams * chunk;
  t.column.assign(static_cast<std::size_t>(t.o + chunk), 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (Word k = t.d; k < t.o + chunk; ++k) t.column[static_cast<std::size_t>(k - 1)] = u(rng);
  return t;
}

void BM_NormalEquations(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Word chunk = state.range(1);
  std::vector<ThreadColumn> columns(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
  {
    // Each thread fills its own column, so its pages sit near it.
    const int t = omp_get_thread_num();
    columns[static_cast<std::size_t>(t)] = make_column(chunk, 1234u + static_cast<unsigned>(t));
  }
  const Word chunks = (kReflections + chunk - 1) / chunk;
  const Word vector_base = ls_store_size_for(kParams, false) - kParams + 1;
  double thread_cpu_seconds = 0.0;
  for (auto _ : state) {
#pragma omp parallel num_threads(threads) reduction(+ : thread_cpu_seconds)
    {
      const double start = thread_cpu_now();
      const int t = omp_get_thread_num();
      ThreadColumn& c = columns[static_cast<std::size_t>(t)];
      for (Word k = t; k < chunks; k += threads) {
        const Word m = std::min(chunk, kReflections - k * chunk);
        accumulate_normal_equations(kParams, m, c.d, vector_base, c.o, chunk, 1.1f, c.column.data());
      }
      thread_cpu_seconds += thread_cpu_now() - start;
    }
    benchmark::ClobberMemory();
  }
  const double flops_per_pass = static_cast<double>(kReflections) * (kParams * (kParams + 1) + 4 * kParams);
  state.counters["GFLOPs_per_thread"] = benchmark::Counter(
      flops_per_pass * 1e-9 / threads, benchmark::Counter::kIsIterationInvariantRate);
  // The same rate over the CPU time the threads were actually given: on a machine shared with
  // other work this shows the kernel's own per-thread rate at each thread count.
  state.counters["GFLOPs_per_thread_cpu"] =
      flops_per_pass * 1e-9 * static_cast<double>(state.iterations()) / thread_cpu_seconds;
  state.counters["chunk"] = static_cast<double>(chunk);
  state.counters["threads"] = threads;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The single-precision FMA peak of one core, for scale: 16 independent chains of 16-lane FMAs
// (AVX-512, compiled for it on its own as the accumulation kernel is).
__attribute__((target("avx512f"))) void BM_FmaPeak(benchmark::State& state) {
  constexpr int kChains = 16;
  constexpr long kSteps = 1 << 22;
  for (auto _ : state) {
    __m512 acc[kChains];
    for (int k = 0; k < kChains; ++k) acc[k] = _mm512_set1_ps(static_cast<float>(k));
    const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
    for (long i = 0; i < kSteps; ++i)
#pragma GCC unroll 16
      for (int k = 0; k < kChains; ++k) acc[k] = _mm512_fmadd_ps(acc[k], a, b);
    __m512 sum = acc[0];
    for (int k = 1; k < kChains; ++k) sum = _mm512_add_ps(sum, acc[k]);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["GFLOPs"] = benchmark::Counter(2.0 * 16 * kChains * static_cast<double>(kSteps) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FmaPeak)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_NormalEquations)
    ->ArgsProduct({{1, 2, 4, 8}, {64, 256}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace kramol
