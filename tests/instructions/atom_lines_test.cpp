// Tests of atom lines and their reading state: the atom record words under the number-count
// defaults, TEMP, PART, SPEC, MOVE, AFIX groups (nesting, counts, fitted fragments), RESI and
// ANIS, and the riding hydrogens that HFIX generates with their names and scratch records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/text_utilities.hpp"
#include "instructions/atom_lines.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/instruction_list.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

using testing::expect_read_outcome;
using testing::kModelHeader;
using testing::read_cleanly;
using testing::ReaderHarness;

// The model header defines C, H and O as scattering types 1, 2 and 3.
const std::string kHeader = kModelHeader;

// The atom records in list order.
std::vector<AtomView> atoms(ReaderHarness& h) {
  std::vector<AtomView> list;
  for (AtomView atom : atom_records(h.work_array(), run_state)) list.push_back(atom);
  return list;
}

std::string text_of(float reference) { return trim_right(reference_text(reference)); }
std::string name_of(AtomView& atom) { return text_of(atom.name_ref()); }

// Label of the scattering type an atom record points to.
std::string type_label(ReaderHarness& h, AtomView& atom) {
  return text_of(SfacView(h.work_array(), atom.sfac_record()).label_ref());
}

std::vector<std::string> names(ReaderHarness& h) {
  std::vector<std::string> list;
  for (AtomView& a : atoms(h)) list.push_back(name_of(a));
  return list;
}

// ---------------------------------------------------------------------------------------------
// Atom lines and their number counts.

struct CountCase {
  const char* name;
  std::string lines;  // before the atom, then the atom line
  bool anisotropic;
  std::vector<float> codes;  // words 8..17 expected
};

TEST(AtomLines, number_count_sets_sof_uiso_and_anisotropy) {
  const std::vector<CountCase> cases = {
      // Four numbers: occupancy fixed at 1 (code 11) and the default Uiso 0.05.
      {"type_and_coordinates", "C1 1 0.1 0.2 0.3\n", false, {0.1f, 0.2f, 0.3f, 11.0f, 0.05f, 0, 0, 0, 0, 0}},
      {"with_sof", "C1 1 0.1 0.2 0.3 21\n", false, {0.1f, 0.2f, 0.3f, 21.0f, 0.05f, 0, 0, 0, 0, 0}},
      {"with_uiso", "C1 1 0.1 0.2 0.3 11 0.03\n", false, {0.1f, 0.2f, 0.3f, 11.0f, 0.03f, 0, 0, 0, 0, 0}},
      // A seventh number is the peak height of a result file: dropped.
      {"peak_height", "Q1 1 0.1 0.2 0.3 11 0.03 1.25\n", false, {0.1f, 0.2f, 0.3f, 11.0f, 0.03f, 0, 0, 0, 0, 0}},
      {"anisotropic", "O1 3 0.1 0.2 0.3 11 0.01 0.02 0.03 0.004 0.005 0.006\n", true,
       {0.1f, 0.2f, 0.3f, 11.0f, 0.01f, 0.02f, 0.03f, 0.004f, 0.005f, 0.006f}},
      {"continued", "O1 3 0.1 0.2 0.3 11 0.01 0.02 =\n 0.03 0.004 0.005 0.006\n", true,
       {0.1f, 0.2f, 0.3f, 11.0f, 0.01f, 0.02f, 0.03f, 0.004f, 0.005f, 0.006f}},
      // TEMP lowers the default Uiso below -40 and -80 degrees and never raises it again.
      {"temp_minus_50", "TEMP -50\nC1 1 0.1 0.2 0.3\n", false, {0.1f, 0.2f, 0.3f, 11.0f, 0.04f, 0, 0, 0, 0, 0}},
      {"temp_minus_40", "TEMP -40\nC1 1 0.1 0.2 0.3\n", false, {0.1f, 0.2f, 0.3f, 11.0f, 0.05f, 0, 0, 0, 0, 0}},
      {"temp_minus_100_then_20", "TEMP -100\nTEMP 20\nC1 1 0.1 0.2 0.3\n", false,
       {0.1f, 0.2f, 0.3f, 11.0f, 0.03f, 0, 0, 0, 0, 0}},
      // The AFIX group's sof and U replace the line's; an anisotropic atom keeps its Uij.
      {"afix_sof_and_u", "AFIX 0 0 31 0.08\nC1 1 0.1 0.2 0.3 11 0.03\nAFIX 0\n", false,
       {0.1f, 0.2f, 0.3f, 31.0f, 0.08f, 0, 0, 0, 0, 0}},
      {"afix_u_spares_uij", "AFIX 0 0 31 0.08\nO1 3 0.1 0.2 0.3 11 0.01 0.02 0.03 0 0 0\nAFIX 0\n", true,
       {0.1f, 0.2f, 0.3f, 31.0f, 0.01f, 0.02f, 0.03f, 0, 0, 0}},
      // The PART sof wins over the group's and the line's.
      {"part_sof_wins", "AFIX 0 0 31\nPART 2 -21\nC1 1 0.1 0.2 0.3 41\nAFIX 0\n", false,
       {0.1f, 0.2f, 0.3f, -21.0f, 0.05f, 0, 0, 0, 0, 0}},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h;
    ASSERT_TRUE(read_cleanly(h, kHeader + c.lines));
    auto list = atoms(h);
    ASSERT_EQ(list.size(), 1u);
    AtomView& atom = list[0];
    EXPECT_EQ(atom.anisotropic(), c.anisotropic);
    for (int k = 1; k <= kAtomParamCount; ++k) EXPECT_FLOAT_EQ(atom.code(k), c.codes[static_cast<std::size_t>(k - 1)]) << k;
    for (int k = 1; k <= kAtomParamCount; ++k) EXPECT_EQ(atom.value(k), 0.0f) << k;
  }
}

