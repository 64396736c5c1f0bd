// SAME, SADI and NCSY: the classes of equal distances (51.1 records) built from their pairs of
// distances, the NCSY Uiso similarity records, the type-mismatch warning and the listing.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "instructions/reader_harness.hpp"
#include "core/run_services.hpp"
#include "core/run_state.hpp"
#include "restraints/restraint_list.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol::testing {
namespace {

// Atoms named `names`, 2 A or more apart on a grid (no atom is far from type C).
std::string grid_model(const std::string& lines, const std::vector<std::string>& names) {
  // Atom k goes to column k % 5 and row k / 5 in steps of 0.2 in x and y. For example, the sixth
  // name (k = 5) wraps to x 0, y 0.2. All atoms share z 0.5 and the same trailing occupancy and U
  // words.
  std::string atoms;
  for (std::size_t k = 0; k < names.size(); ++k) {
    std::ostringstream line;
    line << names[k] << " 1 " << 0.2 * static_cast<double>(k % 5) << ' ' << 0.2 * static_cast<double>(k / 5)
         << " 0.5 11 0.05\n";
    atoms += line.str();
  }
  // The instruction lines come first in the text, so each restraint line is read before the atoms
  // it names.
  return model(lines + atoms);
}

// An atom of type `sfac` at fractional (x, y, 0.5); along x, 0.15 is 1.5 A in the test cell.
std::string placed(const std::string& name, int sfac, double x, double y) {
  std::ostringstream line;
  line << name << ' ' << sfac << ' ' << x << ' ' << y << " 0.5 11 0.05\n";
  return line.str();
}

// A restraint record as "sigma a-b a-b ..." (labels as the harness writes them).
struct Record {
  float type;
  float sigma;
  std::string atoms;
};

// Each restraint record becomes a Record. The float type word and the sigma at kEqualSigma are
// kept, and the atom words from kEqualPairs on are read two at a time as "a-b" distances joined by
// single spaces.
std::vector<Record> records(TopologyHarness& t) {
  std::vector<Record> out;
  for (RestraintRecordView r : restraint_records(t.A(), run_state)) {
    Record rec{r.type_word(), r.word(kEqualSigma), ""};
    // The loop stops while k is still below r.length(), so only complete pairs inside the record
    // are turned into labels.
    for (Word k = kEqualPairs; k < r.length(); k += 2) {
      if (!rec.atoms.empty()) rec.atoms += " ";
      rec.atoms += t.label(r.atom(k)) + "-" + t.label(r.atom(k + 1));
    }
    out.push_back(rec);
  }
  return out;
}

// Lines are split on '\n' without the newline. An empty text gives no lines, and a final line with
// no newline is still kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

struct ClassCase {
  const char* name;
  std::string lines;
  std::vector<std::pair<float, std::string>> expected;  // 51.1 records: sigma, distances
};

// Only records whose float type word is within 1e-4 of 51.1 count. They are compared with
// `expected` in stored order, so each case must list its classes in the order the set-up writes
// them, e.g. the 0.02 class before the 0.04 one.
void expect_classes(TopologyHarness& t, const std::vector<std::pair<float, std::string>>& expected) {
  std::vector<Record> got;
  for (const Record& r : records(t)) {
    if (std::fabs(r.type - 51.1f) < 1e-4f) got.push_back(r);
  }
  // ASSERT rather than EXPECT, so a size mismatch ends the check before `expected[k]` could be
  // read past its end.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_FLOAT_EQ(got[k].sigma, expected[k].first);
    EXPECT_EQ(got[k].atoms, expected[k].second);
  }
}

const std::vector<std::string> kSix = {"C1", "C2", "C3", "C4", "C5", "C6"};

