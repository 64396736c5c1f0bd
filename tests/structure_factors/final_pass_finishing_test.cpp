// Final-pass finishing: Fc and the Friedel difference from a two-atom model computed here with
// complex numbers, the twin combination with BASF 0.3, the corrections against the refinement-pass
// finishing, the agreement sums of a hand-worked chunk, the absolute-structure fit of data computed
// from the model and from its inverse, and the LIST 7 line layout.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "structure_factors/fc_finishing.hpp"
#include "structure_factors/final_pass_finishing.hpp"
#include "structure_factors/pass_sums.hpp"

namespace kramol {
namespace {

constexpr Word kArrayLength = 400;
constexpr Word kRestrEnd = 300;  // the BASF values follow from word 301

// A final-pass chunk of m reflections, every column with its own storage.
struct Chunk {
  int m;
  std::vector<float> a_plus, b_plus, a_minus, b_minus, fc_real, fc_imag, weight, abs_u, abs_v, obs, fo2, sigma,
      fc2, s2, lambda, H, K, L, fc_factor;
  std::vector<std::int32_t> batch, h, k, l;
  explicit Chunk(int m_)
      : m(m_), a_plus(m), b_plus(m), a_minus(m), b_minus(m), fc_real(m), fc_imag(m), weight(m), abs_u(m),
        abs_v(m), obs(m), fo2(m), sigma(m), fc2(m), s2(m, 0.1f), lambda(m, 0.71f), H(m), K(m), L(m),
        fc_factor(m), batch(m, 1), h(m), k(m), l(m) {}
  FinalChunk view(int refined, int kept) {
    FinalChunk f;
    f.a_plus = a_plus.data(), f.b_plus = b_plus.data(), f.a_minus = a_minus.data(), f.b_minus = b_minus.data();
    f.fc_real = fc_real.data(), f.fc_imag = fc_imag.data(), f.weight = weight.data();
    f.abs_u = abs_u.data(), f.abs_v = abs_v.data(), f.obs = obs.data();
    f.fo2 = fo2.data(), f.sigma = sigma.data(), f.fc2 = fc2.data(), f.s2 = s2.data(), f.lambda = lambda.data();
    f.h2pi = H.data(), f.k2pi = K.data(), f.l2pi = L.data();
    f.batch = batch.data(), f.h = h.data(), f.k = k.data(), f.l = l.data(), f.fc_factor = fc_factor.data();
    f.m = m, f.refined = refined, f.kept = kept;
    return f;
  }
};

class FinalFinishingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_restr_end_ = run_state.restr_end;
    saved_basf_last_ = run_state.basf_last;
    A_.allocate(kArrayLength);
    aux_.clear();
    A_.real(kOverallScale) = 1.0f;
    A_.real(kWghtQConstant) = 1.0f;  // w = 1/(σ/k)² with every WGHT term 0
    A_.real(kExtiSwatG) = kExtiNotGiven;
    A_.real(kSwatU) = kNotGivenNegative;
    A_.real(kNoncentroFlag) = 1.0f;
    A_.real(kListFscale) = 1.0f;
    set_basf({});
  }
  void TearDown() override {
    run_state.restr_end = saved_restr_end_;
    run_state.basf_last = saved_basf_last_;
  }
  void set_basf(const std::vector<float>& values) {
    run_state.restr_end = kRestrEnd;
    run_state.basf_last = kRestrEnd + static_cast<Word>(values.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < values.size(); ++i) {
      A_.real(kRestrEnd + 1 + static_cast<Word>(i)) = values[i];
      sum += values[i];
    }
    A_.real(kTwinFrac1) = 1.0f - sum;
  }
  // Runs finish_final_pass_columns on the whole chunk and returns its thread sums.
  void finish(Chunk& c, int refined, int kept, TwinLines* lines = nullptr) {
    f_ = c.view(refined, kept);
    finish_final_pass_columns(f_, A_, aux_, sums_, final_sums_, lines);
  }

  WorkArray A_;
  AuxRecord aux_;
  ThreadPassSums sums_;
  FinalPassSums final_sums_;
  FinalChunk f_;
  Word saved_restr_end_ = 0, saved_basf_last_ = 0;
};

using cplx = std::complex<double>;

