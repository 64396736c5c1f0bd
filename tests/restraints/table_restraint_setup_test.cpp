// Geometry-table and linear records: BOND tables (all bonds, named bonds, with hydrogen atoms),
// the CONF torsions, RTAB and MPLA records, EXYZ marks, the SUMP listing and the check of
// unrestrained distances in residues.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/run_state.hpp"
#include "restraints/restraint_list.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol::testing {
namespace {

// Cell 10 x 11 x 12 A, beta 100: atoms in one z plane differ by 10 dx and 11 dy A (Cartesian).
// Space group P1, so that no symmetry image bonds to the model.
std::string p1_model(const std::string& lines) {
  // LATT -1 is inserted just before the SFAC line of the harness model; the comment above gives it
  // as P1.
  std::string text = model(lines);
  text.insert(text.find("SFAC"), "LATT -1\n");
  return text;
}

struct Site {
  std::string name;
  int sfac;
  double x, y;
};

// Each site is written as "name sfac x y 0.5 11 0.05", with z fixed at 0.5.
std::string sites(const std::vector<Site>& list) {
  std::string text;
  for (const Site& s : list) {
    std::ostringstream line;
    line << s.name << ' ' << s.sfac << ' ' << s.x << ' ' << s.y << " 0.5 11 0.05\n";
    text += line.str();
  }
  return text;
}

// C1-C2-C3 along a (1.5 A bonds) and C4 1.5 A from C2 along b: C2 has three neighbours.
const std::vector<Site> kBranched = {
    {"C1", 1, 0.10, 0.5}, {"C2", 1, 0.25, 0.5}, {"C3", 1, 0.40, 0.5}, {"C4", 1, 0.25, 0.5 + 1.5 / 11}};
// Butane-like chain C1-C2-C3-C4 along a.
const std::vector<Site> kChain = {
    {"C1", 1, 0.10, 0.5}, {"C2", 1, 0.25, 0.5}, {"C3", 1, 0.40, 0.5}, {"C4", 1, 0.55, 0.5}};

struct Record {
  float type;
  float length_word;
  std::vector<float> words;  // words 3 .. L
};

// Records are picked by exact float equality with `type`. This works because the test compares the
// stored word with the same float literal, e.g. 47.1f.
std::vector<Record> records(TopologyHarness& t, float type) {
  std::vector<Record> out;
  for (RestraintRecordView r : restraint_records(t.A(), run_state)) {
    if (r.type_word() != type) continue;
    Record rec{r.type_word(), r.word(kRestrLength), {}};
    // The range kRestrBody..length is inclusive, so `words` holds words 3 to L, as the Record
    // comment says.
    for (Word k = kRestrBody; k <= r.length(); ++k) rec.words.push_back(r.word(k));
    out.push_back(rec);
  }
  return out;
}

// Atom words may carry a fraction, e.g. the +0.1 on a CONF centre atom, so the word is truncated
// toward zero before it is used as an atom pointer.
std::string label_of(TopologyHarness& t, float word) { return t.label(trunc_toward_zero(word)); }

// BOND record as "centre: n1 n2 ..." after checking its length and result pairs.
std::string bond_text(TopologyHarness& t, const Record& r) {
  // The layout is the centre atom, then for the n-th neighbour its atom word followed by n (0, -1)
  // pairs. For C2 with three neighbours that is 1 + (1+2) + (1+4) + (1+6) = 16 words, and the
  // length word is 3 + 3 + 12 = 18.
  std::string text = label_of(t, r.words[0]) + ":";
  std::size_t at = 1;
  Word n = 0;
  while (at < r.words.size()) {
    ++n;
    text += " " + label_of(t, r.words[at++]);
    for (Word j = 0; j < n; ++j) {
      EXPECT_EQ(r.words[at++], 0.0f);
      EXPECT_EQ(r.words[at++], -1.0f);
    }
  }
  EXPECT_FLOAT_EQ(r.length_word, static_cast<float>(3 + n + n * (n + 1)));
  // `words` starts at record word 3, so its size plus 2 must equal the length L.
  EXPECT_EQ(r.words.size() + 2, static_cast<std::size_t>(3 + n + n * (n + 1)));
  return text;
}

// Only the neighbour names are sorted. The centre label before the colon keeps its place, and the
// tables keep the order of the records.
std::vector<std::string> sorted_bond_tables(TopologyHarness& t) {
  std::vector<std::string> out;
  for (const Record& r : records(t, 47.1f)) {
    // Neighbour order follows the connectivity list; compare the neighbour sets.
    std::string text = bond_text(t, r);
    const std::size_t colon = text.find(':');
    std::istringstream in(text.substr(colon + 1));
    std::vector<std::string> names;
    for (std::string n; in >> n;) names.push_back(n);
    std::sort(names.begin(), names.end());
    std::string joined = text.substr(0, colon + 1);
    for (const std::string& n : names) joined += " " + n;
    out.push_back(joined);
  }
  return out;
}

// kBranched makes C2 the only atom with three neighbours, so a full BOND gives one three-neighbour
// table and three one-neighbour tables.
TEST(BondTables, switch_selects_all_named_or_no_bonds) {
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"BOND without atoms: one record per bonded atom", "BOND\n",
       {"C1: C2", "C2: C1 C3 C4", "C3: C2", "C4: C2"}},
      {"BOND C1 C2: only the named bond, from both ends", "BOND C1 C2\n", {"C1: C2", "C2: C1"}},
      {"BOND C1 C3: named but not bonded", "BOND C1 C3\n", {}},
      {"no BOND", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, p1_model(c.lines + sites(kBranched))));
    EXPECT_EQ(sorted_bond_tables(t), c.expected);
  }
}

