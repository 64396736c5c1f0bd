// Refined-parameter numbering of a pass: BLOC selection, EXYZ/EADP links, code decoding, the
// numbers, links and group counts of every atom, and the least-squares storage layout and sizing.
#include "structure_factors/parameter_numbering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol::testing {
namespace {

std::string model(const std::string& lines) { return std::string(kModelHeader) + lines + "HKLF 4\nEND\n"; }

// A model read from instruction text and taken through the set-up, build_connectivity and set_up_restraints, ready for the
// model preparation of a pass.
class PassModel {
 public:
  bool load(const std::string& lines) {
    if (!read_cleanly(h_, model(lines))) return false;
    prepare();
    return true;
  }
  // Inside a death test: the console goes to stderr.
  void load_in_child(const std::string& lines) {
    h_.read_expecting_error(model(lines));
    prepare();
  }
  // Steps 4, 5 and 8 of a pass; cycle is the pass number.
  PassNumbering pass(int cycle, bool final_pass = false) {
    run_state.cycle_counter = cycle;
    switch_ = select_pass_parameters(A(), cycle, final_pass);
    link_exyz_eadp(A());
    return number_pass_parameters(A(), h_.aux_record(), cycle, anisotropy_delay(A()));
  }
  int type_switch() const { return switch_; }
  WorkArray& A() { return h_.work_array(); }
  ReaderHarness& reader() { return h_; }

  Word atom(const std::string& name) {
    for (const ConstAtomView atom : atom_records(std::as_const(A()), run_state)) {
      std::string t = reference_text(atom.name_ref());
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (t == name) return atom.base();
    }
    ADD_FAILURE() << "no atom " << name;
    return 0;
  }
  std::string name_of(Word q) {
    if (q == 0) return "";
    std::string t = reference_text(ConstAtomView(A(), q).name_ref());
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  float word(const std::string& name, Word k) { return ConstAtomView(A(), atom(name)).word(k); }

 private:
  void prepare() {
    h_.setup();
    h_.run_connectivity();
    h_.run_restraint_setup();
    RunState& rs = run_state;
    rs.basf_last = rs.restr_end;  // an empty BASF list, as the reflection input leaves it
    // Ueq = (U11 + U22 + U33) / 3 for the numbering's Ueq of anisotropic atoms.
    for (Word k = 0; k < 6; ++k) A().real(kUeqFactors + k) = k < 3 ? 1.0f / 3.0f : 0.0f;
  }
  ReaderHarness h_;
  int switch_ = 0;
};

// One atom of the numbering: its group count G and base H, the atom it links to with the kind,
// and the count of its own refined parameters (numbers H + 1 ..).
struct Numbered {
  std::string name;
  Word base;
  int groups;
  std::string link;
  int kind;
  Word own;
};

void expect_numbering(PassModel& m, const std::vector<Numbered>& table, Word n) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Numbered& e = table[i];
    const Word q = m.atom(e.name);
    const AtomParamBase b = atom_param_base(m.A(), q);
    const AtomLink l = atom_link(m.A(), q);
    EXPECT_EQ(b.last_group_number, e.base) << e.name;
    EXPECT_EQ(b.group_count, e.groups) << e.name;
    EXPECT_EQ(m.name_of(l.atom), e.link) << e.name;
    if (!e.link.empty()) {
      EXPECT_EQ(l.kind, e.kind) << e.name;
    }
    // Own parameters run up to the next atom's base minus its group parameters, or n.
    const Word next = i + 1 < table.size() ? table[i + 1].base - table[i + 1].groups : n;
    EXPECT_EQ(next - e.base, e.own) << e.name;
  }
}

