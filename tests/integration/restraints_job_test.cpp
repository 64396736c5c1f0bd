// The restraint listing of a real disordered structure read with MORE 2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "test_support.hpp"

namespace kramol {
namespace {

TEST(RestraintsJob, disorder_lists_its_restraint_families_and_never_the_constraints) {
  const std::filesystem::path job = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "disorder";
  if (!std::filesystem::exists(job / "disorder.ins")) GTEST_SKIP() << "reference data not present";
  testing::ScratchDir dir;
  // The job's own MORE -1 becomes MORE 2 (restraint listing, and no matrix file).
  std::string ins = std::regex_replace(testing::read_file(job / "disorder.ins"), std::regex("\nMORE -1"), "\nMORE 2");
  testing::write_file(dir / "d.ins", ins);
  std::filesystem::copy_file(job / "disorder.hkl", dir / "d.hkl");
  const auto r = testing::run_kramol(dir.path(), "d");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string lst = testing::read_file(dir / "d.lst");
  for (const char* heading : {" Summary of restraints for", " Sigma and atoms for FLAT",
                              "(DELU) restraints", "(SIMU) restraints", "(RIGU) restraints"}) {
    EXPECT_NE(lst.find(heading), std::string::npos) << heading;
  }
  // The job has EADP constraints but no SUMP: EADP records are never listed.
  EXPECT_EQ(lst.find("for SUMP"), std::string::npos);
}

}  // namespace
}  // namespace kramol
