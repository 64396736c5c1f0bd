// A small model for the CIF item tests: a cell, symmetry operators and lattice entries, scattering
// types and atoms in A, and a CIF unit whose lines the test reads back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "output/cif_writer.hpp"
#include "test_support.hpp"

namespace kramol::testing {

// One scattering type for build; a label of exactly H or D also stores that record's word as
// first_h_sfac or first_d_sfac.
struct TypeSpec {
  std::string label;
  float unit_count = 1.0f;
  float fdp = 0.0f;
};

// One atom for build; type counts from 1 into the types given with it, and six values in u make
// build negate the SFAC word.
struct AtomSpec {
  std::string name;
  int type = 1;  // 1-based scattering type
  std::array<float, 3> x{0.1f, 0.2f, 0.3f};
  std::array<float, 3> codes{0.1f, 0.2f, 0.3f};
  float sof = 1.0f;
  float sof_code = 11.0f;
  float afix = 0.0f;
  int part = 0;
  std::vector<float> u{0.05f};  // six values: anisotropic
  float u_code = 0.05f;
};

class CifFixture : public ::testing::Test {
 protected:
  // Word addresses in A for the free-variable block and the bond lists, both inside the kALength
  // words SetUp allocates.
  static constexpr Word kALength = 8000;
  static constexpr Word kFvarBase = 5000;
  static constexpr Word kConnectivityBase = 6000;

  void SetUp() override {
    // Tests call SetUp again for each case without TearDown, so units are closed and the run state
    // replaced here before the CIF unit is made again.
    units().close_all();
    run_state = RunState{};
    run_state.string_references.reset();
    run_state.job_name = "job";
    A.allocate(kALength);
    SymopView identity(A, kFirstSymop);
    // Only the diagonal is set; the tests read this first operator back as 'x, y, z'.
    for (int i = 1; i <= 3; ++i) identity.rotation(i, i) = 1.0f;
    run_state.symop_last = kFirstSymop;
    // One lattice entry of sign +1; centrosymmetric replaces it with two, and the second, of sign
    // -1, gives the inverted copy of each operator in the symmetry loop.
    lattice_signs_ = {1.0f};
    for (int i = 0; i < 3; ++i) A.real(kCellParams + i) = 10.0f;
    for (int i = 3; i < 6; ++i) A.real(kCellParams + i) = 90.0f;
    A.real(kCellMetric) = A.real(kCellMetric + 1) = A.real(kCellMetric + 2) = 100.0f;
    A.real(kFormulaUnitsZ) = 1.0f;
    A.real(kExtiSwatG) = kExtiNotGiven;
    A.real(kSwatU) = kNotGivenNegative;
    A.real(kLsCycles) = 4.1f;
    aux(kSpecTolSq) = 0.04f;  // SPEC 0.2
    for (int k = 0; k < 3; ++k) A.real(kUeqFactors + k) = 1.0f / 3.0f;
    units().create(kUnitCif, (dir_ / "job.cif").string());
  }
  void TearDown() override { units().close_all(); }

  // Appends one operator after the last; r is row-major, r[3(i-1)+j-1] being row i, column j, so
  // the header test's {-1,0,0,0,1,0,0,0,-1} with t (0, 0.5, 0.5) comes out as '-x, y+1/2, -z+1/2'.
  // Call it before build, which places the lattice entries after the operators.
  void add_operator(const std::array<float, 9>& r, const std::array<float, 3>& t = {0, 0, 0}) {
    run_state.symop_last += kSymopWords;
    SymopView op(A, run_state.symop_last);
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) op.rotation(i, j) = r[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
      op.translation(i) = t[static_cast<std::size_t>(i - 1)];
    }
  }
  // Must precede build, which turns lattice_signs_ into lattice entries.
  void centrosymmetric() { lattice_signs_ = {1.0f, -1.0f}; }

