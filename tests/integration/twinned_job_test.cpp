// Twinned crystals on whole jobs: intensities made from the true model's structure factors as
// 0.7 Fc^2(h) + 0.3 Fc^2(T h) are fitted exactly by that model with TWIN T and BASF 0.3, and
// refine the twin fraction back to 0.3.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::edited_instructions;
using testing::final_statistics;
using testing::JobEdit;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

using Hkl = std::array<int, 3>;

// A symmetry operator from its text ("-y+1/2,z+1/2,x"): rotation rows and translation.
struct Operator {
  std::array<std::array<int, 3>, 3> rotation{};
  std::array<double, 3> translation{};
};

Operator parse_operator(const std::string& text) {
  Operator op;
  std::size_t row = 0;
  int sign = 1;
  for (std::size_t i = 0; i < text.size() && row < 3; ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (c == ',') {
      ++row;
      sign = 1;
    } else if (c == '-' || c == '+') {
      sign = c == '-' ? -1 : 1;
    } else if (c >= 'x' && c <= 'z') {
      op.rotation[row][static_cast<std::size_t>(c - 'x')] = sign;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      int num = 0, den = 1;
      std::sscanf(text.c_str() + i, "%d/%d", &num, &den);
      op.translation[row] = sign * static_cast<double>(num) / den;
      while (i + 1 < text.size() && (std::isdigit(static_cast<unsigned char>(text[i + 1])) || text[i + 1] == '/')) ++i;
    }
  }
  return op;
}

// Reflection indices transform with the transposed rotation: h'_j = sum_i h_i R_ij.
Hkl transformed(const Operator& op, const Hkl& h) {
  Hkl out{};
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t i = 0; i < 3; ++i) out[j] += h[i] * op.rotation[i][j];
  return out;
}

// Calculated intensities of the true model from the independent reference computation
// (fc_true.tsv), spread over every symmetry equivalent; Friedel opposites that the list does
// not hold themselves (centrosymmetric groups) take the value of their mate.
struct ReferenceIntensities {
  std::vector<Operator> operators;
  std::map<Hkl, double> fc2;  // absolute scale
  std::vector<std::pair<Hkl, double>> unique;  // as listed, with the absolute sigma(Fo^2)

  bool absent(const Hkl& h) const {
    for (const Operator& op : operators)
      if (transformed(op, h) == h) {
        const double phase = h[0] * op.translation[0] + h[1] * op.translation[1] + h[2] * op.translation[2];
        if (std::fabs(phase - std::round(phase)) > 0.01) return true;
      }
    return false;
  }
  // Fc^2 of h: 0 for a systematic absence, nothing when h lies beyond the listed sphere.
  std::optional<double> at(const Hkl& h) const {
    if (const auto it = fc2.find(h); it != fc2.end()) return it->second;
    if (absent(h)) return 0.0;
    return std::nullopt;
  }
};

ReferenceIntensities read_reference(const fs::path& tsv) {
  ReferenceIntensities ref;
  std::istringstream in(read_file(tsv));
  std::vector<double> values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# symop ", 0) == 0) ref.operators.push_back(parse_operator(line.substr(8)));
    if (line.empty() || line[0] == '#' || line[0] == 'h') continue;
    std::istringstream words(line);
    Hkl h{};
    double fo2 = 0, sigma = 0, fc2 = 0;
    words >> h[0] >> h[1] >> h[2] >> fo2 >> sigma >> fc2;
    ref.unique.emplace_back(h, sigma);
    values.push_back(fc2);
    for (const Operator& op : ref.operators) ref.fc2[transformed(op, h)] = fc2;
  }
  for (std::size_t n = 0; n < values.size(); ++n)
    for (const Operator& op : ref.operators) {
      const Hkl e = transformed(op, ref.unique[n].first);
      ref.fc2.emplace(Hkl{-e[0], -e[1], -e[2]}, values[n]);
    }
  return ref;
}

// Overall scale k = (first free variable)^2 of an instruction file.
double overall_scale(const std::string& ins) {
  std::istringstream in(ins);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("FVAR", 0) == 0) {
      const double osf = std::stod(testing::words_of(line).at(1));
      return osf * osf;
    }
  return 1.0;
}

using TwinLaw = std::array<std::array<int, 3>, 3>;  // row i gives index i of the twin image

std::string twin_instruction(const TwinLaw& law) {
  std::ostringstream text;
  text << "TWIN";
  for (const auto& row : law)
    for (int v : row) text << ' ' << v;
  text << " 2";
  return text.str();
}

constexpr double kTwinFraction = 0.3;

// Writes the reflection file of a two-domain crystal of the synthetic job in `data`, on the
// scale of its true model. The twin components of one observation share its resolution, so
// the laws used here keep |h|: every image is then a listed reflection or an absence.
void write_twinned_data(const fs::path& data, const TwinLaw& law, const fs::path& hkl_file) {
  const ReferenceIntensities ref = read_reference(data / "fc_true.tsv");
  ASSERT_FALSE(ref.operators.empty());
  const double k = overall_scale(read_file(data / "true.ins"));
  std::ostringstream hkl;
  char record[64];
  for (const auto& [h, sigma] : ref.unique) {
    Hkl t{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) t[i] += law[i][j] * h[j];
    const std::optional<double> own = ref.at(h), image = ref.at(t);
    ASSERT_TRUE(own && image) << "twin image " << t[0] << ' ' << t[1] << ' ' << t[2] << " not listed";
    const double fo2 = k * ((1.0 - kTwinFraction) * *own + kTwinFraction * *image);
    std::snprintf(record, sizeof record, "%4d%4d%4d%8.2f%8.2f\n", h[0], h[1], h[2], fo2, std::max(0.01, k * sigma));
    hkl << record;
  }
  hkl << "   0   0   0    0.00    0.00\n";
  write_file(hkl_file, hkl.str());
}

