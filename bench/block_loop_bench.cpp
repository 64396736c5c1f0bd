// Cost of the block loop of one pass: 80 atoms in P2_1/c (half of them anisotropic, every
// parameter refined: n = 601) and about 17,000 reflections in 28 blocks of 623, for 1 to 8 threads.
// "refinement" is a least-squares pass (structure factors, derivative rows, finishing and the
// normal equations, where the rank-m update of n(n + 1) flops per reflection dominates); "final"
// is the final pass (structure factors of h and -h only). Counter: reflections per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/workspace.hpp"
#include "core/layout/param_block.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "restraints/restraint_setup.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/cell_quantities.hpp"
#include "structure_factors/block_loop.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

// Words per reflection block: fill puts at most kBlockLength - 1 = 623 reflections in a block and
// sets its continuation flag separately. The same length sizes the workspace buffers and the block
// store.
constexpr Word kBlockLength = 624;
constexpr int kAtoms = 80;

// Builds the text written to job.ins. It holds the monoclinic cell, one SYMM operator, two
// scattering types and L.S. 4, then one atom line per i, closed by HKLF 4 and END.
std::string instructions() {
  std::string text =
      "TITL bench\nCELL 0.71073 12.1 13.3 14.2 90 104.5 90\nZERR 4 0.001 0.001 0.001 0 0.01 0\n"
      "LATT 1\nSYMM -X, 0.5+Y, 0.5-Z\nSFAC C O\nUNIT 160 160\nL.S. 4\nFVAR 1.0\n";
  for (int i = 0; i < kAtoms; ++i) {
    char line[160];
    // The coordinates step linearly with i, so every atom sits at a distinct position; for example
    // x runs from 0.05 at i = 0 to 0.8795 at i = 79.
    const double x = 0.05 + 0.0105 * i, y = 0.11 + 0.0087 * i, z = 0.07 + 0.0066 * i;
    // Odd i gives a carbon with a single displacement value (isotropic). Even i gives an oxygen
    // with six values (anisotropic), so 40 of the 80 atoms are anisotropic.
    if (i % 2 != 0) {
      std::snprintf(line, sizeof line, "C%d 1 %.4f %.4f %.4f 1.0 0.03\n", i, x, y, z);
    } else {
      std::snprintf(line, sizeof line, "O%d 2 %.4f %.4f %.4f 1.0 0.03 0.031 0.032 0.002 0.003 0.001\n", i, x, y, z);
    }
    text += line;
  }
  return text + "HKLF 4\nEND\n";
}

// The model of the first pass: read, set up, numbered; the reflections as blocks.
struct BenchModel {
  // Holds the model after reading, setup, connectivity and restraints; run passes its A and aux
  // record to the block loop.
  Workspace ws;
  PassNumbering numbering;
  // hkl and s2 are parallel: entry j of s2 is (sin θ/λ)² of hkl[j], and fill copies both with the
  // same index.
  std::vector<std::array<int, 3>> hkl;
  std::vector<float> s2;

