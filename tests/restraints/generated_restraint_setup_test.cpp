// DELU, RIGU, SIMU, ISOR, CHIV and FLAT: the records generated from the bonds of small models, their
// regrouping, and the listing lines and CHIV warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "instructions/reader_harness.hpp"
#include "core/run_state.hpp"
#include "restraints/restraint_list.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol::testing {
namespace {

// A 30 A cubic P1 cell: fractional = Cartesian / 30, and no image of an atom comes near the model.
std::string cubic_model(const std::string& lines) {
  return "TITL test\nCELL 0.71073 30 30 30 90 90 90\nZERR 1 0.001 0.001 0.001 0 0 0\nLATT -1\n"
         "SFAC C H O\nUNIT 8 8 4\n" +
         lines + "HKLF 4\nEND\n";
}

// An atom line at Cartesian (x, y, z) A, offset into the cell; anisotropic unless `iso`.
std::string at(const std::string& name, int sfac, double x, double y, double z, bool iso = false) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %d %.5f %.5f %.5f 11 %s\n", name.c_str(), sfac, 0.2 + x / 30, 0.2 + y / 30,
                0.2 + z / 30, iso ? "0.05" : "0.05 0.05 0.05 0 0 0");
  return buf;
}

// C1-C2-C3-C4: bonds of 1.5 A, 1,3 distances 2.44 A (not bonded), C1-C4 3.77 A.
std::string chain(bool iso = false) {
  return at("C1", 1, 0, 0, 0, iso) + at("C2", 1, 1.5, 0, 0, iso) + at("C3", 1, 2.0, 1.4, 0, iso) +
         at("C4", 1, 3.5, 1.4, 0, iso);
}

std::string sigma_text(float sigma) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", sigma);
  return buf;
}

// Every record as "type length: words", atoms by label and numbers rounded, in list order.
std::vector<std::string> records(TopologyHarness& t) {
  std::vector<std::string> out;
  for (RestraintRecordView r : restraint_records(t.A(), run_state)) {
    std::ostringstream s;
    s << sigma_text(r.type_word()) << ' ' << sigma_text(r.word(kRestrLength)) << ':';
    const int code = r.code();
    Word first_atom_word = kRestrBody;
    if (code == 58 || code == 59 || code == 67 || code == 60 || code == 55) {
      s << ' ' << sigma_text(r.word(kPairSigma));
      first_atom_word = kPairFirst;
    } else if (code == 56) {
      s << ' ' << sigma_text(r.word(kChivVolume)) << ' ' << sigma_text(r.word(kChivSigma));
      first_atom_word = kChivCentre;
    }
    for (Word k = first_atom_word; k <= r.length(); ++k) s << ' ' << t.label(r.atom(k));
    out.push_back(s.str());
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The line after `heading` in the listing (empty when the heading is missing).
std::string line_after(const std::string& listing, const std::string& heading, std::size_t offset = 1) {
  const std::vector<std::string> lines = lines_of(listing);
  for (std::size_t k = 0; k + offset < lines.size(); ++k) {
    if (lines[k] == heading) return lines[k + offset];
  }
  return "";
}

struct Case {
  const char* name;
  std::string ins;
  std::vector<std::string> expected;
};

void expect_records(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, c.ins));
    EXPECT_EQ(records(t), c.expected);
  }
}

TEST(PairRestraints, delu_and_rigu_follow_bonds_and_one_three_distances) {
  // Generated C1-C2, C1-C3, C2-C3, C2-C4, C3-C4; the gather of first atom C1 swaps C2-C3 to the
  // back, which leaves C2-C4 ahead of C2-C3.
  expect_records({
      {"s1 and s2", cubic_model("DELU 0.01 0.02\n" + chain()),
       {"58 5.1: 0.01 C1 C2", "58 5.1: 0.02 C1 C3", "58 5.1: 0.02 C2 C4", "58 5.1: 0.01 C2 C3",
        "58 5.1: 0.01 C3 C4"}},
      {"s2 = 0: bonds only", cubic_model("DELU 0.01 0\n" + chain()),
       {"58 5.1: 0.01 C1 C2", "58 5.1: 0.01 C2 C3", "58 5.1: 0.01 C3 C4"}},
      {"s1 = 0: 1,3 pairs only", cubic_model("DELU 0 0.02\n" + chain()),
       {"58 5.1: 0.02 C1 C3", "58 5.1: 0.02 C2 C4"}},
      {"named atoms only", cubic_model("DELU 0.01 0.02 C1 C2 C3\n" + chain()),
       {"58 5.1: 0.01 C1 C2", "58 5.1: 0.02 C1 C3", "58 5.1: 0.01 C2 C3"}},
      {"isotropic atoms give nothing", cubic_model("DELU 0.01 0.02\n" + chain(true)), {}},
      {"RIGU records carry 67.0", cubic_model("RIGU 0.004 0\n" + chain()),
       {"67 5.1: 0.004 C1 C2", "67 5.1: 0.004 C2 C3", "67 5.1: 0.004 C3 C4"}},
  });
}

