// Displacement-parameter restraints in a cubic cell, where the Cartesian tensor is the stored one:
// DELU along a bond on the x axis compares U11, RIGU scales its sigma per component, SIMU and
// ISOR restrain component by component with their errors clipped in the equations.
#include "restraints/restraint_families.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "restraints/restraint_model.hpp"

namespace kramol {
namespace {

using testing::RestraintModel;

std::string job(const std::string& instructions, const std::string& atoms) {
  return std::string(testing::kCubicCellHeader) + instructions + "FVAR 1\n" + atoms + "HKLF 4\n";
}

// Two atoms 1.5 Å apart along x with the tensors given.
std::string bond_along_x(const std::string& first, const std::string& second) {
  return "C1 1 0.10 0.10 0.10 11 " + first + "\nC2 1 0.25 0.10 0.10 11 " + second + "\n";
}

TEST(RigidBond, delu_on_equal_components_along_the_bond_counts_without_listing) {
  RestraintModel m(job("DELU 0.01 0.01 C1 C2\n", bond_along_x("0.04 0.03 0.05 0 0 0", "0.04 0.06 0.02 0.01 0 0")));
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), 1.0f);
  EXPECT_FLOAT_EQ(m.column_count(8), 1.0f);
  EXPECT_FLOAT_EQ(m.chi2(), 0.0f);
  EXPECT_EQ(m.listing().find("DELU C1 C2"), std::string::npos);
}

TEST(RigidBond, delu_compares_the_mean_square_displacements_along_the_bond) {
  RestraintModel m(job("DELU 0.01 0.01 C1 C2\n", bond_along_x("0.03 0.03 0.03 0 0 0", "0.07 0.03 0.03 0 0 0")));
  m.run();
  const std::string lst = m.listing();
  EXPECT_NE(lst.find("\n                       -0.0400    0.0100    DELU C1 C2\n"), std::string::npos) << lst;
}

// Ueq 0.03 each, PRIG p = -0.4 by default: F = √(0.06 + 0.16)/0.4 × 1.5 Å = 1.758906, and the
// three components take σF, σF² and σF³ with σ = 0.004.
TEST(RigidBond, rigu_sigma_grows_by_one_factor_per_component) {
  RestraintModel m(job("MORE 3\nRIGU 0.004 0.004 C1 C2\n", bond_along_x("0.03 0.03 0.03 0.002 -0.003 0.004",
                                                                         "0.03 0.03 0.03 0 0 0")));
  m.run();
  EXPECT_FLOAT_EQ(m.column_count(9), 3.0f);
  const std::string lst = m.listing();
  for (const char* line :
       {"    0.0070    RIGU zz C1 C2\n", "    0.0124    RIGU xz C1 C2\n", "    0.0218    RIGU yz C1 C2\n"})
    EXPECT_NE(lst.find(line), std::string::npos) << line << lst;
}

// S and C differ by about 10 electrons in f(0): no restraint along the bond.
TEST(RigidBond, rigu_leaves_out_the_bond_component_between_unlike_scatterers) {
  RestraintModel m(job("RIGU 0.004 0.004 C1 S2\n",
                       "C1 1 0.10 0.10 0.10 11 0.03 0.03 0.03 0 0 0\nS2 6 0.27 0.10 0.10 11 0.03 0.03 0.03 0 0 0\n"));
  m.run();
  EXPECT_FLOAT_EQ(m.column_count(9), 2.0f);
}

TEST(Similarity, two_isotropic_atoms_give_one_restraint_and_a_mixed_pair_six) {
  const struct {
    const char* second;
    float restraints;
  } cases[] = {{"0.04", 1.0f}, {"0.04 0.03 0.03 0 0 0", 6.0f}};
  for (const auto& c : cases) {
    RestraintModel m(job("SIMU 0.04 0.08 2 C1 C2\n", bond_along_x("0.03", c.second)));
    m.run();
    EXPECT_FLOAT_EQ(m.column_count(10), c.restraints) << c.second;
  }
}