TEST(AtomLines, record_words_carry_the_reading_state) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "SPEC 0.3\nPART -1\nRESI ALA 12\nO1 3 0.1 0.2 0.3\n"
                                        "PART 0\nRESI 0\nSPEC\nH1 2 0.3 0.2 0.1\n"));
  auto list = atoms(h);
  ASSERT_EQ(list.size(), 2u);
  AtomView& o1 = list[0];
  AtomView& h1 = list[1];
  EXPECT_EQ(name_of(o1), "O1");
  EXPECT_EQ(text_of(o1.word(kAtomResiNumberRef)), "12");
  EXPECT_EQ(text_of(o1.word(kAtomResiClassRef)), "ALA");
  EXPECT_EQ(type_label(h, o1), "O");
  EXPECT_EQ(type_label(h, h1), "H");
  // The type word is the record start + 0.1, positive for an isotropic atom.
  EXPECT_NEAR(o1.word(kAtomSfacWord) - static_cast<float>(o1.sfac_record()), 0.1f, 1e-4f);
  // CONN word: the default bmax 12 plus a hundredth of the type's radius.
  const float radius = SfacView(h.work_array(), o1.sfac_record()).word(kSfacRadius);
  EXPECT_FLOAT_EQ(o1.word(kAtomConnWord), 12.0f + 0.01f * radius);
  EXPECT_FLOAT_EQ(o1.word(kAtomSpecDistance), 0.3f);
  EXPECT_FLOAT_EQ(o1.word(kAtomPartWord), -1.000001f);
  EXPECT_FLOAT_EQ(o1.word(kAtomEadpWord), 0.001f);
  EXPECT_EQ(o1.word(kAtomHfixDone), 0.0f);
  EXPECT_FLOAT_EQ(o1.word(kAtomAfixWord), 0.001f);  // AFIX 0 with the default d
  EXPECT_FLOAT_EQ(o1.word(kAtomGroupWord), 0.1f);
  // RESI 0, PART 0 and SPEC without a number restore residue 0, no PART and 0.2 A.
  EXPECT_EQ(text_of(h1.word(kAtomResiNumberRef)), "");
  EXPECT_EQ(text_of(h1.word(kAtomResiClassRef)), "");
  EXPECT_EQ(h1.word(kAtomPartWord), 0.0f);
  EXPECT_FLOAT_EQ(h1.word(kAtomSpecDistance), 0.2f);
}

TEST(AtomLines, move_shifts_and_inverts_the_position_part) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "MOVE 1 0 0 -1\nC1 1 0.2 0.3 -0.4\nC2 1 10.2 -10.3 0\n"
                                        "MOVE 0.5 0.25 0\nC3 1 0.2 0.3 0.4\n"));
  auto list = atoms(h);
  ASSERT_EQ(list.size(), 3u);
  const std::vector<std::vector<float>> expected = {
      {0.8f, -0.3f, 0.4f},     // 1 - 0.2; the others inverted
      {10.8f, 10.3f, 0.0f},    // fixed 10 kept; fixed -10.3 (value -0.3) inverts to 10.3 (value 0.3)
      {0.7f, 0.55f, 0.4f},     // sign 1: shifted only
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(list[i].code(k), expected[i][static_cast<std::size_t>(k - 1)], 1e-5f) << i << k;
  }
}