TEST(BondTables, bond_h_adds_riding_hydrogen_atoms_and_close_free_ones) {
  // H1 rides on C1 (AFIX 13) 2.6 A away, beyond r + 0.82; H3 (AFIX 0) lies 1.0 A from C3; H9 is
  // 3 A from every carbon atom.
  const std::string atoms = sites({{"C1", 1, 0.10, 0.5}}) + "AFIX 13\n" + sites({{"H1", 2, 0.10, 0.5 - 2.6 / 11}}) +
                            "AFIX 0\n" +
                            sites({{"C2", 1, 0.25, 0.5}, {"C3", 1, 0.40, 0.5}, {"H3", 2, 0.40, 0.5 + 1.0 / 11},
                                   {"H9", 2, 0.70, 0.5}});
  // With $H, the riding H1 joins C1's table despite its 2.6 A distance, and H3 joins C3's table at
  // 1.0 A. H9 is in no table under either switch, and plain BOND lists carbon neighbours only.
  for (const auto& [lines, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"BOND $H\n", {"C1: C2 H1", "C2: C1 C3", "C3: C2 H3"}},
           {"BOND\n", {"C1: C2", "C2: C1 C3", "C3: C2"}}}) {
    SCOPED_TRACE(lines);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, p1_model(lines + atoms)));
    EXPECT_EQ(sorted_bond_tables(t), expected);
  }
}

TEST(BondTables, exyz_atoms_after_the_first_leave_the_tables) {
  TopologyHarness t;
  // C4 is the second atom on EXYZ, so it drops out of every bond table and CONF has no four-atom
  // chain left.
  ASSERT_TRUE(run_to_restraints(t, p1_model("BOND\nCONF\nEXYZ C2 C4\n" + sites(kChain))));
  EXPECT_EQ(sorted_bond_tables(t), (std::vector<std::string>{"C1: C2", "C2: C1 C3", "C3: C2"}));
  // Without C4 the chain C1-C2-C3 has no torsion.
  EXPECT_TRUE(records(t, 52.1f).empty());
  // The EXYZ mark shows the atom's place in the EXYZ list: 2 for C4, the second atom. C2 heads the
  // list and keeps 0.
  EXPECT_FLOAT_EQ(ConstAtomView(t.A(), t.atom_pointer(4)).word(kAtomExyzMark), 2.0f);
  EXPECT_FLOAT_EQ(ConstAtomView(t.A(), t.atom_pointer(2)).word(kAtomExyzMark), 0.0f);
  const std::vector<Record> exyz = records(t, 45.1f);
  ASSERT_EQ(exyz.size(), 1u);
  EXPECT_EQ(label_of(t, exyz[0].words[0]) + " " + label_of(t, exyz[0].words[1]), "C2 C4");
}