TEST(PairRestraints, ring_one_three_pair_reached_twice_is_kept_once) {
  // Square of 1.5 A sides (diagonals 2.12 A, not bonded): each diagonal is a 1,3 pair through two
  // common neighbours.
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, cubic_model("DELU 0.01 0.02\n" + at("C1", 1, 0, 0, 0) + at("C2", 1, 1.5, 0, 0) +
                                                at("C3", 1, 1.5, 1.5, 0) + at("C4", 1, 0, 1.5, 0))));
  std::vector<std::string> got = records(t);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"58 5.1: 0.01 C1 C2", "58 5.1: 0.01 C1 C4", "58 5.1: 0.01 C2 C3",
                                           "58 5.1: 0.01 C3 C4", "58 5.1: 0.02 C1 C3", "58 5.1: 0.02 C2 C4"}));
}

TEST(PairRestraints, simu_sigmas_terminal_atoms_and_repeated_pairs) {
  expect_records({
      // Terminal C1 and C4 take st; 1,3 distances of 2.44 A lie beyond dmax.
      {"all atoms", cubic_model("SIMU 0.04 0.08 1.7\n" + chain()),
       {"59.1 5.1: 0.08 C1 C2", "59.1 5.1: 0.04 C2 C3", "59.1 5.1: 0.08 C3 C4"}},
      {"larger sigma first keeps the smaller", cubic_model("SIMU 0.04 0.08 1.7 C2 C3\nSIMU 0.02 0.04 1.7 C2 C3\n" + chain()),
       {"59.1 5.1: 0.02 C2 C3"}},
      {"smaller sigma first keeps it", cubic_model("SIMU 0.02 0.04 1.7 C2 C3\nSIMU 0.04 0.08 1.7 C2 C3\n" + chain()),
       {"59.1 5.1: 0.02 C2 C3"}},
      {"dmax below every distance", cubic_model("SIMU 0.04 0.08 1.0\n" + chain()), {}},
      // 1,3 pairs (2.44 A) within dmax, C1-C4 (3.77 A) not; then every pair, far beyond the grid's cells.
      {"dmax over the 1,3 distances", cubic_model("SIMU 0.04 0.08 3.0\n" + chain()),
       {"59.1 5.1: 0.08 C1 C2", "59.1 5.1: 0.08 C1 C3", "59.1 5.1: 0.08 C2 C4", "59.1 5.1: 0.04 C2 C3",
        "59.1 5.1: 0.08 C3 C4"}},
      {"dmax over every distance", cubic_model("SIMU 0.04 0.08 10\n" + chain()),
       {"59.1 5.1: 0.08 C1 C2", "59.1 5.1: 0.08 C1 C3", "59.1 5.1: 0.08 C1 C4", "59.1 5.1: 0.08 C2 C4",
        "59.1 5.1: 0.04 C2 C3", "59.1 5.1: 0.08 C3 C4"}},
  });
}

TEST(PairRestraints, more_2_lists_pairs_by_sigma_with_sigma_on_every_line) {
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, cubic_model("MORE 2\nSIMU 0.04 0.08 1.7\n" + chain())));
  const std::string listing = t.reader().listing();
  const std::string heading = " Sigma and atom pairs for similar-Uij (SIMU) restraints";
  EXPECT_EQ(line_after(listing, heading, 1), "   0.0400   C2 - C3");
  EXPECT_EQ(line_after(listing, heading, 2), "   0.0800   C1 - C2   C3 - C4");
  // The listing marks are taken off again.
  EXPECT_EQ(records(t)[0], "59.1 5.1: 0.08 C1 C2");

  // Items are added while the line is below 92: eight of 10 characters, C9 - C10 (11) reaches 91,
  // so C10 - C11 still joins the first line.
  std::string atoms;
  for (int k = 0; k < 12; ++k) atoms += at("C" + std::to_string(k + 1), 1, 1.5 * k, 0, 0);
  TopologyHarness u;
  ASSERT_TRUE(run_to_restraints(u, cubic_model("MORE 2\nDELU 0.01 0\n" + atoms)));
  const std::string delu = " Sigma and atom pairs for rigid bond (DELU) restraints";
  std::string first = "   0.0100";
  for (int k = 1; k <= 10; ++k) first += "   C" + std::to_string(k) + " - C" + std::to_string(k + 1);
  EXPECT_EQ(line_after(u.reader().listing(), delu, 1), first);
  EXPECT_EQ(line_after(u.reader().listing(), delu, 2), "   0.0100   C11 - C12");
}