// ---------------------------------------------------------------------------------------------
// AFIX groups.

struct AfixWords {
  std::string name;
  float afix_word;
  float remaining;  // word 29
};

void expect_afix_words(ReaderHarness& h, const std::vector<AfixWords>& want) {
  auto list = atoms(h);
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(name_of(list[i]), want[i].name);
    EXPECT_NEAR(list[i].word(kAtomAfixWord), want[i].afix_word, 1e-5f);
    EXPECT_FLOAT_EQ(list[i].word(kAtomGroupWord), want[i].remaining);
  }
}

std::string ring(const std::string& prefix, int n) {
  std::string lines;
  for (int i = 1; i <= n; ++i) lines += prefix + std::to_string(i) + " 1 0.1 0.2 0.3\n";
  return lines;
}

TEST(AtomLines, afix_66_counts_six_atoms_and_the_pivot_keeps_its_code) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "AFIX 66\n" + ring("C", 6) + "AFIX 0\nO1 3 0.1 0.2 0.3\n"));
  expect_afix_words(h, {{"C1", 66.001f, 6.1f}, {"C2", 65.001f, 5.1f}, {"C3", 65.001f, 4.1f}, {"C4", 65.001f, 3.1f},
                        {"C5", 65.001f, 2.1f}, {"C6", 65.001f, 1.1f}, {"O1", 0.001f, 0.1f}});
}

TEST(AtomLines, riding_group_nests_in_a_ring_and_the_ring_count_resumes) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "AFIX 66\nC1 1 0.1 0.2 0.3\nC2 1 0.1 0.2 0.3\nAFIX 43\nH2 2 0.1 0.2 0.3\n"
                                        "AFIX 65\nC3 1 0.1 0.2 0.3\nC4 1 0.1 0.2 0.3\nC5 1 0.1 0.2 0.3\n"
                                        "C6 1 0.1 0.2 0.3\nAFIX 0\n"));
  expect_afix_words(h, {{"C1", 66.001f, 6.1f}, {"C2", 65.001f, 5.1f}, {"H2", 43.001f, 1.1f}, {"C3", 65.001f, 4.1f},
                        {"C4", 65.001f, 3.1f}, {"C5", 65.001f, 2.1f}, {"C6", 65.001f, 1.1f}});
}

TEST(AtomLines, afix_codes_distance_and_counts) {
  ReaderHarness h;
  // n9: the first atom keeps n9, the second gets n5; m = 13 counts three atoms; d is mn + 0.1 d.
  ASSERT_TRUE(read_cleanly(h, kHeader + "AFIX 99\nC1 1 0.1 0.2 0.3\nC2 1 0.1 0.2 0.3\nAFIX 137 0.96\n" +
                                  ring("H", 3) + "AFIX 0\n"));
  expect_afix_words(h, {{"C1", 99.001f, 2.1f}, {"C2", 95.001f, 1.1f}, {"H1", 137.096f, 3.1f}, {"H2", 137.096f, 2.1f},
                        {"H3", 137.096f, 1.1f}});
}

TEST(AtomLines, fitted_fragment_gives_cartesian_coordinates) {
  ReaderHarness h;
  // A fragment cell with gamma = 60 degrees: (1,0,0) lies along X, (0,1,0) at (cos 60, sin 60, 0).
  ASSERT_TRUE(read_cleanly(h, kHeader + "FRAG 17 1 1 2 90 90 60\nC1 1 0 0 0\nC2 1 1 0 0\nC3 1 0 1 0\nC4 1 0 0 1\nFEND\n"
                                        "DFIX 1.5 C1 C2\nAFIX 176\n" + ring("C", 4) + "AFIX 0\n"));
  ColumnArray& b = h.instruction_list();
  EntryView frag(b, 1);
  ASSERT_EQ(frag.code(), kw::kFrag);
  EXPECT_EQ(frag.length(), 4 + 4 * 3);
  EXPECT_FLOAT_EQ(frag.number(1), 17.0f);
  const std::vector<float> cartesian = {0, 0, 0, 1, 0, 0, 0.5f, std::sqrt(3.0f) / 2, 0, 0, 0, 2};
  for (std::size_t i = 0; i < cartesian.size(); ++i) {
    EXPECT_NEAR(frag.word(kFragEntryCoordinates + static_cast<Word>(i)), cartesian[i], 1e-6f) << i;
  }
  // The next entry starts after the coordinates: they are not overwritten.
  EntryView dfix(b, frag.next());
  EXPECT_EQ(dfix.code(), kw::kDfix);

  // Only the atoms after FEND are atoms; the fragment's coordinates ride along in words 18..20.
  auto list = atoms(h);
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_NEAR(list[i].x(), cartesian[3 * i], 1e-6f);
    EXPECT_NEAR(list[i].y(), cartesian[3 * i + 1], 1e-6f);
    EXPECT_NEAR(list[i].z(), cartesian[3 * i + 2], 1e-6f);
    EXPECT_NEAR(list[i].word(kAtomAfixWord), i == 0 ? 176.001f : 175.001f, 1e-4f);
    EXPECT_FLOAT_EQ(list[i].word(kAtomGroupWord), static_cast<float>(4 - i) + 0.1f);
  }
}