TEST(SimilarityRestraints, sadi_distances_join_into_classes_by_sigma_and_shared_distance) {
  const std::vector<ClassCase> cases = {
      {"three distances, one class", "SADI 0.02 C1 C2 C3 C4 C5 C6\n", {{0.02f, "C1-C2 C3-C4 C5-C6"}}},
      {"atoms of a pair in either order", "SADI 0.02 C2 C1 C4 C3\n", {{0.02f, "C1-C2 C3-C4"}}},
      {"shared distance, same sigma", "SADI 0.02 C1 C2 C3 C4\nSADI 0.02 C3 C4 C5 C6\n",
       {{0.02f, "C1-C2 C3-C4 C5-C6"}}},
      {"shared distance, smaller sigma first", "SADI 0.04 C1 C2 C3 C4\nSADI 0.02 C3 C4 C5 C6\n",
       {{0.02f, "C3-C4 C5-C6"}, {0.04f, "C1-C2 C3-C4"}}},
      {"one distance twice gives nothing", "SADI 0.02 C2 C1 C1 C2\n", {}},
      // From |sigma| = 32 on, sigma + 1e-6 is sigma in single precision.
      {"sigmas of 32 and more", "SADI 40 C1 C2 C3 C4\nSADI -33 C1 C2 C5 C6\nSADI 40 C3 C4 C5 C6\n",
       {{-33.0f, "C1-C2 C5-C6"}, {40.0f, "C1-C2 C3-C4 C5-C6"}}},
  };
  // Every case starts from a fresh harness and the same six-atom grid, so records from one case
  // cannot leak into the next.
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, grid_model(c.lines, kSix)));
    expect_classes(t, c.expected);
    // SADI entries stay; only the classes carry code 51.
    int sadi = 0;
    // Entries are counted over B from instr_list_top. Even the case that yields no class must
    // leave at least one code-61 entry behind.
    for_each_entry(t.B(), run_state.instr_list_top, [&](EntryView& e) { sadi += e.code() == 61 ? 1 : 0; });
    EXPECT_GE(sadi, 1);
  }
}

// C1-C2-C3 and, after the SAME, D1 H1 D2 D3 with the same chain shape; H1 lies far away.
std::string same_model(const std::string& same_line) {
  // The C chain lies along x at y 0.1 with 1.5 A steps. The D chain repeats that shape at y 0.5,
  // and H1 (type 2) is read between D1 and D2 at (0.80, 0.9). The expected classes pair C1-C2 with
  // D1-D2, so H1 is passed over when the atoms after SAME are matched to C1, C2 and C3.
  return model(placed("C1", 1, 0.10, 0.1) + placed("C2", 1, 0.25, 0.1) + placed("C3", 1, 0.40, 0.1) + same_line +
               placed("D1", 1, 0.10, 0.5) + placed("H1", 2, 0.80, 0.9) + placed("D2", 1, 0.25, 0.5) +
               placed("D3", 1, 0.40, 0.5));
}

TEST(SimilarityRestraints, same_pairs_named_atoms_with_following_non_hydrogen_atoms) {
  const std::vector<ClassCase> cases = {
      {"1,2 and 1,3 distances", "SAME 0.02 0.04 C1 C2 C3\n",
       {{0.02f, "C1-C2 D1-D2"}, {0.02f, "C2-C3 D2-D3"}, {0.04f, "C1-C3 D1-D3"}}},
      {"s2 = 0: 1,2 distances only", "SAME 0.02 0 C1 C2 C3\n", {{0.02f, "C1-C2 D1-D2"}, {0.02f, "C2-C3 D2-D3"}}},
  };
  // In both cases the 1,2 classes come before the 1,3 class; with a second sigma of 0 only the two
  // 1,2 classes are made.
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, same_model(c.lines)));
    expect_classes(t, c.expected);
  }
}

// A chain A1-A2-A3-A4 in residue 12 and the same chain in residue 22.
// `anis_second` is read before the second chain.
std::string ncsy_model(const std::string& ncsy_line, const std::string& anis_second = "") {
  // Atoms A1..A4 sit at x 0.10, 0.25, 0.40 and 0.55 (1.5 A apart), at y 0.1 in residue 12 and at y
  // 0.5 in residue 22. The NCSY line is read before both residues.
  const std::vector<std::string> names = {"A1", "A2", "A3", "A4"};
  std::string text = ncsy_line + "RESI 12 CHN\n";
  for (int k = 0; k < 4; ++k) text += placed(names[k], 1, 0.10 + 0.15 * k, 0.1);
  // `anis_second` lands after the RESI 22 line, so it is read right before A1 of residue 22.
  text += "RESI 22 CHN\n" + anis_second;
  for (int k = 0; k < 4; ++k) text += placed(names[k], 1, 0.10 + 0.15 * k, 0.5);
  return model(text);
}

