// Tests of the instruction list: the entries each keyword stores in B column 1 (code, length,
// numbers with their DEFS and fixed defaults, qualifier, name pairs), the kinds that write several
// entries (CHIV, HTAB), numerical BIND, the refusals, and the space check of every entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text_utilities.hpp"
#include "instructions/instruction_line.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

using testing::expect_read_outcome;
using testing::kModelHeader;
using testing::read_cleanly;
using testing::ReaderHarness;

const std::string kHeader = kModelHeader;
// DEFS sd sf su ss chosen apart from the built-in 0.02 0.1 0.01 0.04, so that each default shows
// which sigma it came from.
const std::string kDefs = "DEFS 0.03 0.2 0.005 0.06\n";
constexpr float kSd = 0.03f, kSf = 0.2f, kSu = 0.005f, kSs = 0.06f;

std::vector<EntryView> entries(ReaderHarness& h) {
  std::vector<EntryView> list;
  for_each_entry(h.instruction_list(), run_state.instr_list_end, [&](EntryView& e) { list.push_back(e); });
  return list;
}

std::string text_of(float reference) { return trim_right(reference_text(reference)); }

// Stands for the place of the first atom record + 0.1 (sfac_last + 16), where SAME read before
// any atom points.
constexpr float kFirstAtomPlace = -999.0f;

// An entry as expected: code, numbers, then (unless numbers-only) qualifier and (name, suffix).
struct Expected {
  int code;
  std::vector<float> numbers;
  bool named = true;
  std::string qualifier = "";
  std::vector<std::pair<std::string, std::string>> names = {};
};

void expect_entry(EntryView& e, const Expected& want) {
  const int n = static_cast<int>(want.numbers.size());
  const Word name_words = want.named ? 1 + 2 * static_cast<Word>(want.names.size()) : 0;
  EXPECT_EQ(e.code(), want.code);
  EXPECT_FLOAT_EQ(e.word(kEntryCode), static_cast<float>(want.code) + 0.1f);
  ASSERT_EQ(e.length(), kEntryHeaderWords + n + name_words);
  EXPECT_FLOAT_EQ(e.word(kEntryLength), static_cast<float>(e.length()) + 0.1f);
  for (int k = 1; k <= n; ++k) {
    float value = want.numbers[static_cast<std::size_t>(k - 1)];
    if (value == kFirstAtomPlace) value = static_cast<float>(run_state.sfac_last + kSfacWords) + 0.1f;
    EXPECT_FLOAT_EQ(e.number(k), value) << "number " << k;
  }
  if (!want.named) return;
  EXPECT_EQ(text_of(e.word(entry_qualifier_word(n))), want.qualifier);
  for (std::size_t k = 0; k < want.names.size(); ++k) {
    const int pair = static_cast<int>(k) + 1;
    EXPECT_EQ(text_of(e.word(entry_name_word(n, pair))), want.names[k].first) << "name " << pair;
    EXPECT_EQ(text_of(e.word(entry_suffix_word(n, pair))), want.names[k].second) << "suffix " << pair;
  }
}

struct EntryCase {
  const char* name;
  std::string lines;  // after the model header and kDefs
  std::vector<Expected> entries;
};

using Names = std::vector<std::pair<std::string, std::string>>;

