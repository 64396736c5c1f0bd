// Whole runs of the program: command line, files, the refinement loop and the end of the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "test_support.hpp"

namespace kramol {
namespace {

using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

// The least instruction file a run accepts: crystal data and one atom, then the given lines.
std::string minimal_job(const std::string& title, const std::string& body) {
  return "TITL " + title + "\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\nSFAC C\nUNIT 1\nC1 1 0.1 0.2 0.3\n" +
         body;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(MainProgram, no_job_name_prints_banner_help_and_citation_and_creates_nothing) {
  ScratchDir dir;
  const auto r = run_kramol(dir.path(), "-t2");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("CRYSTAL STRUCTURE REFINEMENT"), std::string::npos);
  EXPECT_NE(r.output.find("\n Command line parameters:  -a50000 -b3000 -c624 -g0 -m0 -t2\n"), std::string::npos);
  EXPECT_NE(r.output.find(" Running  2 threads on"), std::string::npos);
  EXPECT_NE(r.output.find("   Please cite: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MainProgram, bad_command_lines_exit_with_failure) {
  ScratchDir dir;
  for (const char* args : {"-c100 j", "-a j", "-a0 j", "-g1 j", "-x5 j"}) {
    const auto r = run_kramol(dir.path(), args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.output, " ** Bad command line **\n\n") << args;
  }
  // -m without -g: the banner and help come first.
  const auto r = run_kramol(dir.path(), "-m3 j");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Command line parameters: j -a50000"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with(" ** Bad command line **\n\n"));
}

TEST(MainProgram, missing_instruction_file_is_reported_after_the_banner) {
  ScratchDir dir;
  const auto r = run_kramol(dir.path(), "-b100 j");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("-b1250"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with("\n ** CANNOT OPEN FILE j.ins **\n\n")) << r.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "j.lst"));
  EXPECT_FALSE(std::filesystem::exists(dir / "j.res"));
}

TEST(MainProgram, three_cycles_make_four_passes_and_end_with_profile_and_finishing_lines) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("four passes", "L.S. 3\nHKLF 0\nEND\n"));
  write_file(dir / "j.fin", "left over from an earlier run");
  const auto r = run_kramol(dir.path(), "-t2 j");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string lst = read_file(dir / "j.lst");
  EXPECT_EQ(count(lst, " Least-squares cycle"), 3);
  EXPECT_NE(lst.find("\n Least-squares cycle   3 "), std::string::npos);
  EXPECT_EQ(count(lst, " Final Structure Factor Calculation for  four passes"), 1);
  EXPECT_LT(lst.find(" Least-squares cycle   3"), lst.find(" Final Structure Factor"));
  EXPECT_NE(lst.find("\n Time profile in seconds\n"), std::string::npos);
  EXPECT_NE(lst.find("** WARNING: These times are only approximate"), std::string::npos);
  const std::regex finish(R"( \+  j             finished at \d\d:\d\d:\d\d   Total elapsed time: +\d+\.\d\d secs  \+)");
  EXPECT_TRUE(std::regex_search(lst, finish));
  EXPECT_TRUE(std::regex_search(r.output, finish));
  EXPECT_TRUE(r.output.ends_with(std::string(" ") + std::string(77, '+') + "\n"));
  // The stop file of the earlier run is removed at start-up and does not shorten this one.
  EXPECT_FALSE(std::filesystem::exists(dir / "j.fin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "j.fcf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "j.res"));
}

TEST(MainProgram, missing_reflection_file_is_reported) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("x", "HKLF 4\nEND\n"));
  const auto r = run_kramol(dir.path(), "j");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.ends_with("\n ** CANNOT OPEN FILE j.hkl **\n\n")) << r.output;
}

TEST(MainProgram, too_much_derivative_storage_for_the_threads_is_refused) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("x", "HKLF 0\n"));
  // sqrt(4) x 8 x 40000 = 640000 > 524000.
  const auto r = run_kramol(dir.path(), "-t4 -b40000 j");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.ends_with(" ** Unable to assign memory **\n\n"));
}

}  // namespace
}  // namespace kramol
