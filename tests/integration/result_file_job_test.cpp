// The result file of real jobs refined for zero cycles: every atom line carries the numbers of the
// instruction file, the riding hydrogens stand where the published model has them, a result file
// read back reproduces itself, and a run that stops leaves the previous result file untouched.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

bool is_number(const std::string& t) { return std::regex_match(t, std::regex(R"([-+]?\d*\.?\d+)")); }
bool is_integer(const std::string& t) { return std::regex_match(t, std::regex(R"(\d+)")); }

// Atom lines (continuations joined) up to HKLF, where a run reading the file stops (the Fourier
// peaks follow it): name -> the numbers after the name.
std::map<std::string, std::vector<double>> atom_lines(const std::string& text) {
  std::map<std::string, std::vector<double>> atoms;
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("HKLF", 0) == 0) break;
    if (lines[i].empty() || lines[i][0] == ' ') continue;
    std::vector<std::string> t = tokens(lines[i]);
    while (!t.empty() && t.back() == "=" && i + 1 < lines.size()) {
      t.pop_back();
      for (const auto& more : tokens(lines[++i])) t.push_back(more);
    }
    if (t.size() < 6 || !is_integer(t[1])) continue;
    std::vector<double> numbers;
    bool ok = true;
    for (std::size_t k = 1; k < t.size(); ++k) {
      ok = ok && is_number(t[k]);
      if (ok) numbers.push_back(std::stod(t[k]));
    }
    if (ok) atoms[t[0]] = numbers;
  }
  return atoms;
}

// Distance in A between two fractional positions with the cell of the CELL line.
struct Cell {
  double a, b, c, ca, cb, cg;
  explicit Cell(const std::string& ins) {
    for (const auto& line : split_lines(ins)) {
      const auto t = tokens(line);
      if (t.size() == 8 && t[0] == "CELL") {
        constexpr double kRad = 3.14159265358979323846 / 180.0;
        a = std::stod(t[2]);
        b = std::stod(t[3]);
        c = std::stod(t[4]);
        ca = std::cos(std::stod(t[5]) * kRad);
        cb = std::cos(std::stod(t[6]) * kRad);
        cg = std::cos(std::stod(t[7]) * kRad);
      }
    }
  }
  double distance(double dx, double dy, double dz) const {
    return std::sqrt(a * a * dx * dx + b * b * dy * dy + c * c * dz * dz + 2 * b * c * ca * dy * dz +
                     2 * a * c * cb * dx * dz + 2 * a * b * cg * dx * dy);
  }
};

// The job with zero least-squares cycles (and without ACTA, which needs cycles).
std::string zero_cycles(const std::string& ins) {
  std::string out;
  for (const auto& line : split_lines(ins)) {
    if (line.rfind("ACTA", 0) == 0) continue;
    out += (line.rfind("L.S.", 0) == 0 ? std::string("L.S. 0") : line) + "\n";
  }
  return out;
}

// The file without its time-stamp line.
std::string without_stamp(const std::string& res) {
  return std::regex_replace(res, std::regex(R"(    created by KRAMOL-2018/3 at [^\n]*\n)"), "");
}

class ResultFileJob : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    job_ = fs::path(KRAMOL_SHARED_DATA) / "jobs" / GetParam();
    if (!fs::exists(job_ / (std::string(GetParam()) + ".ins"))) GTEST_SKIP() << "reference data not present";
  }
  // Runs `ins` with the job's reflections in a fresh folder; returns the result file.
  std::string run(testing::ScratchDir& dir, const std::string& ins) {
    const std::string name = GetParam();
    testing::write_file(dir / (name + ".ins"), ins);
    if (!fs::exists(dir / (name + ".hkl"))) fs::copy_file(job_ / (name + ".hkl"), dir / (name + ".hkl"));
    const auto r = testing::run_kramol(dir.path(), name);
    EXPECT_EQ(r.status, 0) << r.output;
    return testing::read_file(dir / (name + ".res"));
  }
  std::string published_ins() { return testing::read_file(job_ / (std::string(GetParam()) + ".ins")); }

  fs::path job_;
};