struct OutcomeCase {
  const char* name;
  std::string lines;  // after the model header
  std::string message;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

std::vector<OutcomeCase> outcome_cases() {
  const std::string atom = "C1 1 0.1 0.2 0.3\n";
  return {
      // Atom lines.
      {"three_numbers", "C1 1 0.1 0.2\n", "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"eight_numbers", "C1 1 0.1 0.2 0.3 11 0.05 1 2\n", "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"ten_numbers", "C1 1 0.1 0.2 0.3 11 0.05 1 2 3 4\n", "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"type_beyond_sfac", "C1 4 0.1 0.2 0.3\n", "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"type_zero", "C1 0 0.1 0.2 0.3\n", "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"type_not_integer", "C1 1.5 0.1 0.2 0.3\n", "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"type_nearly_integer", "C1 1.00005 0.1 0.2 0.3\n", ""},
      {"move_free_variable", "MOVE 1 0 0\nC1 1 21.5 0.2 0.3\n", "FREE VARIABLE REFERENCE PREVENTS MOVE"},
      {"move_fixed_coordinate", "MOVE 1 0 0\nC1 1 10.5 0.2 0.3\n", ""},
      {"move_bad_sign", "MOVE 0 0 0 2\n", "PARAMETER OUT OF RANGE"},

      // AFIX groups.
      {"seventh_atom_of_afix_66", "AFIX 66\n" + ring("C", 7), "MISSING AFIX 0 (OR OTHER AFIX) BEFORE ATOM C7"},
      {"ring_inside_ring", "AFIX 66\n" + atom + "AFIX 66\n", "CONFLICTING AFIX BEFORE END OF FITTED GROUP"},
      {"two_riding_groups_in_a_ring", "AFIX 66\n" + atom + "AFIX 43\n" + atom + "AFIX 43\n" + atom + "AFIX 65\n" +
                                          ring("C", 5) + "AFIX 0\n", ""},
      {"riding_in_riding_in_ring", "AFIX 66\n" + atom + "AFIX 137\n" + atom + "AFIX 43\n",
       "CONFLICTING AFIX BEFORE END OF FITTED GROUP"},
      {"group_open_at_hklf", "AFIX 66\n" + ring("C", 3), "INCOMPLETE AFIX   GROUP"},
      {"group_open_at_end", "AFIX 137\n" + ring("H", 2) + "END\n", "INCOMPLETE AFIX   GROUP"},
      {"afix_negative_d", "AFIX 43 -1\n", "PARAMETER OUT OF RANGE"},
      {"afix_d_above_9", "AFIX 43 9.5\n", "PARAMETER OUT OF RANGE"},
      {"afix_five_numbers", "AFIX 43 1 11 0.05 1\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"afix_without_frag", "AFIX 176\n", "AFIX REFERS TO UNKNOWN FRAG"},
      {"afix_other_frag", "FRAG 18\nC1 1 0 0 0\nFEND\nAFIX 176\n", "AFIX REFERS TO UNKNOWN FRAG"},
      {"frag_short_edge", "FRAG 17 1 0.05 1\n", "PARAMETER OUT OF RANGE"},
      {"frag_two_numbers", "FRAG 17 1\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"part_three_numbers", "PART 1 21 3\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"anis_two_numbers", "ANIS 1 2\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},

      // RESI.
      {"residue_class_clash", "RESI GLY 12\n" + atom + "RESI ALA 12\n", "RESIDUE 12 ALREADY DEFINED AS CLASS GLY"},
      {"residue_reopened_same_class", "RESI GLY 12\n" + atom + "RESI GLY 13\nRESI GLY 12\n", ""},
      {"alias_clash", "RESI GLY 12\n" + atom + "RESI ALA 3 12\n", "RESIDUE 12 ALREADY DEFINED AS CLASS GLY"},
      {"residue_zero_renamed", "RESI 0 ALA\n", "RESI 0 IS PREDEFINED AND MAY NOT BE RENAMED"},
      {"alias_without_class", "RESI 12 112\n", "BAD RESI 12 112"},
      {"two_classes", "RESI ALA GLY 1\n", "BAD RESI ALA GLY 1"},
      {"underscore", "RESI ALA 1_2\n", "BAD RESI ALA 1_2"},
      {"dollar", "RESI ALA $1\n", "BAD RESI ALA $1"},
      {"word_too_long", "RESI ALANINE 1\n", "BAD RESI ALANINE 1"},
      {"bad_designator", "RESI ALA A:X\n", "BAD RESI ALA A:X"},
      {"chain_designator", "RESI ALA A:12\n", ""},

      // HFIX.
      {"hfix_ring_pivot", "HFIX 66 C1\n", "PARAMETER OUT OF RANGE"},
      {"hfix_n9", "HFIX 89 C1\n", "PARAMETER OUT OF RANGE"},
      {"hfix_fitted_m", "HFIX 53 C1\n", "PARAMETER OUT OF RANGE"},
      {"hfix_fragment_m", "HFIX 173 C1\n", "PARAMETER OUT OF RANGE"},
      {"hfix_m_16", "HFIX 163 C1\n", ""},
      {"hfix_without_names", "HFIX 43\n", "WRONG NUMBER OF ATOM NAMES"},
  };
}

class AtomLineOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(AtomLineOutcome, reads_or_stops_with_the_message) {
  expect_read_outcome(kHeader + GetParam().lines, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(AtomLines, AtomLineOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(AtomLines, hfix_needs_a_hydrogen_type) {
  const std::string no_h = "TITL t\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
                           "SFAC C O\nUNIT 8 4\n";
  expect_read_outcome(no_h + "HFIX 43 C1\n", "H SFAC REQUIRED FOR HFIX");
  expect_read_outcome(no_h + "HFIX 43 $N\n", "H SFAC REQUIRED FOR HFIX");
}

// ---------------------------------------------------------------------------------------------
// RESI and ANIS.

TEST(AtomLines, resi_alias_enters_the_residue_table) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "RESI ALA 12 112\nRESI 13 GLY 7\n"));
  IntColumn& keys = h.residue_aliases();
  IntColumn& numbers = h.residue_numbers();
  ASSERT_EQ(numbers(1), 3);  // index of the last entry: two aliases
  const auto ref = [](const char* text) {
    const float r = intern_name(text);
    return static_cast<std::int32_t>(std::lround(r));
  };
  EXPECT_EQ(keys(2), ref("112"));
  EXPECT_EQ(numbers(2), ref("12"));
  EXPECT_EQ(keys(3), ref("7"));
  EXPECT_EQ(numbers(3), ref("13"));
}

TEST(AtomLines, resi_alias_table_is_bounded_by_the_line_buffer) {
  // -c 8: entries 2..8 hold seven aliases; the eighth has no free entry.
  std::string lines;
  for (int i = 1; i <= 7; ++i) lines += "RESI ALA " + std::to_string(i) + " " + std::to_string(100 + i) + "\n";
  expect_read_outcome(kHeader + lines, "", {}, 8);
  expect_read_outcome(kHeader + lines + "RESI ALA 8 108\n", "BAD RESI ALA 8 108", {}, 8);
}

TEST(AtomLines, anis_n_marks_the_next_isotropic_non_hydrogen_atoms) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "ANIS 2\nC1 1 0.1 0.2 0.3\nH1 2 0.1 0.2 0.3\n"
                                        "O1 3 0.1 0.2 0.3 11 0.01 0.02 0.03 0 0 0\nC2 1 0.1 0.2 0.3\n"
                                        "C3 1 0.1 0.2 0.3\n"));
  auto list = atoms(h);
  ASSERT_EQ(list.size(), 5u);
  // The X-ray hydrogen and the anisotropic atom are passed over; C1 and C2 use up the count.
  const std::vector<bool> marked = {true, false, false, true, false};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].word(kAtomAfixWord) < 0.0f, marked[i]) << name_of(list[i]);
    EXPECT_FLOAT_EQ(std::fabs(list[i].word(kAtomAfixWord)), 0.001f);
  }
}