TEST(ConfTables, all_torsions_of_a_chain_and_torsions_of_named_atoms) {
  {
    // Butane: one torsion about the middle bond, C1-C2-C3-C4, central atom with + 0.1.
    TopologyHarness t;
    // C1..C4 lie 1.5 A apart along a, so the only torsion runs over the C2-C3 bond.
    ASSERT_TRUE(run_to_restraints(t, p1_model("CONF\n" + sites(kChain))));
    const std::vector<Record> conf = records(t, 52.1f);
    ASSERT_EQ(conf.size(), 1u);
    const std::vector<float>& w = conf[0].words;
    // The length word is 10.1 for the CONF-generated torsion and 10.0 for named atoms below; both
    // give 8 body words.
    EXPECT_FLOAT_EQ(conf[0].length_word, 10.1f);
    EXPECT_EQ(w[0], t.reader().aux(kConfMaxBond));
    EXPECT_EQ(w[1], t.reader().aux(kConfMaxAngle));
    EXPECT_EQ(label_of(t, w[2]) + " " + label_of(t, w[3]) + " " + label_of(t, w[4]) + " " + label_of(t, w[5]),
              "C1 C2 C3 C4");
    // w[4] is the third atom, C3, whose pointer carries the +0.1.
    EXPECT_NEAR(w[4] - static_cast<float>(t.atom_pointer(3)), 0.1f, 1e-4f);
    EXPECT_EQ(w[6], 0.0f);
    EXPECT_EQ(w[7], -1.0f);
  }
  {
    // Five named atoms: two runs of four, never listed.
    TopologyHarness t;
    // MORE 2 is set here, yet the summary heading must stay absent.
    ASSERT_TRUE(run_to_restraints(
        t, p1_model("MORE 2\nCONF C1 C2 C3 C4 C5\n" + sites(kChain) + sites({{"C5", 1, 0.70, 0.5}}))));
    const std::vector<Record> conf = records(t, 52.1f);
    ASSERT_EQ(conf.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const std::vector<float>& w = conf[k].words;
      EXPECT_FLOAT_EQ(conf[k].length_word, 10.0f);
      std::string names;
      for (std::size_t i = 2; i < 6; ++i) names += label_of(t, w[i]);
      // The runs slide by one atom: C1..C4, then C2..C5.
      EXPECT_EQ(names, k == 0 ? "C1C2C3C4" : "C2C3C4C5");
      EXPECT_EQ(w[6], 0.0f);
      EXPECT_EQ(w[7], -1.0f);
    }
    EXPECT_EQ(t.reader().listing().find("Summary of restraints"), std::string::npos);
  }
}

TEST(TableRecords, rtab_keeps_label_and_atoms_and_mpla_counts_its_atoms) {
  TopologyHarness t;
  // The first MPLA has no atom count and the second begins with 4. Both name the same five atoms.
  ASSERT_TRUE(run_to_restraints(t, p1_model("RTAB Tor C1 C2 C3 C4\nMPLA C1 C2 C3 C4 C5\nMPLA 4 C1 C2 C3 C4 C5\n" +
                                         sites(kChain) + sites({{"C5", 1, 0.70, 0.5}}))));
  const std::vector<Record> rtab = records(t, 53.1f);
  ASSERT_EQ(rtab.size(), 1u);
  // Entry: code, length, qualifier, label, 4 atoms (L = 8); record L + 2.
  EXPECT_FLOAT_EQ(rtab[0].length_word, 10.0f);
  // The eight words are the RTAB entry from word 3 on: a word, a (0, -1) pair, the label reference
  // and the four atoms.
  ASSERT_EQ(rtab[0].words.size(), 8u);
  EXPECT_EQ(rtab[0].words[1], 0.0f);
  EXPECT_EQ(rtab[0].words[2], -1.0f);
  EXPECT_EQ(ref_text(rtab[0].words[3]), "TOR");  // labels are stored in capitals
  std::string atoms;
  for (std::size_t i = 4; i < 8; ++i) atoms += label_of(t, rtab[0].words[i]);
  EXPECT_EQ(atoms, "C1C2C3C4");

  const std::vector<Record> mpla = records(t, 54.1f);
  ASSERT_EQ(mpla.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const std::vector<float>& w = mpla[k].words;
    EXPECT_FLOAT_EQ(mpla[k].length_word, 26.0f);  // 11 + 3 x 5
    ASSERT_EQ(w.size(), 24u);
    // The first word is 5.1 when no count is given and 4.0 when the line starts with 4, so the
    // count or the number of atoms, marked with a fraction, is kept there.
    EXPECT_FLOAT_EQ(w[0], k == 0 ? 5.1f : 4.0f);
    // Four (0, -1) pairs follow in words 1..8. After them each atom takes three words: its
    // pointer, then 0 and -1.
    for (std::size_t i = 1; i < 9; i += 2) {
      EXPECT_EQ(w[i], 0.0f);
      EXPECT_EQ(w[i + 1], -1.0f);
    }
    for (std::size_t a = 0; a < 5; ++a) {
      EXPECT_EQ(label_of(t, w[9 + 3 * a]), "C" + std::to_string(a + 1));
      EXPECT_EQ(w[10 + 3 * a], 0.0f);
      EXPECT_EQ(w[11 + 3 * a], -1.0f);
    }
  }
}

