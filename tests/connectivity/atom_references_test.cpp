// Resolution of atom references: names that find no atom, PART splitting, $n records, element
// lists, ranges with LAST, residue suffixes and the refusals.
#include <gtest/gtest.h>

#include "core/layout/keyword_codes.hpp"
#include "core/layout/aux_record.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol {
namespace {

using testing::atom;
using testing::expect_topology_error;
using testing::model;
using testing::TopologyHarness;
using Entries = std::vector<std::string>;

void resolve(TopologyHarness& t) { t.resolve(); }

TEST(AtomReferences, missing_name_warns_per_instruction_then_stops_with_the_count) {
  // The warning of the first instruction, the other instructions still examined, then the total.
  expect_topology_error(model("DFIX 1.5 C1 C9\nDFIX 1.5 C1 C2\n" + atom("C1") + atom("C2")),
                        "No match for 1 atoms in  DFIX", resolve);
  TopologyHarness t;
  EXPECT_EXIT(
      {
        t.load_expecting_error(model("DFIX 1.5 C1 C9\n" + atom("C1")));
        t.resolve();
      },
      ::testing::ExitedWithCode(1), " \\*\\* No match for C9 in DFIX \\*\\*");
}

TEST(AtomReferences, final_message_lists_each_keyword_once_in_code_order) {
  expect_topology_error(
      model("SADI C1 C8 C1 C2\nFREE C1 C9\nFREE C2 C7\n" + atom("C1") + atom("C2")),
      "No match for 3 atoms in  FREE SADI", resolve);
}

TEST(AtomReferences, warning_label_carries_suffix_and_part) {
  TopologyHarness t;
  EXPECT_EXIT(
      {
        t.load_expecting_error(model("DFIX_3 1.5 C1 C2\nFREE C1^b C1_0\nRESI 3\n" + atom("C1")));
        t.resolve();
      },
      ::testing::ExitedWithCode(1),
      " \\*\\* No match for C2 in DFIX_3 \\*\\*.* \\*\\* No match for C1\\^b C1_0 in FREE \\*\\*");
}

TEST(AtomReferences, warning_lists_each_label_once_and_stops_growing) {
  // " ** No match for" is 16 characters and each label " Xnn" adds 4: twenty labels reach 96.
  auto labels = [](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += " X" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    return text;
  };
  const std::string twenty = labels(1, 20);
  // Instruction lines stay below 80 characters through continuations.
  const std::string lines = "DELU" + labels(1, 10) + " =\n" + labels(11, 20);
  struct Case {
    std::string instruction;
    std::string warning;
    int total;
  };
  const Case cases[] = {{lines + "\n", twenty, 20},
                        {lines + labels(21, 21) + "\n", twenty + " etc.", 21},
                        {"DELU X01 X01\n", " X01", 2}};
  for (const Case& c : cases) {
    TopologyHarness t;
    EXPECT_EXIT(
        {
          t.load_expecting_error(model(c.instruction + atom("C1")));
          t.resolve();
        },
        ::testing::ExitedWithCode(1),
        testing::framed_message("No match for" + c.warning + " in DELU").substr(1) + ".*" +
            testing::framed_message("No match for " + std::to_string(c.total) + " atoms in  DELU"))
        << c.instruction;
  }
}

TEST(AtomReferences, residue_alias_finds_the_residue_it_stands_for) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX 1.5 CA_112 CB_112\nRTAB Tor C1 CA_12 CB_12 C1\nRESI ALA 12 112\n" + atom("CA") +
                           atom("CB") + "RESI 0\n" + atom("C1"))));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"CA_12 CB_12"}));
  // RTAB keeps the qualifier and its label in front of the atoms.
  EXPECT_EQ(t.resolved_entries(kw::kRtab, 2), (Entries{"C1 CA_12 CB_12 C1"}));
}

TEST(AtomReferences, pair_in_two_parts_gives_one_entry_per_part) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX 1.5 C1 C2\nPART 1\n" + atom("C1") + atom("C2") + "PART 2\n" + atom("C1") +
                           atom("C2") + "PART 0\n")));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"C1^a C2^a", "C1^b C2^b"}));
}

