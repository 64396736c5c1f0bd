// Cost of the connectivity of a generated 5,000-atom structure in P2(1)2(1)2(1): the bond
// geometry, the symmetry-image search (stage 4) and the connectivity lists (stages 5 and 6).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/workspace.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "connectivity/connectivity_list.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {
namespace {

constexpr int kAtoms = 5000;

// Zig-zag chains along c (1.49 A bonds), 3.6 A apart in a and b, filling one quarter of an
// 80 x 80 x 62 A cell; each chain bonds to its own translate across the c face (1.52 A), so the
// search makes symmetry images.
// Four-character names: a letter, a digit, then two base-36 characters (no keyword has a digit second).
std::string atom_name(int n) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return std::string{'C', kDigits[n / 1296], kDigits[(n / 36) % 36], kDigits[n % 36]};
}

std::string generated_structure() {
  std::ostringstream s;
  s << "TITL bench\nCELL 1.0 80 80 62 90 90 90\nZERR 4 0.01 0.01 0.01 0 0 0\nLATT -1\n"
       "SYMM 1/2-X, -Y, 1/2+Z\nSYMM -X, 1/2+Y, 1/2-Z\nSYMM 1/2+X, 1/2-Y, -Z\nSFAC C N O\nUNIT 12000 4000 4000\n"
       "MORE 0\n";
  s.setf(std::ios::fixed);
  s.precision(5);
  int n = 0;
  for (int i = 0; i < 11 && n < kAtoms; ++i)
    for (int j = 0; j < 11 && n < kAtoms; ++j)
      for (int k = 0; k < 49 && n < kAtoms; ++k) {
        ++n;
        const double x = (1.0 + 3.6 * i + (k % 2) * 0.8) / 80.0, y = (1.0 + 3.6 * j) / 80.0, z = (0.3 + 1.26 * k) / 62.0;
        const int type = n % 7 == 0 ? 3 : (n % 5 == 0 ? 2 : 1);
        s << atom_name(n) << " " << type << " " << x << " " << y << " " << z << " 11 0.03\n";
      }
  s << "HKLF 4\nEND\n";
  return s.str();
}

struct Model {
  Workspace ws;
  std::vector<float> a_words;
  std::vector<float> aux_words;
  RunState state;
};

Model& model() {
  static Model* m = [] {
    auto* m = new Model;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kramol_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "job.ins") << generated_structure();
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    rs.job_name = (dir / "job").string();
    units().set_console([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
    units().open_existing(kUnitIns, (dir / "job.ins").string());
    units().open_scratch(kUnitScratch4);
    rs.input_unit = rs.base_input_unit = kUnitIns;
    Workspace& ws = m->ws;
    ws.a_length = 2000000;
    ws.b_length = 200000;
    ws.A.allocate(ws.a_length);
    ws.B.allocate(ws.b_length, 1);
    ReflectionBuffers& r = ws.buffers;
    for (IntColumn* c : {&r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(ws.refl_block_length);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2}) c->allocate(ws.refl_block_length);
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
    set_up_model(ws);
    units().close_all();
    std::filesystem::remove_all(dir);
    ws.B.real(1) = 0.0f;
    rs.instr_list_top = 1;
    m->a_words.assign(ws.A.real_ptr(1), ws.A.real_ptr(1) + ws.a_length);
    for (Word k = 1; k <= kAuxRecordLength; ++k) m->aux_words.push_back(ws.aux_param_record(k));
    m->state = rs;
    return m;
  }();
  return *m;
}

void run_connectivity(benchmark::State& state, NeighbourSearch search) {
  Model& m = model();
  Workspace& ws = m.ws;
  Word records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(m.a_words.begin(), m.a_words.end(), ws.A.real_ptr(1));
    for (Word k = 1; k <= kAuxRecordLength; ++k) ws.aux_param_record(k) = m.aux_words[static_cast<std::size_t>(k - 1)];
    run_state = m.state;
    state.ResumeTiming();
    generate_symmetry_equivalents(ws.A, ws.aux_param_record, 100000, search);
    build_residue_groups(ws);
    build_connectivity_lists(ws, search);
    records = symequiv_records(ws.A, run_state).size();
    benchmark::DoNotOptimize(run_state.restr_base);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["atoms"] = static_cast<double>(atom_count(run_state));
  state.counters["list_words"] = static_cast<double>(run_state.restr_base);
}
void connectivity_5000_atoms_p212121(benchmark::State& state) { run_connectivity(state, NeighbourSearch::kGrid); }
BENCHMARK(connectivity_5000_atoms_p212121)->Unit(benchmark::kMillisecond);

// The same with every candidate scanned, for comparison (quadratic in the atoms).
void connectivity_5000_atoms_p212121_full_scan(benchmark::State& state) {
  run_connectivity(state, NeighbourSearch::kBruteForce);
}
BENCHMARK(connectivity_5000_atoms_p212121_full_scan)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace kramol