TEST(InstructionList, entries_store_numbers_with_their_defaults_and_the_names) {
  const Names c1c2 = {{"C1", ""}, {"C2", ""}};
  const std::vector<EntryCase> cases = {
      // Distances: sigma from sd; DANG twice sd, stored negative; DIRE as DFIX.
      {"dfix", "DFIX 1.5 C1 C2\n", {{kw::kDfix, {1.5f, kSd}, true, "", c1c2}}},
      {"dfix_sigma", "DFIX_ALA 1.5 0.01 C1 C2_3\n", {{kw::kDfix, {1.5f, 0.01f}, true, "ALA", {{"C1", ""}, {"C2", "3"}}}}},
      {"dang", "DANG 2.5 C1 C3\n", {{kw::kDfix, {2.5f, -2 * kSd}, true, "", {{"C1", ""}, {"C3", ""}}}}},
      {"dang_sigma", "DANG 2.5 0.05 C1 C3\n", {{kw::kDfix, {2.5f, -0.05f}, true, "", {{"C1", ""}, {"C3", ""}}}}},
      {"dire", "DIRE 1.1 C1 C2\n", {{kw::kDire, {1.1f, kSd}, true, "", c1c2}}},
      // Similarity: SAME s1 = sd, s2 = 2 s1, and the start of the next atom record.
      {"same", "SAME C1 > C6\n", {{kw::kSame, {kSd, 2 * kSd, kFirstAtomPlace}, true, "", {{"C1", ""}, {">", ""}, {"C6", ""}}}}},
      {"same_s1", "SAME 0.01 C1 C2\n", {{kw::kSame, {0.01f, 0.02f, kFirstAtomPlace}, true, "", c1c2}}},
      {"sadi", "SADI C1 C2 C3 C4\n", {{kw::kSadi, {kSd}, true, "", {{"C1", ""}, {"C2", ""}, {"C3", ""}, {"C4", ""}}}}},
      {"ncsy", "NCSY 1 C1 C2\n", {{kw::kNcsy, {1.0f, 5 * kSd, kSs}, true, "", c1c2}}},
      // Planarity and chirality: sigma from sf.
      {"flat", "FLAT C1 C2 C3\n", {{kw::kFlat, {kSf}, true, "", {{"C1", ""}, {"C2", ""}, {"C3", ""}}}}},
      {"flat_sigma", "FLAT 0.01 C1 C2 C3\n", {{kw::kFlat, {0.01f}, true, "", {{"C1", ""}, {"C2", ""}, {"C3", ""}}}}},
      {"chiv_one_entry_per_atom", "CHIV_ALA C1 C2_2 C3\n",
       {{kw::kChiv, {0.0f, kSf}, true, "ALA", {{"C1", ""}}},
        {kw::kChiv, {0.0f, kSf}, true, "ALA", {{"C2", "2"}}},
        {kw::kChiv, {0.0f, kSf}, true, "ALA", {{"C3", ""}}}}},
      {"chiv_volume", "CHIV 2.5 C1\n", {{kw::kChiv, {2.5f, kSf}, true, "", {{"C1", ""}}}}},
      // Displacement restraints: DELU from su (absolute values), SIMU from ss, RIGU and ISOR fixed.
      {"delu", "DELU\n", {{kw::kDelu, {kSu, kSu}, true, "", {}}}},
      {"delu_negative", "DELU -0.02 $C\n", {{kw::kDelu, {0.02f, 0.02f}, true, "", {{"$C", ""}}}}},
      {"simu", "SIMU C1 > C5\n", {{kw::kSimu, {kSs, 2 * kSs, 2.0f}, true, "", {{"C1", ""}, {">", ""}, {"C5", ""}}}}},
      {"simu_s", "SIMU 0.01\n", {{kw::kSimu, {0.01f, 0.02f, 2.0f}, true, "", {}}}},
      {"rigu", "RIGU\n", {{kw::kRigu, {0.004f, 0.004f}, true, "", {}}}},
      {"rigu_negative", "RIGU -0.003 0.005\n", {{kw::kRigu, {0.003f, 0.005f}, true, "", {}}}},
      {"isor", "ISOR C1\n", {{kw::kIsor, {0.1f, 0.2f}, true, "", {{"C1", ""}}}}},
      {"isor_s", "ISOR 0.05\n", {{kw::kIsor, {0.05f, 0.1f}, true, "", {}}}},
      // Tables and constraints.
      {"conf", "CONF C1 C2 C3 C4\n", {{kw::kConf, {1.9f, 170.0f}, true, "", {{"C1", ""}, {"C2", ""}, {"C3", ""}, {"C4", ""}}}}},
      {"rtab", "RTAB Dist C1 C2\n", {{kw::kRtab, {}, true, "", {{"DIST", ""}, {"C1", ""}, {"C2", ""}}}}},
      {"mpla", "MPLA C1 C2 C3 C4\n", {{kw::kMpla, {0.0f}, true, "", {{"C1", ""}, {"C2", ""}, {"C3", ""}, {"C4", ""}}}}},
      {"bloc", "BLOC 1 C1\n", {{kw::kBloc, {1.0f, 0.0f}, true, "", {{"C1", ""}}}}},
      {"conn", "CONN 12.7 C1\n", {{kw::kConn, {12.0f, 0.0f}, true, "", {{"C1", ""}}}}},
      {"conn_radius", "CONN -3 1.5 $O\n", {{kw::kConn, {3.0f, 1.5f}, true, "", {{"$O", ""}}}}},
      {"exyz", "EXYZ C1 C2\n", {{kw::kExyz, {}, true, "", c1c2}}},
      {"eadp", "EADP C1 C2\n", {{kw::kEadp, {}, true, "", c1c2}}},
      {"bond_numbers_ignored", "BOND 2 C1 $H\n", {{kw::kBond, {}, true, "", {{"C1", ""}, {"$H", ""}}}}},
      {"free", "FREE C1 C2\n", {{kw::kFree, {}, true, "", c1c2}}},
      {"bind", "BIND C1 C2\n", {{kw::kBind, {}, true, "", c1c2}}},
      {"bind_residues", "BIND_*\n", {{kw::kBind, {}, true, "*", {}}}},
      {"hfix", "HFIX -137 C1\n", {{kw::kHfix, {137.0f, -1.5f, 0.0f}, true, "", {{"C1", ""}}}}},
      {"hfix_u_and_d", "HFIX 43 -1.3 0.95 $C\n", {{kw::kHfix, {43.0f, -1.3f, 0.95f}, true, "", {{"$C", ""}}}}},
      {"hfix_m2", "HFIX 23 C1\n", {{kw::kHfix, {23.0f, -1.2f, 0.0f}, true, "", {{"C1", ""}}}}},
      {"omit_atoms", "OMIT C1 $H\n", {{kw::kLaue, {}, true, "", {{"C1", ""}, {"$H", ""}}}}},
      {"frag", "FRAG\nFEND\n", {{kw::kFrag, {17.0f}, true, "", {}}}},
      // Numbers-only kinds: no qualifier word.
      {"omit_indices", "OMIT 1 0 -2\n", {{kw::kOmit, {1.0f, 0.0f, -2.0f}, false}}},
      {"fvar", "FVAR 0.5 0.3\n", {{kw::kFvar, {0.5f, 0.3f}, false}}},
      {"basf", "BASF 0.2\n", {{kw::kBasf, {0.2f}, false}}},
      {"sump", "SUMP 1 0.01 1 2 1 3\n", {{kw::kSump, {1.0f, 0.01f, 1.0f, 2.0f, 1.0f, 3.0f}, false}}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h;
    ASSERT_TRUE(read_cleanly(h, kHeader + kDefs + c.lines));
    auto list = entries(h);
    ASSERT_EQ(list.size(), c.entries.size());
    for (std::size_t i = 0; i < list.size(); ++i) expect_entry(list[i], c.entries[i]);
  }
}

TEST(InstructionList, built_in_defs_give_the_default_sigmas) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "DFIX 1.5 C1 C2\nDANG 2.5 C1 C3\nFLAT C1 C2 C3\nDELU\nSIMU\n"));
  auto list = entries(h);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_FLOAT_EQ(list[0].number(2), 0.02f);
  EXPECT_FLOAT_EQ(list[1].number(2), -0.04f);
  EXPECT_FLOAT_EQ(list[2].number(1), 0.1f);
  EXPECT_FLOAT_EQ(list[3].number(1), 0.01f);
  EXPECT_FLOAT_EQ(list[4].number(1), 0.04f);
}

