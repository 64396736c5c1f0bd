// The reflection input of the built program: a real data set merged to its published R(int) and
// R(sigma), data that follow a negative HKLF code in the instruction file, HKLF 0, data without
// their terminating record, and the echo of a record with a wrong format.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "test_support.hpp"

namespace kramol {
namespace {

constexpr const char* kSmallModel =
    "TITL small\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
    "SFAC C H O\nUNIT 8 8 4\nL.S. 1\nC1 1 0.1 0.2 0.3 11 0.05\nO1 3 0.2 0.3 0.4 11 0.05\n";

constexpr const char* kSmallData =
    "   1   0   0  100.00    2.00   1\n"
    "   0   1   0   50.00    1.00   1\n"
    "   0   0   1   70.00    1.00   1\n"
    "   1   1   1   30.00    1.00   1\n";

// "   N  Reflections read, of which   M  rejected" from the listing.
bool reading_counts(const std::string& lst, long& read, long& rejected) {
  std::smatch m;
  if (!std::regex_search(lst, m, std::regex(R"((\d+)  Reflections read, of which +(\d+)  rejected)"))) return false;
  read = std::stol(m[1]);
  rejected = std::stol(m[2]);
  return true;
}

TEST(ReflectionsJob, sucrose_reads_all_data_and_merges_to_the_published_r_int_and_r_sigma) {
  const std::filesystem::path job = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "sucrose";
  if (!std::filesystem::exists(job / "sucrose.hkl")) GTEST_SKIP() << "reference data not present";
  testing::ScratchDir dir;
  std::filesystem::copy_file(job / "sucrose.ins", dir / "s.ins");
  std::filesystem::copy_file(job / "sucrose.hkl", dir / "s.hkl");
  const auto r = testing::run_kramol(dir.path(), "s");
  ASSERT_EQ(r.status, 0) << r.output;
  long read = 0, rejected = 0;
  ASSERT_TRUE(reading_counts(testing::read_file(dir / "s.lst"), read, rejected));
  EXPECT_EQ(read, 119065);
  // The published number of measured reflections leaves out the systematic absences.
  EXPECT_EQ(read - rejected, 118996);

  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(R\(int\) = +([0-9.]+) +R\(sigma\) = +([0-9.]+))")))
      << r.output;
  EXPECT_NEAR(std::stod(m[1]), 0.0326, 0.002);
  EXPECT_NEAR(std::stod(m[2]), 0.0241, 0.002);
}

TEST(ReflectionsJob, negative_hklf_code_reads_the_data_after_the_hklf_line) {
  testing::ScratchDir dir;
  // No cycle: four reflections cannot refine the nine parameters of the model.
  std::string model = kSmallModel;
  model.replace(model.find("L.S. 1"), 6, "L.S. 0");
  testing::write_file(dir / "n.ins", model + "HKLF -4\n" + kSmallData + "   0   0   0\n_exptl_special_details 'none'\n");
  const auto r = testing::run_kramol(dir.path(), "n");
  ASSERT_EQ(r.status, 0) << r.output;
  long read = 0, rejected = 0;
  ASSERT_TRUE(reading_counts(testing::read_file(dir / "n.lst"), read, rejected));
  EXPECT_EQ(read, 4);
  EXPECT_EQ(rejected, 0);
}

TEST(ReflectionsJob, hklf_0_reads_no_data_and_the_run_goes_on) {
  testing::ScratchDir dir;
  testing::write_file(dir / "z.ins", std::string(kSmallModel) + "HKLF 0\nEND\n");
  const auto r = testing::run_kramol(dir.path(), "z");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(testing::read_file(dir / "z.lst").find("Reflections read"), std::string::npos);
}

// Data that end with their file, with or without a line end after the last record (or blanks
// after a complete one), are read with a warning on the console and in the listing that names the
// file and the reflections read; with their terminating record, without a word.
TEST(ReflectionsJob, data_without_their_terminating_record_are_read_with_a_warning) {
  const std::string data = kSmallData;
  // The same records without batches, two blanks after each and no line end after the last.
  std::string blanks_after = std::regex_replace(data, std::regex("   1\n"), "  \n");
  blanks_after.pop_back();
  struct Case {
    const char* what;
    std::string hkl;
    bool warned;
  };
  const Case cases[] = {
      {"no terminating record", data, true},
      {"no line end after the last record", data.substr(0, data.size() - 1), true},
      {"blanks after records without batches", blanks_after, true},
      {"terminating record", data + "   0   0   0    0.00    0.00   0\n", false},
  };
  const std::string warning =
      " ** Warning: u.hkl ends without its terminating record (h = k = l = 0): 4 reflections read **\n";
  std::string model = kSmallModel;
  model.replace(model.find("L.S. 1"), 6, "L.S. 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    testing::write_file(dir / "u.ins", model + "HKLF 4\nEND\n");
    testing::write_file(dir / "u.hkl", c.hkl);
    const auto r = testing::run_kramol(dir.path(), "u");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find(warning) != std::string::npos, c.warned) << r.output;
    EXPECT_EQ(testing::read_file(dir / "u.lst").find(warning) != std::string::npos, c.warned);
  }
}

TEST(ReflectionsJob, wrong_record_is_echoed_under_the_column_guide) {
  testing::ScratchDir dir;
  testing::write_file(dir / "w.ins", std::string(kSmallModel) + "HKLF 4\nEND\n");
  testing::write_file(dir / "w.hkl", std::string(kSmallData) + "1   2   3     5.00    1.00   1\n");
  const auto r = testing::run_kramol(dir.path(), "w");
  EXPECT_EQ(r.status, 1);
  const std::string expected = "\n   11112222333344444444555555556666\n"
                               " >>1   2   3     5.00    1.00   1<< ??\n";
  EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" ** REFLECTION       5  HAS WRONG FORMAT **"), std::string::npos) << r.output;
  EXPECT_NE(testing::read_file(dir / "w.lst").find(" >>1   2   3     5.00    1.00   1<< ??"), std::string::npos);
}

}  // namespace
}  // namespace kramol