// Two atoms, the second an anomalous scatterer: F(h) = Σ (f + i f'')·exp(2πi h·x) over the atoms.
struct TwoAtomModel {
  double f1 = 10.0, f2 = 6.0, fpp2 = 3.0;
  double x1[3] = {0.11, 0.23, 0.37}, x2[3] = {0.41, 0.07, 0.29};
  cplx F(int h, int k, int l) const {
    const auto phase = [&](const double* x) { return 2.0 * std::numbers::pi * (h * x[0] + k * x[1] + l * x[2]); };
    return f1 * std::exp(cplx(0, phase(x1))) + cplx(f2, fpp2) * std::exp(cplx(0, phase(x2)));
  }
};

// ---------------------------------------------------------------------------------------------
// Structure factors.

TEST_F(FinalFinishingFixture, FriedelDifferenceIsIntensityOfOppositeMinusIntensityOfReflection) {
  const TwoAtomModel model;
  const int hkl[3][3] = {{1, 2, 3}, {2, -1, 4}, {0, 3, -2}};
  Chunk c(3);
  for (int i = 0; i < 3; ++i) {
    const cplx plus = model.F(hkl[i][0], hkl[i][1], hkl[i][2]);
    const cplx minus = model.F(-hkl[i][0], -hkl[i][1], -hkl[i][2]);
    c.a_plus[i] = static_cast<float>(plus.real()), c.b_plus[i] = static_cast<float>(plus.imag());
    c.a_minus[i] = static_cast<float>(minus.real()), c.b_minus[i] = static_cast<float>(minus.imag());
    c.fo2[i] = 100.0f, c.sigma[i] = 5.0f;
  }
  finish(c, 3, 3);
  for (int i = 0; i < 3; ++i) {
    const cplx plus = model.F(hkl[i][0], hkl[i][1], hkl[i][2]);
    const cplx minus = model.F(-hkl[i][0], -hkl[i][1], -hkl[i][2]);
    EXPECT_NEAR(c.fc2[i], std::norm(plus), 1e-4 * std::norm(plus)) << i;
    EXPECT_NEAR(c.a_minus[i], std::norm(minus) - std::norm(plus), 2e-3) << i;
    EXPECT_GT(std::fabs(c.a_minus[i]), 1.0f) << "the model must show anomalous differences";
    // The printed Fc averages h and the conjugate of -h, which cancels the anomalous part.
    EXPECT_NEAR(c.fc_real[i], 0.5 * (plus.real() + minus.real()), 1e-4) << i;
    EXPECT_NEAR(c.fc_imag[i], 0.5 * (plus.imag() - minus.imag()), 1e-4) << i;
    EXPECT_EQ(c.fc_factor[i], 1.0f);  // untwinned
  }
  EXPECT_EQ(f_.kept, 3);
}

