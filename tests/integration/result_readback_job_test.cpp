// Whole runs at the limits of the numbers a job may hold: index transformations that take
// reflections beyond the index range are refused before anything is written, and the result file
// of a run that ends well reads back, every line within 80 columns.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::ScratchDir;

const std::string kHead = "TITL x\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\nSFAC C\nUNIT 1\n";
const std::string kModel = "FVAR 1.0\nC1 1 0.1 0.2 0.3 11 0.05\n";

struct MatrixCase {
  const char* name;
  std::string ins;
  std::string extra_reflection;
  const char* keyword;
};

// The twin law applied to the merged indices (MERG 2) and to each observation (MERG 0), and an
// HKLF transformation of an index of 200: within the element range, beyond the index range.
TEST(IndexTransformations, taking_indices_beyond_the_index_range_are_refused_before_any_output) {
  const std::vector<MatrixCase> cases = {
      {"twin_merged", kHead + "TWIN 1 99 0 0 1 99 0 0 1 3\n" + kModel + "HKLF 4\n", "", "TWIN"},
      {"twin_unmerged", kHead + "MERG 0\nTWIN 1 99 0 0 1 99 0 0 1 3\n" + kModel + "HKLF 4\n", "", "TWIN"},
      {"hklf", kHead + kModel + "HKLF 4 1 99 0 0 0 99 0 0 0 99\n", "   0   0 200   10.00    1.00\n", "HKLF"},
  };
  for (const MatrixCase& c : cases) {
    ScratchDir dir;
    testing::write_file(dir / "j.hkl", testing::small_reflection_data() + c.extra_reflection);
    testing::write_file(dir / "j.ins", c.ins + "END\n");
    const auto r = testing::run_kramol(dir.path(), "j");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(std::regex_search(
        r.output, std::regex(" \\*\\* " + std::string(c.keyword) + " MATRIX TAKES -?\\d+ -?\\d+ -?\\d+ BEYOND THE INDEX RANGE \\*\\*")))
        << c.name << "\n"
        << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "j.res")) << c.name;
  }
}

// A solvent term that inflates the difference densities: the map summary no longer fits one line,
// and job.res, read back by a second run, still holds no line beyond 80 columns.
TEST(ResultReadback, wide_densities_keep_every_line_within_80_columns_and_the_file_reads_back) {
  const std::filesystem::path job = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "amine";
  if (!std::filesystem::exists(job / "amine.ins")) GTEST_SKIP() << "reference data not present";
  std::string ins;
  for (const std::string& line : testing::lines_of(testing::read_file(job / "amine.ins"))) {
    if (line.rfind("ACTA", 0) == 0) continue;
    ins += (line.rfind("L.S.", 0) == 0 ? std::string("L.S. 0") : line) + "\n";
    if (line.rfind("FVAR", 0) == 0) ins += "SWAT 9999\n";
  }
  ScratchDir dir;
  std::filesystem::copy_file(job / "amine.hkl", dir / "amine.hkl");
  testing::write_file(dir / "amine.ins", ins);
  ASSERT_EQ(testing::run_kramol(dir.path(), "amine").status, 0);
  const std::string res = testing::read_file(dir / "amine.res");
  for (const std::string& line : testing::lines_of(res)) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_TRUE(std::regex_search(res, std::regex(R"(\nREM Highest difference peak -?\d+\.\d{3}\nREM Deepest hole -?\d+\.\d{3}\nREM 1-sigma level \d+\.\d{3}\n)")))
      << res;
  std::filesystem::rename(dir / "amine.res", dir / "amine.ins");
  const auto second = testing::run_kramol(dir.path(), "amine");
  EXPECT_EQ(second.status, 0) << second.output;
}

// SWAT's resolution limit d changes the model (the final pass takes s² no lower than 1/(4d²)):
// job.res writes it back when the job gave it, so that the next run from job.res refines the same
// model, and a job without it is written with g and U alone, as before.
TEST(ResultReadback, swat_resolution_limit_reaches_the_next_run_when_the_job_gave_it) {
  const std::filesystem::path job = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "amine";
  if (!std::filesystem::exists(job / "amine.ins")) GTEST_SKIP() << "reference data not present";
  const std::regex floor_note(R"(Final pass: SWAT correction with \(sin\(theta\)/lambda\)\*\*2 not below +([0-9.]+))");
  const std::regex swat_line(R"(\nSWAT( +-?[0-9.]+)+\n)");
  struct Case {
    std::string swat;
    std::size_t numbers;  // on the SWAT line of job.res
    const char* floor;
  };
  for (const Case& c : {Case{"SWAT 0.8 5 3.0", 3, "0.02778"}, Case{"SWAT 0.8 5", 2, "0.00592"}}) {
    SCOPED_TRACE(c.swat);
    std::string ins;
    for (const std::string& line : testing::lines_of(testing::read_file(job / "amine.ins"))) {
      if (line.rfind("ACTA", 0) == 0) continue;
      ins += (line.rfind("L.S.", 0) == 0 ? std::string("L.S. 1") : line) + "\n";
      if (line.rfind("FVAR", 0) == 0) ins += c.swat + "\n";
    }
    ScratchDir dir;
    std::filesystem::copy_file(job / "amine.hkl", dir / "amine.hkl");
    testing::write_file(dir / "amine.ins", ins);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      const auto r = testing::run_kramol(dir.path(), "amine");
      ASSERT_EQ(r.status, 0) << r.output;
      std::smatch note, swat;
      const std::string lst = testing::read_file(dir / "amine.lst");
      ASSERT_TRUE(std::regex_search(lst, note, floor_note));
      EXPECT_EQ(note[1], c.floor);
      const std::string res = testing::read_file(dir / "amine.res");
      ASSERT_TRUE(std::regex_search(res, swat, swat_line)) << res;
      const std::vector<std::string> words = testing::words_of(swat[0].str());
      EXPECT_EQ(words.size(), c.numbers + 1) << swat[0];
      if (c.numbers == 3) {
        EXPECT_EQ(words.back(), "3.000000");
      }
      std::filesystem::rename(dir / "amine.res", dir / "amine.ins");
    }
  }
}

}  // namespace
}  // namespace kramol
