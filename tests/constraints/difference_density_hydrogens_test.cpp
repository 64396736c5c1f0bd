// Whole jobs whose rotating hydrogen groups (AFIX 137, 147, 148) are given without coordinates:
// they are placed from the difference density before the first cycle, and an overall scale of 1
// is estimated from the data. Synthetic data computed from a model with hydrogen atoms, and a
// published structure; both skip without the reference data.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::words_of;
using testing::write_file;

const fs::path kData = fs::path(KRAMOL_SHARED_DATA);

// Rewrites the lines of an instruction file: `edit` gets the words of each line and returns the
// replacement, or an empty string to keep the line.
std::string edit_lines(const std::string& text, const std::function<std::string(const std::vector<std::string>&)>& edit) {
  std::istringstream in(text);
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    const std::string replaced = edit(words_of(line));
    out << (replaced.empty() ? line : replaced) << '\n';
  }
  return out.str();
}

// The atom line `t` with its coordinates zeroed and, when `sfac` is given, another scattering type.
std::string unplaced(const std::vector<std::string>& t, const std::string& sfac = "") {
  return t[0] + " " + (sfac.empty() ? t[1] : sfac) + " 0 0 0 " + t[5] + " " + t[6];
}

// Runs `name`.ins/.hkl made from the reference job `job` in `dir`; returns the listing.
std::string run_job(const ScratchDir& dir, const fs::path& job, const std::string& ins_text, const std::string& name) {
  write_file(dir / (name + ".ins"), ins_text);
  fs::copy_file(job, dir / (name + ".hkl"));
  const auto r = run_kramol(dir.path(), name);
  EXPECT_EQ(r.status, 0) << r.output;
  return read_file(dir / (name + ".lst"));
}

// The overall scale k of the estimate line, NaN when it is missing.
double listed_scale_estimate(const std::string& listing) {
  static const std::regex line(R"(Overall scale estimated from +\d+ reflections before the first cycle: k = +([0-9.]+))");
  std::smatch m;
  return std::regex_search(listing, m, line) ? std::stod(m[1]) : std::numeric_limits<double>::quiet_NaN();
}

class SyntheticRidingJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(dir_ / "true.ins")) GTEST_SKIP() << "reference data not present";
    truth_text_ = read_file(dir_ / "true.ins");
    truth_ = testing::read_model(truth_text_);
  }
  const fs::path dir_ = kData / "synthetic" / "p21c_riding";
  const fs::path hkl_ = dir_ / "p21c_riding.hkl";
  std::string truth_text_;
  testing::Model truth_;
};

TEST_F(SyntheticRidingJob, methyl_and_hydroxyl_hydrogens_are_placed_on_the_model_and_the_scale_is_estimated) {
  // The true model's hydroxyl (AFIX 147 on O1) and methyl (AFIX 137 on C9) hydrogen atoms lose
  // their coordinates, the scale starts at 1; no cycle, so the positions are those placed.
  const std::set<std::string> unknown = {"H1", "H9A", "H9B", "H9C"};
  const std::string ins = edit_lines(truth_text_, [&](const std::vector<std::string>& t) -> std::string {
    if (t.empty()) return "";
    if (t[0] == "L.S.") return "L.S. 0";
    if (t[0] == "FVAR") return "FVAR 1.0";
    return unknown.count(t[0]) ? unplaced(t) : "";
  });
  ScratchDir dir;
  const std::string listing = run_job(dir, hkl_, ins, "job");
  const testing::Model placed = testing::read_model(read_file(dir / "job.res"));
  ASSERT_TRUE(placed.atoms.count("H1"));
  EXPECT_LT(testing::distance(truth_.cell, placed.atoms.at("H1"), truth_.atoms.at("H1")), 0.05);
  // The three methyl positions are equivalent: each model hydrogen has a placed one beside it.
  for (const char* label : {"H9A", "H9B", "H9C"}) {
    double nearest = 1e9;
    for (const char* other : {"H9A", "H9B", "H9C"})
      nearest = std::min(nearest, testing::distance(truth_.cell, placed.atoms.at(other), truth_.atoms.at(label)));
    EXPECT_LT(nearest, 0.05) << label;
  }
  EXPECT_NE(listing.find("at 15 degree intervals for AFIX 147"), std::string::npos);
  EXPECT_NE(listing.find(" After local symmetry averaging:"), std::string::npos);
  // The scale the data were computed with (the header of the independent structure factors).
  EXPECT_NEAR(listed_scale_estimate(listing), 2.3122085, 0.03 * 2.3122085);
}