TEST(AtomLines, anis_without_numbers_marks_all_and_with_names_makes_an_entry) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "ANIS C2\nC1 1 0.1 0.2 0.3\nANIS\n" + ring("O", 3)));
  auto list = atoms(h);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_GT(list[0].word(kAtomAfixWord), 0.0f);  // ANIS with names leaves the count alone
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i].word(kAtomAfixWord), 0.0f);
  EntryView anis(h.instruction_list(), 1);
  EXPECT_EQ(anis.code(), kw::kAnis);
  EXPECT_EQ(anis.length(), 5);  // no numbers, the qualifier and one name pair
  EXPECT_EQ(text_of(anis.word(entry_name_word(0, 1))), "C2");
}

// ---------------------------------------------------------------------------------------------
// HFIX: riding hydrogens.

struct Hydrogen {
  std::string name;
  float sof;
  float u;
};

// The records after the parent's atom line on the scratch: AFIX line, one per hydrogen, AFIX 0.
void expect_hydrogen_scratch(ReaderHarness& h, const std::string& parent, const std::string& afix_text,
                             const std::vector<std::string>& hydrogens) {
  const auto records = h.scratch();
  std::size_t i = 0;
  while (i < records.size() && !(records[i].code == kScratchAtomLine && trim_right(records[i].keyword_field) == parent)) ++i;
  ASSERT_LT(i + hydrogens.size() + 2, records.size()) << parent;
  const auto& afix = records[i + 1];
  EXPECT_EQ(afix.code, kw::kAfix);
  EXPECT_EQ(afix.last_column, 16);
  EXPECT_EQ(trim_right(afix.keyword_field), "AFIX");
  EXPECT_EQ(trim_right(afix.text), afix_text);
  for (std::size_t k = 0; k < hydrogens.size(); ++k) {
    const auto& r = records[i + 2 + k];
    EXPECT_EQ(r.code, kScratchAtomLine);
    EXPECT_EQ(r.last_column, 1);
    EXPECT_EQ(trim_right(r.keyword_field), hydrogens[k]);
    EXPECT_EQ(trim_right(r.text), "");
  }
  const auto& afix0 = records[i + 2 + hydrogens.size()];
  EXPECT_EQ(afix0.code, kw::kAfix);
  EXPECT_EQ(afix0.last_column, 7);
  EXPECT_EQ(afix0.text.substr(0, 7), "AFIX  0");
}