constexpr const char* kRidingModel =
    "L.S. 4 2\nFVAR 1.0 0.7\n"
    "C1 1 0.1 0.2 0.3 11 0.05\n"
    "O1 3 0.4 0.4 0.4 1 0.04\n"
    "AFIX 43\nH1 2 0.15 0.2 0.3 11 -1.2\nAFIX 0\n"
    "C2 1 0.2 0.2 0.3 11 0.05\n"
    "AFIX 137\nH2A 2 0.2 0.25 0.3 11 -1.5\nH2B 2 0.2 0.26 0.3 11 -1.5\nH2C 2 0.2 0.27 0.3 11 -1.5\nAFIX 0\n"
    "AFIX 66\nC3 1 0.1 0.2 0.3 11 0.05\nC4 1 0.2 0.2 0.3 11 0.05\nC5 1 0.3 0.2 0.3 11 0.05\n"
    "C6 1 0.3 0.3 0.3 11 0.05\nC7 1 0.2 0.3 0.3 11 0.05\nC8 1 0.1 0.3 0.3 11 0.05\nAFIX 0\n"
    "ANIS O2\nO2 3 0.6 0.6 0.6 11 0.05\n";

TEST(ParameterNumbering, numbers_links_and_group_parameters_of_a_model) {
  PassModel m;
  ASSERT_TRUE(m.load(kRidingModel));
  const PassNumbering p = m.pass(1);
  // Two free variables: the first atom parameter is number 3.
  expect_numbering(m,
                   {
                       {"C1", 2, 0, "", 0, 4},                   // x y z Uiso; sof code 11 is fixed
                       {"O1", 6, 0, "", 0, 5},                   // x y z sof Uiso, all free
                       {"H1", 11, 0, "O1", kLinkRidesAfix3, 0},  // AFIX 43: rides, Uiso riding
                       {"C2", 11, 0, "", 0, 4},
                       {"H2A", 16, 1, "C2", kLinkRidesAfix7, 0},  // AFIX 137: one torsion parameter
                       {"H2B", 16, 0, "H2A", kLinkContinuesRun, 0},
                       {"H2C", 16, 0, "H2A", kLinkContinuesRun, 0},
                       {"C3", 19, 3, "", 0, 4},                  // rigid-group pivot: three group parameters
                       {"C4", 23, 0, "C3", kLinkPivotAfix6, 1},  // members: Uiso only
                       {"C5", 24, 0, "C3", kLinkPivotAfix6, 1},
                       {"C6", 25, 0, "C3", kLinkPivotAfix6, 1},
                       {"C7", 26, 0, "C3", kLinkPivotAfix6, 1},
                       {"C8", 27, 0, "C3", kLinkPivotAfix6, 1},
                       {"O2", 28, 0, "", 0, 4},  // ANIS waits for the delay of 2 cycles
                   },
                   p.n);
  EXPECT_EQ(p.n, 32);
  EXPECT_EQ(p.total, 32);
  EXPECT_EQ(p.exti_param_number, 0);
  // Riding Uiso: 1.2 and 1.5 times the U of the last atom that does not ride.
  EXPECT_FLOAT_EQ(m.word("H1", kAtomU11), 1.2f * 0.04f);
  EXPECT_FLOAT_EQ(m.word("H2C", kAtomU11), 1.5f * 0.05f);
}

TEST(ParameterNumbering, anis_atom_becomes_anisotropic_after_the_delay) {
  PassModel m;
  ASSERT_TRUE(m.load(kRidingModel));
  EXPECT_EQ(m.pass(2).n, 32);  // cycle 2 = D: still isotropic
  EXPECT_GT(m.word("O2", kAtomSfacWord), 0.0f);
  const PassNumbering p = m.pass(3);
  EXPECT_LT(m.word("O2", kAtomSfacWord), 0.0f);
  EXPECT_GT(m.word("O2", kAtomAfixWord), 0.0f);
  EXPECT_EQ(atom_param_base(m.A(), m.atom("O2")).last_group_number, 28);
  EXPECT_EQ(p.n, 28 + 9);  // x y z and six free Uij
  EXPECT_EQ(p.total, 37);
  const float u = 0.05f;
  EXPECT_FLOAT_EQ(m.word("O2", kAtomCodeU11), u);  // the Uiso code becomes the free U11
  EXPECT_FLOAT_EQ(m.word("O2", kAtomU11 + 1), u);
  EXPECT_FLOAT_EQ(m.word("O2", kAtomU11 + 2), u);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(m.word("O2", kAtomU11 + 3 + i), u * m.A().real(kRecipCosines + i));
}