TEST_F(FinalFinishingFixture, CentrosymmetricStructureHasRealFcAndNoFriedelDifference) {
  A_.real(kNoncentroFlag) = 0.0f;
  Chunk c(1);
  c.a_plus[0] = -7.0f, c.b_plus[0] = 0.0f, c.a_minus[0] = -7.0f, c.b_minus[0] = 0.0f;
  c.fo2[0] = 50.0f, c.sigma[0] = 2.0f;
  finish(c, 1, 1);
  EXPECT_FLOAT_EQ(c.fc2[0], 49.0f);
  EXPECT_FLOAT_EQ(c.fc_real[0], -7.0f);
  EXPECT_EQ(c.fc_imag[0], 0.0f);
  EXPECT_EQ(c.a_minus[0], 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Twin combination.

// Group 1 and 2: a component-2 member and the own component-1 member; group 3: own member only.
Chunk twin_chunk() {
  Chunk c(5);
  const std::int32_t batch[5] = {-2, 1, -2, 1, 1};
  const float a[5] = {10.0f, 20.0f, 4.0f, 8.0f, 5.0f};
  for (int i = 0; i < 5; ++i) {
    c.batch[i] = batch[i], c.a_plus[i] = a[i], c.a_minus[i] = a[i];
    c.h[i] = i + 1, c.k[i] = -2, c.l[i] = 3;
    c.fo2[i] = 300.0f + i, c.sigma[i] = 10.0f + i, c.s2[i] = 0.01f * (i + 1);
  }
  return c;
}

TEST_F(FinalFinishingFixture, TwinGroupsCombineWithBasfFractionsIntoOneEntryEach) {
  A_.real(kTwinN) = 2.0f;
  set_basf({0.3f});
  Chunk c = twin_chunk();
  finish(c, 2, 4);  // positions 1-2 refined, 3-4 free-R, 5 not refined
  ASSERT_EQ(f_.kept, 3);
  EXPECT_EQ(f_.refined, 1);
  const float expected[3] = {0.7f * 400.0f + 0.3f * 100.0f, 0.7f * 64.0f + 0.3f * 16.0f, 0.7f * 25.0f};
  const float own[3] = {400.0f, 64.0f, 25.0f};
  const int own_position[3] = {1, 3, 4};
  for (int j = 0; j < 3; ++j) {
    EXPECT_FLOAT_EQ(c.fc2[j], expected[j]) << j;
    EXPECT_FLOAT_EQ(c.fc_factor[j], own[j] / expected[j]) << j;
    EXPECT_EQ(c.h[j], own_position[j] + 1) << "indices of the observing member";
    EXPECT_FLOAT_EQ(c.fo2[j], 300.0f + own_position[j]) << j;
  }
  // One free-R entry, two others.
  EXPECT_EQ(final_sums_.n_free_all, 1.0);
  EXPECT_EQ(sums_.n_data, 2.0);
}

TEST_F(FinalFinishingFixture, TwinFractionsWithoutBasfAreOneOverNAndNonPositiveSumsUseTheFloor) {
  A_.real(kTwinN) = 2.0f;
  Chunk c = twin_chunk();
  finish(c, 5, 5);
  EXPECT_FLOAT_EQ(c.fc2[0], 0.5f * 400.0f + 0.5f * 100.0f);

  // Negative fractions: no positive contribution, fc_factor = Fc²(own)/0.000001.
  set_basf({-0.1f});
  A_.real(kTwinFrac1) = -0.2f;
  Chunk n = twin_chunk();
  finish(n, 5, 5);
  EXPECT_FLOAT_EQ(n.fc2[0], -0.2f * 400.0f - 0.1f * 100.0f);
  EXPECT_FLOAT_EQ(n.fc_factor[0], 400.0f / kTwinMinimumPositiveSum);
}

// ---------------------------------------------------------------------------------------------
// Corrections: the same values as the refinement-pass finishing gives for the same reflection.

struct CorrectionCase {
  const char* name;
  float g, swat_u, s2, s2_floor;
  bool ansc;
};

TEST_F(FinalFinishingFixture, CorrectionsMatchTheRefinementPassFinishing) {
  const CorrectionCase cases[] = {
      {"EXTI", 0.05f, kNotGivenNegative, 0.2f, 0.0f, false},
      {"SWAT above the floor", 0.8f, 2.5f, 0.05f, 0.01f, false},
      {"SWAT below the floor", 0.8f, 2.5f, 0.004f, 0.01f, false},
      {"ANSC", kExtiNotGiven, kNotGivenNegative, 0.2f, 0.0f, true},
  };
  for (const CorrectionCase& cc : cases) {
    A_.real(kExtiSwatG) = cc.g;
    A_.real(kSwatU) = cc.swat_u;
    A_.real(kSwatS2Floor) = cc.s2_floor;
    aux_.clear();
    if (cc.ansc) {
      const float g[6] = {1.6e-3f, 1.3e-3f, 1.1e-3f, 2.0e-4f, -3.0e-4f, 1.5e-4f};
      const float u[6] = {0.02f, -0.01f, 0.015f, 0.004f, 0.0f, -0.003f};
      aux_(kAnscNparam) = 6.0f;
      for (int j = 0; j < 6; ++j) aux_(kAnscParams + j) = u[j], aux_(kRecipMetricOrig + j) = g[j];
    }
    Chunk c(1);
    c.a_plus[0] = 30.0f, c.b_plus[0] = -12.0f, c.a_minus[0] = 30.0f, c.b_minus[0] = 12.0f;
    c.fo2[0] = 900.0f, c.sigma[0] = 20.0f, c.s2[0] = cc.s2, c.lambda[0] = 0.71f;
    c.H[0] = 6.2831855f * 3, c.K[0] = 6.2831855f * -2, c.L[0] = 6.2831855f * 5;
    finish(c, 1, 1);

    // The refinement pass, with s² raised to the floor where the final pass raises it.
    std::vector<float> a{30.0f}, b{-12.0f}, chain(1), ud(1), gd(1), obs(1), base(1), row1(1), fo2{900.0f},
        sigma{20.0f}, fc2(1), s2{cc.swat_u > -998.0f ? std::max(cc.s2, cc.s2_floor) : cc.s2}, lambda{0.71f};
    std::vector<float> H{c.H[0]}, K{c.K[0]}, L{c.L[0]};
    std::vector<std::int32_t> batch{1};
    FinishingColumns fc;
    fc.a = a.data(), fc.b = b.data(), fc.chain = chain.data(), fc.u_deriv = ud.data(), fc.g_deriv = gd.data();
    fc.obs = obs.data(), fc.fc2_base = base.data(), fc.row1 = row1.data(), fc.fo2 = fo2.data();
    fc.sigma = sigma.data(), fc.fc2 = fc2.data(), fc.s2 = s2.data(), fc.lambda = lambda.data();
    fc.h2pi = H.data(), fc.k2pi = K.data(), fc.l2pi = L.data(), fc.batch = batch.data(), fc.m = 1;
    ThreadPassSums refinement;
    finish_untwinned_fc2(fc, A_, aux_, refinement);

    EXPECT_FLOAT_EQ(c.fc2[0], fc2[0]) << cc.name;
    EXPECT_FLOAT_EQ(c.fo2[0], fo2[0]) << cc.name;
    EXPECT_FLOAT_EQ(c.sigma[0], sigma[0]) << cc.name;
    EXPECT_FLOAT_EQ(static_cast<float>(sums_.sum_w_fo4), static_cast<float>(refinement.sum_w_fo4)) << cc.name;
    // Without anomalous scattering the corrected amplitude squares to the corrected intensity.
    EXPECT_NEAR(c.fc_real[0] * c.fc_real[0] + c.fc_imag[0] * c.fc_imag[0], c.fc2[0], 1e-4f * c.fc2[0]) << cc.name;
    sums_ = ThreadPassSums{};
  }
  // The floor changes the solvent factor: without it the intensity below the floor differs.
  A_.real(kExtiSwatG) = 0.8f;
  A_.real(kSwatU) = 2.5f;
  aux_.clear();
  A_.real(kSwatS2Floor) = 0.0f;
  Chunk lower(1);
  lower.a_plus[0] = 30.0f, lower.b_plus[0] = -12.0f, lower.fo2[0] = 900.0f, lower.sigma[0] = 20.0f;
  lower.s2[0] = 0.004f;
  finish(lower, 1, 1);
  A_.real(kSwatS2Floor) = 0.01f;
  Chunk floored(1);
  floored.a_plus[0] = 30.0f, floored.b_plus[0] = -12.0f, floored.fo2[0] = 900.0f, floored.sigma[0] = 20.0f;
  floored.s2[0] = 0.004f;
  finish(floored, 1, 1);
  EXPECT_GT(std::fabs(lower.fc2[0] - floored.fc2[0]), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Agreement sums of a hand-worked chunk: k = 4, w = 16/σ², PAIR limit 0.25.

TEST_F(FinalFinishingFixture, AgreementSumsOfAHandWorkedChunk) {
  A_.real(kOverallScale) = 4.0f;
  A_.real(kNoncentroFlag) = 0.0f;
  aux_(kPairS2Limit) = 0.25f;
  // refined | free-R observed | free-R weak | not refined
  const float fo2[4] = {64.0f, 100.0f, 4.0f, 36.0f};  // Fo = 4, 5, 1, 3
  const float fc[4] = {3.0f, 4.0f, 2.0f, 1.0f};
  const float sigma[4] = {2.0f, 5.0f, 10.0f, 1.0f};
  const float s2[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  Chunk c(4);
  for (int i = 0; i < 4; ++i) {
    c.a_plus[i] = fc[i], c.a_minus[i] = fc[i], c.fo2[i] = fo2[i], c.sigma[i] = sigma[i], c.s2[i] = s2[i];
  }
  finish(c, 1, 3);
  // Two threads' worth: the second thread adds nothing, the order of the reduction is fixed.
  const FinalPassSums threads[2] = {final_sums_, FinalPassSums{}};
  store_final_pass_sums(A_, aux_, reduce_final_pass_sums(threads));
  store_agreement_sums(A_, sums_);

  EXPECT_FLOAT_EQ(c.weight[0], 4.0f);
  EXPECT_FLOAT_EQ(A_.real(kNFreeAll), 2.0f);
  EXPECT_FLOAT_EQ(A_.real(kNData), 2.0f);  // the reflection that is not refined counts
  EXPECT_FLOAT_EQ(A_.real(kSumWFo4), 4 * 4096.0f + 16 * 1296.0f);
  EXPECT_FLOAT_EQ(A_.real(kSumWFo2Fc2), 4 * 64 * 9.0f + 16 * 36 * 1.0f);
  EXPECT_FLOAT_EQ(A_.real(kSumWFc4), 4 * 81.0f + 16 * 1.0f);
  EXPECT_FLOAT_EQ(A_.real(kNObsGt), 2.0f);
  EXPECT_FLOAT_EQ(A_.real(kFc2Max), 16.0f);
  EXPECT_FLOAT_EQ(A_.real(kS2Max), 0.4f);
  EXPECT_FLOAT_EQ(A_.real(kFreeRFoGt), 5.0f);
  EXPECT_FLOAT_EQ(A_.real(kFreeRDeltaGt), 1.0f);
  EXPECT_FLOAT_EQ(A_.real(kFreeRFoAll), 6.0f);
  EXPECT_FLOAT_EQ(A_.real(kFreeRDeltaAll), 2.0f);
  EXPECT_FLOAT_EQ(A_.real(kFreeRCountGt), 1.0f);
  EXPECT_FLOAT_EQ(A_.real(kGtWFo4), 4 * 4096.0f + 16 * 1296.0f);
  EXPECT_FLOAT_EQ(A_.real(kGtWFo2Fc2), 4 * 64 * 9.0f + 16 * 36 * 1.0f);
  EXPECT_FLOAT_EQ(A_.real(kGtWFc4), 4 * 81.0f + 16 * 1.0f);
  EXPECT_FLOAT_EQ(A_.real(kGtFoSum), 7.0f);
  EXPECT_FLOAT_EQ(A_.real(kGtDeltaSum), 3.0f);
  const struct {
    Word word;
    float value;
  } pair[] = {{kPairFrFoGt, 5}, {kPairFrDeltaGt, 1}, {kPairFrFoAll, 5},   {kPairFrDeltaAll, 1},
              {kPairFrCountAll, 1}, {kPairFrCountGt, 1}, {kPairOtFoGt, 4}, {kPairOtDeltaGt, 1},
              {kPairOtCountAll, 1}, {kPairOtCountGt, 1}, {kPairOtFoAll, 4}, {kPairOtDeltaAll, 1},
              {kSumFoGt, 7}, {kDfoSumGt, 3}};
  for (const auto& p : pair) EXPECT_FLOAT_EQ(aux_(p.word), p.value) << "aux word " << p.word;
}

// ---------------------------------------------------------------------------------------------
// Absolute structure: x of Fo² ∝ Fc² + x·(|F(-h)|² − |F(h)|²) from the five sums.

double flack_x(const ThreadPassSums& s) {
  const auto& v = s.abs_structure;
  return (v[1] * v[2] - v[3] * v[0]) / (v[0] * v[4] - v[1] * v[3]);
}

TEST_F(FinalFinishingFixture, AbsoluteStructureSumsGiveZeroForTheModelAndOneForItsInverse) {
  A_.real(kOverallScale) = 2.5f;
  const TwoAtomModel model;
  for (const bool inverted : {false, true}) {
    Chunk c(40);
    int i = 0;
    for (int h = 1; h <= 4; ++h) {
      for (int k = -2; k <= 2 && i < 40; ++k) {
        for (int l = 1; l <= 2 && i < 40; ++l, ++i) {
          const cplx plus = model.F(h, k, l), minus = model.F(-h, -k, -l);
          c.a_plus[i] = static_cast<float>(plus.real()), c.b_plus[i] = static_cast<float>(plus.imag());
          c.a_minus[i] = static_cast<float>(minus.real()), c.b_minus[i] = static_cast<float>(minus.imag());
          // The inverted model has the intensities of the Friedel opposites.
          const double i_obs = 2.5 * std::norm(inverted ? minus : plus);
          c.fo2[i] = static_cast<float>(i_obs), c.sigma[i] = static_cast<float>(0.02 * i_obs + 1.0);
        }
      }
    }
    sums_ = ThreadPassSums{};
    finish(c, 40, 40);
    add_absolute_structure_sums(f_, A_, sums_);
    EXPECT_NEAR(flack_x(sums_), inverted ? 1.0 : 0.0, 2e-3) << (inverted ? "inverted" : "model");
  }
  // Centrosymmetric: the sums stay 0.
  A_.real(kNoncentroFlag) = 0.0f;
  Chunk c(1);
  c.a_plus[0] = 5.0f, c.fo2[0] = 25.0f, c.sigma[0] = 1.0f;
  sums_ = ThreadPassSums{};
  finish(c, 1, 1);
  add_absolute_structure_sums(f_, A_, sums_);
  for (double s : sums_.abs_structure) EXPECT_EQ(s, 0.0);
}

// ---------------------------------------------------------------------------------------------
// LIST 7 lines.

TEST(TwinReflectionLine, CompactsTheFieldsOfTheFixedLayout) {
  struct Case {
    float obs, sigma;
    std::vector<float> components;
    const char* expected;
  };
  const Case cases[] = {
      {123.5f, 12.0f, {60.25f, -1.0f}, "1 -2 3 123.5 12. 60.25 -1."},
      {0.5f, 0.25f, {280.0f}, "1 -2 3 0.5 0.25 280."},
      // 10⁸ does not fit F11.2: the whole line goes without decimals.
      {1.0e8f, 12.0f, {60.25f, -1.0f}, "1 -2 3 100000000. 12. 60. -1."},
      // A negative value needs room for its sign.
      {50.0f, 2.0f, {-2.0e7f}, "1 -2 3 50. 2. -20000000."},
      // Too wide even for F11.0: the digits, never asterisks.
      {1.0e11f, 2.0f, {60.25f}, "1 -2 3 99999997952. 2. 60."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(twin_reflection_line(1, -2, 3, c.obs, c.sigma, c.components), c.expected);
  }
}

TEST_F(FinalFinishingFixture, List7LinesGiveEachComponentItsShareOfTheCorrectedFc2) {
  A_.real(kTwinN) = 2.0f;
  A_.real(kListCode) = 7.0f;
  A_.real(kOverallScale) = 2.0f;
  A_.real(kListFscale) = 1.0f;
  set_basf({0.3f});
  Chunk c(3);
  const std::int32_t batch[3] = {-2, 1, 1};
  const float a[3] = {10.0f, 20.0f, 5.0f};
  for (int i = 0; i < 3; ++i) {
    c.batch[i] = batch[i], c.a_plus[i] = a[i], c.a_minus[i] = a[i];
    c.h[i] = 1, c.k[i] = -2, c.l[i] = 3 + i;
    c.fo2[i] = 621.0f, c.sigma[i] = 24.0f;
  }
  TwinLines lines;
  finish(c, 3, 3, &lines);
  ASSERT_EQ(lines.size(), 2u);
  // Fo²/k = 310.5, σ/k = 12; component 1: 0.7·400, component 2: 0.3·100; absent component: -1.
  EXPECT_EQ(lines[0], "1 -2 4 310.5 12. 280. 30.");
  EXPECT_EQ(lines[1], "1 -2 5 310.5 12. 17.5 -1.");

  // Without LIST 7 nothing is written.
  A_.real(kListCode) = 4.0f;
  TwinLines none;
  Chunk d(3);
  for (int i = 0; i < 3; ++i) d.batch[i] = batch[i], d.a_plus[i] = a[i], d.fo2[i] = 1.0f, d.sigma[i] = 1.0f;
  finish(d, 3, 3, &none);
  EXPECT_TRUE(none.empty());
}

TEST_F(FinalFinishingFixture, List7LinesCarryAtMostEighteenComponents) {
  A_.real(kTwinN) = 20.0f;  // no BASF: every fraction 1/20
  A_.real(kListCode) = 7.0f;
  Chunk c(3);
  const std::int32_t batch[3] = {-19, -18, 1};
  for (int i = 0; i < 3; ++i) {
    c.batch[i] = batch[i], c.a_plus[i] = 20.0f, c.fo2[i] = 40.0f, c.sigma[i] = 2.0f;
    c.h[i] = 2, c.k[i] = 0, c.l[i] = 1;
  }
  TwinLines lines;
  finish(c, 3, 3, &lines);
  ASSERT_EQ(lines.size(), 1u);
  std::istringstream in(lines[0]);
  std::vector<std::string> fields;
  for (std::string s; in >> s;) fields.push_back(s);
  ASSERT_EQ(fields.size(), 3u + 2u + 18u);
  EXPECT_EQ(fields[5], "20.");   // component 1: 400/20
  EXPECT_EQ(fields[6], "-1.");   // component 2 absent
  EXPECT_EQ(fields[22], "20.");  // component 18; component 19 is not written
}

}  // namespace
}  // namespace kramol
