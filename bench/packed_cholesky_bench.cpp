// Cost of the solution of the normal equations (factorisation and inversion of the packed matrix)
// against the machine's FMA rate: n = 224, 509, 945 and 2,033 (the sucrose, large_p21c,
// 945-parameter and big_p1 orders) at -t1 and at every processor, on the threads the program
// gives a solution of that order.
// Counters: GFLOPs (n³ flops: n³/3 each for the factor, the inverse of the factor and the
// product of the inverse with its transpose, over the wall time), fma_roof and roof_fraction.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "fma_roof.hpp"
#include "solve/packed_cholesky.hpp"

namespace kramol {
namespace {

// A well-conditioned normal matrix of order n, packed by columns.
std::vector<float> normal_matrix(Word n) {
  std::mt19937 rng(2033u);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> ap(static_cast<std::size_t>(n * (n + 1) / 2));
  std::size_t k = 0;
  for (Word j = 0; j < n; ++j)
    for (Word i = j; i < n; ++i) ap[k++] = i == j ? static_cast<float>(n) : 0.1f * u(rng);
  return ap;
}

void BM_Solution(benchmark::State& state) {
  const Word n = state.range(0);
  const int threads = solve_thread_count(n, static_cast<int>(state.range(1)));
  const double roof = fma_roof(threads);
  const std::vector<float> matrix = normal_matrix(n);
  std::vector<float> ap;
  double seconds = 0.0;
  for (auto _ : state) {
    ap = matrix;
    const auto start = std::chrono::steady_clock::now();
    if (factor_packed_cholesky(ap.data(), n, threads) != 0) {
      state.SkipWithError("the matrix is not positive definite");
      return;
    }
    invert_packed_cholesky(ap.data(), n, threads);
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double order = static_cast<double>(n);
  const double rate = order * order * order * 1e-9 * static_cast<double>(state.iterations()) / std::max(1e-12, seconds);
  state.counters["GFLOPs"] = rate;
  state.counters["fma_roof"] = roof;
  state.counters["roof_fraction"] = roof > 0.0 ? rate / roof : 0.0;
}

void solution_arguments(benchmark::internal::Benchmark* b) {
  for (long n : {224, 509, 945, 2033}) thread_count_arguments(b, n);
}

BENCHMARK(BM_Solution)
    ->ArgNames({"n", "threads"})
    ->Apply(solution_arguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

}  // namespace
}  // namespace kramol