TEST(ParameterNumbering, part_change_in_a_riding_run_links_to_the_last_atom_that_does_not_ride) {
  PassModel m;
  ASSERT_TRUE(m.load("PART 1\nC1 1 0.5 0.5 0.5 11 0.05\nAFIX 137\nH1A 2 0.2 0.25 0.3 11 -1.5\nPART 2\n"
                     "H1B 2 0.2 0.26 0.3 11 -1.5\nH1C 2 0.2 0.27 0.3 11 -1.5\nAFIX 0\nPART 0\n"));
  const PassNumbering p = m.pass(1);
  expect_numbering(m,
                   {{"C1", 1, 0, "", 0, 4},
                    {"H1A", 6, 1, "C1", kLinkRidesAfix7, 0},
                    {"H1B", 7, 1, "C1", kLinkRidesAfix7, 0},  // another PART: a run of its own
                    {"H1C", 7, 0, "H1B", kLinkContinuesRun, 0}},
                   p.n);
  // The total counts one torsion per run of consecutive riding atoms.
  EXPECT_EQ(p.total, 6);
}

TEST(ParameterNumbering, overall_block_with_exti_and_swat) {
  struct Case {
    const char* lines;
    Word first_atom_base;
    Word exti_number;
  };
  for (const Case& c : {Case{"FVAR 1.0\n", 1, 0}, Case{"FVAR 1.0\nEXTI 0.01\n", 2, 2},
                        Case{"FVAR 1.0 0.5\nSWAT\n", 4, 3}}) {
    PassModel m;
    ASSERT_TRUE(m.load(std::string(c.lines) + "C1 1 0.1 0.2 0.3 11 0.05\n")) << c.lines;
    const PassNumbering p = m.pass(1);
    EXPECT_EQ(atom_param_base(m.A(), m.atom("C1")).last_group_number, c.first_atom_base) << c.lines;
    EXPECT_EQ(p.exti_param_number, c.exti_number) << c.lines;
    EXPECT_EQ(p.n, c.first_atom_base + 4) << c.lines;
  }
}

TEST(ParameterNumbering, riding_atom_first_in_the_list_cannot_ride) {
  PassModel m;
  EXPECT_EXIT(
      {
        m.load_in_child("AFIX 43\nH1 2 0.15 0.2 0.3 11 -1.2\nAFIX 0\nC1 1 0.1 0.2 0.3 11 0.05\n");
        m.pass(1);
      },
      ::testing::ExitedWithCode(1), framed_message("H1 CANNOT RIDE"));
}

TEST(ParameterNumbering, rigid_group_member_without_pivot_stops) {
  PassModel m;
  EXPECT_EXIT(
      {
        m.load_in_child("C1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.2 0.2 0.3 11 0.05\n");
        AtomView(m.A(), m.atom("C2")).afix_word() = 65.001f;  // a member with no pivot before it
        m.pass(1);
      },
      ::testing::ExitedWithCode(1), framed_message("NO PIVOT ATOM FOR RIGID GROUP CONTAINING C2"));
}

TEST(ParameterNumbering, decodes_free_variable_and_special_position_codes) {
  PassModel m;
  ASSERT_TRUE(m.load("FVAR 1.0 0.25\nC1 1 0.1 0.2 0.3 11 0.05\n"));
  const Word q = m.atom("C1");
  WorkArray& A = m.A();
  AtomView(A, q).x() = 0.3125f;
  struct Case {
    float code;
    float value;
  };
  for (const Case& c : {Case{0.25f, 0.25f}, Case{11.0f, 1.0f}, Case{10.5f, 0.5f}, Case{21.0f, 0.25f},
                        Case{-21.0f, 0.75f}, Case{-10.5f, 0.0f},  // 0.5·(1 - FV(1))
                         Case{22.0f, 0.5f},
                        Case{5.0e7f, 0.0f},                       // Uij fixed at zero
                        Case{31050000.0f, 0.5f - 0.3125f},        // 1/2 - x
                        Case{71002080.0f, 1.0f / 48.0f + 0.3125f}}) {  // 1/48 + x: lost by a float decode
    EXPECT_NEAR(decode_parameter_code(A, q, c.code), c.value, 1e-6f) << c.code;
  }
}

