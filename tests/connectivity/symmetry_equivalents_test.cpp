// Symmetry-equivalent atoms: PART exclusion, the bond criterion, distances, the image search and
// its $n codes, and the grid search against the full scan.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "connectivity/connectivity_list.hpp"
#include "connectivity/topology_fixture.hpp"

namespace kramol {
namespace {

using testing::TopologyModel;

TEST(PartsExcludeBond, ExclusionTable) {
  struct Case {
    int part1, part2, symmetry;
    std::vector<std::int32_t> bind;
    int exclude;
  };
  const std::vector<Case> cases = {
      {0, 5, 0, {}, 0},  {0, 5, 1, {}, 0},  {3, 0, 1, {}, 0},  {-1, 0, 1, {}, 0},
      {1, 1, 0, {}, 0},  {1, 2, 0, {}, 1},  {1, 2, 1, {}, 1},
      {1, 2, 0, {1, 2}, 0},  // numerical BIND joins PARTs 1 and 2
      {2, 1, 0, {1, 2}, 0},  // in either order
      {1, 2, 1, {1, 2}, 1},  // but not across symmetry
      {1, 3, 0, {1, 2}, 1},
      {-1, 2, 1, {}, 1},  {-1, -1, 1, {}, 1}, {-1, -1, 0, {}, 0}, {-1, 2, 0, {}, 1},
  };
  for (const Case& c : cases) {
    run_state.bind_pair_table = c.bind;
    EXPECT_EQ(parts_exclude_bond(c.part1, c.part2, c.symmetry), c.exclude != 0) << c.part1 << " " << c.part2 << " sym " << c.symmetry;
  }
  run_state.bind_pair_table.clear();
}

TEST(BondCriterion, DistanceBoundaries) {
  // Radius words of 1.0 each: bonds from 0.5 A up to exactly 2.0 A (r1 + r2 + 0.5 with r = 0.75).
  struct Case {
    float dx, dy, dz;
    bool bonded;
  };
  const std::vector<Case> cases = {
      {0.45f, 0, 0, false}, {0.5f, 0, 0, true},  {0, 0.3f, 0.4f, true}, {2.0f, 0, 0, true},
      {0, 0, -2.0f, true},  {2.001f, 0, 0, false}, {1.2f, 1.2f, 1.2f, false}, {-1.0f, 0, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(within_bond(1.0f, 1.0f, c.dx, c.dy, c.dz), c.bonded) << c.dx << c.dy << c.dz;
}

constexpr const char* kMonoclinicHeader =
    "TITL t\nCELL 0.71073 7.716 8.664 10.812 90 102.98 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
    "LATT -1\nSYMM -X, 1/2+Y, -Z\nSFAC C H O\nUNIT 24 44 22\n";

TEST(AtomDistance, MatchesLawOfCosinesAndSelfIsZero) {
  TopologyModel m(std::string(kMonoclinicHeader) +
                  "C1 1 0.1 0.2 0.3 11 0.02\nC2 1 0.3 0.1 0.5 11 0.02\nHKLF 4\nEND\n");
  const Word c1 = testing::atom_named(m, "C1"), c2 = testing::atom_named(m, "C2");
  EXPECT_EQ(atom_distance(c1, c1, m.ws.A), 0.0f);
  const float d = atom_distance(c1, c2, m.ws.A);
  const double a = 7.716, b = 8.664, c = 10.812, beta = 102.98 * M_PI / 180.0;
  const double dx = -0.2 * a, dy = 0.1 * b, dz = -0.2 * c;
  EXPECT_NEAR(d, std::sqrt(dx * dx + dy * dy + dz * dz + 2 * dx * dz * std::cos(beta)), 1e-4);
}

// A centrosymmetric dimer in P-1 (a = b = c = 10 A): C2 and C3 bond across the inversion centre at
// the origin (1.49 A and 1.72 A), C1 bonds only to C2 and its image is 2.7 A from anything.
std::string p1_dimer(const std::string& extra = "") {
  return "TITL dimer\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT 1\n"
         "SFAC C\nUNIT 6\n" + extra +
         "C1 1 0.20 0.20 0.0 11 0.02\nC2 1 0.07 0.10 0.0 11 0.02\nC3 1 0.07 -0.05 0.0 11 0.02\nHKLF 4\nEND\n";
}

TEST(SymmetryEquivalents, CentrosymmetricDimerGivesOneCodeForBothImages) {
  TopologyModel m(p1_dimer("MORE 1\n"));
  m.symmetry_equivalents();
  const std::vector<Word> records = testing::symmetry_records(m);
  ASSERT_EQ(records.size(), 2u);
  const Word c2 = testing::atom_named(m, "C2"), c3 = testing::atom_named(m, "C3");
  const std::array<Word, 2> sources{c2, c3};
  for (std::size_t k = 0; k < 2; ++k) {
    const ConstSymequivView record = m.symequiv(records[k]);
    EXPECT_EQ(record.source_atom(), sources[k]);
    EXPECT_EQ(reference_text(record.code_ref()).substr(0, 2), "$1");
    EXPECT_EQ(record.code_number(), 1.0f);
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(record.rotation(i, j), i == j ? -1.0f : 0.0f);
      EXPECT_NEAR(record.translation(i), 0.0f, 1e-5);
      EXPECT_NEAR(record.coordinate(i), -m.atom(sources[k]).coordinate(i), 1e-5);
    }
  }
  // Slot 1 holds -x, -y, -z with a negative (search-made) reference; slot 2 stays free.
  EXPECT_LT(testing::eqiv_code(m, 1), 0.0f);
  EXPECT_EQ(testing::eqiv_code(m, 2), 0.0f);

  m.connectivity();
  const std::vector<Word> c2_list = testing::neighbour_list(m, c2);
  // C2: C1 1.64 A, C3_$1 1.49 A, C3 1.50 A; nearest first.
  EXPECT_EQ(c2_list, (std::vector<Word>{records[1], c3, testing::atom_named(m, "C1")}));
  const std::string lst = m.listing();
  EXPECT_NE(lst.find("Covalent radii and connectivity table for"), std::string::npos);
  EXPECT_NE(lst.find(" C2 - C3_$1 C3 C1"), std::string::npos) << lst;
  std::istringstream lines(lst);
  int code_lines = 0;
  for (std::string line; std::getline(lines, line);) code_lines += line.rfind(" $1 ", 0) == 0;
  EXPECT_EQ(code_lines, 1) << lst;
}

TEST(SymmetryEquivalents, EqivSlotIsReusedOnlyBelowSeventy) {
  {
    TopologyModel m(p1_dimer("EQIV $1 -x, -y, -z\n"));
    m.symmetry_equivalents();
    ASSERT_EQ(testing::symmetry_records(m).size(), 2u);
    EXPECT_GT(testing::eqiv_code(m, 1), 0.0f);  // still the EQIV code
    EXPECT_EQ(testing::eqiv_code(m, 2), 0.0f);  // no new slot
    EXPECT_EQ(m.symequiv(testing::symmetry_records(m)[0]).code_ref(), testing::eqiv_code(m, 1));
  }
  {
    TopologyModel m(p1_dimer("EQIV $80 -x, -y, -z\n"));
    m.symmetry_equivalents();
    EXPECT_LT(testing::eqiv_code(m, 1), 0.0f);
    EXPECT_EQ(reference_text(m.symequiv(testing::symmetry_records(m)[0]).code_ref()).substr(0, 2), "$1");
  }
}

TEST(SymmetryEquivalentsDeathTest, LimitsStopTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string eqivs;
  for (int n = 1; n <= 69; ++n) eqivs += "EQIV $" + std::to_string(n) + " x+" + std::to_string(n) + ", y, z\n";
  EXPECT_EXIT(
      {
        TopologyModel m(p1_dimer(eqivs), true);
        m.symmetry_equivalents();
      },
      ::testing::ExitedWithCode(1), "MORE THAN 69 \\$n SYMMETRY CODES USED");
  // Room for one record of the two.
  EXPECT_EXIT(
      {
        TopologyModel m(p1_dimer(), true);
        m.symmetry_equivalents(NeighbourSearch::kGrid, 2);
      },
      ::testing::ExitedWithCode(1), "TOO MANY SYMMETRY EQUIVALENT ATOMS GENERATED");
}

// `atoms` carbon atoms 3 A apart on a lattice in a 100 A P1 cell: no bonds and no images.
std::string lattice_model(int atoms) {
  constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::ostringstream s;
  s << "TITL lattice\nCELL 0.71073 100 100 100 90 90 90\nZERR 1 0.001 0.001 0.001 0 0 0\nLATT -1\n"
       "SFAC C\nUNIT " << atoms << "\n";
  s.setf(std::ios::fixed);
  s.precision(3);
  for (int k = 0; k < atoms; ++k) {
    const std::string name{'C', kDigits[k / 1296], kDigits[k / 36 % 36], kDigits[k % 36]};
    s << name << " 1 " << 0.03 * (k % 30) << " " << 0.03 * (k / 30 % 30) << " " << 0.03 * (k / 900) << " 11 0.03\n";
  }
  s << "HKLF 4\nEND\n";
  return s.str();
}

// The group area after the records takes one word per atom: with the test's A, 6052 atoms leave
// room for it and 6053 do not. The search stops at its start instead of after the whole search.
TEST(SymmetryEquivalentsDeathTest, GroupAreaBeyondAStopsTheSearchAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    TopologyModel m(lattice_model(6052));
    m.symmetry_equivalents();
    m.connectivity();
    EXPECT_LE(run_state.restr_base, m.ws.A.length());
  }
  EXPECT_EXIT(
      {
        TopologyModel m(lattice_model(6053), true);
        m.symmetry_equivalents();
      },
      ::testing::ExitedWithCode(1), "ARRAY A TOO SMALL - INCREASE -a SETTING");
}

TEST(SymmetryEquivalents, NegativePartAtomsAreNoCentres) {
  // The dimer with C2 and C3 in PART -1: neither makes an image, and C1 has none to make.
  TopologyModel m("TITL dimer\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT 1\n"
                  "SFAC C\nUNIT 6\nC1 1 0.20 0.20 0.0 11 0.02\nPART -1\nC2 1 0.07 0.10 0.0 11 0.02\n"
                  "C3 1 0.07 -0.05 0.0 11 0.02\nPART 0\nHKLF 4\nEND\n");
  m.symmetry_equivalents();
  EXPECT_TRUE(testing::symmetry_records(m).empty());
}

TEST(SymmetryEquivalents, ImagesCloserThanPointOneAngstromAreOneRecord) {
  // C1 on the inversion centre is its own image (no record); C2 and C4, 0.04 A apart, both bond
  // to C1 and their images lie 0.04 A apart, so they share one record.
  TopologyModel m("TITL t\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT 1\n"
                  "SFAC C\nUNIT 6\nC1 1 0.0 0.0 0.0 11 0.02\nC2 1 0.1 0.0 0.0 11 0.02\n"
                  "C4 1 0.104 0.0 0.0 11 0.02\nHKLF 4\nEND\n");
  m.symmetry_equivalents();
  EXPECT_EQ(testing::symmetry_records(m).size(), 1u);
}

// Random molecules-like clouds in P2(1)/c with PARTs and hydrogen atoms.
std::string random_model(unsigned seed, int atoms) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::ostringstream s;
  s << "TITL random\nCELL 0.71073 9 10 11 90 97 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\nLATT 1\n"
       "SYMM -X, 1/2+Y, 1/2-Z\nSFAC C H O\nUNIT 40 40 20\n";
  s.setf(std::ios::fixed);
  s.precision(5);
  for (int k = 1; k <= atoms; ++k) {
    const int part = k % 7 == 0 ? 1 : (k % 11 == 0 ? 2 : 0);
    if (part != 0) s << "PART " << part << "\n";
    const int type = k % 5 == 0 ? 2 : (k % 3 == 0 ? 3 : 1);
    s << "A" << k << " " << type << " " << u(rng) * 1.2f - 0.1f << " " << u(rng) * 1.2f - 0.1f << " "
      << u(rng) * 1.2f - 0.1f << " 11 0.03\n";
    if (part != 0) s << "PART 0\n";
  }
  s << "HKLF 4\nEND\n";
  return s.str();
}

TEST(SymmetryEquivalents, GridSearchMatchesFullScan) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    std::vector<float> words[2];
    std::vector<std::vector<Word>> lists[2];
    int i = 0;
    for (NeighbourSearch search : {NeighbourSearch::kGrid, NeighbourSearch::kBruteForce}) {
      TopologyModel m(random_model(seed, 90));
      m.symmetry_equivalents(search);
      m.connectivity(search);
      for (const SymequivView record : symequiv_records(m.ws.A, run_state)) {
        for (Word w = 1; w <= kSymequivWords; ++w) words[i].push_back(record.word(w));
      }
      for (const AtomView atom : atom_records(m.ws.A, run_state)) {
        lists[i].push_back(testing::neighbour_list(m, atom.base()));
      }
      ++i;
    }
    EXPECT_GT(words[0].size(), 0u) << seed;
    EXPECT_EQ(words[0], words[1]) << seed;
    EXPECT_EQ(lists[0], lists[1]) << seed;
  }
}

}  // namespace
}  // namespace kramol