TEST(AtomReferences, flat_is_split_by_part) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("FLAT C1 C2 C3 C4 C5\n" + atom("C1") + atom("C2") + atom("C3") + atom("C4") +
                           "PART 1\n" + atom("C5") + "PART 2\n" + atom("C5") + "PART 0\n")));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kFlat, 1),
            (Entries{"C1 C2 C3 C4 C5^b", "C1 C2 C3 C4 C5^a"}));
}

TEST(AtomReferences, pairs_in_name_order_then_list_order) {
  // One DFIX per name pair, in the order of the names; SADI keeps all pairs in one entry.
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX 1.5 C3 C1 C2 C3\nSADI C1 C2 C2 C3\n" + atom("C1") + atom("C2") + atom("C3"))));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"C3 C1", "C2 C3"}));
  EXPECT_EQ(t.resolved_entries(kw::kSadi, 1), (Entries{"C1 C2 C2 C3"}));
}

TEST(AtomReferences, symmetry_codes_share_one_record_per_atom_and_code) {
  TopologyHarness t;
  // -x+1,-y+1,-z+1: its twelve words add up to zero, yet the slot holds an operator.
  ASSERT_TRUE(t.load(model("EQIV $2 -x+1,-y+1,-z+1\nEQIV $3 x,y,z+1\nDFIX 2.5 C1 C1_$2\nDFIX 2.6 C2 C1_$2\n"
                           "DFIX 2.7 C2 C1_$3\n" + atom("C1") + atom("C2"))));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"C1 C1_$2", "C2 C1_$2", "C2 C1_$3"}));
  const auto records = symequiv_records(t.A(), run_state);
  ASSERT_EQ(records.size(), 2);
  // The image of (0.1, 0.2, 0.3) under each operator.
  const float expected[2][3] = {{0.9f, 0.8f, 0.7f}, {0.1f, 0.2f, 1.3f}};
  for (int r = 0; r < 2; ++r) {
    const SymequivView record = records[r + 1];
    EXPECT_EQ(record.source_atom(), t.atom_pointer(1));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(record.coordinate(i + 1), expected[r][i], 1e-6f);
  }
}

TEST(AtomReferences, element_lists_by_residue_suffix) {
  const std::string atoms = atom("C1") + atom("O1", 3) + "RESI 5\n" + atom("C2") + atom("H2", 2) + "RESI 6\n" +
                            atom("C3");
  struct Case {
    const char* instruction;
    Entries expected;
  };
  const Case cases[] = {{"BOND $C\n", {"C1 C2_5 C3_6"}},
                        {"BOND $C_*\n", {"C1 C2_5 C3_6"}},
                        {"BOND $C_5\n", {"C2_5"}},
                        {"BOND $O $C_6\n", {"O1 C3_6"}}};
  for (const Case& c : cases) {
    TopologyHarness t;
    ASSERT_TRUE(t.load(model(c.instruction + atoms)));
    ASSERT_TRUE(t.resolved());
    EXPECT_EQ(t.resolved_entries(kw::kBond, 0), c.expected) << c.instruction;
  }
}

TEST(AtomReferences, whole_model_restraints_without_names) {
  // Every non-hydrogen atom, or those of the residue given as qualifier.
  const std::string atoms = atom("C1") + atom("H1", 2) + "RESI 5\n" + atom("C2") + atom("H2", 2) + atom("O2", 3);
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("SIMU\nSIMU_5\n" + atoms)));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kSimu, 3), (Entries{"C1 C2_5 O2_5", "C2_5 O2_5"}));
}

TEST(AtomReferences, ranges_with_last_pass_over_hydrogen_atoms) {
  const std::string atoms = atom("C1") + atom("H1", 2) + atom("C2") + atom("O1", 3) + atom("H3", 2);
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("ISOR 0.1 C1 > LAST\nISOR 0.1 H1 > O1\nSAME O1 < C1\n" + atoms)));
  ASSERT_TRUE(t.resolved());
  // LAST is the last atom of a non-hydrogen type; a range keeps its start even when it is hydrogen.
  EXPECT_EQ(t.resolved_entries(kw::kIsor, 2), (Entries{"C1 C2 O1", "H1 C2 O1"}));
  EXPECT_EQ(t.resolved_entries(kw::kSame, 3), (Entries{"O1 C2 C1"}));
}