TEST(ParameterNumbering, bloc_blocks_alternate_between_passes) {
  PassModel m;
  ASSERT_TRUE(m.load("BLOC 1\nBLOC -2 C1 O1\nC1 1 0.1 0.2 0.3 11 0.05\nO1 3 0.4 0.4 0.4 11 0.04\n"
                     "AFIX 43\nH1 2 0.45 0.4 0.4 11 -1.2\nAFIX 0\nC2 1 0.2 0.2 0.3 11 0.05\n"));
  for (int cycle = 1; cycle <= 4; ++cycle) {
    const PassNumbering p = m.pass(cycle);
    const bool odd = cycle % 2 == 1;
    for (const char* name : {"C1", "O1", "H1", "C2"}) {
      const AtomRefine r = atom_refine(m.A(), m.atom(name));
      const bool named = std::string(name) == "C1" || std::string(name) == "O1";
      EXPECT_EQ(r.coordinates, odd) << name << " cycle " << cycle;
      EXPECT_EQ(r.displacements, !odd && named) << name << " cycle " << cycle;
    }
    if (odd) {
      EXPECT_EQ(m.type_switch(), 1);
      EXPECT_EQ(p.n, 1 + 3 + 3 + 3);  // coordinates of C1, O1, C2; H1 rides
      EXPECT_EQ(atom_link(m.A(), m.atom("H1")).atom, m.atom("O1"));
    } else {
      EXPECT_EQ(m.type_switch(), -2);
      EXPECT_EQ(p.n, 1 + 1 + 1);  // Uiso of C1 and O1
      // Displacement-only pass: the riding atom is treated as unconstrained, with no link.
      EXPECT_EQ(atom_link(m.A(), m.atom("H1")).atom, 0);
      EXPECT_EQ(atom_param_base(m.A(), m.atom("H1")).group_count, 0);
    }
  }
}

TEST(ParameterNumbering, final_pass_keeps_the_refine_words_of_the_last_cycle) {
  PassModel m;
  ASSERT_TRUE(m.load("BLOC 1\nBLOC -2 C1\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.2 0.2 0.3 11 0.05\n"));
  // Final pass as the first pass of the run: everything refinable, switch 0.
  m.pass(1, true);
  EXPECT_EQ(m.type_switch(), 0);
  for (const char* name : {"C1", "C2"}) {
    EXPECT_TRUE(atom_refine(m.A(), m.atom(name)).coordinates);
    EXPECT_TRUE(atom_refine(m.A(), m.atom(name)).displacements);
  }
  // After cycle 2 (displacements of C1), the final pass keeps that selection and numbers as it.
  m.pass(2);
  const PassNumbering p = m.pass(3, true);
  EXPECT_EQ(m.type_switch(), 0);
  EXPECT_FALSE(atom_refine(m.A(), m.atom("C1")).coordinates);
  EXPECT_TRUE(atom_refine(m.A(), m.atom("C1")).displacements);
  EXPECT_FALSE(atom_refine(m.A(), m.atom("C2")).displacements);
  EXPECT_EQ(p.n, 2);      // the overall scale and the Uiso of C1
  EXPECT_EQ(p.total, 9);  // every refinable parameter, whatever the selection
}

TEST(ParameterNumbering, neutron_riding_uiso_after_an_anisotropic_atom_is_refined_freely) {
  PassModel m;
  ASSERT_TRUE(m.load("C1 1 0.1 0.2 0.3 11 0.05 0.05 0.05 0 0 0\nAFIX 43\nH1 2 0.15 0.2 0.3 11 -1.2\nAFIX 0\n"
                     "C2 1 0.2 0.2 0.3 11 0.05\nAFIX 43\nH2 2 0.25 0.2 0.3 11 -1.2\nAFIX 0\n"));
  neutron_riding_check(m.A());
  EXPECT_FLOAT_EQ(m.word("H1", kAtomCodeU11), 0.05f);
  EXPECT_FLOAT_EQ(m.word("H2", kAtomCodeU11), -1.2f);  // rides on an isotropic atom: unchanged
}

