// Cost of the normal-equation accumulation of one pass against the machine's FMA rate: n = 224,
// 509, 945 and 2,033 full-matrix parameters (the sucrose, large_p21c, 945-parameter and big_p1
// orders) over the reflections of a pass of that size (sucrose 18,544, large_p21c 29,978, the
// bench jobs 59,253), dealt as the block loop deals them: blocks of the default block length,
// each one derivative chunk, the whole rounds block b to thread b modulo the threads and the last
// blocks in pieces (deal_refinement_blocks), each thread adding into its
// own packed triangle and, with its chunks done, helping the others with their tile pairs; at 1
// thread and at every processor.
// Counters: GFLOPs (n(n + 1) + 4n flops per reflection over the wall time), fma_roof (the
// single-precision FMA rate of the same number of threads, measured once in this run with
// BM_FmaRoof's loop) and roof_fraction, their ratio.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "core/workspace.hpp"
#include "fma_roof.hpp"
#include "structure_factors/block_loop.hpp"
#include "structure_factors/normal_equations.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

// Reflections of a block (the last word of a block holds its continuation flag), and so of its
// one chunk while the thread's column has room for it.
constexpr Word kChunk = kDefaultReflBlockLength - 1;

// Reflections of the refinement pass whose parameter count is n.
Word pass_reflections(Word n) {
  if (n <= 224) return 18544;
  if (n <= 509) return 29978;
  return 59253;
}

#if defined(__x86_64__) && defined(__GNUC__)
void BM_FmaRoof(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  if (!__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("the FMA loop needs AVX-512");
    return;
  }
  double best = 0.0;
  for (auto _ : state) best = std::max(best, fma_rate(threads));
  state.counters["GFLOPs"] = best;
}
#endif

// One thread's column: the storage, then a chunk of derivative rows and the observations.
struct ThreadColumn {
  std::vector<float> column;
  Word d = 0, o = 0;
};

ThreadColumn make_column(Word n, unsigned seed) {
  ThreadColumn t;
  const Word store = ls_store_size_for(n, false);
  t.d = store + 1;
  t.o = t.d + n * kChunk;
  t.column.assign(static_cast<std::size_t>(t.o + kChunk), 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (Word k = t.d; k < t.o + kChunk; ++k) t.column[static_cast<std::size_t>(k - 1)] = u(rng);
  return t;
}

void BM_Accumulation(benchmark::State& state) {
  const Word n = state.range(0);
  const int threads = static_cast<int>(state.range(1));
  const double roof = fma_roof(threads);
  std::vector<ThreadColumn> columns(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
  {
    // Each thread fills its own column, so its pages sit near it.
    const int t = omp_get_thread_num();
    columns[static_cast<std::size_t>(t)] = make_column(n, 1234u + static_cast<unsigned>(t));
  }
  const Word reflections = pass_reflections(n);
  const Word chunks = (reflections + kChunk - 1) / kChunk;
  const Word vector_base = ls_store_size_for(n, false) - n + 1;
  std::vector<int> refined(static_cast<std::size_t>(chunks));
  for (Word k = 0; k < chunks; ++k) {
    refined[static_cast<std::size_t>(k)] = static_cast<int>(std::min(kChunk, reflections - k * kChunk));
  }
  const auto deal = deal_refinement_blocks(refined, threads, kMinPieceReflections, [](Word, int) { return true; });
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TilePairSharing sharing(threads);
#pragma omp parallel num_threads(threads)
    {
      const int t = omp_get_thread_num();
      ThreadColumn& c = columns[static_cast<std::size_t>(t)];
      SharedTilePairs* shared = threads > 1 ? sharing.share(t + 1) : nullptr;
      bool first = true;
      for (const BlockPiece& piece : deal[static_cast<std::size_t>(t)]) {
        // A share's first chunk stores its sums over the column, as in the block loop.
        const NormalEquationChunk rows{.parameters = n, .reflections = piece.to - piece.from,
                                       .derivative_rows = c.d + piece.from, .row_stride = kChunk,
                                       .observed = c.o + piece.from, .calc_vector = vector_base};
        accumulate_normal_equations(rows, 1.1f, c.column.data(), c.column.data(), first ? ChunkSums::kStore : ChunkSums::kAdd,
                                    shared);
        first = false;
      }
      // A thread done with its chunks helps the others with their tile pairs, as in the block loop.
      sharing.share_done();
      if (threads > 1) sharing.help_until_all_done(t + 1);
    }
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double flops = static_cast<double>(reflections) * static_cast<double>(n * (n + 1) + 4 * n);
  const double rate = flops * 1e-9 * static_cast<double>(state.iterations()) / std::max(1e-12, seconds);
  state.counters["GFLOPs"] = rate;
  state.counters["fma_roof"] = roof;
  state.counters["roof_fraction"] = roof > 0.0 ? rate / roof : 0.0;
}

void accumulation_arguments(benchmark::internal::Benchmark* b) {
  for (long n : {224, 509, 945, 2033}) thread_count_arguments(b, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
void roof_arguments(benchmark::internal::Benchmark* b) {
  const int all = std::max(1, omp_get_num_procs());
  b->Arg(1)->Arg(all);
  if (all != 8) b->Arg(8);
}
BENCHMARK(BM_FmaRoof)->ArgName("threads")->Apply(roof_arguments)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_Accumulation)
    ->ArgNames({"n", "threads"})
    ->Apply(accumulation_arguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
}  // namespace kramol
