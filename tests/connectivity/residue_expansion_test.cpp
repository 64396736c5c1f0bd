// Residue table and the expansion of class- and "*"-qualified instructions.
#include <gtest/gtest.h>

#include "core/layout/keyword_codes.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol {
namespace {

using testing::atom;
using testing::expect_topology_error;
using testing::model;
using testing::TopologyHarness;
using Entries = std::vector<std::string>;

// Three ALA residues, the second without CB, and a GLY residue with the same atom names.
const std::string kAlaResidues = "RESI ALA 1\n" + atom("CA") + atom("CB") + "RESI ALA 2\n" + atom("CA") +
                                 "RESI ALA 3\n" + atom("CA") + atom("CB") + "RESI GLY 4\n" + atom("CA") + atom("CB");

TEST(ResidueExpansion, dfix_by_class_keeps_complete_residues_only) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX_ALA 1.53 CA CB\n" + kAlaResidues)));
  ASSERT_TRUE(t.expanded());
  EXPECT_EQ(t.named_entries(kw::kDfix, 2), (Entries{"1 CA_1 CB_1", "3 CA_3 CB_3"}));
}

TEST(ResidueExpansion, star_touches_every_residue_once_including_classless_ones) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX_* 1.53 CA CB\n" + kAlaResidues + "RESI 7\n" + atom("CA") + atom("CB"))));
  ASSERT_TRUE(t.expanded());
  EXPECT_EQ(t.named_entries(kw::kDfix, 2), (Entries{"1 CA_1 CB_1", "3 CA_3 CB_3", "4 CA_4 CB_4", "7 CA_7 CB_7"}));
}

TEST(ResidueExpansion, next_and_previous_residue_suffixes) {
  // Peptide bond C(i)-N(i+1): residue 2 has no successor and residue 5 no residue 6.
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX_ALA 1.33 C N_+\nDFIX_ALA 1.33 N C_-\n" + std::string("RESI ALA 1\n") +
                           atom("N") + atom("C") + "RESI ALA 2\n" + atom("N") + atom("C") + "RESI ALA 5\n" +
                           atom("N") + atom("C"))));
  ASSERT_TRUE(t.expanded());
  // C_- of residue 1 is residue 0, the atoms outside every residue: there are none.
  EXPECT_EQ(t.named_entries(kw::kDfix, 2), (Entries{"1 C_1 N_2", "2 N_2 C_1"}));
}

TEST(ResidueExpansion, same_compares_each_residue_with_every_earlier_one) {
  TopologyHarness t;
  std::string residues;
  for (int r = 1; r <= 4; ++r) residues += "RESI TYR " + std::to_string(r) + "\n" + atom("CA") + atom("CB");
  ASSERT_TRUE(t.load(model("SAME_TYR CA CB\n" + residues)));
  ASSERT_TRUE(t.expanded());
  // Residue k against residue j: the qualifier k, the third number the first atom of residue j.
  std::vector<std::pair<std::string, Word>> found;
  for_each_entry(t.B(), run_state.instr_list_end, [&](EntryView& e) {
    if (e.code() == kw::kSame) found.emplace_back(testing::ref_text(e.word(entry_qualifier_word(3))), e.number(3));
  });
  auto first_atom_of = [&](int residue) { return t.atom_pointer(2 * residue - 1); };
  const std::vector<std::pair<std::string, Word>> expected{{"2", first_atom_of(1)}, {"3", first_atom_of(1)},
                                                           {"3", first_atom_of(2)}, {"4", first_atom_of(1)},
                                                           {"4", first_atom_of(2)}, {"4", first_atom_of(3)}};
  EXPECT_EQ(found, expected);
  // The names are kept as read, so each copy resolves in its own residue.
  EXPECT_EQ(t.named_entries(kw::kSame, 3).front(), "2 CA_ CB_");
}

TEST(ResidueExpansion, sadi_collects_the_pairs_of_all_residues_in_one_entry) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("SADI_ALA 0.03 C N C O\nRESI ALA 1\n" + atom("C") + atom("N") + atom("O", 3) +
                           "RESI ALA 2\n" + atom("C") + atom("N") + "RESI ALA 3\n" + atom("C") + atom("N") +
                           atom("O", 3))));
  ASSERT_TRUE(t.expanded());
  // No qualifier on the combined entry; residue 2 lacks O and gives only its C-N pair.
  EXPECT_EQ(t.named_entries(kw::kSadi, 1), (Entries{" C_1 N_1 C_1 O_1 C_2 N_2 C_3 N_3 C_3 O_3"}));
}

