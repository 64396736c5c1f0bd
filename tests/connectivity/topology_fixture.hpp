// Reads a small model through the instruction reader and the post-read set-up, then runs the
// connectivity stages on it, as build_connectivity would after resolving the references.
#pragma once

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "core/name_references.hpp"
#include "core/workspace.hpp"
#include "core/phases.hpp"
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
    generate_symmetry_equivalents(ws.a_length, ws.A, ws.aux_param_record, capacity, search);
  }
  // Stages 5 and 6.
  void connectivity(NeighbourSearch search = NeighbourSearch::kGrid) {
    build_residue_groups(ws.a_length, ws.b_length, ws.A, ws.B, ws.aux_param_record);
    build_connectivity_lists(ws.a_length, ws.A, ws.B, ws.aux_param_record, search);
  }
  float a(Word k) const { return ws.A.real(k); }
  std::string listing() {
    units().flush(kUnitLst);
    return read_file(dir_ / "job.lst");
  }

  ScratchDir dir_;
  Workspace ws;
};

// Pointer of the atom named `name` (first in list order), 0 when there is none.
inline Word atom_named(const TopologyModel& h, const std::string& name) {
  const RunState& rs = run_state;
  for (Word q = first_atom(rs); q <= rs.atom_last; q += kAtomWords) {
    std::string text = reference_text(h.a(q + kAtomNameRef - 1));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text == name) return q;
  }
  return 0;
}

// The connectivity list of atom q, end mark removed.
inline std::vector<Word> neighbour_list(const TopologyModel& h, Word q) {
  std::vector<Word> list;
  const Word before = static_cast<Word>(h.a(q + kAtomConnListWord - 1));
  if (before == 0) return list;
  for (Word k = before + 1;; ++k) {
    const float v = h.a(k);
    list.push_back(static_cast<Word>(std::abs(v)));
    if (v < 0.0f) break;
  }
  return list;
}

// Word of the auxiliary record holding the code reference of EQIV slot n.
inline Word eqiv_code_word(Word n) { return eqiv_slot_first_word(n) + kEqivSlotCodeRef - 1; }

inline std::vector<Word> symmetry_records() {
  std::vector<Word> records;
  for (Word r = run_state.fvar_last + 1; r <= run_state.symequiv_last; r += kSymequivWords) records.push_back(r);
  return records;
}

}  // namespace kramol::testing