TEST(InstructionList, same_points_at_the_next_atom_record) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "C1 1 0 0 0\nC2 1 0 0 0\nSAME C3 C4\nC3 1 0 0 0\n"));
  auto list = entries(h);
  ASSERT_EQ(list.size(), 1u);
  // The first atom starts 16 words after the last scattering type; SAME was read after two.
  const Word third_atom = run_state.sfac_last + kSfacWords + 2 * kAtomWords;
  EXPECT_FLOAT_EQ(list[0].number(3), static_cast<float>(third_atom) + 0.1f);
  EXPECT_EQ(third_atom, run_state.atom_last);
}

TEST(InstructionList, htab_makes_four_table_entries) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "EQIV $1 -x+1, y+1/2, -z+1\nHTAB_2 O1 O2_$1\n"));
  auto list = entries(h);
  ASSERT_EQ(list.size(), 5u);
  // D...A with the angle at H (atoms D, A, A), then the three geometry tables of the pair; each
  // label carries the qualifier as its suffix.
  const Names d_a = {{"O1", ""}, {"O2", "$1"}};
  expect_entry(list[1], {kw::kRtab, {}, true, "2", {{"4DHA", "2"}, {"O1", ""}, {"O2", "$1"}, {"O2", "$1"}}});
  EXPECT_EQ(list[1].length(), 2 + 9);
  for (int i = 2; i <= 4; ++i) {
    const std::string label = std::to_string(i - 1) + "DHA";
    expect_entry(list[static_cast<std::size_t>(i)], {kw::kRtab, {}, true, "2", {{label, "2"}, {"O1", ""}, {"O2", "$1"}}});
    EXPECT_EQ(list[static_cast<std::size_t>(i)].length(), 2 + 7);
  }
}

