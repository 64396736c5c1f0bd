// Cost of merging: 10^6 reduced observations of about 150,000 unique reflections through the merge
// scratch unit, the direct-addressed table in B (one slice, or many with a small B), the blocks
// and the completeness statistics. The merge is three passes over the observations per slice.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "core/workspace.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/reflection_store.hpp"

namespace {

using namespace kramol;

struct Observation {
  int h, k, l;
  float fo2, sigma, s2;
};

constexpr Word kBlockLength = 624;
constexpr Word kALength = 4000;
constexpr Word kBasfLast = 3000;
constexpr std::size_t kObservations = 1000000;

// Unique reflections over h -25..25, k 0..40, l 0..70, each measured 1 to 12 times, shuffled.
const std::vector<Observation>& observations() {
  static const std::vector<Observation> data = [] {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> times(1, 12);
    std::uniform_real_distribution<float> intensity(0.0f, 1000.0f);
    std::uniform_real_distribution<float> noise(-5.0f, 5.0f);
    std::vector<Observation> out;
    out.reserve(kObservations + 12);
    for (int l = 0; l <= 70 && out.size() < kObservations; ++l)
      for (int k = 0; k <= 40 && out.size() < kObservations; ++k)
        for (int h = -25; h <= 25 && out.size() < kObservations; ++h) {
          const float base = intensity(rng);
          const float s2 = 0.0001f * static_cast<float>(h * h + k * k + l * l);
          for (int t = times(rng); t > 0 && out.size() < kObservations; --t)
            out.push_back({h, k, l, base + noise(rng), 2.0f + 0.01f * base, s2});
        }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return data;
}

struct MergeRun {
  WorkArray A{kALength};
  ColumnArray B;
  AuxRecord aux;
  ReflectionBuffers buffers;
  ReflectionStore store;

  explicit MergeRun(Word b_length) {
    units().close_all();
    units().set_console([](std::string_view) {});  // the summary lines are not part of the cost
    run_state = RunState{};
    RunState& rs = run_state;
    units().open_scratch(kUnitScratch2);
    units().open_scratch(kUnitScratch8);
    B.allocate(b_length, 1);
    for (IntColumn* c : {&buffers.refl_h, &buffers.refl_k, &buffers.refl_l, &buffers.refl_batch})
      c->allocate(kBlockLength);
    for (RealColumn* c : {&buffers.refl_fo2, &buffers.refl_sigma, &buffers.refl_fc2, &buffers.refl_s2,
                          &buffers.refl_lambda})
      c->allocate(kBlockLength);
    SymopView identity(A, kFirstSymop);
    for (int i = 1; i <= 3; ++i) identity.rotation(i, i) = 1.0f;
    rs.symop_last = kFirstSymop;
    rs.latt_last = first_lattice_entry(rs);
    MutableLattView primitive(A, rs.latt_last);
    primitive.sign() = 1.0f;
    for (int i = 1; i <= 3; ++i) primitive.stored(i) = kLattTranslationOffset;
    rs.restr_end = rs.basf_last = kBasfLast;
    rs.work_top = first_omit_hkl_entry(rs) - kOmitHklWords;  // no OMIT h k l
    A.real(kWavelength) = 0.71073f;
    A.real(kMergCode) = 2.0f;
    A.real(kOmitSHalf) = -1.0f;
    // The reduced-index limits of the reading: h -25..25, k 0..40, l 0..70.
    A.real(kHklLimitsMerged) = -25.0f;
    A.real(kHklLimitsMerged + 1) = 25.0f;
    A.real(kHklLimitsMerged + 3) = 40.0f;
    A.real(kHklLimitsMerged + 5) = 70.0f;

    store.bind(b_length, kBlockLength, buffers, A, B, aux);
  }
  ~MergeRun() {
    units().close_all();
    units().reset_console();
  }
};

// Range 0: the B length in words (8,000,000 is the default; 200,000 needs about nine slices).
void merge_million_observations(benchmark::State& state) {
  const auto& data = observations();
  for (auto _ : state) {
    state.PauseTiming();
    MergeRun run(state.range(0));
    state.ResumeTiming();
    for (const Observation& o : data) merge_add(run.store, o.h, o.k, o.l, o.fo2, o.sigma, o.s2);
    merge_reflections(run.store);
    finish_blocks(run.store);
    benchmark::DoNotOptimize(run.store.unique_count);
    state.counters["unique"] = static_cast<double>(run.store.unique_count);
    state.counters["blocks"] = static_cast<double>(run_state.refl_block_count);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(merge_million_observations)->Arg(8000000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
