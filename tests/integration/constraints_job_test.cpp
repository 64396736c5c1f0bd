// Two published structures through reading, set-up, connectivity, restraints and set_up_constraints: the atom
// list that the first pass starts from holds the published coordinates.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <regex>
#include <string>

#include "constraints/constraint_harness.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

// Half a unit of the last decimal of a published value such as "0.4179(3)".
double rounding_of(const std::string& text) {
  const auto dot = text.find('.');
  const auto end = text.find('(');
  const auto decimals = static_cast<int>((end == std::string::npos ? text.size() : end) - dot - 1);
  return 0.5 * std::pow(10.0, -decimals);
}

void expect_published_coordinates(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / name;
  if (!std::filesystem::exists(dir / (name + ".ins"))) GTEST_SKIP() << "reference data not present";
  testing::ConstraintHarness h;
  ASSERT_TRUE(h.run(testing::read_file(dir / (name + ".ins"))));
  const std::string published = testing::read_file(dir / "published.json");
  // Each atom site: [ "name", "x", "y", "z", "U", "occupancy" ].
  const std::regex site(R"re(\[\s*"([A-Za-z0-9]+)",\s*"([-0-9.()]+)",\s*"([-0-9.()]+)",\s*"([-0-9.()]+)")re");
  int compared = 0;
  for (auto it = std::sregex_iterator(published.begin(), published.end(), site); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string atom = m[1];
    for (char& ch : atom) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NE(h.atom(atom), 0) << atom;
    for (int k = 1; k <= 3; ++k) {
      const std::string text = m[k + 1];
      EXPECT_NEAR(h.value(atom, k), std::stod(text), rounding_of(text) + 1e-6) << atom << " coordinate " << k;
    }
    ++compared;
  }
  EXPECT_GT(compared, 40);
  // No site of either structure is special, and every H atom keeps its typed position.
  EXPECT_EQ(h.listing().find("Special position constraints"), std::string::npos);
}

TEST(ConstraintsJob, amine_atoms_hold_the_published_coordinates) { expect_published_coordinates("amine"); }

TEST(ConstraintsJob, sucrose_atoms_hold_the_published_coordinates) { expect_published_coordinates("sucrose"); }

}  // namespace
}  // namespace kramol