TEST(IsorRestraints, atoms_share_a_record_per_final_sigma) {
  expect_records({
      // Terminal C1 and C4 take st; isotropic O5 is left out.
      {"without atoms", cubic_model("ISOR 0.1 0.2\n" + chain() + at("O5", 3, 8, 8, 8, true)),
       {"60.1 5.1: 0.1 C2 C3", "60.1 5.1: 0.2 C1 C4"}},
      {"named twice keeps the smaller", cubic_model("ISOR 0.1 0.2 C2 C3\nISOR 0.05 0.1 C2\n" + chain()),
       {"60.1 4.1: 0.05 C2", "60.1 4.1: 0.1 C3"}},
      {"zero sigma means no restraint", cubic_model("ISOR 0 0.2\n" + chain()), {"60.1 5.1: 0.2 C1 C4"}},
  });
}

TEST(IsorRestraints, more_2_lists_sigma_and_atoms) {
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, cubic_model("MORE 2\nISOR 0.1 0.2\n" + chain())));
  const std::string listing = t.reader().listing();
  const std::string heading = " Sigma and atoms for isotropic restraints (ISOR)";
  EXPECT_EQ(line_after(listing, heading, 1), "   0.1000    C2  C3");
  EXPECT_EQ(line_after(listing, heading, 2), "   0.2000    C1  C4");
}

TEST(IsorRestraints, long_group_wraps_with_the_sigma_on_every_line) {
  // 30 unbonded atoms 3 A apart. From position 10, nine items of 4 characters (C1..C9) and then
  // items of 5 reach 116 with C23; C24 would pass 119.
  std::string atoms, names;
  for (int k = 0; k < 30; ++k) {
    const std::string name = "C" + std::to_string(k + 1);
    atoms += at(name, 1, 3.0 * (k % 5), 3.0 * (k / 5), 0);
    names += " " + name;
    if (k % 10 == 9 && k < 29) names += " =\n ";  // continuation keeps lines below 80 characters
  }
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, cubic_model("MORE 2\nISOR 0.1 0.1" + names + "\n" + atoms)));
  const std::string heading = " Sigma and atoms for isotropic restraints (ISOR)";
  const std::string first = line_after(t.reader().listing(), heading, 1);
  EXPECT_EQ(first.size(), 117u);  // 1X + 116
  EXPECT_EQ(first.substr(0, 15), "   0.1000    C1");
  EXPECT_EQ(first.substr(first.size() - 5), "  C23");
  EXPECT_EQ(line_after(t.reader().listing(), heading, 2), "   0.1000    C24  C25  C26  C27  C28  C29  C30");
  ASSERT_EQ(records(t).size(), 1u);
}

// C1 with neighbours at 1.50, 1.52, 1.54 (and 1.56) A towards the corners of a tetrahedron.
std::string tetrahedral(const std::string& n1, const std::string& n2, const std::string& n3, const std::string& fourth,
                        int fourth_sfac) {
  const double s = 1.0 / std::sqrt(3.0);
  auto toward = [&](const std::string& name, int sfac, double d, int sx, int sy, int sz) {
    return at(name, sfac, d * s * sx, d * s * sy, d * s * sz);
  };
  std::string text = at("C1", 1, 0, 0, 0) + toward(n1, 1, 1.50, 1, 1, 1) + toward(n2, 1, 1.52, 1, -1, -1) +
                     toward(n3, 1, 1.54, -1, 1, -1);
  if (!fourth.empty()) text += toward(fourth, fourth_sfac, fourth_sfac == 2 ? 1.0 : 1.56, -1, -1, 1);
  return text;
}