TEST_F(SyntheticRidingJob, trial_points_lie_on_the_tetrahedral_cone_of_the_hydroxyl_group) {
  // MORE 2 lists the 24 trial points of the hydroxyl group with their density.
  const std::string ins = edit_lines(truth_text_, [&](const std::vector<std::string>& t) -> std::string {
    if (t.empty()) return "";
    if (t[0] == "L.S.") return "L.S. 0\nMORE 2";
    return t[0] == "H1" ? unplaced(t) : "";
  });
  ScratchDir dir;
  const std::string listing = run_job(dir, hkl_, ins, "job");
  const std::size_t table = listing.find("    Rho       x        y        z");
  ASSERT_NE(table, std::string::npos);
  std::istringstream in(listing.substr(table));
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  const testing::Xyz o1 = truth_.atoms.at("O1"), c8 = truth_.atoms.at("C8");
  const double bond = testing::distance(truth_.cell, o1, c8);
  std::vector<testing::Xyz> points;
  for (int k = 0; k < 24 && std::getline(in, line); ++k) {
    const std::vector<std::string> t = words_of(line);
    ASSERT_EQ(t.size(), 4u) << line;
    points.push_back({std::stod(t[1]), std::stod(t[2]), std::stod(t[3])});
  }
  ASSERT_EQ(points.size(), 24u);
  // O-H 0.84 A at -173 C, C-O-H tetrahedral: the C...H distance follows from the cosine rule.
  const double oh = 0.84, ch = std::sqrt(bond * bond + oh * oh + 2.0 * bond * oh / 3.0);
  for (const testing::Xyz& p : points) {
    EXPECT_NEAR(testing::distance(truth_.cell, p, o1), oh, 0.002);
    EXPECT_NEAR(testing::distance(truth_.cell, p, c8), ch, 0.002);
  }
  // Successive points 15 degrees apart on the circle of radius 0.84 sin(109.47 deg).
  const double chord = 2.0 * oh * 0.942809 * std::sin(7.5 * std::acos(-1.0) / 180.0);
  for (std::size_t k = 0; k < points.size(); ++k)
    EXPECT_NEAR(testing::distance(truth_.cell, points[k], points[(k + 1) % points.size()]), chord, 0.002) << k;
}

TEST_F(SyntheticRidingJob, a_cf3_group_is_placed_at_the_carbon_fluorine_distance) {
  // The methyl hydrogen atoms become fluorine atoms of a CF3 group without coordinates.
  const std::set<std::string> fluorines = {"H9A", "H9B", "H9C"};
  const std::string ins = edit_lines(truth_text_, [&](const std::vector<std::string>& t) -> std::string {
    if (t.empty()) return "";
    if (t[0] == "L.S.") return "L.S. 0";
    if (t[0] == "SFAC") return "SFAC C H O F";
    if (t[0] == "UNIT") return "UNIT 36 36 4 12";
    return fluorines.count(t[0]) ? unplaced(t, "4") : "";
  });
  ScratchDir dir;
  run_job(dir, hkl_, ins, "job");
  const testing::Model placed = testing::read_model(read_file(dir / "job.res"));
  for (const char* label : {"H9A", "H9B", "H9C"}) {
    ASSERT_TRUE(placed.atoms.count(label)) << label;
    EXPECT_NEAR(testing::distance(truth_.cell, placed.atoms.at(label), placed.atoms.at("C9")), 1.32, 0.01) << label;
  }
}

class SucroseHydroxyls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(job_ / "published.json")) GTEST_SKIP() << "reference data not present";
    published_ = testing::published_figures(read_file(job_ / "published.json"));
    ins_ = read_file(job_ / "sucrose.ins");
  }
  void expect_published(const std::string& results) {
    const testing::FinalStatistics s = testing::final_statistics(results);
    ASSERT_TRUE(s.r1_gt && s.wr2) << "final statistics lines missing";
    EXPECT_NEAR(*s.r1_gt, published_.numbers.at("_refine_ls_R_factor_gt"), 0.0003);
    EXPECT_NEAR(*s.wr2, published_.numbers.at("_refine_ls_wR_factor_ref"), 0.0003);
  }
  const fs::path job_ = kData / "jobs" / "sucrose";
  testing::Published published_;
  std::string ins_;
};

TEST_F(SucroseHydroxyls, hydroxyl_hydrogens_without_coordinates_refine_to_the_published_figures) {
  // Every AFIX 148 hydrogen atom of the published model loses its coordinates.
  std::string afix;
  int zeroed = 0;
  const std::string ins = edit_lines(ins_, [&](const std::vector<std::string>& t) -> std::string {
    if (t.empty()) return "";
    if (t[0] == "AFIX") afix = t[1];
    if (afix != "148" || t[0] == "AFIX" || t.size() < 7) return "";
    ++zeroed;
    return unplaced(t);
  });
  ASSERT_EQ(zeroed, 8);
  ScratchDir dir;
  const std::string listing = run_job(dir, job_ / "sucrose.hkl", ins, "sucrose");
  std::size_t groups = 0;
  for (std::size_t p = listing.find("for AFIX 148"); p != std::string::npos; p = listing.find("for AFIX 148", p + 1)) ++groups;
  EXPECT_EQ(groups, 8u);
  expect_published(read_file(dir / "sucrose.res") + listing);
}

TEST_F(SucroseHydroxyls, a_start_scale_of_one_is_estimated_before_the_first_cycle) {
  const std::string ins = edit_lines(ins_, [](const std::vector<std::string>& t) -> std::string {
    return !t.empty() && t[0] == "FVAR" ? "FVAR 1.0" : "";
  });
  ScratchDir dir;
  const std::string listing = run_job(dir, job_ / "sucrose.hkl", ins, "sucrose");
  const std::size_t estimate = listing.find("Overall scale estimated from");
  ASSERT_NE(estimate, std::string::npos);
  EXPECT_LT(estimate, listing.find("before cycle   1"));
  // The published FVAR is the square root of the scale.
  EXPECT_NEAR(listed_scale_estimate(listing), 1.08689 * 1.08689, 0.01);
  expect_published(read_file(dir / "sucrose.res") + listing);
}

}  // namespace
}  // namespace kramol
