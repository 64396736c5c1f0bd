// The passes of whole runs: least-squares cycles then the final structure-factor pass with their
// headings, BLOC blocks refined in alternate cycles, EXYZ sharing coordinates, the fatal model
// checks of a pass, missing partial structure factors, and a real job giving the same pass results
// with one and with eight threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

constexpr int kScatteringTypes = 3;  // C H O

std::string small_job(const std::string& instructions, const std::string& atoms) {
  return "TITL small pass\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n"
         "SFAC C H O\nUNIT 8 8 4\n" +
         instructions + "FVAR 1.0\n" + atoms + "HKLF 4\nEND\n";
}

constexpr const char* kTwoAtoms = "C1 1 0.1 0.2 0.3 11 0.05\nO1 3 0.2 0.3 0.4 11 0.05\n";

// A pass heading of the listing.
struct Heading {
  bool final = false;
  int cycle = 0;
  int total = 0;  // final pass: total number of l.s. parameters
  long chunk = 0, a_used = 0, b_used = 0;
};

std::vector<Heading> headings(const std::string& lst) {
  static const std::regex cycle(
      R"(\n Least-squares cycle +(\d+)   Maximum vector length = +(\d+)   Memory required = +\d+ / +(\d+) / +(\d+)\n)");
  static const std::regex final(
      R"(\n Final Structure Factor Calculation for  .*\n\n Total number of l.s. parameters = +(\d+)  Maximum vector length = +(\d+)   Memory required = +\d+ / +(\d+) / +(\d+)\n)");
  std::vector<std::pair<std::size_t, Heading>> found;
  for (auto it = std::sregex_iterator(lst.begin(), lst.end(), cycle); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    found.push_back({static_cast<std::size_t>(m.position()),
                     {false, std::stoi(m[1]), 0, std::stol(m[2]), std::stol(m[3]), std::stol(m[4])}});
  }
  for (auto it = std::sregex_iterator(lst.begin(), lst.end(), final); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    found.push_back({static_cast<std::size_t>(m.position()),
                     {true, 0, std::stoi(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Heading> out;
  for (const auto& f : found) out.push_back(f.second);
  return out;
}

// Refined parameters n of a cycle from its storage figure: chunk x (2 x types + 2n + 37) words of
// derivative rows plus n(n + 5)/2 words of normal equations; -1 when no n fits.
int refined_parameters(const Heading& h) {
  for (long n = 0; n < 200; ++n) {
    if (h.chunk * (2 * kScatteringTypes + 2 * n + 37) + n * (n + 5) / 2 == h.b_used) return static_cast<int>(n);
  }
  return -1;
}

struct JobRun {
  testing::RunResult result;
  std::string lst;
};

JobRun run_small(ScratchDir& dir, const std::string& ins, const std::string& args = "") {
  write_file(dir / "p.ins", ins);
  write_file(dir / "p.hkl", testing::small_reflection_data());
  JobRun r;
  r.result = run_kramol(dir.path(), args + "p");
  r.lst = read_file(dir / "p.lst");
  return r;
}

TEST(PassDriverJob, zero_cycles_make_the_first_pass_final) {
  ScratchDir dir;
  const JobRun r = run_small(dir, small_job("L.S. 0\n", kTwoAtoms));
  ASSERT_EQ(r.result.status, 0) << r.result.output;
  const auto h = headings(r.lst);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h[0].final);
  // Overall scale, then x, y, z and Uiso of each atom (the occupancies are fixed).
  EXPECT_EQ(h[0].total, 9);
  // Nothing is refined: the storage is the chunk of derivative rows and the two final-pass columns.
  EXPECT_EQ(h[0].b_used, h[0].chunk * (2 * kScatteringTypes + 37 + 2));
  EXPECT_EQ(r.lst.find(" Least-squares cycle"), std::string::npos);
  EXPECT_NE(r.lst.find("\n Final Structure Factor Calculation for  small pass"), std::string::npos);
}

TEST(PassDriverJob, three_cycles_then_the_final_pass) {
  ScratchDir dir;
  const JobRun r = run_small(dir, small_job("L.S. 3\n", kTwoAtoms));
  ASSERT_EQ(r.result.status, 0) << r.result.output;
  const auto h = headings(r.lst);
  ASSERT_EQ(h.size(), 4u);
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_FALSE(h[pass - 1].final);
    EXPECT_EQ(h[pass - 1].cycle, pass);
    EXPECT_EQ(refined_parameters(h[pass - 1]), 9);
    // The work area of A grows by the refined parameters of the pass.
    EXPECT_EQ(h[pass - 1].a_used - h[3].a_used, 9);
  }
  EXPECT_TRUE(h[3].final);
  EXPECT_EQ(h[3].total, 9);
}

TEST(PassDriverJob, two_bloc_instructions_alternate_between_cycles) {
  // Block 1: the coordinates of every atom; block 2: occupancy and displacement of C1 only.
  ScratchDir dir;
  const JobRun r = run_small(dir, small_job("L.S. 4\nBLOC 1 0\nBLOC -2 0 C1\n",
                                         "C1 1 0.1 0.2 0.3 0.9 0.05\nO1 3 0.2 0.3 0.4 11 0.05\n"));
  ASSERT_EQ(r.result.status, 0) << r.result.output;
  const auto h = headings(r.lst);
  ASSERT_EQ(h.size(), 5u);
  const int expected[4] = {1 + 6, 1 + 2, 1 + 6, 1 + 2};
  for (int pass = 1; pass <= 4; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(refined_parameters(h[pass - 1]), expected[pass - 1]);
    EXPECT_EQ(h[pass - 1].a_used - h[4].a_used, expected[pass - 1]);
  }
  // The final pass counts every refinable parameter: scale, C1 x y z sof U, O1 x y z U.
  EXPECT_TRUE(h[4].final);
  EXPECT_EQ(h[4].total, 10);
}

TEST(PassDriverJob, exyz_sets_share_the_coordinates_of_their_first_atom) {
  // EXYZ O1 O2 then EXYZ C1 O1: all three stand on C1's coordinates.
  ScratchDir dir;
  const JobRun r = run_small(dir, small_job("L.S. 1\nEXYZ O1 O2\nEXYZ C1 O1\n",
                                         "C1 1 0.1 0.2 0.3 11 0.05\nO1 3 0.2 0.3 0.4 11 0.05\n"
                                         "O2 3 0.3 0.3 0.4 11 0.05\n"));
  ASSERT_EQ(r.result.status, 0) << r.result.output;
  const auto h = headings(r.lst);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(refined_parameters(h[0]), 1 + 3 + 3);
}

TEST(PassDriverJob, model_checks_of_the_pass_stop_the_run) {
  struct Case {
    const char* instructions;
    const char* atoms;
    const char* message;
  };
  const Case cases[] = {
      {"L.S. 1\n", "", " ** NO ATOMS FOR SFLS **"},
      {"L.S. 2\nEADP C1 O1\n", "C1 1 0.1 0.2 0.3 11 0.05 0.05 0.05 0 0 0\nO1 3 0.2 0.3 0.4 11 0.05\n",
       " ** MIXED ISOTROPIC/ANISOTROPIC EADP INVOLVING O1 **"},
      // ANIS makes C1 anisotropic from the first pass on.
      {"L.S. 2\nANIS C1\nEADP C1 O1\n", kTwoAtoms, " ** MIXED ISOTROPIC/ANISOTROPIC EADP INVOLVING O1 **"},
      {"L.S. 2\nNEUT\nEADP O1 H1\n", "C1 1 0.1 0.2 0.3 11 0.05\nO1 3 0.2 0.3 0.4 11 0.05\nH1 2 0.25 0.35 0.45 11 -1.2\n",
       " ** EADP CLASHES WITH NEUT ISOTROPIC U RIDING MODEL FOR H1 **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instructions);
    ScratchDir dir;
    const JobRun r = run_small(dir, small_job(c.instructions, c.atoms));
    EXPECT_EQ(r.result.status, 1);
    EXPECT_NE(r.result.output.find(c.message), std::string::npos) << r.result.output;
    EXPECT_NE(r.lst.find(c.message), std::string::npos);
  }
}

// "TERMINATED BECAUSE n PARTIAL STRUCTURE FACTORS MISSING": n, or -1 when the run did not stop so.
long missing_partials(const JobRun& r) {
  std::smatch m;
  static const std::regex message(R"( \*\* TERMINATED BECAUSE (\d+) PARTIAL STRUCTURE FACTORS MISSING \*\*)");
  return std::regex_search(r.result.output, m, message) && r.result.status == 1 ? std::stol(m[1]) : -1;
}

int count_lines(const std::string& text, const std::string& start) {
  int n = 0;
  for (auto p = text.find("\n" + start); p != std::string::npos; p = text.find("\n" + start, p + 1)) ++n;
  return n;
}

TEST(PassDriverJob, missing_partial_structure_factors_are_listed_and_counted) {
  // The partial structure file lacks 25 reflections with h >= 1 (none has a Friedel mate in the data).
  std::ostringstream fab;
  int left_out = 0;
  for (int h = 0; h <= 3; ++h)
    for (int k = 0; k <= 3; ++k)
      for (int l = -2; l <= 2; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        if (h >= 1 && left_out < 25) {
          ++left_out;
          continue;
        }
        fab << h << ' ' << k << ' ' << l << " 1.5 0.5\n";
      }
  ScratchDir dir;
  write_file(dir / "p.fab", fab.str());
  const JobRun r = run_small(dir, small_job("L.S. 1\nABIN\n", kTwoAtoms));
  EXPECT_EQ(missing_partials(r), 25) << r.result.output;
  EXPECT_EQ(count_lines(r.result.output, " No partial structure factors A and B for reflection"), 20);
  EXPECT_EQ(count_lines(r.lst, " No partial structure factors A and B for reflection"), 20);
}

TEST(PassDriverJob, final_pass_looks_up_the_free_r_reflections_too) {
  // One entry only: every other reflection is missing. The cycles look up the refined reflections,
  // the final pass all of them, the free-R test set included.
  const auto missing = [](const std::string& ls) {
    ScratchDir dir;
    write_file(dir / "p.fab", "1 0 0 1.5 0.5\n");
    return missing_partials(run_small(dir, small_job(ls + "\nABIN\n", kTwoAtoms)));
  };
  const long all = missing("L.S. 0");
  ASSERT_GT(all, 0);
  EXPECT_EQ(missing("L.S. 0 -5"), all);
  const long refined = missing("L.S. 1 -5");
  EXPECT_GT(refined, 0);
  EXPECT_LT(refined, all);
  EXPECT_EQ(missing("L.S. 1"), all);
}

// The lines a pass leaves in the listing: headings and agreement figures.
std::vector<std::string> pass_lines(const std::string& lst) {
  static const std::regex wanted(R"(Least-squares cycle|Final Structure|l\.s\. parameters|wR2|R1|GooF)");
  std::vector<std::string> out;
  std::istringstream in(lst);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, wanted)) out.push_back(line);
  }
  return out;
}

TEST(PassDriverJob, sucrose_passes_agree_with_one_and_eight_threads) {
  const std::filesystem::path job = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "sucrose";
  if (!std::filesystem::exists(job / "sucrose.ins")) GTEST_SKIP() << "reference data not present";
  std::string ins = read_file(job / "sucrose.ins");
  ins = std::regex_replace(ins, std::regex(R"(\nL\.S\. +\d+)"), "\nL.S. 3");
  std::vector<std::string> lines[2];
  const char* threads[2] = {"-t1 ", "-t8 "};
  for (int i = 0; i < 2; ++i) {
    ScratchDir dir;
    write_file(dir / "s.ins", ins);
    std::filesystem::copy_file(job / "sucrose.hkl", dir / "s.hkl");
    const auto r = run_kramol(dir.path(), std::string(threads[i]) + "s");
    ASSERT_EQ(r.status, 0) << r.output;
    lines[i] = pass_lines(read_file(dir / "s.lst"));
  }
  ASSERT_GE(lines[0].size(), 8u);  // three cycles and the final pass
  EXPECT_EQ(lines[0], lines[1]);
}

}  // namespace
}  // namespace kramol
