// The final tables of whole runs: the recommended weighting scheme at the end of the result file
// (left out when the fit is hopeless, limited when the errors outgrow every scheme), and on the
// published structures refined as published, weights that agree with those used and geometry
// loops that a direct calculation from the refined coordinates reproduces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The recommendation that follows the statistics lines of the result file: "END", a blank line
// and the WGHT line (what the Fourier part adds comes after them); empty when there is none.
std::vector<std::string> recommendation(const std::string& res) {
  const std::vector<std::string> all = lines_of(res);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("parameters refined using") == std::string::npos) continue;
    std::size_t j = i + 1;
    while (j < all.size() && all[j] == " ") ++j;
    if (j + 3 <= all.size() && all[j].rfind("END", 0) == 0)
      return {all.begin() + static_cast<std::ptrdiff_t>(j), all.begin() + static_cast<std::ptrdiff_t>(j + 3)};
  }
  return {};
}

struct SmallJob {
  const char* name;
  double sigma;
  const char* wght;
  std::vector<std::string> recommended;  // empty: no recommendation
  std::vector<std::string> listing;   // lines the listing must hold
};

TEST(FinalTablesJob, the_result_file_ends_with_the_recommendation_unless_the_fit_is_hopeless) {
  const SmallJob jobs[] = {
      // Errors that grow with P faster than (aP)²: the search runs off; the proposal is 0.2, 0.
      {"excessive", 0.5, "WGHT 0.5",
       {"END  ", "     ", "WGHT      0.2000      0.0000 "},
       {" Recommended weighting scheme:  WGHT    0.2000    0.0000"}},
      // σ of 0.01 without a weighting term: GooF in the thousands, no recommendation.
      {"goodness of fit above 99", 0.01, "WGHT 0", {}, {}},
  };
  for (const SmallJob& job : jobs) {
    ScratchDir dir;
    // Fo² = 3^(n mod 9): intensities over four orders of magnitude.
    testing::write_file(dir / "w.hkl", testing::small_reflection_data([](int n) { return std::pow(3.0, n % 9); }, job.sigma));
    testing::write_file(dir / "w.ins", std::string("TITL x\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\n"
                                                   "SFAC C\nUNIT 1\nL.S. 1\n") +
                                           job.wght + "\nFVAR 1.0\nC1 1 0.1 0.2 0.3 11 0.05\nHKLF 4\nEND\n");
    const auto run = testing::run_kramol(dir.path(), "w");
    ASSERT_EQ(run.status, 0) << job.name << run.output;
    const std::string res = read_file(dir / "w.res"), lst = read_file(dir / "w.lst");
    EXPECT_EQ(recommendation(res), job.recommended) << job.name;
    if (job.recommended.empty()) {
      EXPECT_EQ(res.find("\nEND  \n"), std::string::npos) << job.name;
      EXPECT_EQ(lst.find("Recommended weighting scheme"), std::string::npos) << job.name;
    } else {
      EXPECT_NE(lst.find(" [Weight parameters refined to"), std::string::npos) << job.name;
    }
    for (const std::string& line : job.listing) EXPECT_NE(lst.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// ---- The published structures ----

// One unit of the last printed digit of "1.5364(6)" or "108.4" or "90".
double last_digit(const std::string& printed) {
  const auto point = printed.find('.');
  if (point == std::string::npos) return 1.0;
  const auto end = std::min(printed.find('('), printed.size());
  return std::pow(10.0, -static_cast<double>(end - point - 1));
}

const fs::path kJobs = fs::path(KRAMOL_SHARED_DATA) / "jobs";

using Vec = std::array<double, 3>;
using Cell = std::array<double, 6>;

// Words of a CIF line; a quoted string is one word.
std::vector<std::string> cif_words(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ') {
      ++i;
    } else if (line[i] == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      out.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      const std::size_t end = std::min(line.find(' ', i), line.size());
      out.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// The loop whose item names include `item`: its item names and rows.
struct Loop {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  std::size_t column(const std::string& item) const {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), item) - names.begin());
  }
};
Loop cif_loop(const std::vector<std::string>& lines, const std::string& item) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "loop_") continue;
    Loop loop;
    std::size_t j = i + 1;
    for (; j < lines.size() && !cif_words(lines[j]).empty() && cif_words(lines[j])[0][0] == '_'; ++j)
      loop.names.push_back(cif_words(lines[j])[0]);
    if (std::find(loop.names.begin(), loop.names.end(), item) == loop.names.end()) continue;
    for (; j < lines.size() && !cif_words(lines[j]).empty(); ++j) loop.rows.push_back(cif_words(lines[j]));
    return loop;
  }
  return {};
}