TEST(ChivRestraints, three_heavy_neighbours_sorted_by_name_and_four_refused) {
  {
    // BIND makes H1 a fourth neighbour of C1: the hydrogen test must leave it out.
    SCOPED_TRACE("hydrogen left out, neighbours sorted by name");
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, cubic_model("MORE 2\nBIND C1 H1\nCHIV 2.5 0.1 C1\n" + tetrahedral("C9", "C3", "C5", "H1", 2))));
    EXPECT_EQ(records(t), (std::vector<std::string>{"56.1 8.1: 2.5 0.1 C1 C3 C5 C9"}));
    EXPECT_EQ(line_after(t.reader().listing(), " Atom, chiral volume, sigma and bonded atoms for CHIV"),
              " C1    2.5000  0.1000  C3  C5  C9");
    EXPECT_EQ(t.reader().console().find("bad CHIV"), std::string::npos);
  }
  {
    SCOPED_TRACE("four heavy neighbours");
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, cubic_model("CHIV 0 0.1 C1\n" + tetrahedral("C2", "C3", "C4", "C5", 1))));
    EXPECT_TRUE(records(t).empty());
    EXPECT_NE(t.reader().listing().find(" ** Bad CHIV: C1 bonds to C2 C3 C4 C5 - ignored **"), std::string::npos);
    const std::string warning = " ** Warning:    1 bad CHIV instructions ignored **";
    EXPECT_NE(t.reader().console().find(warning), std::string::npos);
    EXPECT_NE(t.reader().listing().find(warning), std::string::npos);
  }
  {
    SCOPED_TRACE("no bonds");
    TopologyHarness t;
    ASSERT_TRUE(run_to_restraints(t, cubic_model("CHIV 0 0.1 O1\n" + chain() + at("O1", 3, 8, 8, 8))));
    EXPECT_TRUE(records(t).empty());
    EXPECT_NE(t.reader().listing().find(" ** Bad CHIV: O1 bonds to no atoms - ignored **"), std::string::npos);
  }
}

TEST(ChivRestraints, disordered_neighbours_give_one_record_per_part) {
  // C1 (PART 0) bonds to C2 (PART 0), C3 and C4 (PART 1), C5 and C6 (PART 2); every distance between
  // neighbours that may bond is 2.44 A or more.
  const std::string atoms = at("C1", 1, 0, 0, 0) + at("C2", 1, 1.5, 0, 0) + "PART 1\n" + at("C3", 1, -0.5, 1.41, 0) +
                            at("C4", 1, -0.5, -0.71, 1.22) + "PART 2\n" + at("C5", 1, -0.5, 0.71, -1.22) +
                            at("C6", 1, -0.5, -1.41, 0) + "PART 0\n";
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, cubic_model("CHIV 0 0.1 C1\n" + atoms)));
  EXPECT_EQ(records(t), (std::vector<std::string>{"56.1 8.1: 0 0.1 C1 C2 C3^a C4^a", "56.1 8.1: 0 0.1 C1 C2 C5^b C6^b"}));
  EXPECT_EQ(t.reader().listing().find("Bad CHIV"), std::string::npos);
}

TEST(FlatRestraints, entry_copied_and_listed) {
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, cubic_model("MORE 2\nFLAT 0.1 C1 C2 C3 C4\n" + chain())));
  EXPECT_EQ(records(t), (std::vector<std::string>{"55.1 7: 0.1 C1 C2 C3 C4"}));
  EXPECT_EQ(line_after(t.reader().listing(), " Sigma and atoms for FLAT"), "   0.1000   C1 C2 C3 C4");
}

TEST(GeneratedRestraints, disorder_job_reads_its_flat_delu_simu_rigu_and_eadp) {
  std::ifstream in(std::string(KRAMOL_SHARED_DATA) + "/jobs/disorder/disorder.ins");
  if (!in) GTEST_SKIP() << "reference data not present";
  std::stringstream text;
  text << in.rdbuf();
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, text.str()));
  std::map<std::string, int> count;
  std::vector<std::string> simu;
  for (const std::string& r : records(t)) {
    const std::string type = r.substr(0, r.find(' '));
    ++count[type];
    if (type == "59.1") simu.push_back(r);
  }
  EXPECT_EQ(count["55.1"], 2);  // two FLAT instructions
  EXPECT_EQ(count["46.1"], 4);  // four EADP instructions
  EXPECT_GT(count["58"], 0);
  EXPECT_GT(count["67"], 0);
  // SIMU 0.02 0.04 2 C18B C17B C13: C13-C18B 1.204 A and C18B-C17B 1.270 A are within 2 A,
  // C13-C17B (2.290 A) is not; none of the three is terminal.
  EXPECT_EQ(simu, (std::vector<std::string>{"59.1 5.1: 0.02 C13 C18B^b", "59.1 5.1: 0.02 C18B^b C17B^b"}));
}

}  // namespace
}  // namespace kramol::testing
