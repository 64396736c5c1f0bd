// DFIX and DANG: merging of equal targets and sigmas, the order of the 50.1 records, their
// listing with MORE 2 and the room check of the work list.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "instructions/reader_harness.hpp"
#include "core/run_services.hpp"
#include "core/run_state.hpp"
#include "restraints/distance_restraint_setup.hpp"
#include "restraints/restraint_list.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol::testing {
namespace {

// Labels of the four atoms that restraint_model builds the model from, shared by most tests here.
const std::vector<std::string> kFour = {"C1", "C2", "C3", "C4"};

// A distance record as text: "target sigma a-b a-b ...", atoms by label.
struct DistanceRecord {
  // Target and sigma as stored; a group merged from a DANG first keeps a negative sigma, as the
  // merge cases expect.
  float target;
  float sigma;
  // Record length in words: 6 for one pair and 8 for two, so each pair adds two atom words.
  Word length;
  std::string pairs;
};

// Walks the restraint records in stored order and asserts that each has type word 50.1. It reads
// atom pointers two at a time from kDistancePairs up to the record length and turns them into
// "a-b" items separated by spaces.
std::vector<DistanceRecord> distance_records(TopologyHarness& t) {
  std::vector<DistanceRecord> out;
  for (RestraintRecordView r : restraint_records(t.A(), run_state)) {
    EXPECT_FLOAT_EQ(r.type_word(), 50.1f);
    DistanceRecord d{r.word(kDistanceTarget), r.word(kDistanceSigma), r.length(), ""};
    for (Word k = kDistancePairs; k < r.length(); k += 2) {
      if (!d.pairs.empty()) d.pairs += " ";
      d.pairs += t.label(r.atom(k)) + "-" + t.label(r.atom(k + 1));
    }
    out.push_back(d);
  }
  return out;
}

struct MergeCase {
  const char* name;
  std::string lines;
  std::vector<DistanceRecord> expected;
};

// Records come back sorted by target, then by |sigma|. Targets closer than 1e-5 share a record,
// and the sign of the first merged entry decides DFIX or DANG: "DANG then DFIX" gives -0.02.
TEST(DistanceRestraints, equal_targets_and_sigmas_merge_in_target_then_sigma_order) {
  const std::vector<MergeCase> cases = {
      {"same target and sigma", "DFIX 1.54 0.02 C1 C2\nDFIX 1.54 0.02 C3 C4\n",
       {{1.54f, 0.02f, 8, "C1-C2 C3-C4"}}},
      {"DFIX then DANG keeps the DFIX sign", "DFIX 1.5 0.02 C1 C2\nDANG 1.5 0.02 C3 C4\n",
       {{1.5f, 0.02f, 8, "C1-C2 C3-C4"}}},
      {"DANG then DFIX keeps the DANG sign", "DANG 1.5 0.02 C1 C2\nDFIX 1.5 0.02 C3 C4\n",
       {{1.5f, -0.02f, 8, "C1-C2 C3-C4"}}},
      {"smaller target first", "DFIX 2.0 0.02 C1 C2\nDFIX 1.5 0.02 C3 C4\n",
       {{1.5f, 0.02f, 6, "C3-C4"}, {2.0f, 0.02f, 6, "C1-C2"}}},
      {"targets within 1e-5 merge", "DFIX 1.500000 0.02 C1 C2\nDFIX 1.500008 0.02 C3 C4\n",
       {{1.5f, 0.02f, 8, "C1-C2 C3-C4"}}},
      {"targets 2e-5 apart do not", "DFIX 1.50002 0.02 C1 C2\nDFIX 1.5 0.02 C3 C4\n",
       {{1.5f, 0.02f, 6, "C3-C4"}, {1.50002f, 0.02f, 6, "C1-C2"}}},
      {"equal targets ordered by |sigma|", "DFIX 1.5 0.04 C1 C2\nDANG 1.5 0.02 C3 C4\nDFIX 1.5 0.04 C2 C3\n",
       {{1.5f, -0.02f, 6, "C3-C4"}, {1.5f, 0.04f, 8, "C1-C2 C2-C3"}}},
  };
  // Each case builds its own harness, and SCOPED_TRACE tags every failure with the case name.
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, restraint_model(c.lines, kFour)));
    const std::vector<DistanceRecord> got = distance_records(t);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_FLOAT_EQ(got[k].target, c.expected[k].target);
      EXPECT_FLOAT_EQ(got[k].sigma, c.expected[k].sigma);
      EXPECT_EQ(got[k].length, c.expected[k].length);
      EXPECT_EQ(got[k].pairs, c.expected[k].pairs);
    }
    // Every DFIX/DANG entry was consumed; only the merged entries carry code 50.
    int merged = 0;
    // Scans the entry list in B from instr_list_top. Each entry whose integer code is 50 must
    // carry the full word 50.1, and their count must equal the number of records.
    for_each_entry(t.B(), run_state.instr_list_top, [&](EntryView& e) {
      if (e.code() == 50) {
        ++merged;
        EXPECT_FLOAT_EQ(e.word(kEntryCode), 50.1f);
      }
    });
    EXPECT_EQ(merged, static_cast<int>(c.expected.size()));
  }
}