// Only records of type 59.1 are kept. Each must hold 5.1 in its length word and 0.1 as sigma, the
// third number of every NCSY line used here. It is reported as "first-second" by label.
std::vector<std::string> uiso_pairs(TopologyHarness& t) {
  std::vector<std::string> out;
  for (RestraintRecordView r : restraint_records(t.A(), run_state)) {
    if (std::fabs(r.type_word() - 59.1f) > 1e-4f) continue;
    EXPECT_FLOAT_EQ(r.word(kRestrLength), 5.1f);
    EXPECT_FLOAT_EQ(r.word(kPairSigma), 0.1f);
    out.push_back(t.label(r.atom(kPairFirst)) + "-" + t.label(r.atom(kPairSecond)));
  }
  return out;
}

// In every case residue 12 is the source. With offset 10 the partner atoms are in residue 22; with
// offset 5 no residue 17 exists.
TEST(SimilarityRestraints, ncsy_pairs_1_4_distances_with_residue_plus_offset_and_uiso) {
  const std::vector<std::string> uiso = {"A1_12-A1_22", "A2_12-A2_22", "A3_12-A3_22", "A4_12-A4_22"};
  {
    SCOPED_TRACE("sd above 1e-5");
    TopologyHarness t;
    // A1..A4 bonded in a row give 1,2, 1,3 and 1,4 distances, but only the single 1,4 distance
    // A1-A4 is expected as a class.
    ASSERT_TRUE(run_to_restraints(t, ncsy_model("NCSY 10 0.04 0.1 A1_12 A2_12 A3_12 A4_12\n")));
    // The only 1,4 distance of the chain, with its image ten residues on.
    expect_classes(t, {{0.04f, "A1_12-A4_12 A1_22-A4_22"}});
    EXPECT_EQ(uiso_pairs(t), uiso);
  }
  {
    SCOPED_TRACE("sd below 1e-5");
    TopologyHarness t;
    // A distance sigma of 0.000001 gives no distance class, yet all four Uiso pairs are still
    // made.
    ASSERT_TRUE(run_to_restraints(t, ncsy_model("NCSY 10 0.000001 0.1 A1_12 A2_12 A3_12 A4_12\n")));
    expect_classes(t, {});
    EXPECT_EQ(uiso_pairs(t), uiso);
  }
  {
    SCOPED_TRACE("no residue 12 + 5");
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, ncsy_model("NCSY 5 0.04 0.1 A1_12 A2_12 A3_12 A4_12\n")));
    expect_classes(t, {});
    // With no partner residue, neither distance classes nor Uiso pairs are made.
    EXPECT_TRUE(uiso_pairs(t).empty());
  }
  {
    SCOPED_TRACE("equivalent with ANIS pending");
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, ncsy_model("NCSY 10 0 0.1 A1_12 A2_12 A3_12 A4_12\n", "ANIS 1\n")));
    // The expected list drops A1_12-A1_22, so A1 of residue 22, read right after ANIS 1, gets no
    // Uiso pair.
    EXPECT_EQ(uiso_pairs(t), std::vector<std::string>(uiso.begin() + 1, uiso.end()));
  }
}

TEST(SimilarityRestraints, type_mismatch_warned_unless_one_distance_is_in_a_residue) {
  const std::string warning = " ** SAME/SADI sfac type mismatch for C1 C2 C3 O1 **";
  {
    TopologyHarness t;
    // C1 and C2 are type 1 but O1 is type 3, so the second distance C3-O1 joins a different pair
    // of types than C1-C2.
    ASSERT_TRUE(run_to_restraints(
        t, model("SADI 0.02 C1 C2 C3 O1\n" + placed("C1", 1, 0.1, 0.1) + placed("C2", 1, 0.3, 0.1) +
                 placed("C3", 1, 0.1, 0.5) + placed("O1", 3, 0.3, 0.5))));
    // Streaming the console into the failure message shows what was printed when the warning is
    // missing.
    EXPECT_NE(t.reader().console().find(warning), std::string::npos) << t.reader().console();
    EXPECT_NE(t.reader().listing().find(warning), std::string::npos);
    expect_classes(t, {{0.02f, "C1-C2 C3-O1"}});  // the restraint stays
  }
  {
    TopologyHarness t;
    // The same types, but C3 and O1 are read after RESI 5 and named as C3_5 and O1_5. That is
    // enough to suppress the warning, while the class is still made.
    ASSERT_TRUE(run_to_restraints(
        t, model("SADI 0.02 C1 C2 C3_5 O1_5\n" + placed("C1", 1, 0.1, 0.1) + placed("C2", 1, 0.3, 0.1) +
                 "RESI 5 CHN\n" + placed("C3", 1, 0.1, 0.5) + placed("O1", 3, 0.3, 0.5))));
    EXPECT_EQ(t.reader().console().find("mismatch"), std::string::npos);
    expect_classes(t, {{0.02f, "C1-C2 C3_5-O1_5"}});
  }
}