TEST(AtomReferences, previous_residue_of_the_qualifier) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX_5 1.33 C_- N\nRESI 4\n" + atom("N") + atom("C") + "RESI 5\n" + atom("N") +
                           atom("C"))));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"C_4 N_5"}));
}

TEST(AtomReferences, class_expansion_then_resolution) {
  // DFIX_ALA through both stages: one resolved pair per complete residue.
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX_ALA 1.53 CA CB\nRESI ALA 1\n" + atom("CA") + atom("CB") + "RESI ALA 2\n" +
                           atom("CA") + "RESI ALA 3\n" + atom("CA") + atom("CB"))));
  ASSERT_TRUE(t.resolved());
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"CA_1 CB_1", "CA_3 CB_3"}));
}

TEST(AtomReferences, refusals) {
  const std::string atoms = atom("C1") + atom("C2") + atom("C3");
  struct Case {
    std::string instructions;
    std::string message;
  };
  const Case cases[] = {
      {"DFIX_+ 1.5 C1 C2\n", "INCORRECT USE OF + OR - SYMBOLS IN DFIX INSTRUCTION"},
      {"DFIX_- 1.5 C1 C2\n", "INCORRECT USE OF + OR - SYMBOLS IN DFIX INSTRUCTION"},
      {"DFIX 1.5 C1 C2_+\n", "INCORRECT USE OF + OR - SYMBOLS IN DFIX INSTRUCTION"},
      {"ISOR 0.1 C1 LAST\n", "INCORRECT USE OF > OR < SYMBOLS IN ISOR INSTRUCTION"},
      {"SAME C3 > C1\n", "INCORRECT USE OF > OR < SYMBOLS IN SAME INSTRUCTION"},
      // A range runs through the atom list: a symmetry-equivalent record cannot start it.
      {"EQIV $1 -x,-y,-z\nISOR 0.1 C1_$1 > C3\n", "INCORRECT USE OF > OR < SYMBOLS IN ISOR INSTRUCTION"},
      {"SADI C1 C2 C3\n", "ODD NUMBER OF ENTRIES FOR SADI_"},
      {"DFIX 1.5 C1 C1\n", "DUPLICATE ATOMS C1 IN DFIX INSTRUCTION"},
      {"SAME_7 C1 C2\n", "CANNOT RESOLVE SAME_7"},
      {"EQIV $1 -x,-y,-z\nDFIX 1.5 C1 C9_$1\n", "CANNOT FIND ATOM C9 FOR SYMMETRY TRANSFORMATION $1"},
      {"DFIX 1.5 C1 C2_$5\n", "NO EQIV INSTRUCTION FOR $5"},
      {"DELU C1 > $C\n", "INCORRECT USE OF $ SYMBOL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instructions);
    expect_topology_error(model(c.instructions + atoms), c.message, resolve);
  }
}

TEST(AtomReferences, pair_entries_check_space_like_list_entries) {
  // Each DFIX pair entry needs its 6 words and a margin of 10 beyond the numbers and atoms: with 20
  // words after the list the first pair fits and the second does not.
  expect_topology_error(model("DFIX 1.5 C1 C2 C1 C3\n" + atom("C1") + atom("C2") + atom("C3")),
                        "ARRAY B TOO SMALL - INCREASE -b SETTING", [](TopologyHarness& t) {
                          t.expand();
                          Workspace& ws = t.reader().workspace();
                          ws.b_length = run_state.instr_list_end + 20;
                          resolve_atom_references(ws, t.aliases(), t.work());
                        });
}

TEST(AtomReferences, connectivity_keeps_the_records_of_references_first) {
  // The image search of build_connectivity appends its records after those made for $n names.
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("EQIV $7 -x,-y,-z\nDFIX 2.0 C1 C2_$7\n" + atom("C1") + atom("C2"))));
  ASSERT_TRUE(t.runs_cleanly([](TopologyHarness& h) { h.reader().run_connectivity(); }));
  const auto records = symequiv_records(t.A(), run_state);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(t.label(records[1].base()), "C2_$7");
  EXPECT_NEAR(records[1].x(), -0.1f, 1e-6f);
  EXPECT_EQ(t.resolved_entries(kw::kDfix, 2), (Entries{"C1 C2_$7"}));
}

}  // namespace
}  // namespace kramol
