// Cost of one restraint pass on a large model: the 112 anisotropic atoms of the big_p1bar
// benchmark job (1,017 parameters) with RIGU, SIMU and DELU on every bond and 1,3 pair, a FLAT
// per ring and antibumping -- about 2,000 restraints, each a distance, volume or displacement
// restraint of 2 to 12 parameters added to the packed full matrix by the sparse update. Compare
// with the time of one structure-factor pass of the same job (phase "Structure factors and
// derivatives" of its time profile). Counter: restraints per pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "constraints/xh_distances.hpp"
#include "core/free_variables.hpp"
#include "core/layout/param_block.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "restraints/restraint_setup.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/workspace.hpp"
#include "reflections/cell_quantities.hpp"
#include "restraints/restraint_pass.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;

// Residue-like restraints on every bond of the model, inserted before FVAR.
constexpr const char* kRestraints =
    "RIGU\nSIMU\nDELU\nBUMP 0.02\n"
    "FLAT C1A C2A C3A C4A C5A C6A\nFLAT C1B C2B C3B C4B C5B C6B\n";

std::string job_text() {
  const char* data = std::getenv("KRAMOL_SHARED_DATA");
  const fs::path ins = fs::path(data != nullptr ? data : KRAMOL_SHARED_DATA) / "bench/big_p1bar/big_p1bar.ins";
  std::ifstream in(ins);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const std::size_t fvar = text.find("FVAR");
  if (fvar == std::string::npos) return {};
  text.insert(fvar, kRestraints);
  return text;
}

struct LargeModel {
  Workspace ws;
  fs::path dir;
  Word n = 0;
  bool ok = false;

  LargeModel() {
    const std::string text = job_text();
    if (text.empty()) return;
    dir = fs::temp_directory_path() / "kramol-restraint-bench";
    fs::create_directories(dir);
    std::ofstream(dir / "job.ins") << text;
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    rs.job_name = (dir / "job").string();
    units().set_console([](std::string_view) {});
    units().create(kUnitLst, (dir / "job.lst").string());
    rs.unit_lst = kUnitLst;
    units().open_existing(kUnitIns, (dir / "job.ins").string());
    units().open_scratch(kUnitScratch4);
    rs.input_unit = rs.base_input_unit = kUnitIns;
    ws.A.allocate(ws.a_length);
    ws.B.allocate(ws.b_length, 1);
    ReflectionBuffers& r = ws.buffers;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(ws.refl_block_length);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2, &r.refl_s2, &r.refl_lambda})
      c->allocate(ws.refl_block_length);
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
    units().close(rs.input_unit);
    set_up_model(ws);
    build_connectivity(ws);
    set_up_restraints(ws);
    decode_atom_parameters(ws.A);
    const auto d = default_xh_distances(false, ws.A.real(kTempCelsius));
    for (Word i = 0; i < kXhEntries; ++i) ws.A.real(kXhDistanceTable + i) = d[static_cast<std::size_t>(i)];
    derive_cell_quantities(ws.A);
    ws.A.real(kAntibumpS) = ws.A.real(kBumpS);
    ws.A.real(kLsCycles) = 5.1f;
    ws.A.real(kBlocTypeSwitch) = static_cast<float>(select_pass_parameters(ws.A, 1, false));
    link_exyz_eadp(ws.A);
    n = number_pass_parameters(ws.A, ws.aux_param_record, 1, 0).n;
    rs.ls_param_count = n;
    rs.ls_vector_base = n * (n + 3) / 2 + 1;
    rs.cycle_counter = 1;
    ok = true;
  }

  // One restraint pass of the first cycle, from agreement sums of a typical pass.
  void restraint_pass() {
    WorkArray& A = ws.A;
    run_state.ls_param_total = n;
    A.real(kNData) = 59253.0f;
    A.real(kSumWFo4) = 5.0e6f;
    A.real(kSumWFo2Fc2) = 4.9e6f;
    A.real(kSumWFc4) = 4.85e6f;
    A.real(kSumWFc2) = 9.0e4f;
    ws.aux_param_record(kEsdReflectionCount) = 59253.0f;
    apply_restraints(ws);
  }
};

void BM_restraint_pass(benchmark::State& state) {
  static LargeModel model;
  if (!model.ok) {
    state.SkipWithError("benchmark job not found (KRAMOL_SHARED_DATA)");
    return;
  }
  for (auto _ : state) {
    model.restraint_pass();
    benchmark::DoNotOptimize(model.ws.B.real(1));
  }
  state.counters["restraints"] = model.ws.A.real(kRestraintCount);
  state.counters["parameters"] = static_cast<double>(model.n);
}
BENCHMARK(BM_restraint_pass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kramol
