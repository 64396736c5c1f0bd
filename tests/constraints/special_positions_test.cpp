// Special-position constraints found by set_up_constraints for atoms on symmetry elements: the listing, the
// codes written, and that the codes give back the atom's position.
#include "constraints/special_positions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "constraints/constraint_harness.hpp"
#include "constraints/special_position_codes.hpp"

namespace kramol {
namespace {

using testing::ConstraintHarness;

std::string job(const std::string& cell, const std::string& symmetry, const std::string& atoms) {
  return "TITL site\nCELL 0.71073 " + cell + "\nZERR 1 0.001 0.001 0.001 0 0 0\n" + symmetry +
         "SFAC C H O\nUNIT 1 1 1\n" + atoms + "HKLF 4\nEND\n";
}

// An anisotropic oxygen atom at (x, y, z).
std::string aniso_atom(const std::string& xyz) { return "O1 3 " + xyz + " 11 0.03 0.03 0.03 0 0 0\n"; }

struct SiteCase {
  const char* site;
  std::string ins;
  float multiplicity;
  std::vector<std::string> lines;  // listing lines after the heading, without trailing blanks
  std::vector<float> codes;        // the ten codes expected, 0 = left as typed
};

TEST(SpecialPositions, each_site_symmetry_gives_its_constraints_and_codes) {
  const std::string cubic = "10 10 10 90 90 90";
  const std::string p213 =
      "LATT -1\nSYMM 1/2-X, -Y, 1/2+Z\nSYMM -X, 1/2+Y, 1/2-Z\nSYMM 1/2+X, 1/2-Y, -Z\nSYMM Z, X, Y\n"
      "SYMM 1/2+Z, 1/2-X, -Y\nSYMM 1/2-Z, -X, 1/2+Y\nSYMM -Z, 1/2+X, 1/2-Y\nSYMM Y, Z, X\n"
      "SYMM -Y, 1/2+Z, 1/2-X\nSYMM 1/2+Y, 1/2-Z, -X\nSYMM 1/2-Y, -Z, 1/2+X\n";
  const std::string p23 =
      "LATT -1\nSYMM -X, -Y, Z\nSYMM -X, Y, -Z\nSYMM X, -Y, -Z\nSYMM Z, X, Y\nSYMM Z, -X, -Y\nSYMM -Z, -X, Y\n"
      "SYMM -Z, X, -Y\nSYMM Y, Z, X\nSYMM -Y, Z, -X\nSYMM Y, -Z, -X\nSYMM -Y, -Z, X\n";
  const SiteCase cases[] = {
      {"inversion centre of P-1", job("10 11 12 80 100 95", "LATT 1\n", "O1 3 0 0 0 11 0.05\n"), 2.0f,
       {" x =  0.0000   y =  0.0000   z =  0.0000   sof = 0.50000"},
       {5.0e7f, 5.0e7f, 5.0e7f, 10.5f}},
      {"2-fold axis of C2/c", job("10 11 12 90 100 90", "LATT 7\nSYMM -X, Y, 1/2-Z\n", aniso_atom("0 0.3 0.25")), 2.0f,
       {" x =  0.0000   z =  0.2500   U23 = 0   U12 = 0   sof = 0.50000"},
       {5.0e7f, 0, 5.0025e7f, 10.5f, 0, 0, 0, 5.0e7f, 0, 5.0e7f}},
      {"mirror of P21/m", job("10 11 12 90 100 90", "LATT 1\nSYMM -X, 1/2+Y, -Z\n", aniso_atom("0.1 0.25 0.3")), 2.0f,
       {" y =  0.2500   U23 = 0   U12 = 0   sof = 0.50000"},
       {0, 5.0025e7f, 0, 10.5f, 0, 0, 0, 5.0e7f, 0, 5.0e7f}},
      {"3-fold axis of P213", job(cubic, p213, aniso_atom("0.1 0.1 0.1")), 3.0f,
       {" y =  1.0 * x + 0.0000   z =  1.0 * x + 0.0000   U22 = 1.0 * U11   U33 = 1.0 * U11   U13 = 1.0 * U23",
        " U12 = 1.0 * U23   sof = 0.33333"},
       {0, 7.1e7f, 7.1e7f, 10.0f + 1.0f / 3.0f, 0, 7.5e7f, 7.5e7f, 0, 7.8e7f, 7.8e7f}},
      {"3-fold axis of P3", job("10 10 12 90 90 120", "LATT -1\nSYMM -Y, X-Y, Z\nSYMM -X+Y, -X, Z\n",
                                aniso_atom("0.333333 0.666667 0.2")),
       3.0f,
       {" x =  0.3333   y =  0.6667   U22 = 1.0 * U11   U23 = 0   U13 = 0", " U12 = 0.5 * U11   sof = 0.33333"},
       {5.0033333e7f, 5.0066667e7f, 0, 10.0f + 1.0f / 3.0f, 0, 7.5e7f, 0, 5.0e7f, 5.0e7f, 6.5e7f}},
      {"cubic site of P23", job(cubic, p23, aniso_atom("0 0 0")), 12.0f,
       {" x =  0.0000   y =  0.0000   z =  0.0000   U22 = 1.0 * U11   U33 = 1.0 * U11",
        " U23 = 0   U13 = 0   U12 = 0   sof = 0.08333"},
       {5.0e7f, 5.0e7f, 5.0e7f, 10.0f + 1.0f / 12.0f, 0, 7.5e7f, 7.5e7f, 5.0e7f, 5.0e7f, 5.0e7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    ConstraintHarness h;
    ASSERT_TRUE(h.run(c.ins));
    const std::string lst = h.listing();
    std::string expected = "\n Special position constraints for O1\n";
    for (const auto& line : c.lines) expected += line + "   \n";
    EXPECT_NE(lst.find(expected), std::string::npos) << lst;
    AtomView atom(h.A(), h.atom("O1"));
    for (std::size_t k = 0; k < c.codes.size(); ++k) {
      if (c.codes[k] != 0.0f) {
        EXPECT_FLOAT_EQ(atom.code(static_cast<int>(k + 1)), c.codes[k]) << "code " << k + 1;
      }
    }
    EXPECT_NEAR(atom.sof(), 1.0f / c.multiplicity, 1e-6f);
    // The codes reproduce the site.
    float values[10];
    for (int k = 1; k <= 10; ++k) values[k - 1] = atom.value(k);
    for (int k = 1; k <= 3; ++k) {
      const float code = atom.code(k);
      if (!is_special_position_code(code)) continue;
      EXPECT_NEAR(special_position_value(decode_special_position_code(code), values), atom.value(k), 1e-4) << k;
    }
  }
}

TEST(SpecialPositions, input_constraints_and_switches_are_respected) {
  const std::string p1bar = "LATT 1\n";
  {
    // A free-variable occupancy is kept and listed as retained; the listed sof still shows 1/M.
    ConstraintHarness h;
    ASSERT_TRUE(h.run(job("10 11 12 80 100 95", p1bar, "FVAR 1 0.5\nO1 3 0 0 0 21 0.05\n")));
    const std::string lst = h.listing();
    EXPECT_NE(lst.find("sof = 0.50000"), std::string::npos);
    EXPECT_NE(lst.find("\n Input constraints retained (at least in part) for  sof\n"), std::string::npos) << lst;
    EXPECT_FLOAT_EQ(h.code("O1", 4), 21.0f);
  }
  {
    // A fixed coordinate typed by the user stays, and counts as retained with the occupancy kept.
    ConstraintHarness h;
    ASSERT_TRUE(h.run(job("10 11 12 80 100 95", p1bar, "FVAR 1 0.5\nO1 3 10 0 0 21 0.05\n")));
    EXPECT_NE(h.listing().find(" Input constraints retained (at least in part) for  xyz and sof"), std::string::npos);
    EXPECT_FLOAT_EQ(h.code("O1", 1), 10.0f);
    EXPECT_FLOAT_EQ(h.code("O1", 2), 5.0e7f);
  }
  for (const char* atoms : {"SPEC 0\nO1 3 0 0 0 11 0.05\n", "PART -1\nO1 3 0 0 0 11 0.05\n"}) {
    // SPEC 0 or a negative PART switch the analysis off.
    ConstraintHarness h;
    ASSERT_TRUE(h.run(job("10 11 12 80 100 95", p1bar, atoms)));
    EXPECT_EQ(h.listing().find("Special position constraints"), std::string::npos) << atoms;
    EXPECT_FLOAT_EQ(h.code("O1", 4), 11.0f);
  }
}

TEST(SpecialPositions, a_link_to_a_free_variable_coordinate_stops_the_run) {
  const std::string p213 =
      "LATT -1\nSYMM 1/2-X, -Y, 1/2+Z\nSYMM -X, 1/2+Y, 1/2-Z\nSYMM 1/2+X, 1/2-Y, -Z\nSYMM Z, X, Y\n"
      "SYMM 1/2+Z, 1/2-X, -Y\nSYMM 1/2-Z, -X, 1/2+Y\nSYMM -Z, 1/2+X, 1/2-Y\nSYMM Y, Z, X\n"
      "SYMM -Y, 1/2+Z, 1/2-X\nSYMM 1/2+Y, 1/2-Z, -X\nSYMM 1/2-Y, -Z, 1/2+X\n";
  // x of a site x, x, x tied to FV(2): y and z would follow a free variable.
  testing::expect_constraint_error(job("10 10 10 90 90 90", p213, "FVAR 1 0.2\nO1 3 20.5 0.1 0.1 11 0.05\n"),
                                   std::string(kMsgLocalConstraintsClash));
}

TEST(SpecialPositions, riding_hydrogens_follow_the_site_occupancy) {
  // A methylene carbon on a 2-fold axis with its two AFIX 23 hydrogens: these share its factor 1/2.
  ConstraintHarness h;
  ASSERT_TRUE(h.run(job("10 11 12 90 100 90", "LATT 7\nSYMM -X, Y, 1/2-Z\n",
                        "C1 1 0 0.3 0.25 11 0.05\nAFIX 23\nH1 2 0.07 0.35 0.3 11 -1.5\n"
                        "H2 2 -0.07 0.35 0.2 11 -1.5\nAFIX 0\n")));
  for (const char* name : {"C1", "H1", "H2"}) {
    EXPECT_FLOAT_EQ(h.code(name, 4), 10.5f) << name;
    EXPECT_FLOAT_EQ(h.value(name, 4), 0.5f) << name;
  }
}

}  // namespace
}  // namespace kramol
