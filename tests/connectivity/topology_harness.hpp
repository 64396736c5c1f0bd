// Reads a model, runs the post-read set-up and the first stages of build_connectivity, and describes the
// instruction entries and atom references that result in readable text.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/name_references.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "instructions/reader_harness.hpp"
#include "connectivity/atom_references.hpp"
#include "connectivity/residue_expansion.hpp"

namespace kramol::testing {

// A cell and the types C, H, O, then the model lines and the end.
inline std::string model(const std::string& lines) { return std::string(kModelHeader) + lines + "HKLF 4\nEND\n"; }

// An isotropic atom line of type `sfac` at a position that does not matter to the references.
inline std::string atom(const std::string& name, int sfac = 1) {
  return name + " " + std::to_string(sfac) + " 0.1 0.2 0.3 11 0.05\n";
}

inline std::string ref_text(float reference) {
  std::string t = reference_text(reference);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

class TopologyHarness {
 public:
  // Reads and sets up `ins` in this process (the reading is checked in a child first).
  bool load(const std::string& ins) {
    if (!read_cleanly(h_, ins)) return false;
    h_.setup();
    return true;
  }
  // For death tests: the console goes to stderr, where EXPECT_EXIT sees it.
  void load_expecting_error(const std::string& ins) {
    h_.read_expecting_error(ins);
    h_.setup();
  }
  // The stages in this process after a run in a child, so that an unexpected fatal error fails
  // the test instead of ending the test program.
  bool expanded() { return runs_cleanly([](TopologyHarness& t) { t.expand(); }); }
  bool resolved() { return runs_cleanly([](TopologyHarness& t) { t.resolve(); }); }

  // The stages alone (inside death tests).
  void expand() {
    build_residue_table(h_.work_array(), work_);
    expand_residue_instructions(h_.workspace(), aliases_, work_);
  }
  void resolve() {
    expand();
    resolve_atom_references(h_.workspace(), aliases_, work_);
  }

  // Entries with code `code` between `from` and `to` (exclusive) as "q n1_s1 n2_s2 ..." (names as
  // stored, with the qualifier first).
  std::vector<std::string> named_entries(int code, int numbers) {
    std::vector<std::string> out;
    ColumnArray& B = h_.instruction_list();
    for_each_entry(B, run_state.instr_list_end, [&](EntryView& e) {
      if (e.code() != code) return;
      const Word q = entry_qualifier_word(numbers);
      std::string text = ref_text(e.word(q));
      for (Word k = q + 1; k < e.length(); k += 2) {
        text.append(" ").append(ref_text(e.word(k))).append("_").append(ref_text(e.word(k + 1)));
      }
      out.push_back(text);
    });
    return out;
  }

  // Resolved entries with code `code`: the atoms of each, described by `label`.
  std::vector<std::string> resolved_entries(int code, int numbers) {
    std::vector<std::string> out;
    ColumnArray& B = h_.instruction_list();
    for (Word p = run_state.instr_list_end; p < run_state.instr_list_top;) {
      EntryView e(B, p);
      if (e.code() == code) {
        std::string text;
        for (Word k = kEntryNumbers + numbers; k <= e.length(); ++k) {
          if (!text.empty()) text.append(" ");
          text.append(label(static_cast<Word>(e.word(k))));
        }
        out.push_back(text);
      }
      p += e.length();
    }
    return out;
  }

  // name[_residue][^part letter], or name_$n for a symmetry-equivalent record.
  std::string label(Word pointer) {
    WorkArray& A = h_.work_array();
    // A word that names no record (0 ends some generated records): reading a record there would
    // pass the start or the end of A.
    if (pointer < 1 || pointer > A.length()) return "#" + std::to_string(pointer);
    if (pointer > run_state.atom_last) {
      const SymequivView record(A, pointer);
      return ref_text(record.name_ref()) + "_" + ref_text(record.code_ref());
    }
    const AtomView atom(A, pointer);
    std::string text = ref_text(atom.name_ref());
    const std::string residue = ref_text(atom.resi_number_ref());
    if (!residue.empty()) text += "_" + residue;
    const int part = std::abs(atom.part());
    if (part != 0) text += "^" + std::string(1, static_cast<char>('a' + part - 1));
    return text;
  }

  // Pointer of the `k`-th atom (from 1) in list order.
  Word atom_pointer(int k) { return atom_records(A(), run_state)[k].base(); }

  template <class Stage>
  bool runs_cleanly(Stage stage) {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    EXPECT_EXIT(
        {
          stage(*this);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    if (result->total_part_count() != parts_before) return false;
    stage(*this);
    return true;
  }

  ReaderHarness& reader() { return h_; }
  WorkArray& A() { return h_.work_array(); }
  ColumnArray& B() { return h_.instruction_list(); }
  ConnectivityWork& work() { return work_; }
  const ResidueAliases& aliases() const { return aliases_; }

 private:
  ReaderHarness h_;
  ConnectivityWork work_;
  ResidueAliases aliases_{h_.residue_aliases(), h_.residue_numbers()};
};

// The run stops with `message` (fatal_error framing) after reading `ins` and running `stage`.
template <class Stage>
void expect_topology_error(const std::string& ins, const std::string& message, Stage stage) {
  TopologyHarness t;
  EXPECT_EXIT(
      {
        t.load_expecting_error(ins);
        stage(t);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), framed_message(message));
}

// Reads `ins` and runs the connectivity and restraint set-up; false when a phase stopped the run.
inline bool run_to_restraints(TopologyHarness& t, const std::string& ins) {
  if (!t.load(ins)) return false;
  return t.runs_cleanly([](TopologyHarness& h) {
    h.reader().run_connectivity();
    h.reader().run_restraint_setup();
  });
}

// Atoms named `names`, 2 A apart on a grid, with the instruction lines `lines` before them.
inline std::string restraint_model(const std::string& lines, const std::vector<std::string>& names) {
  std::string atoms;
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::ostringstream line;
    line << names[k] << " 1 " << 0.2 * static_cast<double>(k % 5) << ' ' << 0.2 * static_cast<double>(k / 5)
         << " 0.5 11 0.05\n";
    atoms += line.str();
  }
  return model(lines + atoms);
}

}  // namespace kramol::testing