TEST_P(ResultFileJob, atom_lines_keep_the_numbers_of_the_instruction_file) {
  testing::ScratchDir dir;
  const std::string ins = zero_cycles(published_ins());
  const std::string res = run(dir, ins);
  const auto before = atom_lines(ins);
  const auto after = atom_lines(res);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.size(), after.size());
  const Cell cell(ins);
  for (const auto& [name, numbers] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    const auto& written = after.at(name);
    ASSERT_EQ(written.size(), numbers.size());
    const bool hydrogen = name[0] == 'H';
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      if (hydrogen && k >= 1 && k <= 3) continue;  // placed anew: compared as a distance below
      EXPECT_DOUBLE_EQ(written[k], numbers[k]) << "number " << k + 1;
    }
    if (hydrogen) {
      // The riding hydrogens stand where the published model has them.
      EXPECT_LE(cell.distance(written[1] - numbers[1], written[2] - numbers[2], written[3] - numbers[3]), 0.002);
    }
  }
}

// Hydrogens displaced by about 0.5 A come back to the published positions: all those whose
// geometry the neighbours fix, and the second and third of a methyl group, whose rotation the
// first one (left in place) keeps.
TEST_P(ResultFileJob, displaced_riding_hydrogens_return_to_the_published_positions) {
  testing::ScratchDir dir;
  const std::string ins = zero_cycles(published_ins());
  std::string shaken;
  int afix = 0, in_group = 0, moved = 0;
  for (const auto& line : split_lines(ins)) {
    const auto t = tokens(line);
    if (!t.empty() && t[0] == "AFIX") {
      afix = std::stoi(t[1]);
      in_group = 0;
    } else if (t.size() >= 6 && is_integer(t[1]) && line[0] != ' ') {
      ++in_group;
      const bool fixed_by_neighbours = afix == 13 || afix == 23 || afix == 43;
      if (t[0][0] == 'H' && (fixed_by_neighbours || (afix == 137 && in_group >= 2))) {
        char x[32];
        std::snprintf(x, sizeof x, "%.6f", std::stod(t[2]) + 0.05);
        std::string moved_line = t[0] + " " + t[1] + " " + x;
        for (std::size_t k = 3; k < t.size(); ++k) moved_line += " " + t[k];
        shaken += moved_line + "\n";
        ++moved;
        continue;
      }
    }
    shaken += line + "\n";
  }
  ASSERT_GT(moved, 5);
  const auto published = atom_lines(ins);
  const auto placed = atom_lines(run(dir, shaken));
  const Cell cell(ins);
  for (const auto& [name, numbers] : published) {
    if (name[0] != 'H') continue;
    SCOPED_TRACE(name);
    ASSERT_TRUE(placed.count(name));
    const auto& p = placed.at(name);
    EXPECT_LE(cell.distance(p[1] - numbers[1], p[2] - numbers[2], p[3] - numbers[3]), 0.002);
  }
}

// job.res read as job.ins and refined for zero cycles gives the same file again.
TEST_P(ResultFileJob, result_file_read_back_reproduces_itself) {
  testing::ScratchDir first, second;
  const std::string res = run(first, zero_cycles(published_ins()));
  ASSERT_FALSE(res.empty());
  const std::string again = run(second, res);
  EXPECT_EQ(without_stamp(again), without_stamp(res));
  // The instruction part ends with HKLF and the three blank lines of the final pass; the final
  // statistics follow as REM lines.
  const auto lines = split_lines(res);
  const auto hklf = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("HKLF", 0) == 0; });
  ASSERT_NE(hklf, lines.end());
  ASSERT_GE(std::distance(hklf, lines.end()), 4);
  EXPECT_EQ(std::vector<std::string>(hklf + 1, hklf + 4), (std::vector<std::string>{"", " ", " "}));
  EXPECT_NE(res.find("parameters refined using"), std::string::npos);
}