TEST(AtomLines, hfix_137_generates_a_methyl_group_after_its_parent) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "HFIX 137 C12\nC12 1 0.1 0.2 0.3 21\nO1 3 0.1 0.2 0.3\n"));
  auto list = atoms(h);
  ASSERT_EQ(names(h), (std::vector<std::string>{"C12", "H12A", "H12B", "H12C", "O1"}));
  EXPECT_EQ(list[0].word(kAtomHfixDone), 1.0f);  // the parent has its hydrogens
  EXPECT_EQ(list[4].word(kAtomHfixDone), 0.0f);
  for (int i = 1; i <= 3; ++i) {
    AtomView& hy = list[static_cast<std::size_t>(i)];
    SCOPED_TRACE(name_of(hy));
    EXPECT_EQ(type_label(h, hy), "H");
    EXPECT_FALSE(hy.anisotropic());
    EXPECT_FLOAT_EQ(hy.word(kAtomAfixWord), 137.0f);  // mn + 0.1 d, d not given
    EXPECT_FLOAT_EQ(hy.code(4), 21.0f);               // the parent's sof code
    EXPECT_FLOAT_EQ(hy.code(5), -1.5f);               // 1.5 Ueq of the parent
    for (int k : {1, 2, 3, 6, 7, 8, 9, 10}) EXPECT_EQ(hy.code(k), 0.0f) << k;
    EXPECT_FLOAT_EQ(hy.word(kAtomGroupWord), static_cast<float>(4 - i) + 0.1f);
    EXPECT_FLOAT_EQ(hy.word(kAtomSpecDistance), 0.2f);
    EXPECT_FLOAT_EQ(hy.word(kAtomEadpWord), 0.001f);
    EXPECT_EQ(hy.word(kAtomConnWord), 0.0f);
  }
  expect_hydrogen_scratch(h, "C12", "AFIX 137", {"H12A", "H12B", "H12C"});
}