TEST(InstructionList, eqiv_entry_holds_the_operator) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "EQIV $1 -x+1, y+1/2, -z+1\n"));
  auto list = entries(h);
  ASSERT_EQ(list.size(), 1u);
  // Rotation by rows, then the translation.
  expect_entry(list[0], {kw::kEqiv, {-1, 0, 0, 0, 1, 0, 0, 0, -1, 1.0f, 0.5f, 1.0f}, true, "", {{"$1", ""}}});
}

TEST(InstructionList, numerical_bind_fills_the_part_pair_table) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "BIND 1 2\nBIND -1.4 3.6\n"));
  EXPECT_TRUE(entries(h).empty());
  EXPECT_EQ(run_state.bind_pair_table, (std::vector<std::int32_t>{1, 2, -1, 4}));
}

TEST(InstructionList, numerical_bind_accepts_4999_pairs) {
  std::string lines;
  for (int i = 0; i < 4999; ++i) lines += "BIND 1 2\n";
  expect_read_outcome(kHeader + lines, "");
  expect_read_outcome(kHeader + lines + "BIND 1 2\n", "TOO MANY NUMERICAL BIND INSTRUCTIONS");
}

TEST(InstructionList, bloc_keeps_the_largest_block_number) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "BLOC 1 C1\nBLOC -3 2 C2\nBLOC 2\n"));
  EXPECT_FLOAT_EQ(h.a(kBlocMax), 3.0f);
}

TEST(InstructionList, list_ends_with_a_zero_word_at_its_end_pointer) {
  ReaderHarness h;
  ASSERT_TRUE(read_cleanly(h, kHeader + "FVAR 1\nDFIX 1.5 C1 C2\nCHIV C1 C2\nHTAB O1 O2\nFRAG 17\nC1 1 0 0 0\n"
                                        "FEND\nDELU\n"));
  Word end = 1;
  for (EntryView& e : entries(h)) {
    EXPECT_EQ(e.base(), end);
    end = e.next();
  }
  // FVAR 3, DFIX 9, two CHIV 7 each, HTAB 11 + 3 x 9, FRAG 4 + 3, DELU 5 words.
  EXPECT_EQ(end, 1 + 3 + 9 + 14 + 38 + 7 + 5);
  EXPECT_EQ(run_state.instr_list_end, end);
  EXPECT_EQ(h.instruction_list().real(end), 0.0f);
}

// FVAR lines that fill B column 1 up to `end`, each with 35 numbers (37 words).
std::string fill_list_to(Word end) {
  std::string lines;
  Word at = 1;
  const std::string line35 = "FVAR" + [] {
    std::string s;
    for (int i = 0; i < 35; ++i) s += " 1";
    return s;
  }();
  while (end - at >= 37 + 2) {
    lines += line35 + "\n";
    at += 37;
  }
  lines += "FVAR";
  for (Word k = 0; k < end - at - 2; ++k) lines += " 1";
  return lines + "\n";
}

TEST(InstructionList, every_entry_checks_its_space) {
  // B column 1 has 20000 words; the reader refuses a line once the list end passes 19000, and an
  // entry may not reach within 1000 words of the end. At 18990 a line is read; the first CHIV
  // entry (7 words, list end 18997) fits, the second does not.
  const std::string filled = kHeader + fill_list_to(18990);
  expect_read_outcome(filled + "CHIV C1\n", "");
  expect_read_outcome(filled + "CHIV C1 C2\n", "INSUFFICIENT ARRAY SPACE - INCREASE -b SETTING");
  // HTAB's four entries (11 + 3 x 9 words) likewise.
  expect_read_outcome(filled + "HTAB O1 O2\n", "INSUFFICIENT ARRAY SPACE - INCREASE -b SETTING");
  // Coordinates of a FRAG section: the entry (4 words) fits, its third atom does not.
  expect_read_outcome(filled + "FRAG 17\nC1 1 0 0 0\n", "");
  expect_read_outcome(filled + "FRAG 17\nC1 1 0 0 0\nC2 1 0 0 0\nC3 1 0 0 0\n",
                      "INSUFFICIENT ARRAY SPACE - INCREASE -b SETTING");
}

