// Flack x from Friedel-pair quotients: pairing of symmetry equivalents of both hands, selection,
// the fit on data from a model and from its inverse, the choice against the classical estimate
// and the result, advice and warning lines.
#include "solve/friedel_quotients.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

// Each record carries one extra word as a trailer for the count and the continuation flag.
constexpr Word kN = 16;  // refl_block_length: 15 reflections per record

using Rotation = std::array<float, 9>;  // by rows
constexpr Rotation kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr Rotation kTwofoldB{-1, 0, 0, 0, 1, 0, 0, 0, -1};  // -x, y, -z (point group 2)

// f is written to the fc_factor column and defaults to 1.
struct Obs {
  int h, k, l;
  float fo2, sigma, fc2;
  float f = 1.0f;
};

// Friedel pairs (g 1 1) / (-g -1 -1), g = first..first+groups-1, whose observed
// quotients are exactly (1 - 2 x0) times the calculated ones; `noise` adds +-noise to alternate
// observed quotients. I+ + I- = 200 and sigma = 1 throughout.
std::vector<Obs> exact_pairs(int groups, double x0, double noise = 0.0, int first = 1) {
  std::vector<Obs> list;
  for (int g = first; g < first + groups; ++g) {
    const double c_plus = 100.0 + 5.0 * g, c_minus = 100.0 - 3.0 * g;
    const double q_obs = (1.0 - 2.0 * x0) * (c_plus - c_minus) / (c_plus + c_minus) + (g % 2 == 0 ? noise : -noise);
    list.push_back({g, 1, 1, static_cast<float>(100.0 * (1.0 + q_obs)), 1.0f, static_cast<float>(c_plus)});
    list.push_back({-g, -1, -1, static_cast<float>(100.0 * (1.0 - q_obs)), 1.0f, static_cast<float>(c_minus)});
  }
  return list;
}

// A classical s.u. of 999.99 lets any quotient estimate win. The default symmetry is the identity
// alone, and every reflection column is allocated kN long.
class FriedelQuotientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    units().close_all();
    run_state = RunState{};
    units().set_console([this](std::string_view s) { console_.append(s); });
    units().open_scratch(kUnitScratch2);
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    A.allocate(400);
    aux.clear();
    A.real(kOverallScale) = 1.0f;
    A.real(kNoncentroFlag) = 1.0f;
    A.real(kFlackX) = 0.5f;
    A.real(kFlackSu) = 999.99f;  // no classical value: the quotient estimate is taken
    set_operators({kIdentity});
    ws_.refl_block_length = kN;
    ReflectionBuffers& r = ws_.buffers;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l}) c->allocate(kN);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_s2, &r.refl_lambda, &r.refl_fc_b, &r.refl_fc2,
                          &r.refl_fc_factor}) {
      c->allocate(kN);
    }
  }
  void TearDown() override {
    units().close_all();
    units().reset_console();
  }

  // symop_last is set so that the operator list holds exactly the given rotations. rotation(i, j)
  // is 1-based, filled row by row.
  void set_operators(const std::vector<Rotation>& rotations) {
    run_state.symop_last = kFirstSymop + kSymopWords * (static_cast<Word>(rotations.size()) - 1);
    auto op = symop_records(A, run_state).begin();
    for (const Rotation& r : rotations) {
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) (*op).rotation(i, j) = r[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
      ++op;
    }
  }

  // The final reflection list as the final pass leaves it: records of kN - 1 reflections, the
  // count in h(N) and k(N), l(N) = 1 when another record follows.
  void write_list(const std::vector<Obs>& list) {
    Units& u = units();
    u.rewind(kUnitScratch2);
    std::size_t next = 0;
    do {
      std::vector<std::int32_t> h(kN, 0), k(kN, 0), l(kN, 0);
      std::vector<float> fo2(kN, 0), sigma(kN, 0), s2(kN, 0), fc_a(kN, 0), fc_b(kN, 0), fc2(kN, 0), f(kN, 0);
      std::size_t i = 0;
      for (; i < static_cast<std::size_t>(kN - 1) && next < list.size(); ++i, ++next) {
        const Obs& o = list[next];
        h[i] = o.h, k[i] = o.k, l[i] = o.l;
        fo2[i] = o.fo2, sigma[i] = o.sigma, fc2[i] = o.fc2, f[i] = o.f, s2[i] = 0.1f;
      }
      h[kN - 1] = k[kN - 1] = static_cast<std::int32_t>(i);
      l[kN - 1] = next < list.size() ? 1 : 0;
      const auto n = static_cast<std::size_t>(kN);
      u.write_record(kUnitScratch2, {record_field(h.data(), n), record_field(k.data(), n), record_field(l.data(), n),
                                     record_field(fo2.data(), n), record_field(sigma.data(), n),
                                     record_field(s2.data(), n), record_field(fc_a.data(), n),
                                     record_field(fc_b.data(), n), record_field(fc2.data(), n),
                                     record_field(f.data(), n)});
    } while (next < list.size());
    u.rewind(kUnitScratch2);
  }

  void run() { flack_from_friedel_quotients(ws_); }
  void run_on(const std::vector<Obs>& list) {
    write_list(list);
    run();
  }

  std::string listing() {
    units().flush(kUnitLst);
    return testing::read_file(dir_ / "job.lst");
  }
  bool console_has(std::string_view text) const { return console_.find(text) != std::string::npos; }

  testing::ScratchDir dir_;
  Workspace ws_;
  WorkArray& A = ws_.A;
  AuxRecord& aux = ws_.aux_param_record;
  std::string console_;
};

