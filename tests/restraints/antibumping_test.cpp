// Antibumping: contacts shorter than the minimum distance of the two elements, found across the
// symmetry operators, with the occupancy, element and riding-group rules.
#include "restraints/restraint_families.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "restraints/restraint_model.hpp"

namespace kramol {
namespace {

using testing::RestraintModel;

std::string job(const std::string& atoms, const char* latt = "-1") {
  return std::string("TITL bump\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT ") + latt +
         "\nSFAC C H N O\nUNIT 8 8 4 4\nL.S. 5\nBUMP 0.02\nFVAR 1\n" + atoms + "HKLF 4\n";
}

struct BumpCase {
  const char* name;
  const char* atoms;
  const char* latt;
  float restraints;
  const char* line;  // "" when none is listed
};

void PrintTo(const BumpCase& c, std::ostream* os) { *os << c.name; }

class Antibumping : public ::testing::TestWithParam<BumpCase> {};

TEST_P(Antibumping, restrains_contacts_shorter_than_the_element_minimum) {
  const BumpCase& c = GetParam();
  RestraintModel m(job(c.atoms, c.latt));
  m.run();
  EXPECT_FLOAT_EQ(m.restraint_count(), c.restraints);
  EXPECT_FLOAT_EQ(m.column_count(1), c.restraints);
  const std::string lst = m.listing();
  if (*c.line != '\0') {
    EXPECT_NE(lst.find(std::string("\n") + c.line + "\n"), std::string::npos) << lst;
  }
}

const BumpCase kBumpCases[] = {
    {"oxygen_pair_at_2_2", "O1 4 0.10 0.10 0.10 11 0.03\nO2 4 0.32 0.10 0.10 11 0.03\n", "-1", 1.0f,
     "    2.2000    2.3000   -0.1000    0.0200    BUMP O1 O2"},
    // Occupancies 0.5 + 0.5 < 1.1: alternative sites.
    {"half_occupied_pair", "O1 4 0.10 0.10 0.10 10.5 0.03\nO2 4 0.32 0.10 0.10 10.5 0.03\n", "-1", 0.0f, ""},
    {"oxygen_and_hydrogen", "O1 4 0.10 0.10 0.10 11 0.03\nH2 2 0.29 0.10 0.10 11 0.03\n", "-1", 0.0f, ""},
    // Hydrogen atoms one after another are one riding group...
    {"hydrogens_of_one_group", "H1 2 0.10 0.10 0.10 11 0.03\nH2 2 0.28 0.10 0.10 11 0.03\n", "-1", 0.0f, ""},
    // ...with another atom between them they are not, and meet at 2.1 Å.
    {"hydrogens_of_two_groups",
     "H1 2 0.10 0.10 0.10 11 0.03\nC2 1 0.60 0.60 0.60 11 0.03\nH3 2 0.30 0.10 0.10 11 0.03\n", "-1", 1.0f,
     "    2.0000    2.1000   -0.1000    0.0200    BUMP H1 H3"},
    // O1...O3 2.2 Å, both bonded to C2 (1.25 Å): a 1,3 contact is no bump.
    {"bonded_through_a_common_atom",
     "O1 4 0.10 0.10 0.10 11 0.03\nC2 1 0.21 0.16 0.10 11 0.03\nO3 4 0.32 0.10 0.10 11 0.03\n", "-1", 0.0f, ""},
    // P-1: the atom meets its own inversion copy 2.0 Å away.
    {"own_symmetry_copy", "O1 4 0.10 0.00 0.00 11 0.03\n", "1", 1.0f,
     "    2.0000    2.3000   -0.3000    0.0200    BUMP O1 O1 [ -x, -y, -z ]"},
};

INSTANTIATE_TEST_SUITE_P(AntibumpingContacts, Antibumping, ::testing::ValuesIn(kBumpCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol

namespace kramol {
namespace {

// P-1: O1 bonds to its own inversion copy O1' (1.2 Å) and to C2 (1.3 Å). The contacts O1...O1',
// O1...C2' and C2...C2' run through symmetry copies of bonded atoms: restrained with a positive
// BUMP sigma, excluded with a negative one.
TEST(AntibumpingBonds, negative_sigma_excludes_contacts_through_symmetry_copies) {
  const std::string atoms = "O1 4 0.06 0.00 0.00 11 0.03\nC2 1 0.06 0.13 0.00 11 0.03\n";
  for (const auto& [sigma, restraints] : {std::pair{"0.02", 3.0f}, std::pair{"-0.02", 0.0f}}) {
    std::string text = job(atoms, "1");
    text.replace(text.find("BUMP 0.02"), 9, std::string("BUMP ") + sigma);
    RestraintModel m(text);
    m.run();
    EXPECT_FLOAT_EQ(m.column_count(1), restraints) << sigma << m.listing();
  }
}

}  // namespace
}  // namespace kramol