struct NameCase {
  const char* name;
  std::string lines;
  std::vector<std::string> atoms;  // all atom names in list order
};

TEST(AtomLines, hfix_names_follow_the_parent) {
  const std::vector<NameCase> cases = {
      // After a letter the series runs 1, 2, 3 ...; after a digit A, B, C ...
      {"letter_before_suffix", "HFIX 137 CA\nCA 1 0 0 0\n", {"CA", "HA1", "HA2", "HA3"}},
      {"single_hydrogen", "HFIX 43 N1\nN1 1 0 0 0\n", {"N1", "H1"}},
      {"single_after_clash", "HFIX 43 N1\nH1 2 0 0 0\nN1 1 0 0 0\n", {"H1", "N1", "H1A"}},
      {"clash_in_other_residue", "HFIX 43 N1_*\nRESI ALA 2\nH1 2 0 0 0\nRESI GLY 3\nN1 1 0 0 0\n",
       {"H1", "N1", "H1"}},
      {"one_character_parent", "HFIX 23 C\nC 1 0 0 0\n", {"C", "H0A", "H0B"}},
      {"four_characters", "HFIX 23 C12A\nC12A 1 0 0 0\n", {"C12A", "H12A", "H12B"}},
      // A clash moves only the clashing hydrogen on; a later one moves only past names taken.
      {"clash_in_a_series", "HFIX 137 C12\nH12B 2 0 0 0\nC12 1 0 0 0\n", {"H12B", "C12", "H12A", "H12C", "H12D"}},
      // Two sets of three for a disordered methyl group.
      {"m_12", "HFIX 123 C5\nC5 1 0 0 0\n", {"C5", "H5A", "H5B", "H5C", "H5D", "H5E", "H5F"}},
      {"m_9", "HFIX 93 C5\nC5 1 0 0 0\n", {"C5", "H5A", "H5B"}},
      {"m_16", "HFIX 163 C5\nC5 1 0 0 0\n", {"C5", "H5"}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h;
    ASSERT_TRUE(read_cleanly(h, kHeader + c.lines));
    EXPECT_EQ(names(h), c.atoms);
  }
}

TEST(AtomLines, hfix_name_series_ends_at_dollar) {
  // H1 and H1A..H1W and H1$ all exist: the series stops at "$" and that name is used again.
  std::string lines = "HFIX 43 N1\nH1 2 0 0 0\n";
  for (char s : std::string("ABCDEFGHIJKLMNOPQRSTUVW$")) lines += std::string("H1") + s + " 2 0 0 0\n";
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + lines + "N1 1 0 0 0\n"));
  auto list = names(h);
  ASSERT_EQ(list.size(), 27u);
  EXPECT_EQ(list.back(), "H1$");
}

TEST(AtomLines, hfix_selects_by_name_element_range_residue_and_part) {
  const std::vector<NameCase> cases = {
      {"element_list", "HFIX 43 $O\nC1 1 0 0 0\nO1 3 0 0 0\n", {"C1", "O1", "H1"}},
      // C1 > C3: C1 by name, C2 inside, C3 as the end; C4 after the end is not.
      {"range", "HFIX 43 C1 > C3\n" + ring("C", 4), {"C1", "H1", "C2", "H2", "C3", "H3", "C4"}},
      // Reversed, the two names still name their atoms but nothing lies between them.
      {"range_reversed", "HFIX 43 C3 > C1\n" + ring("C", 3), {"C1", "H1", "C2", "C3", "H3"}},
      // Without a suffix HFIX applies to residue 0 only; "_*" to any residue; a class qualifier
      // to the residues of that class.
      {"residue_zero_only", "HFIX 43 C1\nRESI ALA 1\nC1 1 0 0 0\n", {"C1"}},
      {"any_residue", "HFIX 43 C1_*\nRESI ALA 1\nC1 1 0 0 0\n", {"C1", "H1"}},
      {"class_qualifier", "HFIX_ALA 43 C1\nRESI GLY 1\nC1 1 0 0 0\nRESI ALA 2\nC1 1 0 0 0\n", {"C1", "C1", "H1"}},
      {"residue_number_suffix", "HFIX 43 C1_2\nRESI ALA 1\nC1 1 0 0 0\nRESI ALA 2\nC1 1 0 0 0\n", {"C1", "C1", "H1"}},
      {"part_letter", "HFIX 43 C1^b\nPART 1\nC1 1 0 0 0\nPART 2\nC1 1 0 0 0\n", {"C1", "C1", "H1"}},
      // The first request that names an atom decides; HFIX 0 takes an atom out.
      {"first_request_wins", "HFIX 0 C1\nHFIX 43 C1 C2\nC1 1 0 0 0\nC2 1 0 0 0\n", {"C1", "C2", "H2"}},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h;
    ASSERT_TRUE(read_cleanly(h, kHeader + c.lines));
    EXPECT_EQ(names(h), c.atoms);
  }
}

