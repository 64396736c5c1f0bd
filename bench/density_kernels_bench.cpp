// Cost of the inner loops of the difference-density pass before the first cycle: the atom sum per
// (reflection, atom, operator) and the two syntheses at a trial point per (reflection, point,
// operator), and the block finishing per reflection. Counter ns_per_term: seconds per term (shown
// with SI prefix).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "constraints/density_kernels.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"

namespace {

using namespace kramol;

// Parallel per-reflection columns of length n, filled with varied but deterministic values. The
// index columns are 2π times integers from -15..15, -11..11 and -20..20; for example i = 3 gives
// hp = 2π·6.
struct Columns {
  int n;
  std::vector<float> hp, kp, lp, shift, t, f, fdp, a, b, c1, c2;
  explicit Columns(int n_)
      : n(n_), hp(n), kp(n), lp(n), shift(n), t(n, 0.8f), f(n, 4.0f), fdp(n, 0.01f), a(n), b(n), c1(n), c2(n) {
    for (int i = 0; i < n; ++i) {
      hp[i] = 6.2831855f * static_cast<float>((i * 7) % 31 - 15);
      kp[i] = 6.2831855f * static_cast<float>((i * 3) % 23 - 11);
      lp[i] = 6.2831855f * static_cast<float>((i * 5) % 41 - 20);
      // The shift column alternates 0 and π between even and odd entries.
      shift[i] = 3.1415927f * static_cast<float>(i & 1);
      c1[i] = 0.1f * static_cast<float>(i % 13);
      c2[i] = -0.05f * static_cast<float>(i % 7);
    }
  }
};

void BM_AtomSum(benchmark::State& state) {
  Columns c(static_cast<int>(state.range(0)));
  const float xyz[3] = {0.123f, 0.456f, 0.789f};
  for (auto _ : state) {
    // The atom's terms are added into a and b, so those columns keep growing over the iterations.
    add_atom_to_structure_factors(c.a.data(), c.b.data(), c.hp.data(), c.kp.data(), c.lp.data(), c.shift.data(),
                                  c.t.data(), c.f.data(), c.fdp.data(), xyz, 1.0f, c.n);
    benchmark::DoNotOptimize(c.a.data());
  }
  // kIsIterationInvariantRate gives terms per second (n times the iterations over the time), and
  // kInvert turns it into seconds per term.
  state.counters["ns_per_term"] =
      benchmark::Counter(static_cast<double>(c.n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
// 623 is the number of reflections in one block of the default length; 125 is a shorter case.
BENCHMARK(BM_AtomSum)->Arg(125)->Arg(623);

void BM_SynthesesAtPoint(benchmark::State& state) {
  Columns c(static_cast<int>(state.range(0)));
  // Only the first five probe words are given; any further words up to kProbeWords are zero.
  float probe[kProbeWords] = {0.0f, 0.0f, 0.3f, 0.2f, 0.1f};
  for (auto _ : state) {
    add_syntheses_at_point(probe, c.hp.data(), c.kp.data(), c.lp.data(), c.shift.data(), c.a.data(), c.b.data(),
                           c.c1.data(), c.c2.data(), c.n);
    benchmark::DoNotOptimize(probe);
  }
  state.counters["ns_per_term"] =
      benchmark::Counter(static_cast<double>(c.n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_SynthesesAtPoint)->Arg(125)->Arg(623);

void BM_FinishBlock(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // A holds only 300 words; the benchmark sets just the words that finish_density_block reads
  // here.
  WorkArray A(300);
  A.real(kWghtParams) = 0.04f;
  A.real(kExtiSwatG) = -9.0e9f;
  A.real(kSwatU) = -999.0f;
  // These bounds are written into the global run_state, which the finishing call sees.
  run_state.restr_end = 250;
  run_state.basf_last = 250;
  AuxRecord aux;
  aux.clear();
  Columns c(n);
  std::vector<float> w(n), fo2(n), sigma(n, 1.0f), s2(n, 0.2f), lambda(n, 0.71073f);
  std::vector<std::int32_t> batch(n, 1), h(n, 1), k(n, 2), l(n, 3);
  for (int i = 0; i < n; ++i) fo2[i] = static_cast<float>(i % 50);
  for (auto _ : state) {
    // a and b are reset inside the timed loop, so every call finishes the same input; the reset is
    // counted in the time.
    for (int i = 0; i < n; ++i) c.a[i] = 1.0f + static_cast<float>(i % 5), c.b[i] = 0.5f;
    DensityBlock blk{c.a.data(), c.b.data(), c.c1.data(), c.c2.data(), w.data(), fo2.data(), sigma.data(), s2.data(),
                     lambda.data(), batch.data(), h.data(), k.data(), l.data(), n};
    // A fresh ScaleSums each iteration keeps the sums from carrying over between calls.
    ScaleSums sums;
    finish_density_block(sums, blk, A, aux);
    benchmark::DoNotOptimize(sums);
  }
  state.counters["ns_per_term"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(BM_FinishBlock)->Arg(125)->Arg(623);

}  // namespace