TEST(ResidueExpansion, compaction_drops_retired_and_applied_entries) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(model("DFIX_GLY 1.5 CA CB\nDFIX_PRO 1.5 CA CB\nCONN 2 CA_1\nISOR 0.1 CA_1\n" + kAlaResidues)));
  ASSERT_TRUE(t.expanded());
  std::vector<int> codes;
  for_each_entry(t.B(), run_state.instr_list_end, [&](EntryView& e) { codes.push_back(e.code()); });
  for (int code : codes) {
    EXPECT_NE(code, 0);
    EXPECT_NE(code, kw::kConn);
  }
  // The class PRO matches no residue: its entry is gone without a message.
  EXPECT_EQ(t.named_entries(kw::kDfix, 2), (Entries{"4 CA_4 CB_4"}));
  EXPECT_EQ(t.named_entries(kw::kIsor, 2), (Entries{" CA_1"}));
  EXPECT_EQ(t.B().real(run_state.instr_list_end), 0.0f);
}

TEST(ResidueExpansion, neighbour_designators) {
  struct Case {
    const char* designator;
    int step;
    const char* expected;  // nullptr: names no residue
  };
  const Case cases[] = {{"12", 1, "13"},   {"12", -1, "11"}, {"A:9", 1, "A:10"}, {"1", -1, ""},
                        {"A:9999", 1, nullptr}, {"-999", -1, "-1000"}, {"B:-999", -1, nullptr}};
  testing::ReaderHarness h;  // a fresh string table
  ASSERT_TRUE(testing::read_cleanly(h, model("")));
  for (const Case& c : cases) {
    const float ref = neighbour_residue_reference(c.designator, c.step);
    if (c.expected == nullptr) {
      EXPECT_EQ(ref, kNoResidueReference) << c.designator;
    } else {
      EXPECT_EQ(testing::ref_text(ref), c.expected) << c.designator;
    }
  }
}

TEST(ResidueExpansion, errors) {
  auto expand = [](TopologyHarness& t) { t.expand(); };
  expect_topology_error(model("EQIV $2 -x,-y,-z\nDFIX_ALA 1.5 CA_$2 CB\n" + kAlaResidues), "BAD DFIX_ALA CA_$2",
                        expand);
  expect_topology_error(model("DFIX_ALA 1.5 CA_* CB\n" + kAlaResidues), "BAD DFIX_ALA CA_*", expand);
  expect_topology_error(model("SADI_ALA 0.02 CA CB CA\n" + kAlaResidues), "BAD SADI_ALA", expand);
}

TEST(ResidueExpansion, copies_stop_at_the_end_of_the_instruction_list_area) {
  // Room for the list as read and 25 words more: the six SAME copies of 10 words, or the SADI
  // pairs of four residues (4 words each after 4 header words), need more.
  std::string residues;
  for (int r = 1; r <= 4; ++r) residues += "RESI TYR " + std::to_string(r) + "\n" + atom("CA") + atom("CB");
  for (const char* instruction : {"SAME_TYR CA CB\n", "SADI_TYR CA CB CB CA CA CB\n"}) {
    expect_topology_error(model(instruction + residues), "ARRAY B TOO SMALL - INCREASE -b SETTING",
                          [](TopologyHarness& t) {
                            build_residue_table(t.A(), t.work());
                            Workspace& ws = t.reader().workspace();
                            ws.b_length = run_state.instr_list_end + 25;
                            expand_residue_instructions(ws, t.aliases(), t.work());
                          });
  }
}

TEST(ResidueExpansion, a_residue_with_two_classes_stops_before_any_expansion) {
  // The reader refuses this; a later change of an atom's class word must still be caught.
  expect_topology_error(model(kAlaResidues), "RESIDUE 3 CANNOT BE BOTH ALA AND GLY", [](TopologyHarness& t) {
    const AtomView fifth(t.A(), t.atom_pointer(5));  // CB of ALA 3
    fifth.resi_class_ref() = AtomView(t.A(), t.atom_pointer(6)).resi_class_ref();
    t.expand();
  });
}

}  // namespace
}  // namespace kramol
