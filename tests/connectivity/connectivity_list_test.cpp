// Connectivity lists: distance order and the CONN limit, BIND and FREE edits, the listing, riding
// PART inheritance, residue groups and namesake marks.
#include <gtest/gtest.h>

#include <cmath>

#include "connectivity/topology_fixture.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/keyword_codes.hpp"

namespace kramol {
namespace {

using testing::atom_named;
using testing::neighbour_list;
using testing::TopologyModel;

// C0 with four carbon neighbours at 1.50, 1.52, 1.54 and 1.56 A along the axes of a 10 A cube,
// and C5, 3 A from C0 (unbonded).
std::string star(const std::string& extra) {
  return "TITL star\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\n"
         "SFAC C\nUNIT 6\n" + extra +
         "C0 1 0.5 0.5 0.5 11 0.02\nC1 1 0.650 0.5 0.5 11 0.02\nC2 1 0.5 0.652 0.5 11 0.02\n"
         "C3 1 0.5 0.5 0.654 11 0.02\nC4 1 0.344 0.5 0.5 11 0.02\nC5 1 0.5 0.2 0.5 11 0.02\nHKLF 4\nEND\n";
}

// Writes BIND/FREE entries (code, pairs of atom pointers) from word 1 of the instruction list.
void write_pair_entries(TopologyModel& m, const std::vector<std::pair<int, std::vector<Word>>>& entries) {
  Word e = 1;
  for (const auto& [code, atoms] : entries) {
    EntryView entry(m.ws.B, e);
    entry.word(kEntryCode) = static_cast<float>(code);
    entry.word(kEntryLength) = static_cast<float>(kEntryHeaderWords + static_cast<Word>(atoms.size()));
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      entry.number(static_cast<int>(k) + 1) = static_cast<float>(atoms[k]);
    }
    e = entry.next();
  }
  m.ws.B.real(e) = 0.0f;
  run_state.instr_list_top = e;
}

TEST(ConnectivityList, NearestFirstAndConnLimit) {
  TopologyModel m(star("CONN 2 C0\n"));
  m.symmetry_equivalents();
  m.connectivity();
  const Word c0 = atom_named(m, "C0");
  EXPECT_EQ(neighbour_list(m, c0), (std::vector<Word>{atom_named(m, "C1"), atom_named(m, "C2")}));
  EXPECT_EQ(neighbour_list(m, atom_named(m, "C4")), (std::vector<Word>{c0}));
  EXPECT_TRUE(neighbour_list(m, atom_named(m, "C5")).empty());
  EXPECT_EQ(m.atom(atom_named(m, "C5")).word(kAtomConnListWord), 0.0f);
  // The last word of the last list is restr_base, negated as the end mark.
  EXPECT_LT(m.a(run_state.restr_base), 0.0f);
}

TEST(ConnectivityList, EqualDistancesKeepTheListOrder) {
  struct Case {
    const char* name;
    std::vector<float> distance_sq;
    std::size_t keep;
    std::vector<Word> order;  // entries 1, 2, ... of the list
  };
  const float d = 2.3f;
  const Case cases[] = {
      {"nearest first", {2.4f, 1.6f, 2.0f}, 3, {2, 3, 1}},
      {"equal distances in list order", {d, d, 2.25f, d}, 4, {3, 1, 2, 4}},
      // Differences of a few units in the last place of single precision are rounding.
      {"rounding makes no order", {d, d * (1.0f - 3e-7f), d * (1.0f + 3e-7f)}, 3, {1, 2, 3}},
      {"a real difference orders", {d, d * (1.0f - 2e-5f)}, 2, {2, 1}},
      {"the CONN limit keeps the nearest", {2.3f, 1.9f, 2.1f, 2.0f}, 2, {2, 4}},
  };
  for (const Case& c : cases) {
    std::vector<Word> list;
    for (std::size_t k = 1; k <= c.distance_sq.size(); ++k) list.push_back(static_cast<Word>(k));
    std::vector<float> distance_sq = c.distance_sq;
    order_nearest_first(list, distance_sq, c.keep);
    EXPECT_EQ(list, c.order) << c.name;
    EXPECT_EQ(distance_sq.size(), c.keep) << c.name;
  }
}

// C1 on the threefold axis of P-3 and C2 1.73 A from it, at coordinates that the images keep
// exactly: C2 and its two images bonded to C1 lie at one distance from it and follow in the order
// of the list, the images in the order of their generation (operator 2 before 3).
TEST(ConnectivityList, ImagesAroundAnAxisFollowTheirGeneration) {
  TopologyModel m("TITL t\nCELL 0.71073 8 8 12 90 90 120\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\n"
                  "SYMM -y, x-y, z\nSYMM -x+y, -x, z\nSFAC C\nUNIT 6\nC1 1 0 0 0.5 10.33333 0.02\n"
                  "C2 1 0.125 0.25 0.5 11 0.02\nHKLF 4\nEND\n");
  m.symmetry_equivalents();
  m.connectivity();
  const std::vector<Word> records = testing::symmetry_records(m);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(m.symequiv(records[0]).rotation(1, 2), -1.0f);  // -y, x-y, z
  EXPECT_EQ(m.symequiv(records[1]).rotation(1, 1), -1.0f);  // -x+y, -x, z
  EXPECT_EQ(neighbour_list(m, atom_named(m, "C1")), (std::vector<Word>{atom_named(m, "C2"), records[0], records[1]}));
}

TEST(ConnectivityList, BindAndFreeEditTheLists) {
  TopologyModel m(star(""));
  m.symmetry_equivalents();
  const Word c0 = atom_named(m, "C0"), c1 = atom_named(m, "C1"), c2 = atom_named(m, "C2"), c3 = atom_named(m, "C3"),
             c4 = atom_named(m, "C4"), c5 = atom_named(m, "C5");
  // FREE C0 C2, BIND C0 C5 C5 C1 (the second pair names an existing bond).
  write_pair_entries(m, {{kw::kFree, {c0, c2}}, {kw::kBind, {c0, c5, c5, c1}}});
  m.connectivity();
  EXPECT_EQ(neighbour_list(m, c0), (std::vector<Word>{c1, c3, c4, c5}));
  EXPECT_EQ(neighbour_list(m, c2), std::vector<Word>{});
  EXPECT_EQ(neighbour_list(m, c5), (std::vector<Word>{c0, c1}));  // 3.0 A, then 3.35 A
}

TEST(ConnectivityList, ListingLinesAndMoreLevels) {
  {
    TopologyModel m(star("MORE 1\nCONN 0 C4\n"));
    m.symmetry_equivalents();
    m.connectivity();
    const std::string lst = m.listing();
    EXPECT_NE(lst.find("Covalent radii and connectivity table for"), std::string::npos);
    EXPECT_NE(lst.find(" C0 - C1 C2 C3\n"), std::string::npos) << lst;
    EXPECT_EQ(lst.find(" C4 -"), std::string::npos) << lst;  // CONN 0: no list, no line
    EXPECT_NE(lst.find(" C5 - no bonds found"), std::string::npos) << lst;
    EXPECT_EQ(lst.find("Operators for generating"), std::string::npos);  // no records
  }
  {
    TopologyModel m(star("MORE 0\n"));
    m.symmetry_equivalents();
    m.connectivity();
    EXPECT_EQ(m.listing().find("connectivity table"), std::string::npos);
    EXPECT_EQ(neighbour_list(m, atom_named(m, "C0")).size(), 4u);
  }
}

TEST(ConnectivityList, LongLineEndsWithEtc) {
  // A centre with 30 neighbours on a sphere of 1.5 A, CONN 40.
  std::string atoms = "CONN 40 C0\nC0 1 0.5 0.5 0.5 11 0.02\n";
  for (int k = 0; k < 30; ++k) {
    const double t = std::acos(1.0 - 2.0 * (k + 0.5) / 30.0), p = k * 2.39996;
    char line[120];
    std::snprintf(line, sizeof line, "C%d 1 %.5f %.5f %.5f 11 0.02\n", k + 10, 0.5 + 0.15 * std::sin(t) * std::cos(p),
                  0.5 + 0.15 * std::sin(t) * std::sin(p), 0.5 + 0.15 * std::cos(t));
    atoms += line;
  }
  TopologyModel m("TITL t\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\nSFAC C\n"
                  "UNIT 31\nMORE 1\n" + atoms + "HKLF 4\nEND\n");
  m.symmetry_equivalents();
  m.connectivity();
  const std::string lst = m.listing();
  const std::size_t start = lst.find("\n C0 -");
  ASSERT_NE(start, std::string::npos);
  const std::string line = lst.substr(start + 1, lst.find('\n', start + 1) - start - 1);
  EXPECT_EQ(line.substr(line.size() - 5), " etc.");
  EXPECT_GE(line.size(), 1u + kConnectivityLineLimit);
  EXPECT_LT(line.size(), 1u + kConnectivityLineLimit + 12);
}

TEST(ConnectivityList, RidingHydrogensInheritTheNeighbourPart) {
  TopologyModel m("TITL t\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\nSFAC C H\n"
                  "UNIT 3 2\nC1 1 0.5 0.5 0.5 11 0.02\nAFIX 23\nH1A 2 0.55 0.58 0.5 11 -1.2\n"
                  "H1B 2 0.45 0.58 0.5 11 -1.2\nAFIX 0\nPART 2\nC3 1 0.5 0.35 0.5 11 0.02\nPART 1\n"
                  "C2 1 0.5 0.5 0.65 11 0.02\nPART 0\nHKLF 4\nEND\n");
  m.symmetry_equivalents();
  m.connectivity();
  for (const char* h : {"H1A", "H1B"}) {
    EXPECT_EQ(m.atom(atom_named(m, h)).part(), 1) << h;
  }
}

TEST(ConnectivityList, UnplacedRidingAtomsBondToTheirPivotWithNeutrons) {
  // H1A and H1B (AFIX 23, not yet placed) get automatic BIND entries to C1; with NEUT hydrogen
  // atoms have lists of their own.
  TopologyModel m("TITL t\nCELL 1.0 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\nNEUT\nSFAC C H\n"
                  "UNIT 2 2\nC1 1 0.5 0.5 0.5 11 0.02\nAFIX 23\nH1A 2 0 0 0 11 -1.2\nH1B 2 0 0 0 11 -1.2\n"
                  "AFIX 0\nC2 1 0.5 0.5 0.65 11 0.02\nHKLF 4\nEND\n", true);
  m.symmetry_equivalents();
  m.connectivity();
  const Word c1 = atom_named(m, "C1"), h1a = atom_named(m, "H1A"), h1b = atom_named(m, "H1B");
  EntryView bind(m.ws.B, 1);
  EXPECT_EQ(bind.code(), kw::kBind);
  EXPECT_EQ(bind.number(1), static_cast<float>(h1a));
  EXPECT_EQ(bind.number(2), static_cast<float>(c1));
  EXPECT_EQ(neighbour_list(m, h1a), std::vector<Word>{c1});
  EXPECT_EQ(neighbour_list(m, h1b), std::vector<Word>{c1});
  // Nearest first: the unplaced atoms sit at the origin, farther than C2, and at one distance
  // keep their order.
  EXPECT_EQ(neighbour_list(m, c1), (std::vector<Word>{atom_named(m, "C2"), h1a, h1b}));
}

TEST(ResidueGroups, MainAndSideChains) {
  TopologyModel m("TITL t\nCELL 0.71073 20 20 20 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\nSFAC C H N O\n"
                  "UNIT 5 1 1 3\nC9 1 0.9 0.9 0.9 11 0.02\nRESI ALA 1\nN 3 0.1 0.1 0.1 11 0.02\n"
                  "CA 1 0.15 0.1 0.1 11 0.02\nC 1 0.2 0.1 0.1 11 0.02\nO 4 0.25 0.1 0.1 11 0.02\n"
                  "CB 1 0.15 0.15 0.1 11 0.02\nHA 2 0.15 0.05 0.1 11 0.02\nRESI HOH 2\nO 4 0.5 0.5 0.5 11 0.02\n"
                  "RESI NUC 3\nC' 1 0.7 0.7 0.7 11 0.02\nO5' 4 0.75 0.7 0.7 11 0.02\nRESI 0\nHKLF 4\nEND\n");
  m.symmetry_equivalents();
  m.connectivity();
  struct Expect {
    const char* name;
    int residue;  // 0 = no group
    bool main_chain;
    float members;
  };
  // Atoms in list order: C9 N CA C O CB HA O(HOH) C' O5'.
  const std::vector<Expect> expected = {{"C9", 0, false, 0}, {"N", 1, true, 4},   {"CA", 1, true, 4},
                                        {"C", 1, true, 4},   {"O", 1, true, 4},   {"CB", 1, false, 1},
                                        {"HA", 0, false, 0}, {"O", 2, false, 1},  {"C'", 3, true, 1},
                                        {"O5'", 3, false, 1}};
  Word k = 0;
  for (const AtomView atom : atom_records(m.ws.A, run_state)) {
    const Expect& e = expected[static_cast<std::size_t>(k)];
    const float v = m.a(residue_group_vector_word(++k));
    if (e.residue == 0) {
      EXPECT_EQ(v, 0.0f) << e.name;
      continue;
    }
    ASSERT_GT(v, 0.0f) << e.name;
    const ConstResidueGroupView group(m.ws.A, decode_int(v));
    const std::int64_t key = nint(atom.resi_number_ref());
    EXPECT_EQ(nint(group.key()), e.main_chain ? -key : key) << e.name;
    EXPECT_EQ(group.count(), e.members) << e.name;
    EXPECT_EQ(group.anisotropy_min(), 1.0f);
  }
}

TEST(Namesakes, MarkedOnceWithPartUnchanged) {
  TopologyModel m("TITL t\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT -1\nSFAC C\n"
                  "UNIT 5\nFVAR 1 0.6\nC1 1 0.1 0.1 0.1 11 0.02\nPART 1\nC7 1 0.3 0.3 0.3 21 0.02\nPART 2\n"
                  "C7 1 0.32 0.3 0.3 -21 0.02\nPART 3\nC7 1 0.34 0.3 0.3 11 0.02\nPART 0\nC8 1 0.6 0.6 0.6 11 0.02\nHKLF 4\nEND\n", true);
  mark_namesakes(m.ws.A);
  std::vector<float> parts;
  for (const AtomView atom : atom_records(m.ws.A, run_state)) parts.push_back(atom.part_word());
  // Three namesakes: each is marked once, not once per other namesake.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], 0.0f);
  EXPECT_NEAR(parts[1], 1.2f, 1e-5);
  EXPECT_NEAR(parts[2], 2.2f, 1e-5);
  EXPECT_NEAR(parts[3], 3.2f, 1e-5);
  EXPECT_EQ(parts[4], 0.0f);
}

}  // namespace
}  // namespace kramol
