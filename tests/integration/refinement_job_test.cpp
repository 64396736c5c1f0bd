// Whole refinements: a displaced synthetic model moves towards the true one and its wR2 falls
// cycle by cycle; a published model is left where it is.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::distance;
using testing::Model;
using testing::read_file;
using testing::read_model;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

// Root-mean-square distance of the non-hydrogen atoms of `model` from `reference`.
double rms_heavy(const Model& reference, const Model& model) {
  double sum = 0.0;
  int count = 0;
  for (const auto& [label, x] : reference.atoms) {
    if (label[0] == 'H' || !model.atoms.count(label)) continue;
    const double d = distance(reference.cell, x, model.atoms.at(label));
    sum += d * d;
    ++count;
  }
  EXPECT_GT(count, 0);
  return count ? std::sqrt(sum / count) : 0.0;
}

// wR2 before each least-squares cycle; the final pass, which refines nothing, is left out.
std::vector<double> wr2_before_cycles(const std::string& lst) {
  std::vector<double> out;
  for (const testing::PassWr2& pass : testing::pass_wr2(lst))
    if (pass.refined > 0) out.push_back(pass.wr2);
  return out;
}

// The job's instructions with runs of blanks collapsed and the L.S. count replaced.
std::string instructions(const fs::path& ins, int cycles) {
  testing::JobEdit edit;
  edit.cycles = cycles;
  return testing::edited_instructions(read_file(ins), edit);
}

TEST(RefinementJob, displaced_model_moves_towards_the_true_model) {
  const fs::path data = fs::path(KRAMOL_SHARED_DATA) / "synthetic" / "p1bar_nitrobenzoate";
  if (!fs::exists(data / "start.ins") || !fs::exists(data / "true.ins")) GTEST_SKIP() << "synthetic data not present";
  ScratchDir dir;
  write_file(dir / "job.ins", instructions(data / "start.ins", 4));
  fs::copy_file(data / "p1bar_nitrobenzoate.hkl", dir / "job.hkl");
  const auto r = run_kramol(dir.path(), "job");
  ASSERT_EQ(r.status, 0) << r.output;

  const std::vector<double> wr2 = wr2_before_cycles(read_file(dir / "job.lst"));
  ASSERT_EQ(wr2.size(), 4u);
  for (std::size_t k = 1; k < wr2.size(); ++k) EXPECT_LE(wr2[k], wr2[k - 1]) << "cycle " << k + 1;
  EXPECT_LT(wr2.back(), 0.5 * wr2.front());

  const Model truth = read_model(read_file(data / "true.ins"));
  const Model start = read_model(read_file(dir / "job.ins"));
  const Model refined = read_model(read_file(dir / "job.res"));
  ASSERT_EQ(refined.atoms.size(), truth.atoms.size());
  const double before = rms_heavy(truth, start), after = rms_heavy(truth, refined);
  EXPECT_LT(after, 0.2 * before) << "start " << before << " A, refined " << after << " A";
}

TEST(RefinementJob, published_model_hardly_moves_in_one_cycle) {
  const fs::path data = fs::path(KRAMOL_SHARED_DATA) / "jobs" / "sucrose";
  if (!fs::exists(data / "sucrose.ins")) GTEST_SKIP() << "reference data not present";
  ScratchDir dir;
  write_file(dir / "sucrose.ins", instructions(data / "sucrose.ins", 1));
  fs::copy_file(data / "sucrose.hkl", dir / "sucrose.hkl");
  const auto r = run_kramol(dir.path(), "sucrose");
  ASSERT_EQ(r.status, 0) << r.output;
  const Model published = read_model(read_file(data / "sucrose.ins"));
  const Model refined = read_model(read_file(dir / "sucrose.res"));
  ASSERT_EQ(refined.atoms.size(), published.atoms.size());
  for (const auto& [label, x] : published.atoms) {
    ASSERT_TRUE(refined.atoms.count(label)) << label;
    EXPECT_LT(distance(published.cell, x, refined.atoms.at(label)), 0.001) << label;
  }
}

// An atom of zero occupancy has coordinates and displacements without derivatives: conjugate
// gradients must leave them where they are (dividing by their vanishing diagonal once threw C15
// 50 A away), refine the rest as usual and leave a job.res the next run reads.
TEST(RefinementJob, conjugate_gradients_leave_parameters_without_derivatives_alone) {
  const fs::path example = fs::path(KRAMOL_SOURCE_DIR) / "examples" / "amine";
  ScratchDir dir;
  std::string text;
  for (const std::string& line : testing::lines_of(read_file(example / "amine.ins"))) {
    std::vector<std::string> t = testing::words_of(line);
    if (!t.empty() && (t[0] == "L.S." || t[0] == "CGLS")) t = {"CGLS", "1"};
    if (!t.empty() && t[0] == "ACTA") t = {"REM", "ACTA"};  // not with conjugate gradients
    if (!t.empty() && t[0] == "C15") t[5] = "0.00000";     // occupancy 0, refined
    std::string joined;
    for (const std::string& w : t) joined += (joined.empty() ? "" : " ") + w;
    text += (!line.empty() && line[0] == ' ' ? " " : "") + joined + "\n";
  }
  write_file(dir / "amine.ins", text);
  fs::copy_file(example / "amine.hkl", dir / "amine.hkl");
  const auto r = run_kramol(dir.path(), "amine");
  ASSERT_EQ(r.status, 0) << r.output;

  const Model start = read_model(text);
  const Model refined = read_model(read_file(dir / "amine.res"));
  ASSERT_TRUE(refined.atoms.count("C15"));
  EXPECT_LT(distance(start.cell, start.atoms.at("C15"), refined.atoms.at("C15")), 1e-5);
  for (const auto& [label, x] : start.atoms) {
    ASSERT_TRUE(refined.atoms.count(label)) << label;
    EXPECT_LT(distance(start.cell, x, refined.atoms.at(label)), 0.1) << label;
  }

  fs::copy_file(dir / "amine.res", dir / "again.ins");
  fs::copy_file(dir / "amine.hkl", dir / "again.hkl");
  const auto again = run_kramol(dir.path(), "again");
  EXPECT_EQ(again.status, 0) << again.output;
}

}  // namespace
}  // namespace kramol
