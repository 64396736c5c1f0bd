// Every restraint family's derivative list against finite differences of its own residual: the
// pass is run on the model moved by ±h along each refined parameter, and the change of Σ(e/σ)²
// must agree with the right-hand side the pass built at the model itself.
#include "restraints/restraint_families.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "restraints/restraint_model.hpp"

namespace kramol {
namespace {

// Of the fractional coordinates, Uij and free variables alike.
constexpr double kStep = 2.0e-5;
// Geometric families follow the coordinates and free-variable targets; the displacement families
// the Uij (not the bond direction, which they take as fixed); SUMP the free variables.
constexpr int kGeometric = testing::RestraintModel::kCoordinate | testing::RestraintModel::kFreeVariable;
constexpr int kUij = testing::RestraintModel::kDisplacement;
constexpr int kLinear = testing::RestraintModel::kFreeVariable;

struct FamilyCase {
  const char* name;
  const char* instructions;  // before FVAR
  const char* free_variables;
  const char* extra_atoms;   // after the five atoms
  int kinds;                 // the parameters the family differentiates
  double factor;             // weight factor f of the family
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

class FamilyDerivatives : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(FamilyDerivatives, match_finite_differences_of_the_residual) {
  const FamilyCase& c = GetParam();
  testing::RestraintModel m(std::string(testing::kPassCellHeader) + c.instructions + "FVAR " + c.free_variables +
                            "\n" + testing::kFiveAtoms + c.extra_atoms + "HKLF 4\n");
  testing::expect_derivatives_match_finite_differences(m, c.kinds, c.factor, kStep);
}

const FamilyCase kCases[] = {
    {"dfix_and_dang", "DFIX 1.45 0.02 C1 C2\nDANG 2.40 0.04 C2 C3\n", "1", "", kGeometric, 1.0},
    {"dfix_free_variable_target", "DFIX 21 0.02 C1 C4\n", "1 1.5", "", kGeometric, 1.0},
    {"bump_record", "DFIX -1.6 0.02 C1 C4\n", "1", "", kGeometric, 1.0},
    {"sadi_three_pairs", "SADI 0.02 C1 C2 C1 C3 C1 C4\n", "1", "", kGeometric, 1.5},
    {"chiv", "CHIV 2.4 0.1 C1\n", "1", "", kGeometric, 1.0},
    {"chiv_free_variable_target", "CHIV 21 0.1 C1\n", "1 2.4", "", kGeometric, 1.0},
    {"flat", "FLAT 0.1 C1 C2 C3 C4 O5\n", "1", "", kGeometric, 1.0},
    {"delu", "DELU 0.01 0.01 C1 C2 C3 C4 O5\n", "1", "", kUij, 1.0},
    // PRIG 100 makes the RIGU sigma (nearly) independent of the Uij it restrains.
    {"rigu", "PRIG 100\nRIGU 0.004 0.004 C1 C2 C3 C4 O5\n", "1", "", kUij, 1.0},
    {"simu_anisotropic", "SIMU 0.04 0.08 2 C1 C2 C3 C4 O5\n", "1", "", kUij, 1.0},
    {"simu_isotropic_partner", "SIMU 0.04 0.08 2 C2 F6\n", "1", "F6 5 0.488273 0.351457 0.487915 11 0.045\n", kUij,
     1.0},
    {"simu_both_isotropic", "SIMU 0.04 0.08 3 F6 F7\n", "1",
     "F6 5 0.488273 0.351457 0.487915 11 0.045\nF7 5 0.578853 0.487820 0.538686 11 0.030\n", kUij, 1.0},
    {"isor", "ISOR 0.005 0.01 C1 O5\n", "1", "", kUij, 1.0},
    {"sump", "SUMP 1.0 0.01 1 2 1 3\n", "1 0.6 0.45", "", kLinear, 1.0},
    // O6 2.6 Å from C4 (C...O minimum 2.8 Å), bonded to nothing.
    {"antibumping", "BUMP 0.02\n", "1", "O6 4 0.069352 0.491858 0.049888 11 0.05\n", kGeometric, 1.0},
};

INSTANTIATE_TEST_SUITE_P(RestraintFamilies, FamilyDerivatives, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