// U11 differs by 25σ: χ² grows by 625, the equation sees 10σ. w = 0.25/σ² = 250000.
TEST(Similarity, error_beyond_ten_sigma_is_clipped_in_the_equations_only) {
  RestraintModel m(job("SIMU 0.001 0.001 2 C1 C2\n", bond_along_x("0.03", "0.055 0.03 0.03 0 0 0")));
  m.run();
  EXPECT_NEAR(m.chi2(), 625.0, 0.05);
  const Word uiso1 = m.coordinate_parameter("C1", 3) + 1;
  const Word u11_2 = m.coordinate_parameter("C2", 3) + 1;
  EXPECT_NEAR(m.rhs(uiso1), 2500.0, 0.1);   // -w·(-10σ)·1
  EXPECT_NEAR(m.rhs(u11_2), -2500.0, 0.1);  // -w·(-10σ)·(-1)
  // The isotropic atom's Uiso stands in U11, U22 and U33 of its tensor.
  EXPECT_NEAR(m.matrix(uiso1, uiso1), 3.0 * 250000.0, 1.0);
  const std::string lst = m.listing();
  EXPECT_NE(lst.find("\n                       -0.0250    0.0010    SIMU U11 C1 C2\n"), std::string::npos) << lst;
}

TEST(Isotropy, an_isotropic_tensor_gives_six_zero_errors) {
  RestraintModel m(job("ISOR 0.01 0.02 C1\n", bond_along_x("0.03 0.03 0.03 0 0 0", "0.03")));
  m.run();
  EXPECT_FLOAT_EQ(m.column_count(11), 6.0f);
  EXPECT_FLOAT_EQ(m.restraint_count(), 6.0f);
  EXPECT_NEAR(m.chi2(), 0.0f, 1e-10);
}

// C1 is terminal (one bond): its ISOR sigma is the second number, 0.02.
// U11 = 0.06, U22 = U33 = 0.03: Ueq = 0.04, so e(U11) = -0.02 and e(U22) = e(U33) = 0.01.
TEST(Isotropy, each_component_is_restrained_to_the_tensor_of_the_same_ueq) {
  RestraintModel m(job("MORE 3\nISOR 0.01 0.02 C1\n", bond_along_x("0.06 0.03 0.03 0 0 0", "0.03")));
  m.run();
  EXPECT_NEAR(m.chi2(), 1.0 + 0.25 + 0.25, 1e-4);
  const std::string lst = m.listing();
  EXPECT_NE(lst.find("\n                       -0.0200    0.0200    ISOR U11 C1\n"), std::string::npos) << lst;
  EXPECT_NE(lst.find("\n                        0.0100    0.0200    ISOR U22 C1\n"), std::string::npos) << lst;
}

}  // namespace
}  // namespace kramol

namespace kramol {
namespace {

// Guards of RIGU: a PRIG p of 0 (which the reader refuses) leaves the sigma unscaled instead of
// dividing by zero, and a bond along the fixed reference direction still finds two axes
// perpendicular to it.
TEST(RigidBond, rigu_guards_give_finite_restraints) {
  const struct {
    const char* name;
    float prig_p;
    const char* second;  // position of C2, 1.5 Å from C1
    const char* sigma;   // of all three listed components
  } cases[] = {
      {"prig_zero", 0.0f, "0.25 0.10 0.10", "    0.0040    RIGU"},
      {"bond_along_reference", 1.0f, "0.157668 0.192771 0.202800", ""},
  };
  for (const auto& c : cases) {
    RestraintModel m(job("MORE 3\nRIGU 0.004 0.004 C1 C2\n",
                         std::string("C1 1 0.10 0.10 0.10 11 0.03 0.04 0.05 0.002 -0.003 0.004\n") + "C2 1 " +
                             c.second + " 11 0.03 0.03 0.03 0 0 0\n"));
    m.A().real(kPrigPWork) = c.prig_p;
    m.run();
    EXPECT_FLOAT_EQ(m.column_count(9), 3.0f) << c.name;
    EXPECT_TRUE(std::isfinite(m.chi2()) && m.chi2() > 0.0f) << c.name;
    const std::string lst = m.listing();
    if (*c.sigma != '\0') {
      std::size_t lines = 0;
      for (std::size_t at = lst.find(c.sigma); at != std::string::npos; at = lst.find(c.sigma, at + 1)) ++lines;
      EXPECT_EQ(lines, 3u) << c.name << lst;
    }
  }
}

}  // namespace
}  // namespace kramol