// A symmetry operation 'x, -y+1/2, z' as rotation rows and translation.
struct Operation {
  std::array<Vec, 3> r{};
  Vec t{};
};
Operation operation(const std::string& text) {
  Operation op;
  std::istringstream in(text);
  std::string part;
  for (std::size_t i = 0; i < 3 && std::getline(in, part, ','); ++i) {
    static const std::regex term(R"(([+-]?)([xyz]|\d+/\d+|\d+))");
    part.erase(std::remove(part.begin(), part.end(), ' '), part.end());
    for (auto it = std::sregex_iterator(part.begin(), part.end(), term); it != std::sregex_iterator(); ++it) {
      const double sign = (*it)[1] == "-" ? -1.0 : 1.0;
      const std::string t = (*it)[2];
      if (t == "x" || t == "y" || t == "z") {
        op.r[i][static_cast<std::size_t>(t[0] - 'x')] += sign;
      } else {
        const auto slash = t.find('/');
        op.t[i] += sign * (slash == std::string::npos ? std::stod(t) : std::stod(t.substr(0, slash)) / std::stod(t.substr(slash + 1)));
      }
    }
  }
  return op;
}

// Fractional -> Cartesian (X along a, Z along c*).
Vec cartesian(const Cell& c, const Vec& x) {
  const double rad = std::acos(-1.0) / 180.0;
  const double ca = std::cos(c[3] * rad), cb = std::cos(c[4] * rad), cg = std::cos(c[5] * rad), sg = std::sin(c[5] * rad);
  const double v = std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
  return {c[0] * x[0] + c[1] * cg * x[1] + c[2] * cb * x[2], c[1] * sg * x[1] + c[2] * (ca - cb * cg) / sg * x[2],
          c[2] * v / sg * x[2]};
}
Vec minus(const Vec& p, const Vec& q) { return {p[0] - q[0], p[1] - q[1], p[2] - q[2]}; }
double dot(const Vec& p, const Vec& q) { return p[0] * q[0] + p[1] * q[1] + p[2] * q[2]; }
Vec cross(const Vec& p, const Vec& q) {
  return {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
}
constexpr double kDegrees = 57.29577951308232;

using Measure = std::function<double(const std::vector<Vec>&)>;  // of Cartesian positions
const Measure kDistance = [](const std::vector<Vec>& p) { return std::sqrt(dot(minus(p[0], p[1]), minus(p[0], p[1]))); };
const Measure kAngle = [](const std::vector<Vec>& p) {
  const Vec u = minus(p[0], p[1]), v = minus(p[2], p[1]);
  return std::atan2(std::sqrt(dot(cross(u, v), cross(u, v))), dot(u, v)) * kDegrees;
};
const Measure kTorsion = [](const std::vector<Vec>& p) {
  const Vec b1 = minus(p[1], p[0]), b2 = minus(p[2], p[1]), b3 = minus(p[3], p[2]);
  return std::atan2(std::sqrt(dot(b2, b2)) * dot(b1, cross(b2, b3)), dot(cross(b1, b2), cross(b2, b3))) * kDegrees;
};

// The job's model as refined: cell and cell s.u.s of the instructions, coordinates of job.res (six
// decimals) under the labels of the CIF atom sites with their s.u.s, and the CIF operations.
struct RefinedModel {
  Cell cell{}, cell_su{};
  std::map<std::string, Vec> x, x_su;
  std::vector<Operation> operations;
  std::vector<std::vector<std::string>> flat_sets;  // atoms of each FLAT restraint

  // The fractional position of `label` under site-symmetry code `code` ("." or n or n_klm), with
  // coordinate `k` moved by `shift`.
  Vec position(const std::string& label, const std::string& code, std::size_t k = 0, double shift = 0.0) const {
    Vec p = x.at(label);
    p[k] += shift;
    if (code == "." || code == "?") return p;
    const Operation& op = operations.at(static_cast<std::size_t>(std::stoi(code)) - 1);
    const auto underscore = code.find('_');
    Vec out{};
    for (std::size_t i = 0; i < 3; ++i) {
      out[i] = dot(op.r[i], p) + op.t[i];
      if (underscore != std::string::npos) out[i] += code[underscore + 1 + i] - '5';
    }
    return out;
  }
  double value(const Measure& m, const Cell& c, const std::vector<std::string>& labels, const std::vector<std::string>& codes,
               std::size_t atom = 0, std::size_t k = 0, double shift = 0.0) const {
    std::vector<Vec> p;
    for (std::size_t i = 0; i < labels.size(); ++i)
      p.push_back(cartesian(c, position(labels[i], codes[i], k, i == atom ? shift : 0.0)));
    return m(p);
  }
  // Three or more of `labels` are atoms of one FLAT restraint.
  bool flat_restrained(const std::vector<std::string>& labels) const {
    for (const std::vector<std::string>& set : flat_sets)
      if (std::count_if(labels.begin(), labels.end(), [&](const std::string& l) {
            return std::find(set.begin(), set.end(), l) != set.end();
          }) >= 3)
        return true;
    return false;
  }
  // The s.u. of a measure from the coordinate and cell s.u.s taken as uncorrelated.
  double uncorrelated_su(const Measure& m, const std::vector<std::string>& labels, const std::vector<std::string>& codes) const {
    constexpr double h = 1e-5;
    double variance = 0.0;
    for (std::size_t i = 0; i < labels.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        const double g = (value(m, cell, labels, codes, i, k, h) - value(m, cell, labels, codes, i, k, -h)) / (2 * h);
        variance += std::pow(g * x_su.at(labels[i])[k], 2);
      }
    for (std::size_t j = 0; j < 6; ++j) {
      Cell up = cell, down = cell;
      up[j] += h;
      down[j] -= h;
      variance += std::pow((value(m, up, labels, codes) - value(m, down, labels, codes)) / (2 * h) * cell_su[j], 2);
    }
    return std::sqrt(variance);
  }
};

RefinedModel refined_model(const std::string& ins, const std::string& res, const std::vector<std::string>& cif) {
  RefinedModel model;
  for (const std::string& line : lines_of(ins)) {
    const std::vector<std::string> t = testing::words_of(line);
    if (t.size() >= 8 && (t[0] == "CELL" || t[0] == "ZERR"))
      for (std::size_t i = 0; i < 6; ++i) (t[0] == "CELL" ? model.cell : model.cell_su)[i] = std::stod(t[i + 2]);
    if (!t.empty() && t[0] == "FLAT") {
      model.flat_sets.emplace_back();
      for (const std::string& w : t)
        if (std::isalpha(static_cast<unsigned char>(w[0])) && w != "FLAT") model.flat_sets.back().push_back(w);
    }
  }
  std::vector<std::pair<std::string, Vec>> atoms;
  bool after_fvar = false;
  for (const std::string& line : lines_of(res)) {
    const std::vector<std::string> t = testing::words_of(line);
    if (t.empty()) continue;
    if (t[0] == "FVAR") after_fvar = true;
    if (t[0] == "HKLF") break;
    if (after_fvar && testing::is_atom_line(line, t)) {
      Vec x{};
      for (std::size_t k = 0; k < 3; ++k) {
        x[k] = std::stod(t[k + 2]);
        if (std::fabs(x[k]) > 5.0) x[k] -= 10.0 * std::round(x[k] / 10.0);  // fixed coordinates
      }
      atoms.emplace_back(t[0], x);
    }
  }
  const Loop sites = cif_loop(cif, "_atom_site_fract_x");
  const std::size_t fx = sites.column("_atom_site_fract_x");
  EXPECT_LE(sites.rows.size(), atoms.size());
  for (std::size_t i = 0; i < sites.rows.size() && i < atoms.size(); ++i) {
    const std::string& label = sites.rows[i][0];
    EXPECT_EQ(label.substr(0, label.find('^')), atoms[i].first);
    model.x[label] = atoms[i].second;
    for (std::size_t k = 0; k < 3; ++k) model.x_su[label][k] = testing::measured(sites.rows[i][fx + k]).su;
    model.x.emplace(label.substr(0, label.find('^')), atoms[i].second);
    model.x_su.emplace(label.substr(0, label.find('^')), model.x_su[label]);
  }
  for (const auto& row : cif_loop(cif, "_space_group_symop_operation_xyz").rows) model.operations.push_back(operation(row.back()));
  return model;
}

class PublishedJobTables : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    source_ = kJobs / GetParam();
    if (!fs::exists(source_ / (std::string(GetParam()) + ".ins"))) GTEST_SKIP() << "reference data not present";
    static std::map<std::string, std::shared_ptr<ScratchDir>> runs;
    std::shared_ptr<ScratchDir>& dir = runs[GetParam()];
    if (!dir) {
      dir = std::make_shared<ScratchDir>();
      for (const char* ext : {".ins", ".hkl"}) fs::copy_file(source_ / (GetParam() + std::string(ext)), *dir / ("job" + std::string(ext)));
      const auto run = testing::run_kramol(dir->path(), "job");
      ASSERT_EQ(run.status, 0) << run.output;
    }
    dir_ = dir;
  }
  std::string file(const std::string& name) const { return read_file(*dir_ / name); }

  fs::path source_;
  std::shared_ptr<ScratchDir> dir_;
};