// Lines are split on '\n'; an empty listing gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(SumpRecords, copied_and_listed_with_more_2) {
  TopologyHarness t;
  // FVAR gives free variables 2 to 7, the ones the six SUMP (c, fv) pairs refer to.
  ASSERT_TRUE(run_to_restraints(
      t, p1_model("MORE 2\nSUMP 1.0 0.01 1 2 1 3 0.5 4 0.5 5 1 6 2 7\nFVAR 1 0.2 0.2 0.2 0.2 0.2 0.2\n" +
               sites(kChain))));
  const std::vector<Record> sump = records(t, 49.1f);
  ASSERT_EQ(sump.size(), 1u);
  // All words of the SUMP line are copied in order as floats, with c = 1.0 and sigma 0.01 first.
  EXPECT_EQ(sump[0].words, (std::vector<float>{1, 0.01f, 1, 2, 1, 3, 0.5f, 4, 0.5f, 5, 1, 6, 2, 7}));
  const std::vector<std::string> lines = lines_of(t.reader().listing());
  auto at = std::find(lines.begin(), lines.end(), " c, sigma, c1, #fv1, c2, #fv2, ... for SUMP:  c = c1*fv1 + c2*fv2 + ...");
  ASSERT_NE(at, lines.end());
  ASSERT_LT(at + 2, lines.end());
  // (2F10.5, 5(F12.5,F6.0)) and the sixth pair on a line of its own.
  EXPECT_EQ(*(at + 1), "   1.00000   0.01000     1.00000    2.     1.00000    3.     0.50000    4.     0.50000    5."
                       "     1.00000    6.");
  // Five (c, fv) pairs fill the first line after the two F10.5 values, so the sixth pair, 2 and 7,
  // wraps alone.
  EXPECT_EQ(*(at + 2), "     2.00000    7.");
}

struct ResidueCase {
  const char* name;
  std::string lines;
  std::string console;  // the warning, or "" for none
  std::vector<std::string> listed;
};

TEST(ResidueCheck, warns_of_distances_not_covered_by_dfix_dang_or_dire) {
  // Residue 1: chain C1-C2-C3 (1,2: C1-C2, C2-C3; 1,3: C1-C3); C9 outside any residue bonds to C3.
  const std::string atoms = "RESI 1 ABC\n" + sites({{"C1", 1, 0.10, 0.5}, {"C2", 1, 0.25, 0.5}, {"C3", 1, 0.40, 0.5}}) +
                            "RESI 0\n" + sites({{"C9", 1, 0.55, 0.5}});
  // The counts are 3 bonds (C1-C2, C2-C3, C3-C9) and 2 angles (C1-C3, C2-C9). DFIX and DANG remove
  // them in the third case. In the fourth, DIRE and reversed atom order still cover all bonds, and
  // DANG covers only C1-C3.
  const std::vector<ResidueCase> cases = {
      {"no BUMP, no check", "", "", {}},
      {"BUMP without restraints", "BUMP\n", "** Warning:     3 1,2- and     2 1,3-distances in residues not restrained **",
       {" The following 1,2-distances involving residues are not restrained:", " C1_1-C2_1  C2_1-C3_1  C3_1-C9",
        " The following 1,3-distances involving residues are not restrained:", " C1_1-C3_1  C2_1-C9"}},
      {"all restrained by DFIX and DANG", "BUMP\nDFIX 1.5 C1_1 C2_1 C2_1 C3_1 C3_1 C9\nDANG 3.0 C1_1 C3_1 C2_1 C9\n",
       "", {}},
      {"DIRE counts, in either atom order", "BUMP\nDFIX 1.5 C2_1 C1_1 C3_1 C2_1\nDIRE 1.5 0.1 C9 C3_1\n"
                                             "DANG 3.0 C3_1 C1_1\n",
       "** Warning:     0 1,2- and     1 1,3-distances in residues not restrained **",
       {" The following 1,3-distances involving residues are not restrained:", " C2_1-C9"}},
  };
  for (const ResidueCase& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, p1_model(c.lines + atoms)));
    const std::string& console = t.reader().console();
    if (c.console.empty()) {
      EXPECT_EQ(console.find("in residues not restrained"), std::string::npos);
      EXPECT_EQ(t.reader().listing().find("in residues not restrained"), std::string::npos);
      continue;
    }
    EXPECT_NE(console.find(c.console), std::string::npos) << console;
    const std::vector<std::string> lines = lines_of(t.reader().listing());
    // The listing carries the console warning with one leading blank.
    auto at = std::find(lines.begin(), lines.end(), " " + c.console);
    ASSERT_NE(at, lines.end());
    std::vector<std::string> listed;
    // Blank lines in the listing are skipped, and no more lines are collected than the case
    // expects.
    for (++at; at != lines.end() && listed.size() < c.listed.size(); ++at) {
      if (!at->empty()) listed.push_back(*at);
    }
    EXPECT_EQ(listed, c.listed);
  }
}

