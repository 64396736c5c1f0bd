// Reads a small model through the instruction reader and the post-read set-up, then runs the
// connectivity stages on it, as build_connectivity would after resolving the references.
#pragma once

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "core/layout/connectivity_records.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/workspace.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "core/units.hpp"
#include "test_support.hpp"
#include "core/run_state.hpp"
#include "connectivity/connectivity_list.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol::testing {

inline constexpr Word kTestResolveCapacity = 100000;

// A model read from instruction text with initialise_tables_and_defaults, read_instructions and set_up_model, its work arrays open to
// the test. The listing goes to job.lst in a scratch folder.
class TopologyModel {
 public:
  static constexpr Word kALength = 200000;
  static constexpr Word kBLength = 50000;

  // With `console_to_stderr` a death test sees the fatal message.
  explicit TopologyModel(const std::string& ins, bool console_to_stderr = false) {
    units().close_all();
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    write_file(dir_ / "job.ins", ins);
    rs.job_name = (dir_ / "job").string();
    units().set_console([console_to_stderr](std::string_view s) {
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
    for (IntColumn* c : {&r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(ws.refl_block_length);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2}) c->allocate(ws.refl_block_length);
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
    set_up_model(ws);
    // The instruction list as reference resolution leaves it, here without BIND or FREE.
    ws.B.real(1) = 0.0f;
    rs.instr_list_top = 1;
  }
  ~TopologyModel() {
    units().close_all();
    units().reset_console();
  }

  // Stage 4.
  void symmetry_equivalents(NeighbourSearch search = NeighbourSearch::kGrid, Word capacity = kTestResolveCapacity) {
    generate_symmetry_equivalents(ws.A, ws.aux_param_record, capacity, search);
  }
  // Stages 5 and 6.
  void connectivity(NeighbourSearch search = NeighbourSearch::kGrid) {
    build_residue_groups(ws);
    build_connectivity_lists(ws, search);
  }
  float a(Word k) const { return ws.A.real(k); }
  ConstAtomView atom(Word q) const { return {ws.A, q}; }
  ConstSymequivView symequiv(Word r) const { return {ws.A, r}; }
  std::string listing() {
    units().flush(kUnitLst);
    return read_file(dir_ / "job.lst");
  }

  ScratchDir dir_;
  Workspace ws;
};

// Pointer of the atom named `name` (first in list order), 0 when there is none.
inline Word atom_named(const TopologyModel& h, const std::string& name) {
  for (const ConstAtomView atom : atom_records(h.ws.A, run_state)) {
    std::string text = reference_text(atom.name_ref());
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == name) return atom.base();
  }
  return 0;
}

// The connectivity list of atom q, end mark removed.
inline std::vector<Word> neighbour_list(const TopologyModel& h, Word q) {
  std::vector<Word> list;
  for (Word p : neighbours(h.atom(q))) list.push_back(p);
  return list;
}

// The code reference of EQIV slot n.
inline float eqiv_code(TopologyModel& h, Word n) { return EqivSlotView(h.ws.aux_param_record, n).code_ref(); }

inline std::vector<Word> symmetry_records(const TopologyModel& h) {
  std::vector<Word> records;
  for (const ConstSymequivView record : symequiv_records(h.ws.A, run_state)) records.push_back(record.base());
  return records;
}

}  // namespace kramol::testing