TEST(ParameterNumbering, neutron_riding_uiso_of_an_eadp_atom_stops) {
  PassModel m;
  EXPECT_EXIT(
      {
        m.load_in_child("EADP H1 H2\nC1 1 0.1 0.2 0.3 11 0.05\nAFIX 43\nH1 2 0.15 0.2 0.3 11 -1.2\nAFIX 0\n"
                        "C2 1 0.2 0.2 0.3 11 0.05\nAFIX 43\nH2 2 0.25 0.2 0.3 11 -1.2\nAFIX 0\n");
        m.pass(1);
        neutron_riding_check(m.A());
      },
      ::testing::ExitedWithCode(1), framed_message("EADP CLASHES WITH NEUT ISOTROPIC U RIDING MODEL FOR H2"));
}

TEST(ParameterNumbering, bloc_range_and_last_select_atoms) {
  PassModel m;
  ASSERT_TRUE(m.load("BLOC 1 C2 > O1\nBLOC -1 C3 LAST\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.2 0.2 0.3 11 0.05\n"
                     "C3 1 0.3 0.2 0.3 11 0.05\nO1 3 0.4 0.4 0.4 11 0.04\nO2 3 0.5 0.4 0.4 11 0.04\n"));
  m.pass(1);
  std::string coords, disps;
  for (const char* name : {"C1", "C2", "C3", "O1", "O2"}) {
    const AtomRefine r = atom_refine(m.A(), m.atom(name));
    if (r.coordinates) coords += std::string(name) + " ";
    if (r.displacements) disps += std::string(name) + " ";
  }
  EXPECT_EQ(coords, "C2 C3 O1 ");
  EXPECT_EQ(disps, "C3 O2 ");  // LAST without a range start selects the last atom alone
  EXPECT_EQ(m.type_switch(), 0);
}

TEST(ParameterNumbering, bad_bloc_names_stop) {
  struct Case {
    const char* bloc;
    const char* message;
  };
  for (const Case& c : {Case{"BLOC 1 C9\n", "Bad BLOC instruction"}, Case{"BLOC_5 1\n", "Bad BLOC_5 instruction"}}) {
    PassModel m;
    EXPECT_EXIT(
        {
          m.load_in_child(std::string(c.bloc) + "C1 1 0.1 0.2 0.3 11 0.05\n");
          m.pass(1);
        },
        ::testing::ExitedWithCode(1), framed_message(c.message))
        << c.bloc;
  }
}

TEST(ParameterNumbering, exyz_sets_settle_on_the_lowest_atom) {
  PassModel m;
  ASSERT_TRUE(m.load("EXYZ C2 C3\nEXYZ C1 C2\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.2 0.2 0.3 11 0.05\n"
                     "C3 1 0.3 0.2 0.3 11 0.05\n"));
  const PassNumbering p = m.pass(1);
  const Word c1 = m.atom("C1");
  EXPECT_EQ(atom_refine(m.A(), m.atom("C2")).exyz_master, c1);
  EXPECT_EQ(atom_refine(m.A(), m.atom("C3")).exyz_master, c1);
  EXPECT_EQ(atom_refine(m.A(), c1).exyz_master, 0);
  EXPECT_FLOAT_EQ(m.word("C3", kAtomX), m.word("C1", kAtomX));
  EXPECT_EQ(p.n, 1 + 4 + 1 + 1);  // C2 and C3 keep only their Uiso
}

TEST(ParameterNumbering, eadp_shares_the_masters_displacements) {
  PassModel m;
  ASSERT_TRUE(m.load("EADP C1 C2\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.2 0.2 0.3 11 0.07\n"));
  const PassNumbering p = m.pass(1);
  EXPECT_EQ(std::trunc(std::fabs(m.word("C2", kAtomEadpWord))), static_cast<float>(m.atom("C1")));
  EXPECT_FLOAT_EQ(m.word("C2", kAtomU11), 0.05f);
  EXPECT_EQ(p.n, 1 + 4 + 3);  // C2: coordinates only
}