TEST(ResidueCheck, a_three_membered_ring_reports_each_partner_once) {
  // C1-C2 1.3 A, C1-C3 1.4 A, C2-C3 1.91 A: C1 meets C2 first as a bond and C3 first through C2;
  // C2 meets C3 first through C1. So one 1,2 and two 1,3 distances.
  const std::string atoms =
      "RESI 1 RNG\n" + sites({{"C1", 1, 0.10, 0.5}, {"C2", 1, 0.23, 0.5}, {"C3", 1, 0.10, 0.5 + 1.4 / 11}});
  // C1 is at (0.10, 0.5) and C2 1.3 A along a; C3 is 1.4 A from C1 along b. The 1.91 A C2-C3
  // distance is not taken as a bond here.
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, p1_model("BUMP\n" + atoms)));
  EXPECT_NE(t.reader().console().find("** Warning:     1 1,2- and     2 1,3-distances in residues not restrained **"),
            std::string::npos)
      << t.reader().console();
  const std::string listing = t.reader().listing();
  EXPECT_NE(listing.find("\n C1_1-C2_1\n"), std::string::npos);
  EXPECT_NE(listing.find("\n C1_1-C3_1  C2_1-C3_1\n"), std::string::npos);
}

TEST(ResidueCheck, the_pair_list_breaks_once_a_line_reaches_98_characters) {
  // An 11-atom chain CA..CK in one residue: ten bonds, listed as 9-character items.
  std::vector<Site> chain;
  // CA..CF run along a at 1.5 A steps; CG..CK then turn along b from CF at x 0.85. This gives ten
  // bonds and nine 1,3 distances in one chain.
  for (int k = 0; k < 6; ++k) chain.push_back({std::string("C") + static_cast<char>('A' + k), 1, 0.10 + 0.15 * k, 0.5});
  for (int k = 1; k <= 5; ++k) {
    chain.push_back({std::string("C") + static_cast<char>('F' + k), 1, 0.85, 0.5 + 1.5 * k / 11});
  }
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, p1_model("BUMP\nRESI 1 LNG\n" + sites(chain))));
  EXPECT_NE(t.reader().console().find("** Warning:    10 1,2- and     9 1,3-distances"), std::string::npos)
      << t.reader().console();
  const std::vector<std::string> lines = lines_of(t.reader().listing());
  auto at = std::find(lines.begin(), lines.end(),
                      " The following 1,2-distances involving residues are not restrained:");
  ASSERT_NE(at, lines.end());
  ASSERT_LT(at + 2, lines.end());
  // One blank, nine items, eight two-blank gaps: 1 + 81 + 16 = 98.
  std::string first = " CA_1-CB_1";
  for (char c = 'B'; c < 'J'; ++c) first += std::string("  C") + c + "_1-C" + static_cast<char>(c + 1) + "_1";
  EXPECT_EQ(*(at + 1), first);
  // Nine items of 9 characters make 81, plus the leading blank and eight two-blank gaps: 1 + 81 +
  // 16 = 98. At 98 the line breaks and CJ_1-CK_1 starts the next one.
  EXPECT_EQ((at + 1)->size(), 98u);
  EXPECT_EQ(*(at + 2), " CJ_1-CK_1");
}

}  // namespace
}  // namespace kramol::testing