// The published weights had converged: the recommendation after the statistics lines repeats them.
TEST_P(PublishedJobTables, the_result_file_ends_with_a_recommendation_near_the_weights_used) {
  const std::vector<std::string> end = recommendation(file("job.res"));
  ASSERT_EQ(end.size(), 3u);
  EXPECT_EQ(end[0], "END  ");
  EXPECT_EQ(end[1], "     ");
  const std::vector<std::string> recommended = testing::words_of(end[2]);
  ASSERT_EQ(recommended.size(), 3u);
  EXPECT_EQ(recommended[0], "WGHT");
  std::vector<std::string> used;
  for (const std::string& line : lines_of(read_file(source_ / (GetParam() + std::string(".ins")))))
    if (line.rfind("WGHT", 0) == 0) used = testing::words_of(line);
  ASSERT_GE(used.size(), 3u);
  EXPECT_NEAR(std::stod(recommended[1]), std::stod(used[1]), 0.002);
  EXPECT_NEAR(std::stod(recommended[2]), std::stod(used[2]), 0.05);
}

struct GeometryLoop {
  const char* value_item;
  std::size_t atoms;
  Measure measure;
  // Columns of the site-symmetry codes after the value ("." for an atom without one).
  std::vector<int> code_columns;  // -1: the atom of the asymmetric unit
};

