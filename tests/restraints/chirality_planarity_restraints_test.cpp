// Chiral-volume and planarity restraints: the volume of a regular tetrahedral centre with bonds of
// 1.5 Å (the triple product, 2.598 Å³), its sign, free-variable targets, and the number of
// volumes a FLAT record of n atoms restrains.
#include "restraints/restraint_families.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "restraints/restraint_model.hpp"

namespace kramol {
namespace {

using testing::RestraintModel;

// C1 at the centre of the cell, three neighbours 1.5 Å away along (1,1,1), (1,-1,-1), (-1,1,-1);
// the names `second` and `fourth` go to the first and last of them (the set-up orders the
// bonded atoms by name). C5 and C6 lie in no particular plane with them.
std::string tetrahedron(const char* second, const char* fourth) {
  return std::string(second) + " 1 0.586603 0.586603 0.586603 11 0.03\n" +
         "C1 1 0.500000 0.500000 0.500000 11 0.03\n" +
         "C3 1 0.586603 0.413397 0.413397 11 0.03\n" + fourth +
         " 1 0.413397 0.586603 0.413397 11 0.03\n" +
         "C5 1 0.650000 0.700000 0.520000 11 0.03\n" +
         "C6 1 0.300000 0.450000 0.620000 11 0.03\n";
}

std::string job(const std::string& instructions, const std::string& fvar, const std::string& atoms) {
  return std::string(testing::kCubicCellHeader) + "MORE 3\n" + instructions + "FVAR " + fvar + "\n" + atoms +
         "HKLF 4\n";
}

struct ChivCase {
  const char* name;
  const char* instruction;
  const char* fvar;
  bool swapped;        // the first and third bonded atoms exchanged
  Word column;         // 5 CHIV/Z, 6 CHIV/NZ
  const char* line;
  double fv_rhs;       // B(2) = -w·e·(-r) with w = 0.25/0.01, 0 when the target is no free variable
};

void PrintTo(const ChivCase& c, std::ostream* os) { *os << c.name; }

class ChiralVolume : public ::testing::TestWithParam<ChivCase> {};

TEST_P(ChiralVolume, is_the_signed_triple_product_of_the_centre) {
  const ChivCase& c = GetParam();
  RestraintModel m(job(c.instruction, c.fvar, c.swapped ? tetrahedron("C4", "C2") : tetrahedron("C2", "C4")));
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), 1.0f);
  EXPECT_FLOAT_EQ(m.column_count(c.column), 1.0f);
  const std::string lst = m.listing();
  EXPECT_NE(lst.find(std::string("\n") + c.line + "\n"), std::string::npos) << lst;
  if (c.fv_rhs != 0.0) {
    EXPECT_NEAR(m.rhs(2), c.fv_rhs, 1e-3);
  }
}

const ChivCase kChivCases[] = {
    {"regular_tetrahedron", "CHIV 2.5 0.1 C1\n", "1", false, 6,
     "    2.5981    2.5000    0.0981    0.1000    CHIV C1 C2 C3 C4", 0.0},
    {"swapped_neighbours_change_the_sign", "CHIV 2.5 0.1 C1\n", "1", true, 6,
     "   -2.5981    2.5000   -5.0981    0.1000    CHIV C1 C2 C3 C4", 0.0},
    {"zero_target_is_its_own_class", "CHIV 0 0.1 C1\n", "1", false, 5,
     "    2.5981    0.0000    2.5981    0.1000    CHIV C1 C2 C3 C4", 0.0},
    // 21: target FV(2), entry (2, -1); -21: target 1 - FV(2), entry (2, +1).
    {"free_variable_target", "CHIV 21 0.1 C1\n", "1 2.5", false, 6,
     "    2.5981    2.5000    0.0981    0.1000    CHIV C1 C2 C3 C4", 25.0 * 0.0981},
    {"negative_free_variable_target", "CHIV -21 0.1 C1\n", "1 -1.5", false, 6,
     "    2.5981    2.5000    0.0981    0.1000    CHIV C1 C2 C3 C4", -25.0 * 0.0981},
};

INSTANTIATE_TEST_SUITE_P(ChiralityPlanarity, ChiralVolume, ::testing::ValuesIn(kChivCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Planarity, every_atom_after_the_third_gives_one_volume) {
  const struct {
    const char* atoms;
    float restraints;
  } cases[] = {{"C1 C2 C3", 0.0f}, {"C1 C2 C3 C4", 1.0f}, {"C1 C2 C3 C4 C5 C6", 3.0f}};
  for (const auto& c : cases) {
    RestraintModel m(job(std::string("FLAT 0.1 ") + c.atoms + "\n", "1", tetrahedron("C2", "C4")));
    m.run();
    EXPECT_FLOAT_EQ(m.restraint_count(), c.restraints) << c.atoms;
    EXPECT_FLOAT_EQ(m.column_count(7), c.restraints) << c.atoms;
  }
}

// FLAT lists once per record: the largest volume, with "etc." when a candidate came before it.
TEST(Planarity, lists_the_largest_volume_of_the_record) {
  RestraintModel m(job("FLAT 0.1 C1 C2 C3 C4 C5 C6\n", "1", tetrahedron("C2", "C4")));
  m.run();
  const std::string lst = m.listing();
  EXPECT_EQ(lst.find("FLAT C1 C2 C3 C4\n"), std::string::npos) << lst;
  std::size_t lines = 0;
  for (std::size_t at = lst.find("    FLAT "); at != std::string::npos; at = lst.find("    FLAT ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << lst;
  EXPECT_NE(lst.find("  etc.\n"), std::string::npos) << lst;
}

}  // namespace
}  // namespace kramol