// Runs the true model of the synthetic job in `data` against job.hkl in `dir` with the extra
// instructions, refined for `cycles`; returns the console output, result file and listing.
std::string run_true_model(const fs::path& data, const ScratchDir& dir, const std::vector<std::string>& extra,
                           int cycles = 0) {
  JobEdit edit;
  edit.cycles = cycles;
  edit.before_hklf = extra;
  write_file(dir / "job.ins", edited_instructions(read_file(data / "true.ins"), edit));
  const auto r = run_kramol(dir.path(), "job");
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output + read_file(dir / "job.res") + read_file(dir / "job.lst");
}

struct TwinCase {
  const char* name;
  const char* synthetic_job;
  TwinLaw law;
  double wr2_without_law;  // the least misfit when the law is left out
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class TwinnedJob : public ::testing::TestWithParam<TwinCase> {
 protected:
  void SetUp() override {
    data_ = fs::path(KRAMOL_SHARED_DATA) / "synthetic" / GetParam().synthetic_job;
    if (!fs::exists(data_ / "fc_true.tsv")) GTEST_SKIP() << "synthetic data not present";
    write_twinned_data(data_, GetParam().law, dir_ / "job.hkl");
  }
  std::string run(const std::vector<std::string>& extra, int cycles = 0) {
    return run_true_model(data_, dir_, extra, cycles);
  }

  fs::path data_;
  ScratchDir dir_;
};

TEST_P(TwinnedJob, true_model_with_the_twin_law_fits_exactly) {
  const std::string text = run({twin_instruction(GetParam().law), "BASF 0.3"});
  const auto passes = testing::pass_wr2(text);
  ASSERT_FALSE(passes.empty());
  EXPECT_LT(passes.back().wr2, 0.001);
  const auto s = final_statistics(text);
  ASSERT_TRUE(s.r1_gt) << "final statistics lines missing";
  EXPECT_LT(*s.r1_gt, 0.005);
}

// The data are free of noise: as the fit nears them the esds shrink with the misfit, and the
// shift/esd limit lets the last thousandths of the fraction come in small steps, a number of them
// that depends on the rounding of the arithmetic (8 cycles end at 0.3034 without multiply-adds).
TEST_P(TwinnedJob, twin_fraction_refines_to_the_fraction_of_the_data) {
  const std::string text = run({twin_instruction(GetParam().law), "BASF 0.5"}, 20);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(\nBASF +([0-9.]+))"))) << "no BASF in the result file";
  EXPECT_NEAR(std::stod(m[1]), kTwinFraction, 0.002);
  const auto s = final_statistics(text);
  ASSERT_TRUE(s.r1_gt) << "final statistics lines missing";
  EXPECT_LT(*s.r1_gt, 0.005);
}

TEST_P(TwinnedJob, true_model_without_the_twin_law_does_not_fit) {
  const auto passes = testing::pass_wr2(run({}));
  ASSERT_FALSE(passes.empty());
  EXPECT_GT(passes.back().wr2, GetParam().wr2_without_law);
}

constexpr TwinLaw kTwoFold110 = {{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}};
constexpr TwinLaw kInversion = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};

// Pa-3: the two-fold axis along [110] belongs to the cubic lattice but not to the Laue group m-3
// (a merohedral twin). P2(1)2(1)2(1) with Br at Cu K-alpha: domains of both hands (an inversion
// twin), which differ only by the anomalous scattering.
INSTANTIATE_TEST_SUITE_P(Laws, TwinnedJob,
                         ::testing::Values(TwinCase{"merohedral_pa3", "pa3bar_cubic", kTwoFold110, 0.1},
                                           TwinCase{"inversion_p212121", "p212121_br_cu", kInversion, 0.01}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the twin law the inversion twin shows as the absolute-structure parameter: the
// fraction of the inverted domain.
TEST(InversionTwin, untwinned_model_reads_the_inverted_fraction_as_flack_x) {
  const fs::path data = fs::path(KRAMOL_SHARED_DATA) / "synthetic" / "p212121_br_cu";
  if (!fs::exists(data / "fc_true.tsv")) GTEST_SKIP() << "synthetic data not present";
  ScratchDir dir;
  write_twinned_data(data, kInversion, dir / "job.hkl");
  const std::string text = run_true_model(data, dir, {});
  const auto flack = testing::quotient_flack(text);
  ASSERT_TRUE(flack) << "no Flack x line from quotients";
  EXPECT_NEAR(flack->x, kTwinFraction, 0.005);
  EXPECT_NE(text.find(" ** Possible inversion twin or centrosymmetric space group **"), std::string::npos);
}

}  // namespace
}  // namespace kramol
