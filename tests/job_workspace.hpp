// A job in a scratch folder as the main program opens it: job.ins written and job.hkl copied, the
// listing, instruction and scratch units open, the console captured, a workspace of the given
// sizes with its reflection buffers; and the phases from reading to the constraint set-up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "restraints/restraint_setup.hpp"
#include "reflections/reflection_input.hpp"
#include "constraints/constraint_setup.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/workspace.hpp"
#include "test_support.hpp"

namespace kramol::testing {

class JobWorkspace {
 public:
  JobWorkspace(const std::string& ins, const std::filesystem::path& hkl, Word a_length, Word b_length) {
    write_file(file(".ins"), ins);
    std::filesystem::copy_file(hkl, file(".hkl"));
    units().close_all();
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    rs.job_name = (dir_ / "job").string();
    units().set_console([this](std::string_view s) { console_.append(s); });
    units().create(kUnitLst, file(".lst").string());
    rs.unit_lst = kUnitLst;
    units().open_existing(kUnitIns, file(".ins").string());
    rs.input_unit = rs.base_input_unit = kUnitIns;
    for (int unit : {kUnitScratch2, kUnitScratch4, kUnitScratch8}) units().open_scratch(unit);
    ws.a_length = a_length;
    ws.b_length = b_length;
    ws.A.allocate(ws.a_length);
    ws.B.allocate(ws.b_length, 1);
    ReflectionBuffers& r = ws.buffers;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(ws.refl_block_length);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2, &r.refl_s2, &r.refl_lambda, &r.refl_fc_b,
                          &r.refl_extra_a, &r.refl_extra_b, &r.refl_fc_factor})
      c->allocate(ws.refl_block_length);
  }
  ~JobWorkspace() {
    units().close_all();
    units().reset_console();
    run_state = RunState{};
  }
  JobWorkspace(const JobWorkspace&) = delete;
  JobWorkspace& operator=(const JobWorkspace&) = delete;

  // Reading, set-up, connectivity, restraints, the reflections and the constraint set-up, as the
  // main program runs them before the first pass.
  void set_up_through_constraints() {
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
    set_up_model(ws);
    build_connectivity(ws);
    set_up_restraints(ws);
    units().open_existing(kUnitHkl, file(".hkl").string());
    read_reflections(ws);
    set_up_constraints(ws);
  }

  std::filesystem::path file(const std::string& extension) const { return dir_ / ("job" + extension); }
  const std::string& console() const { return console_; }

  Workspace ws;

 private:
  ScratchDir dir_;
  std::string console_;
};

}  // namespace kramol::testing