// Every bond, angle and torsion of the CIF loops equals the value calculated from the refined
// coordinates to its last printed digit (the values were computed before the last shifts, which
// stay far below that digit), and its s.u. is the propagated s.u. of the coordinates and cell
// within what correlations can change (no more than half or twice it, the median near 1).
TEST_P(PublishedJobTables, geometry_loops_equal_a_direct_calculation_from_the_refined_coordinates) {
  const std::vector<std::string> cif = lines_of(file("job.cif"));
  const RefinedModel model = refined_model(read_file(source_ / (GetParam() + std::string(".ins"))), file("job.res"), cif);
  const GeometryLoop loops[] = {
      {"_geom_bond_distance", 2, kDistance, {-1, 1}},
      {"_geom_angle", 3, kAngle, {1, -1, 2}},
      {"_geom_torsion", 4, kTorsion, {1, 2, 3, 4}},
  };
  int rows_checked = 0;
  for (const GeometryLoop& kind : loops) {
    const Loop loop = cif_loop(cif, kind.value_item);
    std::vector<double> ratios;
    for (const std::vector<std::string>& row : loop.rows) {
      const std::vector<std::string> labels(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(kind.atoms));
      std::vector<std::string> codes;
      for (int c : kind.code_columns) codes.push_back(c < 0 ? "." : row[kind.atoms + static_cast<std::size_t>(c)]);
      const std::string& printed = row[kind.atoms];
      const testing::Measured m = testing::measured(printed);
      double difference = m.value - model.value(kind.measure, model.cell, labels, codes);
      if (kind.atoms == 4) difference = std::remainder(difference, 360.0);
      // Half a unit of the last digit, and a twentieth more for the last shifts.
      EXPECT_LE(std::fabs(difference), 0.55 * last_digit(printed)) << kind.value_item << " " << row[0] << " " << row[1];
      if (m.su > 0.0) {
        const double ratio = m.su / model.uncorrelated_su(kind.measure, labels, codes);
        ratios.push_back(ratio);
        // A FLAT restraint through three of the atoms correlates them: the s.u. may be far smaller.
        if (!model.flat_restrained(labels)) {
          EXPECT_GT(ratio, 0.5) << kind.value_item << " " << row[0] << " " << row[1] << " " << row[2];
        }
      }
      ++rows_checked;
    }
    if (ratios.empty()) continue;
    std::sort(ratios.begin(), ratios.end());
    EXPECT_LT(ratios.back(), 2.0) << kind.value_item;
    const double median = ratios[ratios.size() / 2];
    EXPECT_GT(median, 0.75) << kind.value_item;
    EXPECT_LT(median, 1.33) << kind.value_item;
  }
  EXPECT_GT(rows_checked, 100);
}

INSTANTIATE_TEST_SUITE_P(Jobs, PublishedJobTables, ::testing::Values("sucrose", "amine", "disorder"));

}  // namespace
}  // namespace kramol
