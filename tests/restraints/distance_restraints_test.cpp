// Distance restraints (DFIX, DANG, BUMP, SAME/SADI) on atoms placed at known distances in a 10 Å
// cubic cell: the target, the one-sided BUMP, free-variable targets and their derivative entry,
// the listing, and the weight factor of SAME/SADI.
#include "restraints/restraint_families.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "restraints/restraint_model.hpp"

namespace kramol {
namespace {

using testing::RestraintModel;

// Distances from C1: C2 1.56, C3 1.90, C4 2.90, C6 3.10 Å (C6 1.54 Å from C2).
constexpr const char* kAtoms =
    "C1 1 0.100 0.100 0.100 11 0.03\n"
    "C2 1 0.256 0.100 0.100 11 0.03\n"
    "C3 1 0.100 0.290 0.100 11 0.03\n"
    "C4 1 0.100 0.100 0.390 11 0.03\n"
    "C6 1 0.410 0.100 0.100 11 0.03\n";

std::string job(const std::string& instructions, const std::string& fvar = "1") {
  return std::string(testing::kCubicCellHeader) + instructions + "FVAR " + fvar + "\n" + kAtoms + "HKLF 4\n";
}

struct DistanceCase {
  const char* name;
  const char* instruction;
  const char* fvar;
  Word column;           // summary column the restraint counts in, 0 for none
  const char* listed;    // the disagreeable-restraint line (MORE 1), "" when not listed
  Word fv_parameter;     // free variable of the target, 0 for none
  double fv_rhs;         // its right-hand side -w·e·(-r), w = 0.25/σ²
};

void PrintTo(const DistanceCase& c, std::ostream* os) { *os << c.name; }

class DistanceRecord : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(DistanceRecord, restrains_each_pair_to_its_target) {
  const DistanceCase& c = GetParam();
  RestraintModel m(job(c.instruction, c.fvar));
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), c.column == 0 ? 0.0f : 1.0f);
  if (c.column != 0) {
    EXPECT_FLOAT_EQ(m.column_count(c.column), 1.0f);
  }
  const std::string lst = m.listing();
  if (*c.listed != '\0') {
    EXPECT_NE(lst.find(std::string("\n") + c.listed + "\n"), std::string::npos) << lst;
  } else {
    EXPECT_EQ(lst.find("Disagreeable restraints"), std::string::npos) << lst;
  }
  if (c.fv_parameter != 0) {
    EXPECT_NEAR(m.rhs(c.fv_parameter), c.fv_rhs, 1e-3 * c.fv_rhs);
  }
}

const DistanceCase kDistanceCases[] = {
    // e = 0.06 = 3σ: listed.
    {"dfix_at_three_sigma", "DFIX 1.5 0.02 C1 C2\n", "1", 2, "    1.5600    1.5000    0.0600    0.0200    DFIX C1 C2",
     0, 0.0},
    // e = 0.1 = 2.5σ: counted in the DANG column, not listed.
    {"dang_below_three_sigma", "DANG 1.8 0.04 C1 C3\n", "1", 3, "", 0, 0.0},
    // A sigma of 0 is taken as 1e-4 and keeps the DFIX label.
    {"dfix_sigma_zero", "DFIX 1.5 0 C1 C2\n", "1", 2, "    1.5600    1.5000    0.0600    0.0001    DFIX C1 C2", 0,
     0.0},
    // BUMP: only a pair closer than the target.
    {"bump_longer_than_target", "DFIX -3.0 0.02 C1 C6\n", "1", 0, "", 0, 0.0},
    {"bump_shorter_than_target", "DFIX -3.0 0.02 C1 C4\n", "1", 1,
     "    2.9000    3.0000   -0.1000    0.0200    BUMP C1 C4", 0, 0.0},
    // 21: target FV(2) = 1.4, derivative entry (2, -1): B(2) = 625 × 0.16.
    {"free_variable_target", "DFIX 21 0.02 C1 C2\n", "1 1.4", 2,
     "    1.5600    1.4000    0.1600    0.0200    DFIX C1 C2", 2, 100.0},
    // 31.5: target 1.5 FV(3) = 1.5, derivative entry (3, -1.5): B(3) = 625 × 0.06 × 1.5.
    {"scaled_free_variable_target", "DFIX 31.5 0.02 C1 C2\n", "1 0.3 1.0", 2,
     "    1.5600    1.5000    0.0600    0.0200    DFIX C1 C2", 3, 56.25},
};

INSTANTIATE_TEST_SUITE_P(DistanceRestraints, DistanceRecord, ::testing::ValuesIn(kDistanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// d(C1-C2) = 10(x2 - x1) Å in this cell, so ∂d/∂x(C2) = 10 Å and each difference with d(C1-C2)
// adds w·100 to the diagonal of x(C2), w = 0.25/(f σ²).
TEST(EqualDistances, three_pairs_give_three_differences_with_weight_factor_one_and_a_half) {
  RestraintModel m(job("SADI 0.02 C1 C2 C1 C3 C1 C6\n"));
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), 3.0f);
  EXPECT_FLOAT_EQ(m.column_count(4), 3.0f);
  const Word x2 = m.coordinate_parameter("C2", 1);
  EXPECT_NEAR(m.matrix(x2, x2), 2.0 * 0.25 / (1.5 * 0.0004) * 100.0, 1.0);
  // Every difference disagrees: one line, the largest (d3 - d1 = 1.54), and "etc." for the
  // candidate before it.
  const std::string lst = m.listing();
  const std::string line = "                        1.5400    0.0200    SAME/SADI C1 C2 C1 C6  etc.\n";
  EXPECT_NE(lst.find(line), std::string::npos) << lst;
  EXPECT_EQ(lst.find("SAME/SADI C1 C2 C1 C3"), std::string::npos) << lst;
}

TEST(EqualDistances, two_pairs_give_one_difference_with_weight_factor_one) {
  RestraintModel m(job("SADI 0.02 C1 C2 C1 C3\n"));
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), 1.0f);
  const Word x2 = m.coordinate_parameter("C2", 1);
  EXPECT_NEAR(m.matrix(x2, x2), 0.25 / 0.0004 * 100.0, 1.0);
  // o = d2 - d1 = 0.34; the right-hand side -w·e·∂o/∂x(C2) = -625 × 0.34 × (-10).
  EXPECT_NEAR(m.rhs(x2), 2125.0, 0.5);
}

}  // namespace
}  // namespace kramol

namespace kramol {
namespace {

// A pointer that names no atom record is skipped with a warning, never read as one.
TEST(DistanceRestraintAtoms, an_unresolved_atom_skips_the_restraint_with_a_warning) {
  testing::RestraintModel m(job("DFIX 1.5 0.02 C1 C2\n"));
  for (RestraintRecordView rec : restraint_records(m.A(), run_state)) {
    if (rec.code() == kw::kDfix) rec.word(kDistancePairs + 1) = static_cast<float>(m.atom("C2") + 3);
  }
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), 0.0f);
  EXPECT_NE(m.listing().find(" ** Warning: DFIX restraint names no atom of the model"), std::string::npos);
}

}  // namespace
}  // namespace kramol