// Splits text at newlines; getline strips the newline characters, so an empty line stays an empty
// string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The two DFIX 1.54 0.02 lines merge onto one listed line and DANG 2.5 gets its own. Lines follow
// target order, not input order.
TEST(DistanceRestraints, more_2_lists_one_merged_line_per_record) {
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(
      t, restraint_model("MORE 2\nDFIX 1.54 0.02 C1 C2\nDANG 2.5 0.04 C1 C3\nDFIX 1.54 0.02 C3 C4\n", kFour)));
  const std::vector<std::string> lines = lines_of(t.reader().listing());
  std::size_t at = 0;
  // The page heading carries the 76 characters of the title as stored.
  const std::string page = " Summary of restraints for " + run_state.title_text;
  while (at < lines.size() && lines[at] != page) ++at;
  // Four lines after the heading must exist before the blank, caption and two record lines are
  // checked.
  ASSERT_LT(at + 4, lines.size());
  EXPECT_EQ(lines[at - 1], "");
  EXPECT_EQ(lines[at + 1], "");
  EXPECT_EQ(lines[at + 2], " Distance, sigma and atom pairs for DFIX and DANG");
  // (1X,A) of F10.4, F8.4, then "   a - b" items.
  EXPECT_EQ(lines[at + 3], "     1.5400  0.0200   C1 - C2   C3 - C4");
  EXPECT_EQ(lines[at + 4], "     2.5000  0.0400   C1 - C3");
}

// Twenty-four labels give twelve pairs, and DEFS 0.03 supplies the sigma that this DFIX leaves
// out. The first line holds ten items: a 19-character prefix plus 10 × 10 = 119 characters. The
// continuation line is indented 19 blanks and carries only the last two pairs.
TEST(DistanceRestraints, a_long_line_wraps_before_position_120_without_numbers) {
  std::vector<std::string> names;
  std::string dfix = "DFIX 1.5";
  for (char c : {'C', 'D', 'E'}) {
    for (char k = '1'; k <= '8'; ++k) names.push_back({c, k});
  }
  for (const std::string& n : names) dfix += " " + n;
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, restraint_model("MORE 2\nDEFS 0.03\n" + dfix + "\n", names)));
  const std::vector<std::string> lines = lines_of(t.reader().listing());
  std::size_t at = 0;
  while (at < lines.size() && lines[at] != " Distance, sigma and atom pairs for DFIX and DANG") ++at;
  ASSERT_LT(at + 2, lines.size());
  // Items of 10 characters after 18: ten fit below 120 (18 + 100 = 118), the eleventh does not.
  std::string first = "     1.5000  0.0300";
  for (int k = 0; k < 10; ++k) first += "   " + names[2 * k] + " - " + names[2 * k + 1];
  EXPECT_EQ(lines[at + 1], first);
  EXPECT_EQ(lines[at + 1].size(), 119u);
  std::string continuation(19, ' ');
  continuation += "   E5 - E6   E7 - E8";
  EXPECT_EQ(lines[at + 2], continuation);
}

// With MORE 1 the summary is not printed, yet the merged record is still built.
TEST(DistanceRestraints, more_1_lists_nothing) {
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, restraint_model("MORE 1\nDFIX 1.54 0.02 C1 C2\n", kFour)));
  EXPECT_EQ(t.reader().listing().find("Summary of restraints"), std::string::npos);
  EXPECT_EQ(distance_records(t).size(), 1u);
}

// Connectivity runs first so that instr_list_top has its final value. B length is then set to
// instr_list_top + 1000 + spare. Two records of 6 words need 12 spare words: 11 stops the run with
// exit code 1 and the framed message, while 12 passes.
TEST(DistanceRestraintsDeathTest, work_list_within_1000_words_of_b_length_stops_the_run) {
  const std::string ins = restraint_model("DFIX 1.54 0.02 C1 C2\nDFIX 1.54 0.02 C3 C4\n", kFour);
  // Two work records of 6 words at instr_list_top need top + 12 + 1000 words.
  for (const auto& [spare, message] : std::vector<std::pair<Word, std::string>>{
           {11, std::string(kMsgArrayBTooSmall)}, {12, ""}}) {
    SCOPED_TRACE(spare);
    TopologyHarness t;
    ASSERT_TRUE(t.load(ins));
    ASSERT_TRUE(t.runs_cleanly([](TopologyHarness& h) { h.reader().run_connectivity(); }));
    t.reader().set_b_length(run_state.instr_list_top + 1000 + spare);
    // The console is sent to stderr inside the child so EXPECT_EXIT can match it. std::_Exit(0)
    // ends the passing child with code 0, and the empty pattern accepts any output.
    if (message.empty()) {
      EXPECT_EXIT(
          {
            units().set_console([](std::string_view s) { std::cerr << s; });
            t.reader().run_restraint_setup();
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(0), "");
    } else {
      EXPECT_EXIT(
          {
            units().set_console([](std::string_view s) { std::cerr << s; });
            t.reader().run_restraint_setup();
          },
          ::testing::ExitedWithCode(1), framed_message(message));
    }
  }
}

}  // namespace
}  // namespace kramol::testing