TEST(SimilarityRestraints, more_2_lists_classes_under_their_heading_and_wraps_before_120) {
  std::vector<std::string> names;
  std::string sadi = "SADI";
  // There are 24 names, C1..C8, D1..D8 and E1..E8. Joined on one SADI line with no sigma they form
  // 12 distances, and the sigma comes from DEFS 0.03.
  for (char c : {'C', 'D', 'E'}) {
    for (char k = '1'; k <= '8'; ++k) names.push_back({c, k});
  }
  for (const std::string& n : names) sadi += " " + n;
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, grid_model("MORE 2\nDEFS 0.03\n" + sadi + "\n", names)));
  const std::vector<std::string> lines = lines_of(t.reader().listing());
  std::size_t at = 0;
  while (at < lines.size() && lines[at] != " Sigma and equivalent (non)bonds for SAME, SADI and NCSY") ++at;
  ASSERT_LT(at + 2, lines.size());
  EXPECT_EQ(lines[at - 1], "");
  // (1X,A) of F8.4 then 10-character items: eleven fit below 120 (8 + 110 = 118), not twelve.
  std::string first = "   0.0300";
  for (int k = 0; k < 11; ++k) first += "   " + names[2 * k] + " - " + names[2 * k + 1];
  // Items are the pairs (names[0], names[1]) through (names[20], names[21]), i.e. C1 - C2 up to E5
  // - E6.
  EXPECT_EQ(lines[at + 1], first);
  // The twelfth item goes on a continuation line, indented nine blanks so that it lines up under
  // the item column after the sigma.
  EXPECT_EQ(lines[at + 2], std::string(9, ' ') + "   E7 - E8");
}

TEST(SimilarityRestraints, more_1_lists_nothing_but_keeps_the_records) {
  TopologyHarness t;
  // With MORE 1 the class record is still written even though the listing is silent.
  ASSERT_TRUE(run_to_restraints(t, grid_model("MORE 1\nSADI 0.02 C1 C2 C3 C4\n", kSix)));
  EXPECT_EQ(t.reader().listing().find("Sigma and equivalent"), std::string::npos);
  expect_classes(t, {{0.02f, "C1-C2 C3-C4"}});
}

TEST(SimilarityRestraintsDeathTest, work_records_within_1000_words_of_b_length_stop_the_run) {
  const std::string ins = grid_model("SADI 0.02 C1 C2 C3 C4 C5 C6\n", kSix);
  // Three 7-word work records from instr_list_top + 14: the third starts at top + 28.
  for (const auto& [spare, fails] : std::vector<std::pair<Word, bool>>{{1027, true}, {1028, false}}) {
    SCOPED_TRACE(spare);
    TopologyHarness t;
    ASSERT_TRUE(t.load(ins));
    // Connectivity runs in the parent first, so only restraint set-up happens inside the
    // death-test child.
    ASSERT_TRUE(t.runs_cleanly([](TopologyHarness& h) { h.reader().run_connectivity(); }));
    t.reader().set_b_length(run_state.instr_list_top + spare);
    // The child sends console text to stderr so EXPECT_EXIT can match the framed message.
    // std::_Exit(0) makes a passing run end with status 0 at once, and the empty pattern then
    // matches any output.
    EXPECT_EXIT(
        {
          units().set_console([](std::string_view s) { std::cerr << s; });
          t.reader().run_restraint_setup();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(fails ? 1 : 0), fails ? framed_message(std::string(kMsgArrayBTooSmall)) : "");
  }
}

}  // namespace
}  // namespace kramol::testing