// A run that stops (here at a riding group it cannot place) leaves job.res as it was and never
// touches job.ins.
TEST_P(ResultFileJob, a_stopped_run_leaves_the_previous_result_file) {
  testing::ScratchDir dir;
  const std::string name = GetParam();
  const std::string res = run(dir, zero_cycles(published_ins()));
  ASSERT_FALSE(res.empty());
  // AFIX 15 on the first riding group: a pivot with fewer than four neighbours cannot take it.
  std::string bad = zero_cycles(published_ins());
  const std::size_t at = bad.find("\nAFIX  ");
  ASSERT_NE(at, std::string::npos);
  bad.replace(at, 9, "\nAFIX 153");
  testing::write_file(dir / (name + ".ins"), bad);
  const auto r = testing::run_kramol(dir.path(), name);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(testing::read_file(dir / (name + ".res")), res);
  EXPECT_EQ(testing::read_file(dir / (name + ".ins")), bad);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".res.tmp"), std::string::npos) << entry.path();
  }
}

// A small job with the instructions whose lines the writer rebuilds or copies: a continued
// instruction, a remark, repeated empty lines, WGHT with three values, EXTI, nine free variables,
// RESI, riding groups, PART atoms tied to a free variable and a peak line.
TEST(ResultFileRoundTrip, small_job_reads_back_to_the_same_result_file) {
  std::string ins =
      "TITL synthetic round trip\n"
      "CELL 0.71073 10 10 10 90 90 90\n"
      "ZERR 4 0.001 0.001 0.001 0 0 0\n"
      "LATT -1\n"
      "SFAC C H O\n"
      "UNIT 28 32 8\n"
      "L.S. 0\n"
      "SIZE 0.1 0.2 =\n"
      "   0.3\n"
      "REM   kept as it is\n"
      "\n"
      "\n"
      "BOND $H\n"
      "EXTI 0.0012\n"
      "WGHT 0.05 0.3 0.1\n"
      "FVAR 1.2 0.6 0.3 0.4 0.5 0.6 0.7 0.8 0.9\n"
      "RESI 1 MOL\n"
      "C1 1 0.639000 0.500000 0.500000 11 0.03 0.04 0.05 0.001 0.002 0.003\n";
  // A benzene ring of 1.39 A in the plane z = 0.5 with its aromatic hydrogens displaced.
  constexpr double kPi = 3.14159265358979323846;
  for (int k = 1; k < 6; ++k) {
    const double x = 0.5 + 0.139 * std::cos(kPi * k / 3.0), y = 0.5 + 0.139 * std::sin(kPi * k / 3.0);
    char line[160];
    std::snprintf(line, sizeof line, "C%d 1 %.6f %.6f 0.5 11 0.04\nAFIX 43\nH%d 2 %.6f %.6f 0.51 11 -1.2\nAFIX 0\n", k + 1,
                  x, y, k + 1, x + 0.03, y + 0.02);
    ins += line;
  }
  ins +=
      "C7 1 0.789 0.5 0.5 11 0.05\n"
      "AFIX 137\n"
      "H7A 2 0.819 0.59 0.5 11 -1.5\n"
      "H7B 2 0.819 0.45 0.57 11 -1.5\n"
      "H7C 2 0.819 0.45 0.43 11 -1.5\n"
      "AFIX 0\n"
      "PART 1\n"
      "O1 3 0.2 0.2 0.2 21 0.05\n"
      "PART 2\n"
      "O2 3 0.23 0.2 0.2 -21 0.05 1.7\n"
      "PART 0\n"
      "HKLF 4\n";
  const std::string hkl = "   1   0   0  100.0   1.0\n   0   1   0  100.0   1.0\n   0   0   1   50.0   1.0\n"
                          "   0   0   0    0.0   0.0\n";
  testing::ScratchDir first, second;
  testing::write_file(first / "syn.ins", ins);
  testing::write_file(first / "syn.hkl", hkl);
  auto r = testing::run_kramol(first.path(), "syn");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string res = testing::read_file(first / "syn.res");
  for (const char* line : {"\nSIZE 0.1 0.2 =\n   0.3\nREM   kept as it is\n\nBOND $H\n",
                           "\nWGHT    0.050000    0.300000    0.100000\nEXTI    0.001200\n"
                           "FVAR       1.20000   0.60000   0.30000   0.40000   0.50000   0.60000   0.70000\n"
                           "FVAR       0.80000   0.90000\nRESI 1 MOL\n",
                           "\nAFIX  43\nH2    2    0.616000    0.700918    0.500000    11.00000   -1.20000\nAFIX   0\n",
                           "\nPART 2\nO2    3    0.230000    0.200000    0.200000   -21.00000    0.05000\nPART 0\nHKLF 4\n"}) {
    EXPECT_NE(res.find(line), std::string::npos) << line << "\n" << res;
  }
  testing::write_file(second / "syn.ins", res);
  testing::write_file(second / "syn.hkl", hkl);
  r = testing::run_kramol(second.path(), "syn");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(without_stamp(testing::read_file(second / "syn.res")), without_stamp(res));
}