TEST(ParameterNumbering, eadp_of_isotropic_and_anisotropic_atoms_stops) {
  struct Case {
    const char* lines;
    const char* label;
  };
  for (const Case& c :
       {Case{"EADP C1 C2\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.2 0.2 0.3 11 0.05 0.05 0.05 0 0 0\n", "C2"},
        Case{"EADP C1 O1\nC1 1 0.1 0.2 0.3 11 0.05\nANIS O1\nO1 3 0.2 0.2 0.3 11 0.05\n", "O1"}}) {
    PassModel m;
    EXPECT_EXIT(
        {
          m.load_in_child(c.lines);
          m.pass(1);
        },
        ::testing::ExitedWithCode(1), framed_message(std::string("MIXED ISOTROPIC/ANISOTROPIC EADP INVOLVING ") + c.label))
        << c.lines;
  }
}

// Atom pointers beyond the exact range of a real word's fraction: the link kind and the group
// count are still read back exactly.
TEST(ParameterNumbering, link_words_stay_exact_for_large_atom_lists) {
  RunState& rs = run_state;
  rs = RunState{};
  constexpr Word kFirstAtom = 4000001;  // the real word holds pointer + 0.11 only to a quarter unit
  WorkArray A(kFirstAtom + 3 * kAtomWords + 10);
  rs.fvar_base = 300;
  rs.fvar_last = 301;
  A.real(301) = 1.0f;
  rs.restr_base = 400;  // empty restraint list: A(401) = 0
  rs.restr_end = 401;
  rs.basf_last = 401;
  rs.sfac_last = kFirstAtom - kSfacWords;
  rs.atom_last = kFirstAtom + 2 * kAtomWords;
  A.real(kExtiSwatG) = kExtiNotGiven;
  A.real(kSwatU) = kNotGivenNegative;
  auto set_atom = [&](Word q, float afix, float uiso_code) {
    const float codes[] = {0.1f, 0.2f, 0.3f, 11.0f, uiso_code};
    const AtomView atom(A, q);
    atom.sfac_word() = 1.1f;
    atom.afix_word() = afix;
    for (int k = 1; k <= 5; ++k) atom.code(k) = codes[k - 1];
    atom.word(kAtomEadpWord) = 0.001f;
  };
  const Word parent = kFirstAtom, h = kFirstAtom + kAtomWords, h2 = kFirstAtom + 2 * kAtomWords;
  set_atom(parent, 0.001f, 0.05f);
  set_atom(h, 43.001f, -1.2f);
  set_atom(h2, 137.001f, -1.5f);  // another run: a torsion parameter
  AuxRecord aux;
  select_pass_parameters(A, 1, false);
  link_exyz_eadp(A);
  const PassNumbering p = number_pass_parameters(A, aux, 1, 0);
  EXPECT_EQ(atom_link(A, h).atom, parent);
  EXPECT_EQ(atom_link(A, h).kind, kLinkRidesAfix3);
  const double raw = AtomView(A, h).word(kAtomLinkWord);
  EXPECT_NE(static_cast<int>(10.0 * (raw - std::trunc(raw))), kLinkRidesAfix3);  // the real word alone is wrong
  EXPECT_EQ(atom_refine(A, h).coordinates, true);
  EXPECT_EQ(atom_refine(A, h).displacements, true);
  // h2 continues h's run (same PART): kind 0 to h.
  EXPECT_EQ(atom_link(A, h2).atom, h);
  EXPECT_EQ(atom_link(A, h2).kind, kLinkContinuesRun);
  EXPECT_EQ(atom_param_base(A, parent).last_group_number, 1);
  EXPECT_EQ(p.n, 5);
}

// ---------------------------------------------------------------------------------------------
// Storage.

TEST(LsStorage, packed_index_for_three_parameters) {
  // Lower triangle by columns after the three words of the right-hand side.
  const Word n = 3;
  const Word expected[3][3] = {{4, 5, 6}, {5, 7, 8}, {6, 8, 9}};
  for (Word p = 1; p <= n; ++p)
    for (Word q = 1; q <= n; ++q) EXPECT_EQ(ls_matrix_word(n, p, q), expected[p - 1][q - 1]) << p << "," << q;
  EXPECT_EQ(ls_store_size_for(n, false), 12);  // rhs 3, matrix 6, calculated vector 3
  EXPECT_EQ(ls_store_size_for(n, true), 9);
}