TEST_F(FriedelQuotientFixture, EquivalentsOfBothHandsAreAveragedWithWeightsIntoOneQuotient) {
  // Under the twofold, (h, k, l) and (-h, k, -l) are the same hand. For the plus hand the readings
  // Fo²-5 at weight 1 and Fo²+20 at weight 0.25 average to (Fo²-5 + 0.25Fo² + 5)/1.25 = Fo²
  // exactly. Doubling k leaves Fc² unchanged.
  set_operators({kIdentity, kTwofoldB});
  const double x0 = 0.1;
  std::vector<Obs> list;
  for (const Obs& o : exact_pairs(10, x0)) {
    // Each hand measured twice: as itself with sigma 1 and as its twofold image with another
    // sigma; the readings straddle the true value so that only the weighted mean recovers it.
    const bool plus = o.h > 0;
    const float s2 = plus ? 2.0f : 0.5f;  // weights 1 and 1/s2²
    const float w_ratio = 1.0f / (s2 * s2);
    const float delta = 5.0f;
    list.push_back({o.h, 2 * o.k, o.l, o.fo2 - delta, 1.0f, o.fc2});
    list.push_back({-o.h, 2 * o.k, -o.l, o.fo2 + delta / w_ratio, s2, o.fc2});
  }
  // Centric pairs (h0l is its own Friedel opposite under the twofold) and an unpaired reflection
  // give no quotient.
  list.push_back({3, 0, 1, 150.0f, 1.0f, 100.0f});
  list.push_back({-3, 0, -1, 50.0f, 1.0f, 100.0f});
  list.push_back({4, 0, -2, 80.0f, 1.0f, 60.0f});
  list.push_back({7, 5, 3, 90.0f, 1.0f, 80.0f});
  run_on(list);

  EXPECT_EQ(aux(kParsonsQuotientCount), 10.0f);
  EXPECT_NEAR(A.real(kFlackX), x0, 1e-4);
  EXPECT_LT(A.real(kFlackSu), 1e-3f);
  EXPECT_EQ(aux(kFlackMethod), 0.0f);
  // Exact data leave a zero s.u. The listing line repeats the result without the "Flack x ="
  // prefix.
  EXPECT_EQ(console_, " Flack x =    0.100(0) from 10 selected quotients (Parsons' method)\n");
  EXPECT_EQ(listing(), "              0.100(0) from 10 selected quotients (Parsons' method)\n");
}

