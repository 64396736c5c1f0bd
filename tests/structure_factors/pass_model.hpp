// A model as the first pass sees it: instruction text read, set up, connectivity built, parameter
// values decoded, the X-H distance table and the cell quantities in place. The pass steps under
// test (hydrogen placement, result file, PDB file) then run on it in this process.
#pragma once

#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "constraints/xh_distances.hpp"
#include "core/free_variables.hpp"
#include "core/name_references.hpp"
#include "core/workspace.hpp"
#include "core/layout/param_block.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/cell_quantities.hpp"
#include "test_support.hpp"

namespace kramol::testing {

// A monoclinic cell (beta = 100 degrees) without symmetry and the types C H N O F S.
inline constexpr const char* kPassCellHeader =
    "TITL pass model\n"
    "CELL 0.71073 10 11 12 90 100 90\n"
    "ZERR 2 0.001 0.001 0.001 0 0.01 0\n"
    "LATT -1\n"
    "SFAC C H N O F S\n"
    "UNIT 8 8 4 4 4 4\n"
    "L.S. 0\n";

class PassModel {
 public:
  static constexpr Word kALength = 200000;
  static constexpr Word kBLength = 50000;

  // With `console_to_stderr` a death test sees the messages written to the console;
  // `after_connectivity` runs where the main program sets up the restraints.
  explicit PassModel(const std::string& ins, bool console_to_stderr = false,
                     const std::function<void(Workspace&)>& after_connectivity = {}) {
    units().close_all();
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    write_file(dir_ / "job.ins", ins);
    rs.job_name = (dir_ / "job").string();
    units().set_console([this, console_to_stderr](std::string_view s) {
      console_.append(s);
      if (console_to_stderr) std::cerr << s;
    });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    rs.unit_lst = kUnitLst;
    units().open_existing(kUnitIns, (dir_ / "job.ins").string());
    units().open_scratch(kUnitScratch4);
    rs.input_unit = rs.base_input_unit = kUnitIns;
    ws.a_length = kALength;
    ws.b_length = kBLength;
    ws.A.allocate(kALength);
    ws.B.allocate(kBLength, 1);
    ReflectionBuffers& r = ws.buffers;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(ws.refl_block_length);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2, &r.refl_s2, &r.refl_lambda}) {
      c->allocate(ws.refl_block_length);
    }
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
    units().close(rs.input_unit);
    set_up_model(ws);
    build_connectivity(ws);
    if (after_connectivity) after_connectivity(ws);
    decode_atom_parameters(ws.A);
    const auto d = default_xh_distances(ws.aux_param_record(kNeutFlag) > 0.5f, ws.A.real(kTempCelsius));
    for (Word i = 0; i < kXhEntries; ++i) ws.A.real(kXhDistanceTable + i) = d[static_cast<std::size_t>(i)];
    derive_cell_quantities(ws.A);
    rs.work_top = rs.basf_last;
    rs.cycle_counter = 1;
  }
  ~PassModel() {
    units().close_all();
    units().reset_console();
  }
  PassModel(const PassModel&) = delete;
  PassModel& operator=(const PassModel&) = delete;

  WorkArray& A() { return ws.A; }
  AuxRecord& aux() { return ws.aux_param_record; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& console() const { return console_; }
  std::string listing() {
    units().flush(kUnitLst);
    return read_file(dir_ / "job.lst");
  }

  // Pointer of the first atom named `name`, 0 when there is none.
  Word atom(const std::string& name) {
    for (const ConstAtomView atom : atom_records(std::as_const(ws.A), run_state)) {
      std::string text = reference_text(atom.name_ref());
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (text == name) return atom.base();
    }
    return 0;
  }
  // Cartesian coordinates (A) of the atom's position words.
  std::array<double, 3> cartesian(Word q) {
    const WorkArray& A = ws.A;
    const ConstAtomView atom(A, q);
    const double x = atom.x(), y = atom.y(), z = atom.z();
    return {A.real(kOrthMatrix) * x + A.real(kOrthMatrix + 1) * y + A.real(kOrthMatrix + 2) * z,
            A.real(kOrthMatrix + 3) * y + A.real(kOrthMatrix + 4) * z, A.real(kOrthMatrix + 5) * z};
  }

  Workspace ws;

 private:
  ScratchDir dir_;
  std::string console_;
};

}  // namespace kramol::testing