  // Lattice entries, scattering types and atoms after the operators; bonds by 1-based atom index.
  void build(const std::vector<TypeSpec>& types, const std::vector<AtomSpec>& atoms,
             const std::vector<std::vector<int>>& bonds = {}) {
    RunState& rs = run_state;
    for (std::size_t k = 0; k < lattice_signs_.size(); ++k) {
      MutableLattView entry(A, first_lattice_entry(rs) + static_cast<Word>(k) * kLattWords);
      entry.sign() = lattice_signs_[k];
      for (int i = 1; i <= 3; ++i) entry.stored(i) = kLattTranslationOffset;
    }
    rs.latt_last = first_lattice_entry(rs) + static_cast<Word>(lattice_signs_.size() - 1) * kLattWords;
    Word sfac = first_sfac_record(rs);
    for (const TypeSpec& t : types) {
      SfacView v(A, sfac);
      v.label_ref() = intern_name(t.label);
      v.unit_count() = t.unit_count;
      v.fdp() = t.fdp;
      if (t.label == "H") rs.first_h_sfac = static_cast<int>(sfac);
      if (t.label == "D") rs.first_d_sfac = static_cast<int>(sfac);
      rs.sfac_last = sfac;
      sfac += kSfacWords;
    }
    rs.atom_last = first_atom_record(rs) + kAtomWords * (static_cast<Word>(atoms.size()) - 1);
    // Bond lists are packed end to end from here; the pre-increment puts an atom's first entry one
    // word after the value stored in its list word.
    Word list = kConnectivityBase;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const AtomSpec& s = atoms[i];
      AtomView atom(A, pointer(static_cast<int>(i) + 1));
      atom.name_ref() = intern_name(s.name);
      atom.resi_number_ref() = intern_name("");
      // The SFAC word is the word address of the type's record plus kIntegerFraction; type 2 gives
      // the first record plus kSfacWords.
      const float type = static_cast<float>(first_sfac_record(rs) + kSfacWords * (s.type - 1)) + kIntegerFraction;
      atom.sfac_word() = s.u.size() == 6 ? -type : type;
      atom.afix_word() = s.afix;
      for (int k = 1; k <= 3; ++k) {
        atom.coordinate(k) = s.x[static_cast<std::size_t>(k - 1)];
        atom.code(k) = s.codes[static_cast<std::size_t>(k - 1)];
      }
      atom.sof() = s.sof;
      atom.code(4) = s.sof_code;
      for (std::size_t k = 0; k < s.u.size(); ++k) {
        atom.u(static_cast<int>(k) + 1) = s.u[k];
        atom.code(5 + static_cast<int>(k)) = s.u_code;
      }
      atom.part_word() = static_cast<float>(s.part) * kPartFactor;
      // Example: bonds {{2}, {1}} stores 6000 in atom 1 and puts -pointer(2) at 6001, then stores
      // 6001 in atom 2 with -pointer(1) at 6002; the negated entry ends each list.
      if (i < bonds.size() && !bonds[i].empty()) {
        atom.word(kAtomConnListWord) = static_cast<float>(list);
        for (std::size_t k = 0; k < bonds[i].size(); ++k) {
          const float p = static_cast<float>(pointer(bonds[i][k]));
          A.real(++list) = k + 1 == bonds[i].size() ? -p : p;
        }
      }
    }
    rs.fvar_base = kFvarBase;
    rs.fvar_last = kFvarBase + 1;
    rs.symequiv_last = rs.fvar_last;
  }

  Word pointer(int i) const { return first_atom_record(run_state) + kAtomWords * (i - 1); }

  // The lines written so far to unit `unit`, whose file is `name` in the scratch folder.
  std::vector<std::string> unit_lines(int unit, const std::string& name) {
    units().flush(unit);
    std::vector<std::string> out;
    std::string text = read_file(dir_ / name), line;
    // Splits on newline only; text after the last newline is not returned, and a carriage return
    // would stay in its line.
    for (char ch : text) {
      if (ch == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    return out;
  }
  // The CIF lines written so far.
  std::vector<std::string> lines() { return unit_lines(kUnitCif, "job.cif"); }
  // The rows of the CIF loop whose last item name is `last_item`, up to the blank line.
  std::vector<std::string> loop_rows(const std::string& last_item) {
    std::vector<std::string> out;
    bool in_loop = false;
    // Rows start after the line equal to last_item and end at the first line holding a single
    // blank; with no such name the result is empty, with no blank line it runs to the end of the
    // file.
    for (const std::string& l : lines()) {
      if (l == last_item) {
        in_loop = true;
        continue;
      }
      if (!in_loop) continue;
      if (l == " ") break;
      out.push_back(l);
    }
    return out;
  }
  // The first line that begins with `start`, or "" when there is none.
  std::string line_starting(const std::string& start) {
    for (const std::string& l : lines())
      if (l.rfind(start, 0) == 0) return l;
    return "";
  }
  // The value of a one-line item: the text after the name and its blanks.
  std::string item(const std::string& name) {
    // The trailing blank keeps a longer name from matching; "_cell_volume   1000(3)" yields
    // "1000(3)", and a missing item or one with only blanks after it yields "".
    const std::string l = line_starting(name + " ");
    const auto at = l.find_first_not_of(' ', name.size());
    return at == std::string::npos ? "" : l.substr(at);
  }

  ScratchDir dir_;
  WorkArray A;
  AuxRecord aux;
  std::vector<std::string> supplied_;
  // Declared after supplied_, so the writer is built with that vector already constructed; the
  // writer tests replace its contents before each write.
  CifWriter cif{kUnitCif, supplied_};
  std::vector<float> lattice_signs_;
};

}  // namespace kramol::testing