TEST(AtomLines, hfix_hydrogens_take_u_d_occupancy_and_omit) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "OMIT $H\nHFIX 43 -1.3 0.96 C1\nHFIX 123 C5\nPART 1\nC1 1 0 0 0 31\n"
                                        "C5 1 0 0 0 -21\n"));
  auto list = atoms(h);
  ASSERT_EQ(list.size(), 9u);
  AtomView& h1 = list[1];
  EXPECT_EQ(name_of(h1), "H1");
  EXPECT_NEAR(h1.word(kAtomAfixWord), 43.096f, 1e-5f);
  EXPECT_FLOAT_EQ(h1.code(5), -1.3f);
  EXPECT_FLOAT_EQ(h1.code(4), 31.0f);
  EXPECT_FLOAT_EQ(h1.word(kAtomPartWord), 1.000001f);
  EXPECT_FLOAT_EQ(h1.word(kAtomEadpWord), -0.001f);  // OMIT $H excludes generated hydrogens
  expect_hydrogen_scratch(h, "C1", "AFIX  43  0.9600", {"H1"});
  // m = 12: sof code -21 = 10 (-2) + (-1): each hydrogen takes half of the part -1.
  for (std::size_t i = 3; i < list.size(); ++i) {
    EXPECT_FLOAT_EQ(list[i].code(4), -20.5f) << i;
    EXPECT_FLOAT_EQ(list[i].code(5), -1.5f) << i;
    EXPECT_FLOAT_EQ(list[i].word(kAtomEadpWord), -0.001f) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The reference jobs.

struct PublishedSite {
  std::string name;
  std::array<std::string, 3> xyz;  // as published, with s.u. in parentheses
};

// Names and coordinates of the published atom sites (the CIF of each job, kept as JSON).
std::vector<PublishedSite> published_sites(const std::filesystem::path& json) {
  std::ifstream in(json);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const std::string sites = all.substr(std::min(all.find("\"atom_sites\""), all.size()));
  static const std::regex site(R"re(\[\s*"([^"]+)",\s*"([^"]+)",\s*"([^"]+)",\s*"([^"]+)")re");
  std::vector<PublishedSite> list;
  for (auto it = std::sregex_iterator(sites.begin(), sites.end(), site); it != std::sregex_iterator(); ++it) {
    list.push_back({(*it)[1], {(*it)[2], (*it)[3], (*it)[4]}});
  }
  return list;
}

// A published value without its s.u., and half a unit of its last decimal.
std::pair<double, double> value_and_rounding(const std::string& published) {
  const std::string digits = published.substr(0, published.find('('));
  const std::size_t point = digits.find('.');
  const int decimals = point == std::string::npos ? 0 : static_cast<int>(digits.size() - point - 1);
  return {std::stod(digits), 0.5 * std::pow(10.0, -decimals) + 1e-6};
}

TEST(AtomLines, reference_jobs_read_every_published_atom) {
  for (const char* job : {"sucrose", "amine", "disorder"}) {
    SCOPED_TRACE(job);
    const std::filesystem::path dir = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / job;
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no reference jobs at " << dir;
    std::ifstream in(dir / (std::string(job) + ".ins"));
    std::stringstream ins;
    ins << in.rdbuf();
    ReaderHarness h;
    ASSERT_TRUE(read_cleanly(h, ins.str()));
    const auto sites = published_sites(dir / "published.json");
    auto list = atoms(h);
    ASSERT_EQ(list.size(), sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
      EXPECT_EQ(name_of(list[i]), sites[i].name);
      for (int k = 1; k <= 3; ++k) {
        const auto [value, rounding] = value_and_rounding(sites[i].xyz[static_cast<std::size_t>(k - 1)]);
        EXPECT_NEAR(list[i].code(k), value, rounding) << sites[i].name << " coordinate " << k;
      }
    }
  }
}

}  // namespace
}  // namespace kramol