struct SelectionCase {
  const char* name;
  float fo2, sigma, fc2;  // of the reference member of an eleventh pair; overall scale k = 2
  float quotients;
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class FriedelQuotientSelection : public FriedelQuotientFixture, public ::testing::WithParamInterface<SelectionCase> {};

// The opposite member is held at Fo² 90, Fc² 40. With k = 2, Fo² = 6 = 3σ passes and 5.999 fails;
// 2 × 3 = 6 passes and 2 × 2.9999 fails. A zero or negative sigma drops the pair.
TEST_P(FriedelQuotientSelection, BothFo2AndScaledFc2MustReachThreeSigma) {
  const SelectionCase& c = GetParam();
  A.real(kOverallScale) = 2.0f;
  std::vector<Obs> list = exact_pairs(10, 0.1);
  list.push_back({20, 1, 1, c.fo2, c.sigma, c.fc2});
  list.push_back({-20, -1, -1, 90.0f, 1.0f, 40.0f});
  run_on(list);
  EXPECT_EQ(aux(kParsonsQuotientCount), c.quotients);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, FriedelQuotientSelection,
    ::testing::Values(SelectionCase{"fo2_exactly_3_sigma", 6.0f, 2.0f, 50.0f, 11.0f},
                      SelectionCase{"fo2_just_below_3_sigma", 5.999f, 2.0f, 50.0f, 10.0f},
                      SelectionCase{"k_fc2_exactly_3_sigma", 50.0f, 2.0f, 3.0f, 11.0f},
                      SelectionCase{"k_fc2_just_below_3_sigma", 50.0f, 2.0f, 2.9999f, 10.0f},
                      SelectionCase{"zero_sigma_skipped", 50.0f, 0.0f, 50.0f, 10.0f},
                      SelectionCase{"negative_sigma_skipped", 50.0f, -1.0f, 50.0f, 10.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten quotients give a result. With nine, the method is marked too-few and the classical x and
// s.u. set before the run are left unchanged.
TEST_F(FriedelQuotientFixture, TenQuotientsGiveAResultNineTheTooFewLine) {
  run_on(exact_pairs(10, 0.3));
  EXPECT_EQ(aux(kParsonsQuotientCount), 10.0f);
  EXPECT_NEAR(A.real(kFlackX), 0.3f, 1e-4);
  EXPECT_TRUE(console_has(" Flack x =    0.300("));

  console_.clear();
  A.real(kFlackX) = 0.05f;
  A.real(kFlackSu) = 0.02f;
  run_on(exact_pairs(9, 0.3));
  EXPECT_EQ(aux(kParsonsQuotientCount), 9.0f);
  EXPECT_EQ(aux(kFlackMethod), kFlackMethodTooFew);
  EXPECT_EQ(A.real(kFlackX), 0.05f);
  EXPECT_EQ(A.real(kFlackSu), 0.02f);
  EXPECT_EQ(console_, " ** Only 9 quotients: too few to estimate Flack x by Parsons' method **\n");
}

// Twelve exact pairs yield no quotient once the non-centrosymmetric flag is 0.
TEST_F(FriedelQuotientFixture, CentrosymmetricStructureHasNoQuotients) {
  A.real(kNoncentroFlag) = 0.0f;
  run_on(exact_pairs(12, 0.0));
  EXPECT_EQ(aux(kParsonsQuotientCount), 0.0f);
  EXPECT_EQ(aux(kFlackMethod), kFlackMethodTooFew);
  EXPECT_TRUE(console_has(" ** Only 0 quotients: too few"));
}

// s.u. digits are rounded: 0.0449 gives 45 and 0.0004 gives 0. 0.9995 rounds to 1000 and, like
// 7.5, is capped at 999.
TEST(ParsonsResultText, SuDigitsAreRoundedAndCapped) {
  const struct {
    float su;
    std::int64_t q;
    const char* text;
  } cases[] = {
      {0.045f, 1234, "(45) from 1234 selected quotients (Parsons' method)"},
      {0.0449f, 10, "(45) from 10 selected quotients (Parsons' method)"},
      {0.0004f, 10, "(0) from 10 selected quotients (Parsons' method)"},
      {0.9995f, 10, "(999) from 10 selected quotients (Parsons' method)"},
      {7.5f, 12, "(999) from 12 selected quotients (Parsons' method)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsons_result_text(c.su, c.q), c.text) << c.su;
}

// The noise makes the quotient s.u. nonzero. The second run offers a classical s.u. equal to it,
// and the tie keeps the classical x of 0.31 and prints the advice.
TEST_F(FriedelQuotientFixture, EqualClassicalSuKeepsTheClassicalValue) {
  const std::vector<Obs> list = exact_pairs(12, 0.25, 0.01);
  run_on(list);
  const float su = A.real(kFlackSu);
  ASSERT_GT(su, 0.001f);
  ASSERT_LT(su, 0.5f);
  EXPECT_NEAR(A.real(kFlackX), 0.25f, 3.0f * su);
  EXPECT_EQ(aux(kFlackMethod), 0.0f);
  EXPECT_FALSE(console_has(kClassicalPreferred));

  console_.clear();
  A.real(kFlackX) = 0.31f;
  A.real(kFlackSu) = su;
  run_on(list);
  EXPECT_EQ(A.real(kFlackX), 0.31f);
  EXPECT_EQ(A.real(kFlackSu), su);
  EXPECT_EQ(aux(kFlackMethod), kFlackMethodClassical);
  EXPECT_TRUE(console_has(std::string(kClassicalPreferred) + "\n"));
}

// With a classical s.u. below the quotient one the classical value is kept. 400 of 1000 possible
// Friedel pairs print the too-few-pairs advice in place of the usual one, and 500 of 1000 print
// the usual advice.
TEST_F(FriedelQuotientFixture, FewMeasuredFriedelPairsReplaceTheClassicalAdvice) {
  const struct {
    float found, possible;
    std::string_view advice;
  } cases[] = {{400.0f, 1000.0f, kTooFewFriedelPairs}, {500.0f, 1000.0f, kClassicalPreferred}};
  const std::vector<Obs> list = exact_pairs(12, 0.25, 0.01);
  for (const auto& c : cases) {
    console_.clear();
    aux(kFlackMethod) = 0.0f;
    aux(kFriedelPairsFound) = c.found;
    aux(kFriedelPairsPossible) = c.possible;
    A.real(kFlackX) = 0.02f;
    A.real(kFlackSu) = 0.001f;  // lower than the quotient s.u.
    run_on(list);
    EXPECT_EQ(aux(kFlackMethod), kFlackMethodClassical);
    EXPECT_TRUE(console_has(c.advice)) << c.found;
    EXPECT_EQ(console_has(kClassicalPreferred), c.advice == kClassicalPreferred) << c.found;
  }
}

// With Fc² = 100 for both hands every calculated quotient is zero. All 12 pairs are counted, yet
// the no-signal line is printed and the classical x and s.u. are kept.
TEST_F(FriedelQuotientFixture, NoAnomalousSignalKeepsTheClassicalValueWithoutDividingByZero) {
  std::vector<Obs> list = exact_pairs(12, 0.0);
  for (Obs& o : list) o.fc2 = 100.0f;  // every calculated quotient zero
  A.real(kFlackX) = 0.1f;
  A.real(kFlackSu) = 0.2f;
  run_on(list);
  EXPECT_EQ(aux(kParsonsQuotientCount), 12.0f);
  EXPECT_EQ(aux(kFlackMethod), kFlackMethodClassical);
  EXPECT_EQ(A.real(kFlackX), 0.1f);
  EXPECT_EQ(A.real(kFlackSu), 0.2f);
  EXPECT_EQ(console_, std::string(kParsonsNoSignal) + "\n" + std::string(kClassicalPreferred) + "\n");
}

TEST(AbsoluteStructureWarning, FollowsXAndItsSu) {
  const struct {
    float x, u;
    std::string_view warning;
  } cases[] = {
      {0.14f, 0.05f, {}},
      {0.72f, 0.05f, kAbsoluteStructureInvert},
      {0.45f, 0.05f, kAbsoluteStructureUndetermined},
      {0.3f, 0.05f, kAbsoluteStructureTwin},
      {0.0f, 0.6f, kAbsoluteStructureUndetermined},
      {1.0f, 0.6f, kAbsoluteStructureUndetermined},
  };
  // x = 0.72 with s.u. 0.05 asks for inversion, 0.45 is undetermined and 0.3 suggests a twin. An
  // s.u. of 0.6 is undetermined even at x = 0 or 1.
  for (const auto& c : cases) EXPECT_EQ(absolute_structure_warning(c.x, c.u), c.warning) << c.x << " " << c.u;
}

// The empty list still writes one record with count 0. The console gets the too-few line and the
// warning; the listing adds a blank line before the warning.
TEST_F(FriedelQuotientFixture, WarningFollowsABlankLineOnTheListingOnly) {
  A.real(kFlackX) = 0.72f;
  A.real(kFlackSu) = 0.05f;
  run_on({});
  const std::string too_few = " ** Only 0 quotients: too few to estimate Flack x by Parsons' method **\n";
  const std::string warning = std::string(kAbsoluteStructureInvert) + "\n";
  EXPECT_EQ(console_, too_few + warning);
  EXPECT_EQ(listing(), too_few + " \n" + warning);
}

// Intensities of a small non-centrosymmetric model in point group 2 with one anomalous scatterer,
// computed by summing over the atoms and both operators.
class ModelData {
 public:
  // Sums f0 + i f'' over each atom and its (-x, y, -z) image; the imaginary part makes I(h) differ
  // from I(-h), and the atom with f'' = 4 carries most of that difference.
  double intensity(int h, int k, int l) const {
    std::complex<double> f{};
    for (const Atom& a : atoms_) {
      for (const auto& xyz : {a.xyz, std::array<double, 3>{-a.xyz[0], a.xyz[1], -a.xyz[2]}}) {
        const double phase = 2.0 * std::numbers::pi * (h * xyz[0] + k * xyz[1] + l * xyz[2]);
        f += std::complex<double>(a.f0, a.fdp) * std::polar(1.0, phase);
      }
    }
    return std::norm(f);
  }

 private:
  struct Atom {
    std::array<double, 3> xyz;
    double f0, fdp;
  };
  std::vector<Atom> atoms_{{{0.11, 0.23, 0.31}, 30.0, 4.0},
                           {{0.37, 0.71, 0.13}, 8.0, 0.05},
                           {{0.62, 0.41, 0.83}, 7.0, 0.03},
                           {{0.83, 0.07, 0.54}, 6.0, 0.02}};
};

TEST_F(FriedelQuotientFixture, DataOfTheModelGiveXNearZeroAndOfTheInvertedModelNearOne) {
  set_operators({kIdentity, kTwofoldB});
  const float scale = 2.5f;
  A.real(kOverallScale) = scale;
  const ModelData model;
  // Inverted data take Fo² from I(-h), the intensity of the inverted model, while Fc² stays that
  // of the model, so x should come out near 1.
  for (const bool inverted : {false, true}) {
    std::vector<Obs> list;
    int n = 0;
    for (int h = -3; h <= 3; ++h)
      for (int k = -3; k <= 3; ++k)
        for (int l = -3; l <= 3; ++l) {
          if (h == 0 && k == 0 && l == 0) continue;
          const double calc = model.intensity(h, k, l);
          const double true_obs = inverted ? model.intensity(-h, -k, -l) : calc;
          const double noise = 0.004 * ((n++ * 37) % 11 - 5) / 5.0;  // within +-0.4 %
          const float fo2 = static_cast<float>(scale * true_obs * (1.0 + noise));
          // sigma is 0.4 % of Fo² plus 0.01.
          list.push_back({h, k, l, fo2, 0.004f * fo2 + 0.01f, static_cast<float>(calc)});
        }
    console_.clear();
    // x and s.u. are reset on each pass, so the quotient estimate is taken both times; the invert
    // warning appears only for the inverted data.
    A.real(kFlackX) = 0.5f;
    A.real(kFlackSu) = 999.99f;
    run_on(list);
    // Acentric pairs: the 294 reflections with k != 0 in 72 orbits of four and 3 of two (0k0).
    EXPECT_EQ(aux(kParsonsQuotientCount), 75.0f);
    EXPECT_NEAR(A.real(kFlackX), inverted ? 1.0f : 0.0f, 0.03f) << inverted;
    EXPECT_LT(A.real(kFlackSu), 0.03f);
    EXPECT_EQ(console_has(kAbsoluteStructureInvert), inverted);
  }
}

}  // namespace
}  // namespace kramol