  // The steps run in a fixed order: write the file, reset the global run state, open the units,
  // size the arrays, then read, set up and number the parameters.
  BenchModel() {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kramol_block_loop_bench";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "job.ins") << instructions();
    // Units left open by an earlier setup are closed before the global run state is replaced.
    units().close_all();
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    rs.job_name = (dir / "job").string();
    // Setup messages go to a console that discards them; the normal console is restored once
    // numbering is done.
    units().set_console([](std::string_view) {});
    units().open_existing(kUnitIns, (dir / "job.ins").string());
    units().open_scratch(kUnitScratch4);
    rs.input_unit = rs.base_input_unit = kUnitIns;
    ws.a_length = 200000;
    ws.b_length = 200000;
    ws.refl_block_length = kBlockLength;
    ws.A.allocate(ws.a_length);
    ws.B.allocate(ws.b_length, 1);
    ReflectionBuffers& r = ws.buffers;
    // The reflection buffers get only kBlockLength words each, matching ws.refl_block_length.
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(kBlockLength);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2}) c->allocate(kBlockLength);
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
    units().close(rs.input_unit);
    set_up_model(ws);
    build_connectivity(ws);
    set_up_restraints(ws);
    rs.basf_last = rs.restr_end;
    derive_cell_quantities(ws.A);
    // The weighting words from kWghtParams through kWghtF are zeroed. Then the Q constant,
    // exponential, overall scale and kStirDmin words are set to fixed values, so the pass does not
    // depend on values read from the file.
    for (Word k = kWghtParams; k <= kWghtF; ++k) ws.A.real(k) = 0.0f;
    ws.A.real(kWghtQConstant) = 1.0f;
    ws.A.real(kWghtQExponential) = 0.0f;
    ws.A.real(kOverallScale) = 1.0f;
    ws.A.real(kStirDmin) = 0.0f;
    rs.cycle_counter = 1;
    select_pass_parameters(ws.A, 1, false);
    link_exyz_eadp(ws.A);
    // Numbers the parameters refined in pass 1; numbering.n is the n = 601 of the refinement
    // benchmark.
    numbering = number_pass_parameters(ws.A, ws.aux_param_record, 1, anisotropy_delay(ws.A));
    units().reset_console();

    // Reflections with sin θ/λ below 0.77 (s² < 0.6) from the monoclinic cell of CELL.
    const WorkArray& A = ws.A;
    // h runs only from 0, and k and l from -18 to 18. Only the indices in this box whose s² is
    // below 0.6 are kept.
    for (int h = 0; h <= 18; ++h)
      for (int k = -18; k <= 18; ++k)
        for (int l = -18; l <= 18; ++l) {
          // The origin reflection is skipped; its s² is 0.
          if (h == 0 && k == 0 && l == 0) continue;
          const double q = reciprocal_s2(A, h, k, l);
          if (q < 0.6) {
            hkl.push_back({h, k, l});
            s2.push_back(static_cast<float>(q));
          }
        }
  }

  // (sin θ/λ)² from the cell of A, in double.
  static double reciprocal_s2(const WorkArray& A, int h, int k, int l) {
    const double pi = std::acos(-1.0);
    const double a = A.real(kCellParams), b = A.real(kCellParams + 1), c = A.real(kCellParams + 2);
    // Only β is read, because the formula below assumes α = γ = 90°.
    const double be = A.real(kCellAngles + 1) * pi / 180;  // monoclinic: alpha = gamma = 90
    const double sb = std::sin(be), cb = std::cos(be);
    // Gives 1/d² for a monoclinic cell, so q/4 is (sin θ/λ)². For (1,0,0): a² sin²β = 146.41 ×
    // 0.9373 = 137.2, so 1/d² = 0.00729 and s² = 0.00182.
    const double q = h * h / (a * a * sb * sb) + k * k / (b * b) + l * l / (c * c * sb * sb) -
                     2.0 * h * l * cb / (a * c * sb * sb);
    return q / 4.0;
  }

  // Ceiling of the reflection count over 623 per block. For 17,000 reflections, (17000 + 622) /
  // 623 = 28 blocks.
  Word blocks() const { return (static_cast<Word>(hkl.size()) + kBlockLength - 2) / (kBlockLength - 1); }

  // Copies the reflections into the store block by block. Block b takes entries (b-1)·623 onward,
  // and the last block takes only the remainder.
  void fill(PassBlockStore& store) const {
    const Word per_block = kBlockLength - 1;
    for (Word b = 1; b <= blocks(); ++b) {
      const BlockColumns c = store.block(b);
      const Word first = (b - 1) * per_block;
      const Word count = std::min<Word>(per_block, static_cast<Word>(hkl.size()) - first);
      for (Word i = 0; i < count; ++i) {
        const auto& r = hkl[static_cast<std::size_t>(first + i)];
        c.batch[i] = 1;
        c.h[i] = r[0];
        c.k[i] = r[1];
        c.l[i] = r[2];
        // Every reflection gets the same Fo² of 100 and σ of 1; the timing depends on the count,
        // not on the values.
        c.fo2[i] = 100.0f;
        c.sigma[i] = 1.0f;
        c.s2[i] = s2[static_cast<std::size_t>(first + i)];
        c.lambda[i] = 0.71073f;
      }
      // All three counts are set to the reflections actually in the block. The continuation flag
      // is 1 on every block but the last, which marks where the pass ends.
      c.count() = c.refined_count() = c.kept_count() = static_cast<std::int32_t>(count);
      c.continuation() = b < blocks() ? 1 : 0;
    }
  }
};

// The function-local static builds the model on the first call only, and every benchmark run
// shares it.
BenchModel& model() {
  static BenchModel m;
  return m;
}

void run(benchmark::State& state, bool final_pass) {
  BenchModel& m = model();
  const int threads = static_cast<int>(state.range(0));
  // The final pass uses n = 0, so its storage holds no normal-equation words.
  const Word n = final_pass ? 0 : m.numbering.n;
  // 200 reflections per chunk.
  const Word b_length = ls_store_size_for(n, false) + (4 + 2 * n + 37 + 2) * 200 + 16;
  const LsStorage storage = plan_ls_storage(n, false, final_pass, b_length, kBlockLength, 100000,
                                            run_state.sfac_last, run_state.latt_last);
  const BlockPass pass = make_block_pass(m.ws.A, m.ws.aux_param_record, storage, m.numbering.n,
                                         m.numbering.exti_param_number, final_pass);
  PassBlockStore store;
  store.allocate(kBlockLength, m.blocks());
  ColumnArray B;
  // B gets one column of b_length words per thread.
  B.allocate(b_length, threads);
  RealColumn final_sums(kFinalPassSumCount);
  for (auto _ : state) {
    state.PauseTiming();
    // The store is refilled with timing paused, so every timed pass starts from the same block
    // columns and the copy is not counted.
    m.fill(store);
    state.ResumeTiming();
    run_block_loop(pass, m.ws.A, B, m.ws.aux_param_record, store, final_sums, threads);
  }
  // kIsRate divides the reflections processed over all iterations by the elapsed time, giving
  // reflections per second.
  state.counters["refl_per_s"] = benchmark::Counter(static_cast<double>(m.hkl.size()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["n"] = static_cast<double>(n);
  state.counters["chunk"] = static_cast<double>(pass.chunk_length);
}

void BM_block_loop_refinement(benchmark::State& state) { run(state, false); }
void BM_block_loop_final(benchmark::State& state) { run(state, true); }

// UseRealTime reports wall time, which is what the thread counts change; CPU time of the main
// thread would not show it.
BENCHMARK(BM_block_loop_refinement)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_block_loop_final)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kramol