// Two carbon atoms, the second with its occupancy tied to free variable 2, refined against made-up
// data; `before_sfac` and `before_ls` add instructions.
std::string two_atom_job(const std::string& before_sfac, const std::string& before_ls, int cycles) {
  return "TITL two atoms\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\n" + before_sfac + "SFAC C\nUNIT 2\n" +
         before_ls + "L.S. " + std::to_string(cycles) +
         "\nFVAR 1 0.5\nC1 1 0.1 0.2 0.3 11 0.05\nC2 1 0.25 0.2 0.3 21 0.05\nHKLF 4\nEND\n";
}

// A run that ends well leaves a result file that the next run reads: the line with the file's own
// name keeps within the 80 columns of an instruction line for a long path, and the refined values
// come after UNIT when MOLE or RESI stand before it.
TEST(ResultFileRoundTrip, result_file_of_a_good_run_is_read_again) {
  struct Case {
    const char* name;
    std::string job;  // the job name: a path from the run's folder
    std::string before_sfac;
  };
  const std::string folder = std::string(40, 'f') + "/" + std::string(40, 'g');
  const Case cases[] = {
      {"long path", folder + "/j", ""},
      {"RESI before SFAC", "j", "RESI 1\n"},
      {"MOLE before SFAC", "j", "MOLE 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir first, second;
    fs::create_directories(first / folder);
    testing::write_file(first / (c.job + ".ins"), two_atom_job(c.before_sfac, "", 1));
    testing::write_file(first / (c.job + ".hkl"), testing::small_reflection_data());
    auto r = testing::run_kramol(first.path(), c.job);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string res = testing::read_file(first / (c.job + ".res"));
    for (const std::string& line : split_lines(res)) {
      EXPECT_LE(line.size(), 80u) << line;
      if (line.rfind("HKLF", 0) == 0) break;
    }
    testing::write_file(second / "j.ins", res);
    testing::write_file(second / "j.hkl", testing::small_reflection_data());
    r = testing::run_kramol(second.path(), "j");
    EXPECT_EQ(r.status, 0) << res << r.output;
  }
}

// SUMP holds free variable 2 at -0.5, so the occupancy of C2 tied to it turns negative: the run
// goes on to its end and then says that job.res must be edited, and the next run refuses the file
// as it says.
TEST(ResultFileRoundTrip, negative_occupancy_is_named_at_the_end_of_the_run) {
  testing::ScratchDir first, second;
  testing::write_file(first / "j.ins", two_atom_job("", "SUMP -0.5 0.0001 1 2\n", 8));
  testing::write_file(first / "j.hkl", testing::small_reflection_data());
  auto r = testing::run_kramol(first.path(), "j");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string warning = " ** Warning: negative occupancy for C2 - edit j.res before the next run **\n";
  const std::size_t at = r.output.find(warning);
  ASSERT_NE(at, std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("for C1 "), std::string::npos);
  // After the agreement and map figures, just before the end of the run.
  EXPECT_GT(at, r.output.rfind(" R1 ="));
  EXPECT_LT(at, r.output.find("Please cite"));
  EXPECT_NE(testing::read_file(first / "j.lst").find(warning), std::string::npos);

  testing::write_file(second / "j.ins", testing::read_file(first / "j.res"));
  testing::write_file(second / "j.hkl", testing::small_reflection_data());
  r = testing::run_kramol(second.path(), "j");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("** NEGATIVE OCCUPANCY FOR ATOM C2"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Jobs, ResultFileJob, ::testing::Values("sucrose", "amine"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace kramol