TEST(LsStorage, chunk_length_sizing) {
  // (sfac_last - latt_last + 12) div 8 = 4: words_per_reflection = 4 + 2n + 37.
  const Word latt_last = 217, sfac_last = latt_last + 20;
  struct Case {
    Word n;
    bool cgls, final_pass;
    Word reflections_room;  // free words after S, in reflections of words_per_reflection
    Word block, deriv_rows;
    bool fits;
    Word chunk;
  };
  const Case cases[] = {
      {10, false, false, 100, 624, 800, true, 96},   // rounded down to a multiple of 8
      {10, false, false, 8, 624, 800, true, 8},
      {10, false, false, 7, 624, 800, false, 0},     // c0 <= 7
      {10, false, false, 700, 624, 800, true, 623},  // the block limit is not rounded
      {10, false, false, 100, 624, 79, false, 0},    // derivative slices shorter than n
      {10, true, false, 100, 624, 79, true, 96},     // CGLS does not use them
      {0, false, true, 8, 624, 0, false, 0},         // the final pass keeps two more words per reflection
      {0, false, true, 9, 624, 0, true, 8},
  };
  for (const Case& c : cases) {
    const Word wpr = 4 + 2 * c.n + 37;
    const Word s = ls_store_size_for(c.n, c.cgls);
    const LsStorage st = plan_ls_storage(c.n, c.cgls, c.final_pass, s + c.reflections_room * wpr, c.block,
                                         c.deriv_rows, sfac_last, latt_last);
    EXPECT_EQ(st.words_per_reflection, wpr);
    EXPECT_EQ(st.fits, c.fits) << c.n << " " << c.reflections_room;
    if (c.fits) {
      EXPECT_EQ(st.chunk_length, c.chunk) << c.n << " " << c.reflections_room;
    }
    EXPECT_EQ(st.b_free, s + 1);
    EXPECT_EQ(st.vector_base, s - c.n + 1);
  }
}

TEST(LsStorage, storage_that_does_not_fit_names_the_option) {
  struct Case {
    Word n;
    const char* message;
  };
  for (const Case& c : {Case{12, "ARRAYS TOO SMALL - INCREASE -b"}, Case{0, "ARRAYS TOO SMALL - INCREASE -a"}}) {
    PassModel m;
    EXPECT_EXIT(
        {
          m.load_in_child("C1 1 0.1 0.2 0.3 11 0.05\n");
          run_state.cycle_counter = 3;
          Workspace ws;
          ws.A.allocate(kParamBlockWithIdentity);
          ws.A.real(kLsCycles) = m.A().real(kLsCycles);
          ws.b_length = 100;
          ws.refl_block_length = 624;
          ws.deriv_rows_length = 8 * 12;
          size_ls_storage(ws, c.n, c.n == 0);
        },
        ::testing::ExitedWithCode(1),
        "\n *" + std::to_string(c.n) + " l\\.s\\. parameters for cycle    3\n(.|\n)*" + framed_message(c.message))
        << c.n;
  }
}

TEST(LsStorage, hand_over_words_at_the_end_of_the_pass) {
  run_state = RunState{};
  const LsStorage st = plan_ls_storage(4, false, false, 10000, 624, 64, 249, 217);
  ASSERT_TRUE(st.fits);
  set_pass_hand_over(st, PassNumbering{4, 9, 2}, 4);
  EXPECT_EQ(run_state.ls_b_free, 19);
  EXPECT_EQ(run_state.ls_vector_base, 4 * 7 / 2 + 1);  // n(n + 3)/2 + 1
  EXPECT_EQ(run_state.ls_param_count, 4);
  EXPECT_EQ(run_state.ls_param_total, 9);
  EXPECT_EQ(run_state.exti_param_number, 2);
}

}  // namespace
}  // namespace kramol::testing
