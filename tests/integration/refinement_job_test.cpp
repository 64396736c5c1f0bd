// Whole refinements: a displaced synthetic model moves towards the true one and its wR2 falls
// cycle by cycle; a published model is left where it is.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

struct Model {
  std::array<double, 6> cell{};
  std::map<std::string, std::array<double, 3>> atoms;  // label -> x y z
};

// Atom lines between FVAR and HKLF: a label, an integer type and three coordinates.
Model read_model(const std::string& text) {
  Model m;
  std::istringstream in(text);
  std::string line;
  bool atoms = false;
  static const std::regex integer(R"(^-?\d+$)");
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> t;
    for (std::string w; words >> w;) t.push_back(w);
    if (t.empty()) continue;
    if (t[0] == "CELL" && t.size() >= 8)
      for (int i = 0; i < 6; ++i) m.cell[static_cast<std::size_t>(i)] = std::stod(t[static_cast<std::size_t>(i + 2)]);
    if (t[0] == "FVAR") atoms = true;
    if (t[0] == "HKLF" || t[0] == "END") break;
    if (!atoms || line[0] == ' ' || t.size() < 5 || !std::regex_match(t[1], integer)) continue;
    m.atoms[t[0]] = {std::stod(t[2]), std::stod(t[3]), std::stod(t[4])};
  }
  return m;
}

// Distance in A between the same atom in two models.
double distance(const std::array<double, 6>& cell, const std::array<double, 3>& p, const std::array<double, 3>& q) {
  const double rad = std::acos(-1.0) / 180.0;
  const double d[3] = {p[0] - q[0], p[1] - q[1], p[2] - q[2]};
  const double a = cell[0], b = cell[1], c = cell[2];
  const double s = a * a * d[0] * d[0] + b * b * d[1] * d[1] + c * c * d[2] * d[2] +
                   2 * a * b * std::cos(cell[5] * rad) * d[0] * d[1] + 2 * a * c * std::cos(cell[4] * rad) * d[0] * d[2] +
                   2 * b * c * std::cos(cell[3] * rad) * d[1] * d[2];
  return std::sqrt(std::max(0.0, s));
}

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

std::vector<double> wr2_before_cycles(const std::string& lst) {
  // The least-squares cycles refine parameters; the final pass reports 0 of them.
  static const std::regex line(R"( wR2 = +([0-9.]+) before cycle +\d+ for +[1-9]\d* data and +[1-9]\d* /)");
  std::vector<double> out;
  for (auto it = std::sregex_iterator(lst.begin(), lst.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stod((*it)[1]));
  return out;
}

// The job's instructions with runs of blanks collapsed and the L.S. count replaced.
std::string instructions(const fs::path& ins, int cycles) {
  std::istringstream in(read_file(ins));
  std::ostringstream out;
  static const std::regex blanks(" +");
  for (std::string line; std::getline(in, line);) {
    line = std::regex_replace(line, blanks, " ");
    if (line.rfind("L.S.", 0) == 0) line = "L.S. " + std::to_string(cycles);
    out << line << '\n';
  }
  return out.str();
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

}  // namespace
}  // namespace kramol