struct OutcomeCase {
  const char* name;
  std::string lines;
  std::string message;
  Word refl_block_length = 624;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

std::vector<OutcomeCase> outcome_cases() {
  return {
      {"dfix_three_atoms", "DFIX 1.5 C1 C2 C3\n", "WRONG NUMBER OF ATOM NAMES"},
      {"dfix_no_atoms", "DFIX 1.5\n", "WRONG NUMBER OF ATOM NAMES"},
      {"dfix_zero_distance", "DFIX 0.00005 C1 C2\n", "PARAMETER OUT OF RANGE"},
      {"dang_four_atoms", "DANG 2.5 C1 C3 C2 C4\n", ""},
      {"same_one_atom", "SAME C1\n", "WRONG NUMBER OF ATOM NAMES"},
      {"flat_two_atoms", "FLAT C1 C2\n", "WRONG NUMBER OF ATOM NAMES"},
      {"conf_three_atoms", "CONF C1 C2 C3\n", "WRONG NUMBER OF ATOM NAMES"},
      {"rtab_five_atoms", "RTAB ANG C1 C2 C3 C4 C5\n", "WRONG NUMBER OF ATOM NAMES"},
      {"rtab_label_only", "RTAB ANG\n", "WRONG NUMBER OF ATOM NAMES"},
      {"rtab_d2cg_six_atoms", "RTAB D2CG C1 C2 C3 C4 C5 C6\n", ""},
      {"htab_one_atom", "HTAB O1\n", "WRONG NUMBER OF ATOM NAMES"},
      {"htab_symmetry_on_donor", "EQIV $1 -x, -y, -z\nHTAB O1_$1 O2\n",
       "SYMMETRY TRANSFORMATION NOT PERMITTED FOR FIRST HTAB ATOM"},
      {"free_one_atom", "FREE C1\n", "WRONG NUMBER OF ATOM NAMES"},
      {"bind_one_atom", "BIND C1\n", "WRONG NUMBER OF ATOM NAMES"},
      {"bind_numbers_and_atoms", "BIND 1 2 C1 C2\n", "WRONG NUMBER OF ATOM NAMES"},
      {"conn_without_atoms", "CONN 5\n", "WRONG NUMBER OF ATOM NAMES"},
      {"mpla_refused_na", "MPLA 1 C1 C2 C3\n", "PARAMETER OUT OF RANGE"},
      {"mpla_na_3", "MPLA 3 C1 C2 C3 C4\n", ""},
      // -c 8: at most (8 - 1)/3 = 2 atoms.
      {"mpla_atoms_for_short_buffer", "MPLA C1 C2 C3\n", "WRONG NUMBER OF ATOM NAMES", 8},
      {"mpla_two_atoms_short_buffer", "MPLA C1 C2\n", "", 8},
      {"ncsy_zero_dn", "NCSY 0.5 C1 C2\n", "PARAMETER OUT OF RANGE"},
      {"ncsy_negative_sigma", "NCSY 1 -0.1 C1 C2\n", "PARAMETER OUT OF RANGE"},
      {"unknown_element", "DELU $Xx\n", "UNKNOWN ELEMENT XX IN DELU INSTRUCTION"},
      {"element_on_three_characters", "SIMU $Cl\n", "UNKNOWN ELEMENT CL IN SIMU INSTRUCTION"},
      {"unknown_element_in_omit", "OMIT $N\n", "UNKNOWN ELEMENT N IN OMIT INSTRUCTION"},
      {"bond_h_list_without_type", "BOND C1 $D\n", "UNKNOWN ELEMENT D IN BOND INSTRUCTION"},
      // EQIV takes 12 words even when the line buffers are 8 words long.
      {"eqiv_with_short_buffer", "EQIV $1 -x, -y, -z\n", "", 8},
  };
}

class InstructionListOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(InstructionListOutcome, reads_or_stops_with_the_message) {
  const OutcomeCase& c = GetParam();
  testing::expect_read_outcome(kHeader + c.lines, c.message, {}, c.refl_block_length);
}

INSTANTIATE_TEST_SUITE_P(InstructionList, InstructionListOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

TEST(InstructionList, bond_h_needs_no_hydrogen_type) {
  const std::string no_h = "TITL t\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
                           "SFAC C O\nUNIT 8 4\n";
  expect_read_outcome(no_h + "BOND C1 $H\n", "");
  expect_read_outcome(no_h + "CONN 5 $H\n", "UNKNOWN ELEMENT H IN CONN INSTRUCTION");
}

}  // namespace
}  // namespace kramol
