// Riding hydrogen set-up in set_up_constraints: the X-H distance listing, first positions of a methyl group,
// the riding-group checks and their messages.
#include "constraints/riding_setup.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "constraints/constraint_harness.hpp"
#include "core/layout/param_block.hpp"

namespace kramol {
namespace {

using testing::ConstraintHarness;
using testing::expect_constraint_error;
using Vec = std::array<double, 3>;

constexpr double kRadToDeg = 57.29577951308232;

// `head` goes before SFAC (NEUT), `controls` after UNIT (TEMP, MORE).
std::string job(const std::string& head, const std::string& atoms, const std::string& sfac = "SFAC C H\nUNIT 3 3\n",
                const std::string& controls = "") {
  return "TITL riding\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0.001 0.001 0.001 0 0 0\nLATT -1\n" + head + sfac +
         controls + atoms + "HKLF 4\nEND\n";
}

// C3-C2-C1 with C2-C1 along a and the angle at C2 tetrahedral (1.5 A bonds, cubic 10 A cell).
constexpr const char* kChain =
    "C2 1 0.5 0.5 0.5 11 0.03 0.03 0.03 0 0 0\n"
    "C3 1 0.45 0.641421 0.5 11 0.03 0.03 0.03 0 0 0\n"
    "C1 1 0.65 0.5 0.5 11 0.03 0.03 0.03 0 0 0\n";

std::string methyl(int afix) {
  return std::string(kChain) + "AFIX " + std::to_string(afix) +
         "\nH1A 2 0 0 0 11 -1.5\nH1B 2 0 0 0 11 -1.5\nH1C 2 0 0 0 11 -1.5\nAFIX 0\n";
}

Vec cart(const Vec& f) { return {10.0 * f[0], 10.0 * f[1], 10.0 * f[2]}; }
Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double angle(const Vec& a, const Vec& centre, const Vec& b) {
  const Vec u = sub(a, centre), v = sub(b, centre);
  return std::acos(dot(u, v) / std::sqrt(dot(u, u) * dot(v, v))) * kRadToDeg;
}
double torsion(const Vec& a, const Vec& b, const Vec& c, const Vec& d) {
  const Vec b1 = sub(b, a), b2 = sub(c, b), b3 = sub(d, c);
  const Vec n1 = cross(b1, b2), n2 = cross(b2, b3);
  const double x = dot(n1, n2);
  const double y = dot(cross(n1, n2), b2) / std::sqrt(dot(b2, b2));
  return std::atan2(y, x) * kRadToDeg;
}

TEST(RidingSetup, methyl_hydrogens_get_staggered_tetrahedral_positions) {
  // 0 stands for HFIX 33 C1, which generates the three atoms without coordinates.
  for (int afix : {33, 30, 0}) {
    SCOPED_TRACE(afix);
    ConstraintHarness h;
    ASSERT_TRUE(h.run(afix == 0 ? job("", kChain, "SFAC C H\nUNIT 3 3\n", "HFIX 33 C1\n") : job("", methyl(afix))));
    const Vec c1 = cart(h.position("C1")), c2 = cart(h.position("C2")), c3 = cart(h.position("C3"));
    const char* names[3] = {"H1A", "H1B", "H1C"};
    for (int i = 0; i < 3; ++i) {
      const Vec hi = cart(h.position(names[i]));
      EXPECT_NEAR(std::sqrt(dot(sub(hi, c1), sub(hi, c1))), 0.96, 1e-4) << names[i];
      EXPECT_NEAR(angle(c2, c1, hi), 109.47, 0.02) << names[i];
      for (int j = i + 1; j < 3; ++j) EXPECT_NEAR(angle(hi, c1, cart(h.position(names[j]))), 109.47, 0.02);
      // The codes carry the new coordinates as free values.
      for (int k = 1; k <= 3; ++k) EXPECT_FLOAT_EQ(h.code(names[i], k), h.value(names[i], k));
      const float afix_word = AtomView(h.A(), h.atom(names[i])).word(kAtomAfixWord);
      if (afix != 30) {
        EXPECT_NEAR(afix_word, 33.0f, 0.01f);
      } else {
        EXPECT_FLOAT_EQ(afix_word, 0.01f);  // placed, then refined freely
      }
    }
    // The first hydrogen is anti to C3, the others gauche.
    EXPECT_NEAR(std::fabs(torsion(c3, c2, c1, cart(h.position("H1A")))), 180.0, 0.02);
    EXPECT_NEAR(std::fabs(torsion(c3, c2, c1, cart(h.position("H1B")))), 60.0, 0.02);
    EXPECT_NEAR(std::fabs(torsion(c3, c2, c1, cart(h.position("H1C")))), 60.0, 0.02);
  }
}

TEST(RidingSetup, hydroxyl_hydrogen_points_to_the_nearer_acceptor) {
  // A phenol O-H in the plane of its ring carbon C1 and C1's neighbours C2 and C6; a water oxygen
  // O2 lies beside O1 on the side of C6 or of C2: the hydrogen turns towards it.
  const std::string phenol =
      "O1 3 0.364 0.5 0.5 11 0.03\nAFIX 83\nH1 2 0 0 0 11 -1.5\nAFIX 0\nC1 1 0.5 0.5 0.5 11 0.03\n"
      "C2 1 0.5695 0.6204 0.5 11 0.03\nC6 1 0.5695 0.3796 0.5 11 0.03\n";
  for (double side : {-1.0, 1.0}) {
    SCOPED_TRACE(side);
    const std::string water = "O2 3 0.274 " + std::to_string(0.5 + side * 0.26) + " 0.5 11 0.03\n";
    ConstraintHarness h;
    ASSERT_TRUE(h.run(job("", phenol + water, "SFAC C H O\nUNIT 3 1 2\n")));
    const Vec o1 = cart(h.position("O1")), c1 = cart(h.position("C1")), h1 = cart(h.position("H1"));
    EXPECT_NEAR(std::sqrt(dot(sub(h1, o1), sub(h1, o1))), 0.82, 1e-4);
    EXPECT_NEAR(angle(c1, o1, h1), 109.47, 0.02);
    EXPECT_NEAR(h1[2], o1[2], 1e-4);  // in the ring plane
    EXPECT_GT((h1[1] - o1[1]) * side, 0.5);
  }
}

TEST(RidingSetup, xh_distances_follow_temperature_and_radiation) {
  struct Case {
    const char* head;
    const char* controls;
    float first;
    const char* heading;
    const char* values;
    bool note;
  };
  const Case cases[] = {
      {"", "", 0.98f, " Default effective X-H and X-D distances for T =   20.0C \n",
       " d(X-H) =  0.98  0.97  0.96  0.93  0.86  0.89  1.10  0.82  0.93  0.86  0.93\n", true},
      {"", "TEMP -100\n", 1.00f, " Default effective X-H and X-D distances for T = -100.0C \n",
       " d(X-H) =  1.00  0.99  0.98  0.95  0.88  0.91  1.12  0.84  0.95  0.88  0.95\n", true},
      {"NEUT\n", "TEMP -50\n", 1.11f, " Default effective X-H and X-D distances for T =  -50.0C for neutron diffraction\n",
       " d(X-H) =  1.11  1.10  1.07  1.09  1.02  1.04  1.21  0.99  1.09  1.02  1.09\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controls);
    ConstraintHarness h;
    ASSERT_TRUE(h.run(job(c.head, methyl(33), "SFAC C H\nUNIT 3 3\n", c.controls)));
    EXPECT_NEAR(h.A().real(kXhDistanceTable), c.first, 1e-6f);
    const std::string lst = h.listing();
    const std::string table = std::string("\n\n") + c.heading +
                              " AFIX m =    1     2     3     4   4[N]  3[N]  15[B]  8[O]   9   9[N]   16\n" + c.values;
    EXPECT_NE(lst.find(table), std::string::npos) << lst;
    EXPECT_EQ(lst.find(" Note that these distances are chosen to give the best fit to the X-ray data") != std::string::npos,
              c.note);
  }
  // Without riding hydrogens the table is neither set nor listed.
  ConstraintHarness h;
  ASSERT_TRUE(h.run(job("", kChain)));
  EXPECT_EQ(h.listing().find("Default effective X-H"), std::string::npos);
}

TEST(RidingSetup, bad_groups_stop_with_their_messages) {
  struct Case {
    std::string atoms;
    std::string sfac;
    const char* message;
  };
  const std::string zero_h = "H1A 2 0 0 0 11 0.05\nH1B 2 0 0 0 11 0.05\n";
  const Case cases[] = {
      {"AFIX 33\n" + zero_h + "H1C 2 0 0 0 11 0.05\nAFIX 0\n" + kChain, "SFAC C H\nUNIT 3 3\n", "BAD AFIX FOR H1A"},
      {std::string(kChain) + "AFIX 33\n" + zero_h + "AFIX 0\nC4 1 0.1 0.1 0.1 11 0.05\n", "SFAC C H\nUNIT 4 2\n",
       "UNSUITABLE AFIX HYDROGENS FOLLOW C1"},
      {"C1 1 0.5 0.5 0.5 11 0.05\nAFIX 33\n" + zero_h + "H1C 2 0 0 0 11 0.05\nAFIX 0\n", "SFAC C H\nUNIT 1 3\n",
       "C1 NOT BONDED TO SUITABLE ATOM FOR AFIX"},
      {"C1 1 0.65 0.5 0.5 11 0.05\nC4 1 0.5 0.654 0.5 11 0.05\nC2 1 0.5 0.5 0.5 11 0.05\nAFIX 33\n" + zero_h +
           "H1C 2 0 0 0 11 0.05\nAFIX 0\n",
       "SFAC C H\nUNIT 3 3\n", "BAD CONNECTIVITY OR GEOMETRY FOR AFIX: C2 BONDS TO C1 C4"},
      {std::string(kChain) + "AFIX 137\nC5 1 0.7 0.6 0.5 11 0.05\nAFIX 0\n", "SFAC C H\nUNIT 4 0\n",
       "Riding model unsuitable for C5 - use DFIX, SADI or rigid group instead"},
      {"H1 2 0.1 0.1 0.1 11 -1.2\n" + std::string(kChain), "SFAC C H\nUNIT 3 1\n", "BAD Ueq DEPENDENCE FOR H1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_constraint_error(job("", c.atoms, c.sfac), c.message);
  }
}

TEST(RidingSetup, fluorine_groups_that_placement_supports_may_ride) {
  ConstraintHarness h;
  ASSERT_TRUE(h.run(job("", std::string(kChain) +
                                "AFIX 137\nF1 2 0.75 0.6 0.5 11 0.05\nF2 2 0.75 0.4 0.55 11 0.05\n"
                                "F3 2 0.75 0.45 0.4 11 0.05\nAFIX 0\n",
                        "SFAC C F\nUNIT 3 3\n")));
  EXPECT_NEAR(h.value("F1", 1), 0.75f, 1e-6f);
}

TEST(RidingSetup, riding_uiso_and_occupancy_sums) {
  ConstraintHarness h;
  ASSERT_TRUE(h.run(job("", "C1 1 0.5 0.5 0.5 10.5 0.03 0.04 0.05 0 0 0\nAFIX 23\n"
                            "H1A 2 0.55 0.55 0.55 11 -1.2\nH1B 2 0.45 0.55 0.55 11 -1.5\nAFIX 0\n"
                            "C2 1 0.35 0.5 0.5 11 0.02\nH2 2 0.3 0.55 0.5 11 -1.5\nH3 2 0.3 0.45 0.5 11 -1.2\n",
                        "SFAC C H\nUNIT 1.5 4\n")));
  // Ueq of the anisotropic C1 in a cubic cell is the mean of U11, U22, U33.
  EXPECT_NEAR(h.value("H1A", 5), 1.2f * 0.04f, 1e-6f);
  EXPECT_NEAR(h.value("H1B", 5), 1.5f * 0.04f, 1e-6f);
  // Riding atoms after a riding atom still refer to the last atom that is not riding.
  EXPECT_NEAR(h.value("H2", 5), 1.5f * 0.02f, 1e-6f);
  EXPECT_NEAR(h.value("H3", 5), 1.2f * 0.02f, 1e-6f);
  // Two AFIX 23 hydrogens of occupancy 1 on a carbon of occupancy 0.5.
  const std::string warning = " ** Warning: occupancy sum inconsistent with AFIX for H-atoms following C1 **";
  EXPECT_NE(h.console().find(warning), std::string::npos) << h.console();
  EXPECT_NE(h.listing().find(warning), std::string::npos);
  EXPECT_EQ(h.console().find("following C2"), std::string::npos);
}

}  // namespace
}  // namespace kramol
