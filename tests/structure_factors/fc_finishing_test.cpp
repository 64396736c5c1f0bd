// Fc² finishing: the weight formula against hand-computed values, batch scales, the agreement
// sums, and every derivative row and chain-rule factor against a central finite difference of the
// corrected model intensity s_b·Fc²_corr, computed here in double precision from its definition.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <numbers>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/fc_finishing.hpp"
#include "structure_factors/pass_sums.hpp"

namespace kramol {
namespace {

constexpr double kPi = std::numbers::pi;
// Four hundred words hold every overall-block word the tests touch, as well as the restraint area
// up to kRestrEnd and the BASF values after it. The largest set_basf call here adds two values.
constexpr Word kArrayLength = 400;
constexpr Word kRestrEnd = 300;  // the BASF values follow from word 301

// Each test starts from overall scale 1 and WGHT a = 0.05, b = 0.3, c = 0, f = 1/3, with no
// extinction, no solvent and no BASF value. Tests switch corrections on by writing the same words
// the finishing code reads.
class FinishingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole run_state is saved, but TearDown restores only the three fields these tests
    // change.
    saved_ = run_state;
    A_.allocate(kArrayLength);
    aux_.clear();
    A_.real(kOverallScale) = 1.0f;
    A_.real(kWghtQConstant) = 1.0f;  // WGHT c = 0
    A_.real(kWghtParams) = 0.05f;    // a
    A_.real(kWghtParams + 1) = 0.3f; // b
    A_.real(kWghtF) = 1.0f / 3.0f;
    // With kExtiSwatG marked not given, finishing takes neither the extinction nor the solvent
    // branch. Setting kExtiSwatG alone selects extinction; setting kSwatU as well selects the
    // solvent model.
    A_.real(kExtiSwatG) = kExtiNotGiven;
    A_.real(kSwatU) = kNotGivenNegative;
    // An empty list makes basf_last equal restr_end, so no batch is rescaled and component 1 keeps
    // the whole twin fraction.
    set_basf({});
  }
  void TearDown() override {
    run_state.restr_end = saved_.restr_end;
    run_state.basf_last = saved_.basf_last;
    run_state.wght_c_written = saved_.wght_c_written;
  }
  // The values go to words kRestrEnd+1 onward, and their count is basf_last − restr_end.
  // kTwinFrac1 gets 1 minus their sum. With {0.3} that is 0.7, which matches model()'s 1 − basf
  // for component 1. With {2, 4} it is −5, a value that is only read when the data are twinned.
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
  // The unscaled reciprocal metric of a cell near 9 x 10 x 11 A at 0.71 A, and ANSC terms.
  void set_ansc(const std::array<float, 6>& u, const std::array<float, 6>& param_map, float u12_equals) {
    const std::array<float, 6> g = {1.6e-3f, 1.3e-3f, 1.1e-3f, 2.0e-4f, -3.0e-4f, 1.5e-4f};
    aux_(kAnscNparam) = 6.0f;
    for (int j = 0; j < 6; ++j) {
      aux_(kAnscParams + j) = u[j];
      aux_(kRecipMetricOrig + j) = g[j];
      aux_(kAnscParamMap + j) = param_map[j];
    }
    aux_(kAnscEqualsMap + 5) = u12_equals;
  }

  WorkArray A_;
  AuxRecord aux_;
  RunState saved_;
};

// ---------------------------------------------------------------------------------------------
// Weights and sums.

TEST_F(FinishingFixture, WeightFollowsTheSixParameterFormula) {
  struct Case {
    float a, b, c, d, e, f, k, fo2, sigma, fc2, s2;
    double expected;
  };
  // The expected weights fit these worked numbers. For the first case σ' = 5/2, so w = 1/6.25 =
  // 0.16. For the third case Fo² and σ are divided by k = 1.5, giving P = 100/(1.5·3) + 80·2/3 =
  // 75.556 and w = 1/(11.111 + (0.1·75.556)² + 0.5·75.556) = 1/105.975.
  const Case cases[] = {
      // a = b = d = e = 0 and c = 0: 1/σ'² with σ' = σ/k.
      {0, 0, 0, 0, 0, 1.0f / 3, 2.0f, 100, 5, 80, 0.1f, 0.16},
      // Scale exactly 1: P = Fo² whatever f is.
      {0.1f, 0.5f, 0, 0, 0, 1.0f / 3, 1.0f, 100, 5, 80, 0.1f, 0.005714285714285714},
      {0.1f, 0.5f, 0, 0, 0, 1.0f / 3, 1.5f, 100, 5, 80, 0.1f, 0.009436160298229263},
      // Negative Fo²: P = (1 − f)·Fc².
      {0.1f, 0.5f, 0, 0, 0, 1.0f / 3, 1.5f, -20, 5, 80, 0.1f, 0.015100671140939593},
      // c > 0: numerator exp(c·s²); c < 0: 1 − exp(c·s²); d and e·sinθ/λ in the denominator.
      {0.05f, 0.2f, 2.0f, 0.5f, 0.3f, 0.25f, 1.2f, 40, 3, 50, 0.2f, 0.07003027887182206},
      {0.05f, 0.2f, -1.5f, 0.5f, 0.3f, 0.25f, 1.2f, 40, 3, 50, 0.2f, 0.012166692449087536},
  };
  for (const Case& c : cases) {
    const float values[6] = {c.a, c.b, c.c, c.d, c.e, c.f};
    for (int j = 0; j < 6; ++j) A_.real(kWghtParams + j) = values[j];
    // The two flags encode the sign of c: (0, +1) for c > 0, (1, −1) for c < 0 and (1, 0) for c =
    // 0. These select the numerator forms named above.
    A_.real(kWghtQConstant) = c.c > 0 ? 0.0f : 1.0f;
    A_.real(kWghtQExponential) = c.c > 0 ? 1.0f : (c.c < 0 ? -1.0f : 0.0f);
    A_.real(kOverallScale) = c.k;
    // zeroed starts true, so EXPECT_FALSE shows that reflection_weight writes false and does not
    // merely leave the flag alone.
    bool zeroed = true;
    const float w = reflection_weight(read_correction_terms(A_, aux_), c.fo2, c.sigma, c.fc2, c.s2, zeroed);
    EXPECT_NEAR(w, c.expected, 1e-6 * c.expected) << "a=" << c.a << " c=" << c.c << " k=" << c.k;
    EXPECT_FALSE(zeroed);
  }
}

// With all six parameters and σ zero, the denominator is exactly 0. zeroed starts false, so the
// later EXPECT_TRUE shows the call set it.
TEST_F(FinishingFixture, ZeroWeightDenominatorGivesZeroWeightNotInfinity) {
  for (int j = 0; j < 6; ++j) A_.real(kWghtParams + j) = 0.0f;
  bool zeroed = false;
  EXPECT_EQ(reflection_weight(read_correction_terms(A_, aux_), 10.0f, 0.0f, 12.0f, 0.1f, zeroed), 0.0f);
  EXPECT_TRUE(zeroed);
}

// WGHT c over data with |s²| from 0.004 to 0.6: a weight numerator that overflows single
// precision at the top (exp(148 · 0.6) does) or rounds to 0 at the bottom (1 − exp(−10⁻⁶ · 0.004)
// does) refuses c as written, before any weight is formed; without data nothing is checked. After
// a pass, weighted sums beyond single precision refuse a positive c too.
TEST_F(FinishingFixture, WghtCWithoutFormableWeightsIsRefusedAsWritten) {
  struct Case {
    float c;
    const char* written;
    bool refused;
  };
  // The bounds come from the top s² = 0.6. For c = 147, exp(88.2) still fits below the
  // single-precision maximum of about 3.4e38. For c = 148, exp(88.8) exceeds it. For c = −0.0001
  // the exponent −4e-7 leaves 1 − exp nonzero in single precision; for c = −0.000001 the exponent
  // −4e-9 does not.
  const Case cases[] = {
      {0.0f, "0", false},          {2.5f, "2.5", false},      {147.0f, "147", false},
      {148.0f, "148", true},       {2000.0f, "2000", true},   {-200.0f, "-200", false},
      {-0.0001f, "-0.0001", false}, {-0.000001f, "-0.000001", true},
  };
  // The pattern is a regular expression matched against the child's stderr, so the asterisks are
  // escaped.
  const auto refused = [](const std::string& written) {
    return "\\*\\* NUMBER OUT OF RANGE IN WGHT: " + written + " \\*\\*";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    A_.real(kWghtParams + 2) = c.c;
    A_.real(kWghtQConstant) = c.c > 0 ? 0.0f : 1.0f;
    A_.real(kWghtQExponential) = c.c > 0 ? 1.0f : (c.c < 0 ? -1.0f : 0.0f);
    // The refusal message quotes this text rather than the stored float, so "-0.000001" appears
    // exactly as written.
    run_state.wght_c_written = c.written;
    // This runs in the death-test child. The console goes to stderr so EXPECT_EXIT can match it.
    // exit(0) turns acceptance into a clean exit, because EXPECT_EXIT needs the statement to end
    // the process.
    const auto check = [&] {
      units().set_console([](std::string_view text) { std::cerr << text; });
      check_weight_numerators(A_, aux_, 0.004f, 0.6f);
      std::exit(0);
    };
    // An empty pattern matches any output, so accepted values are checked only by their exit code.
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(c.refused ? 1 : 0), c.refused ? refused(c.written) : "");
    // This runs in the test process itself. With an s² range of 0 to 0 the check must return for
    // every c, including 2000 and 148; an exit here would end the whole test binary.
    check_weight_numerators(A_, aux_, 0.0f, 0.0f);
  }
  A_.real(kWghtParams + 2) = 2000.0f;
  A_.real(kWghtQConstant) = 0.0f;
  A_.real(kWghtQExponential) = 1.0f;
  run_state.wght_c_written = "2000";
  // An infinite Σw·Fo⁴ with positive c must refuse c as written. The finite 1e30 below must return
  // normally.
  A_.real(kSumWFo4) = std::numeric_limits<float>::infinity();
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view text) { std::cerr << text; });
        check_weighted_sums(A_);
      },
      ::testing::ExitedWithCode(1), refused("2000"));
  A_.real(kSumWFo4) = 1.0e30f;
  check_weighted_sums(A_);
}

// A chunk of m reflections with its own storage for every column.
struct Chunk {
  int m;
  std::vector<float> a, b, chain, u, g, obs, base, row1, fo2, sigma, fc2, s2, lambda, H, K, L;
  std::vector<std::int32_t> batch;
  explicit Chunk(int m_)
      : m(m_), a(m), b(m), chain(m), u(m), g(m), obs(m), base(m), row1(m), fo2(m), sigma(m), fc2(m), s2(m),
        lambda(m), H(m), K(m), L(m), batch(m, 1) {}
  // The returned columns point into this Chunk's vectors, so they stay valid only while the Chunk
  // lives and no vector is resized.
  FinishingColumns columns() {
    FinishingColumns c;
    c.a = a.data(), c.b = b.data(), c.chain = chain.data(), c.u_deriv = u.data(), c.g_deriv = g.data();
    c.obs = obs.data(), c.fc2_base = base.data(), c.row1 = row1.data(), c.fo2 = fo2.data();
    c.sigma = sigma.data(), c.fc2 = fc2.data(), c.s2 = s2.data(), c.lambda = lambda.data();
    c.h2pi = H.data(), c.k2pi = K.data(), c.l2pi = L.data(), c.batch = batch.data(), c.m = m;
    return c;
  }
};

TEST_F(FinishingFixture, BatchScalesApplyToListedBatchesOfUntwinnedDataOnly) {
  set_basf({2.0f, 4.0f});
  Chunk ch(4);
  // Traced through BASF {2, 4}: batch 1 is unscaled; batch −2 uses value 1 = 2 and gives 100/2;
  // batch 3 uses value 2 = 4 and gives 100/4; batch 4 has no value and stays at 100. The sign of
  // the batch does not matter here.
  const std::int32_t batches[4] = {1, -2, 3, 4};  // batch 4 lies beyond the two BASF values
  for (int i = 0; i < 4; ++i) {
    ch.a[i] = 10.0f, ch.fo2[i] = 100.0f, ch.sigma[i] = 8.0f, ch.s2[i] = 0.1f, ch.lambda[i] = 0.71f;
    ch.batch[i] = batches[i];
  }
  ThreadPassSums sums;
  finish_untwinned_fc2(ch.columns(), A_, aux_, sums);
  const float expected_fo2[4] = {100.0f, 50.0f, 25.0f, 100.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(ch.fo2[i], expected_fo2[i]) << i;
    // σ is divided by the same batch scale as Fo², e.g. 8/2 = 4 for batch −2.
    EXPECT_FLOAT_EQ(ch.sigma[i], 8.0f * expected_fo2[i] / 100.0f) << i;
  }
  // Twinned data: the BASF values are twin fractions and no observation is rescaled.
  A_.real(kTwinN) = 2.0f;
  Chunk tw(4);
  for (int i = 0; i < 4; ++i) {
    tw.a[i] = 10.0f, tw.fo2[i] = 100.0f, tw.sigma[i] = 8.0f, tw.s2[i] = 0.1f, tw.lambda[i] = 0.71f;
    tw.batch[i] = batches[i];
  }
  finish_untwinned_fc2(tw.columns(), A_, aux_, sums);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(tw.fo2[i], 100.0f);
}

TEST_F(FinishingFixture, AgreementSumsAreReducedInThreadOrderAndStoredOnce) {
  std::vector<ThreadPassSums> threads(3);
  double w_fo4 = 0.0;
  for (int t = 0; t < 3; ++t) {
    Chunk ch(5);
    for (int i = 0; i < 5; ++i) {
      ch.a[i] = 3.0f + i + t, ch.b[i] = 1.0f, ch.fo2[i] = 10.0f + 7.0f * i, ch.sigma[i] = 2.0f + t;
      ch.s2[i] = 0.05f * (i + 1), ch.lambda[i] = 0.71f;
    }
    // Fo² is copied before finishing because finishing can rescale it in place. Here every batch
    // is 1, so the copy equals the input.
    const std::vector<float> fo2 = ch.fo2;
    finish_untwinned_fc2(ch.columns(), A_, aux_, threads[t]);
    // √w·Fo² is the observation column; its square over Fo² gives w back.
    for (int i = 0; i < 5; ++i) {
      // The observation column is √w·Fo², so (obs/Fo²)² recovers the weight that finishing used.
      const double w = std::pow(ch.obs[i] / fo2[i], 2);
      w_fo4 += w * fo2[i] * fo2[i];
    }
  }
  const ThreadPassSums total = reduce_pass_sums(threads);
  EXPECT_EQ(total.n_data, 15.0);
  // The check is relative to 1e-5 because the columns are single precision while the sums here are
  // double.
  EXPECT_NEAR(total.sum_w_fo4, w_fo4, 1e-5 * w_fo4);
  // The four sums are stored as single-precision words, which is why each comparison rounds total
  // to float first.
  store_agreement_sums(A_, total);
  EXPECT_FLOAT_EQ(A_.real(kNData), 15.0f);
  EXPECT_FLOAT_EQ(A_.real(kSumWFo4), static_cast<float>(total.sum_w_fo4));
  EXPECT_FLOAT_EQ(A_.real(kSumWFo2Fc2), static_cast<float>(total.sum_w_fo2_fc2));
  EXPECT_FLOAT_EQ(A_.real(kSumWFc4), static_cast<float>(total.sum_w_fc4));
  EXPECT_FLOAT_EQ(A_.real(kSumWFc2), static_cast<float>(total.sum_w_fc2));
}

// ---------------------------------------------------------------------------------------------
// Derivatives against finite differences.

// The refinable quantities of the model intensity of one observation.
struct Theta {
  double p = 0.0;  // an atom parameter: A and B are linear in it
  double g = 0.0;  // EXTI x or SWAT g
  double swat_u = 0.0;
  std::array<double, 6> ansc_param{};  // independent ANSC parameters (through the map)
  double batch_scale = 1.0;
  double basf = 0.0;  // twin fraction of component 2
};

// One twin member (or the single reflection of untwinned data): A, B linear in p.
struct Member {
  // a0 and b0 are A and B at p = 0, while da and db are their slopes in p. component is 1 or 2.
  double a0, b0, da, db;
  int component;
};

struct Reflection {
  std::vector<Member> members;  // one for untwinned data
  // H, K and L are 2π times the Miller indices (6.28 for 1), the form the h2pi columns take. s2 is
  // (sinθ/λ)².
  double s2, lambda, H, K, L, fo2, sigma;
  int batch;
};

struct ModelSettings {
  bool ansc = false, extinction = false, solvent = false, twinned = false;
  std::array<double, 6> g{};         // unscaled reciprocal metric
  std::array<int, 6> param_map{};    // ANSC parameter of term j (0: none)
  double u12_factor = 1.0;           // U12 = U11/2 when 0.5 with map 1
};

// s_b·Fc²_corr in double precision, straight from the definitions of the corrections.
double model(const Reflection& r, const ModelSettings& s, const Theta& th) {
  double fc2 = 0.0;
  for (const Member& m : r.members) {
    const double a = m.a0 + m.da * th.p, b = m.b0 + m.db * th.p;
    double fraction = 1.0;
    // Component 1 takes 1 − basf and component 2 takes basf, the same split that set_basf stores.
    if (s.twinned) fraction = m.component == 1 ? 1.0 - th.basf : th.basf;
    fc2 += fraction * (a * a + b * b);
  }
  if (s.ansc) {
    std::array<double, 6> u{};
    for (int j = 0; j < 6; ++j) {
      // Unmapped terms stay 0. Only term 5 (U12) is multiplied by u12_factor, giving U12 = U11/2
      // in the hexagonal case.
      if (s.param_map[j] > 0) u[j] = th.ansc_param[s.param_map[j] - 1] * (j == 5 ? s.u12_factor : 1.0);
    }
    // The products are in the order HH, KK, LL, KL, HL, HK, matching the order of u and the metric
    // g.
    const double products[6] = {r.H * r.H, r.K * r.K, r.L * r.L, r.K * r.L, r.H * r.L, r.H * r.K};
    double exponent = 0.0;
    for (int j = 0; j < 6; ++j) exponent += u[j] * s.g[j] * products[j];
    fc2 *= std::exp(0.8 * kPi * kPi * exponent);
  }
  if (s.extinction) {
    // With s2 = (sinθ/λ)², x = sin²θ, so √(x(1 − x)) = sinθ·cosθ.
    const double x = r.s2 * r.lambda * r.lambda;
    const double t = 0.0005 * std::pow(r.lambda, 3) * fc2 / std::sqrt(x * (1 - x));
    fc2 /= std::sqrt(1.0 + th.g * t);
  }
  if (s.solvent) {
    // The solvent factor (1 − g·e)² multiplies Fc², where e = exp(−8π²·U·s²).
    const double e = std::exp(-8 * kPi * kPi * th.swat_u * r.s2);
    fc2 *= (1.0 - th.g * e) * (1.0 - th.g * e);
  }
  return th.batch_scale * fc2;
}

double derivative(const std::function<double(double)>& f, double x) {
  // The step is relative for |x| > 1 and 1e-5 otherwise, so a parameter at 0 still gets a nonzero
  // step. The central difference has an O(h²) error.
  const double h = 1e-5 * std::max(1.0, std::fabs(x));
  return (f(x + h) - f(x - h)) / (2 * h);
}

void expect_relative(double got, double expected, double scale, const char* what) {
  // The tolerance is 2e-4 of the larger of |expected| and scale, so derivatives near zero are not
  // held to an unreachable absolute bound.
  EXPECT_NEAR(got, expected, 2e-4 * std::max(std::fabs(expected), scale)) << what;
}

class DerivativeFixture : public FinishingFixture {
 protected:
  // Each entry lists the member {a0, b0, da, db, component}, then s², λ, H, K, L, Fo², σ and
  // batch. The last reflection uses the Cu wavelength.
  std::vector<Reflection> reflections() const {
    // Strong and weak, low and high angle, with batches 1..3.
    return {
        {{{95.0, -40.0, 3.0, 1.5, 1}}, 0.02, 0.71073, 6.28, -12.57, 18.85, 9800.0, 150.0, 1},
        {{{-30.0, 55.0, -2.0, 4.0, 1}}, 0.11, 0.71073, 25.13, 6.28, -31.42, 3900.0, 90.0, 2},
        {{{12.0, 7.0, 0.5, -0.7, 1}}, 0.35, 0.71073, -43.98, 37.70, 12.57, 190.0, 20.0, 3},
        {{{150.0, 20.0, 6.0, 2.0, 1}}, 0.005, 1.54178, 6.28, 0.0, 6.28, 22500.0, 400.0, 2},
    };
  }

  // Runs finish_untwinned_fc2 on the reflections and checks every row against ρ·∂(s_b·Fc²_corr)/∂θ.
  void check_untwinned(const ModelSettings& s, const Theta& th) {
    const std::vector<Reflection> refl = reflections();
    const int m = static_cast<int>(refl.size());
    Chunk ch(m);
    for (int i = 0; i < m; ++i) {
      const Reflection& r = refl[i];
      const Member& mb = r.members[0];
      // A and B go in at the current p. Finishing overwrites these two columns with chain factors,
      // which are read back below.
      ch.a[i] = static_cast<float>(mb.a0 + mb.da * th.p);
      ch.b[i] = static_cast<float>(mb.b0 + mb.db * th.p);
      ch.fo2[i] = static_cast<float>(r.fo2), ch.sigma[i] = static_cast<float>(r.sigma);
      ch.s2[i] = static_cast<float>(r.s2), ch.lambda[i] = static_cast<float>(r.lambda);
      ch.H[i] = static_cast<float>(r.H), ch.K[i] = static_cast<float>(r.K), ch.L[i] = static_cast<float>(r.L);
      ch.batch[i] = r.batch;
    }
    ThreadPassSums sums;
    finish_untwinned_fc2(ch.columns(), A_, aux_, sums);
    // Overall block: F = 1 free variable, then the BASF values, then the ANSC terms.
    const Word fvar_count = 1, n_basf = basf_value_count(run_state), first_ansc = 2 + n_basf;
    std::vector<float> rows(static_cast<std::size_t>(m) * (first_ansc + 6), 0.0f);
    const DerivativeRows dr{rows.data(), m};
    fill_batch_scale_rows(dr, fvar_count, ch.batch.data(), ch.row1.data(), A_, m);
    if (s.ansc) fill_ansc_rows(dr, first_ansc, ch.base.data(), ch.H.data(), ch.K.data(), ch.L.data(), aux_, m);

    for (int i = 0; i < m; ++i) {
      const Reflection& r = refl[i];
      Theta t = th;
      // Only batches above 1 that have a BASF value are scaled. The scale of batch b is word
      // kRestrEnd + b − 1: with {1.3, 0.85}, batch 2 uses 1.3 and batch 3 uses 0.85.
      const bool scaled = r.batch > 1 && r.batch - 1 <= n_basf;
      if (scaled) t.batch_scale = A_.real(kRestrEnd + r.batch - 1);
      // ρ = obs/Fo² = √w, so every row should be √w times the derivative of the corrected model
      // intensity.
      const double rho = ch.obs[i] / r.fo2;
      const double M = model(r, s, t);
      // One thousandth of ρ·M serves as the floor for expect_relative, so derivatives near zero
      // are compared at 2e-7·ρ·M.
      const double scale = 1e-3 * rho * M;
      EXPECT_NEAR(ch.row1[i], rho * M, 1e-5 * rho * M) << "overall scale row " << i;
      const double dp = derivative([&](double v) { Theta q = t; q.p = v; return model(r, s, q); }, t.p);
      const Member& mb = r.members[0];
      // After finishing, a·dA/dp + b·dB/dp gives the weighted derivative directly, so a and b now
      // hold chain factors.
      expect_relative(ch.a[i] * mb.da + ch.b[i] * mb.db, rho * dp, scale, "atom parameter row");
      if (scaled) {
        const double db =
            derivative([&](double v) { Theta q = t; q.batch_scale = v; return model(r, s, q); }, t.batch_scale);
        expect_relative(dr.row(fvar_count + r.batch - 1)[i], rho * db, scale, "batch scale row");
      }
      if (s.extinction || s.solvent) {
        const double dg = derivative([&](double v) { Theta q = t; q.g = v; return model(r, s, q); }, t.g);
        // The g row holds 50 times the derivative under the solvent model and the derivative
        // itself under extinction.
        expect_relative(ch.g[i], (s.solvent ? 50.0 : 1.0) * rho * dg, scale, "g row");
      }
      if (s.solvent) {
        const double du = derivative([&](double v) { Theta q = t; q.swat_u = v; return model(r, s, q); }, t.swat_u);
        // The SWAT U row holds 1000 times the derivative, so its floor is scaled up by the same
        // factor.
        expect_relative(ch.u[i], 1000.0 * rho * du, 1000.0 * scale, "SWAT U row");
      }
      if (s.ansc) {
        for (int j = 0; j < 6; ++j) {
          const double da = derivative(
              [&](double v) { Theta q = t; q.ansc_param[j] = v; return model(r, s, q); }, t.ansc_param[j]);
          // Each ANSC row holds half of ρ times the derivative.
          expect_relative(dr.row(first_ansc + j)[i], 0.5 * rho * da, scale, "ANSC row");
        }
      }
    }
  }

  // Two twin components combined as the block worker does, then finish_twinned_fc2.
  void check_twinned(const ModelSettings& s, const Theta& th) {
    A_.real(kTwinN) = 2.0f;
    set_basf({static_cast<float>(th.basf)});
    std::vector<Reflection> refl = reflections();
    for (Reflection& r : refl) {
      // Component 2 first (negative batch), component 1 last with the observation.
      const Member first = r.members[0];
      // Each reflection gets an arbitrary component-2 member built from the first, placed ahead of
      // the original component-1 member.
      r.members = {{0.6 * first.b0 + 5.0, -0.8 * first.a0, -1.1, 2.3, 2}, first};
    }
    const int m = static_cast<int>(refl.size());
    const Word fvar_count = 1;
    std::vector<float> rows(static_cast<std::size_t>(m) * 3, 0.0f);  // free variable, BASF, atom p
    const DerivativeRows dr{rows.data(), m};
    const Word atom_row = 3;
    Chunk ch(m);
    for (int i = 0; i < m; ++i) {
      const Reflection& r = refl[i];
      // Fc² and Σ fraction·(a·da + b·db) are summed in single precision. The second sum is half of
      // ∂Fc²/∂p before any correction.
      float fc2 = 0.0f, half_dp = 0.0f;
      for (const Member& mb : r.members) {
        const float a = static_cast<float>(mb.a0 + mb.da * th.p), b = static_cast<float>(mb.b0 + mb.db * th.p);
        const float fraction = twin_fraction(mb.component, A_);
        fc2 += fraction * (a * a + b * b);
        half_dp += fraction * (a * static_cast<float>(mb.da) + b * static_cast<float>(mb.db));
        // The BASF row is built up from each member's |F|², using that member's component.
        add_twin_basf_terms(dr, fvar_count, 1, mb.component, a * a + b * b, i);
      }
      dr.row(atom_row)[i] = half_dp;
      // The twinned finisher takes the combined Fc² from this column, not from a and b.
      ch.fc2[i] = fc2;
      ch.fo2[i] = static_cast<float>(r.fo2), ch.sigma[i] = static_cast<float>(r.sigma);
      ch.s2[i] = static_cast<float>(r.s2), ch.lambda[i] = static_cast<float>(r.lambda);
      ch.H[i] = static_cast<float>(r.H), ch.K[i] = static_cast<float>(r.K), ch.L[i] = static_cast<float>(r.L);
    }
    ThreadPassSums sums;
    finish_twinned_fc2(ch.columns(), A_, aux_, sums);
    std::vector<float> ansc_rows(static_cast<std::size_t>(m) * 6, 0.0f);
    const DerivativeRows ar{ansc_rows.data(), m};
    // ANSC rows start at row 1 of a separate array here, because the shared rows array has only
    // three rows.
    if (s.ansc) fill_ansc_rows(ar, 1, ch.base.data(), ch.H.data(), ch.K.data(), ch.L.data(), aux_, m);
    for (int i = 0; i < m; ++i) {
      const Reflection& r = refl[i];
      const double rho = ch.obs[i] / r.fo2;
      const double M = model(r, s, th);
      const double scale = 1e-3 * rho * M;
      EXPECT_NEAR(ch.row1[i], rho * M, 1e-5 * rho * M) << "overall scale row " << i;
      const double dp = derivative([&](double v) { Theta q = th; q.p = v; return model(r, s, q); }, th.p);
      // Multiplying by the chain factor turns the uncorrected half-derivative into ρ times the
      // derivative of the corrected, scaled intensity.
      expect_relative(ch.chain[i] * dr.row(atom_row)[i], rho * dp, scale, "atom parameter row");
      const double db = derivative([&](double v) { Theta q = th; q.basf = v; return model(r, s, q); }, th.basf);
      expect_relative(ch.chain[i] * dr.row(fvar_count + 1)[i], rho * db, scale, "BASF row");
      if (s.ansc) {
        for (int j = 0; j < 6; ++j) {
          const double da = derivative(
              [&](double v) { Theta q = th; q.ansc_param[j] = v; return model(r, s, q); }, th.ansc_param[j]);
          expect_relative(ar.row(1 + j)[i], 0.5 * rho * da, scale, "ANSC row");
        }
      }
      if (s.extinction || s.solvent) {
        const double dg = derivative([&](double v) { Theta q = th; q.g = v; return model(r, s, q); }, th.g);
        expect_relative(ch.g[i], (s.solvent ? 50.0 : 1.0) * rho * dg, scale, "g row");
      }
      if (s.solvent) {
        const double du = derivative([&](double v) { Theta q = th; q.swat_u = v; return model(r, s, q); }, th.swat_u);
        expect_relative(ch.u[i], 1000.0 * rho * du, 1000.0 * scale, "SWAT U row");
      }
    }
  }

  // All six ANSC terms are independent. set_ansc writes the same U values and metric to aux_, so
  // the program and model() share one state.
  ModelSettings triclinic_ansc() {
    ModelSettings s;
    s.ansc = true;
    s.g = {1.6e-3, 1.3e-3, 1.1e-3, 2.0e-4, -3.0e-4, 1.5e-4};
    s.param_map = {1, 2, 3, 4, 5, 6};
    set_ansc({0.03f, -0.02f, 0.05f, 0.01f, -0.015f, 0.02f}, {1, 2, 3, 4, 5, 6}, 0.0f);
    return s;
  }
  Theta theta_for_ansc(Theta th) const {
    th.ansc_param = {0.03, -0.02, 0.05, 0.01, -0.015, 0.02};
    return th;
  }
};

TEST_F(DerivativeFixture, PlainChainFactorsGiveTheWeightedDerivativeOfFc2) {
  check_untwinned(ModelSettings{}, Theta{});
}

// Two BASF values give batch 2 scale 1.3 and batch 3 scale 0.85. g = 0.05 is both the stored EXTI
// value and θ.
TEST_F(DerivativeFixture, ExtinctionAnisotropicScalingAndBatchScaleRowsMatchFiniteDifferences) {
  set_basf({1.3f, 0.85f});
  A_.real(kExtiSwatG) = 0.05f;
  ModelSettings s = triclinic_ansc();
  s.extinction = true;
  Theta th = theta_for_ansc(Theta{});
  th.g = 0.05;
  check_untwinned(s, th);
}

// With a single BASF value only batch 2 is scaled; batch 3 has none and stays unscaled.
TEST_F(DerivativeFixture, SolventRowsHoldFiftyAndThousandTimesTheirDerivatives) {
  set_basf({0.9f});
  A_.real(kExtiSwatG) = 0.8f;
  A_.real(kSwatU) = 2.5f;
  ModelSettings s = triclinic_ansc();
  s.solvent = true;
  Theta th = theta_for_ansc(Theta{});
  th.g = 0.8;
  th.swat_u = 2.5;
  check_untwinned(s, th);
}

TEST_F(DerivativeFixture, HexagonalAnisotropicScalingFollowsItsConstraintMap) {
  // U22 = U11, U12 = U11/2, U33 free, U23 = U13 = 0: two parameters.
  ModelSettings s;
  s.ansc = true;
  s.g = {1.6e-3, 1.6e-3, 1.1e-3, 0.0, 0.0, 1.6e-3};
  // The map gives U11, U22 and U12 parameter 1, and U33 parameter 2. U23 and U13 are unmapped and
  // stay 0.
  s.param_map = {1, 1, 2, 0, 0, 1};
  s.u12_factor = 0.5;
  set_ansc({0.03f, 0.03f, 0.05f, 0.0f, 0.0f, 0.015f}, {1, 1, 2, 0, 0, 1}, 1.0f);
  // The stored metric is changed to match s.g: g22 = g12 = g11 and g23 = g13 = 0.
  aux_(kRecipMetricOrig + 3) = 0.0f, aux_(kRecipMetricOrig + 4) = 0.0f, aux_(kRecipMetricOrig + 1) = 1.6e-3f;
  aux_(kRecipMetricOrig + 5) = 1.6e-3f;
  Theta th;
  th.ansc_param = {0.03, 0.05, 0, 0, 0, 0};
  check_untwinned(s, th);
}

TEST_F(DerivativeFixture, TwinnedRowsIncludingTheTwinFractionMatchFiniteDifferences) {
  ModelSettings s = triclinic_ansc();
  s.twinned = true;
  s.extinction = true;
  A_.real(kExtiSwatG) = 0.05f;
  Theta th = theta_for_ansc(Theta{});
  th.g = 0.05;
  th.basf = 0.3;
  check_twinned(s, th);
}

TEST_F(DerivativeFixture, TwinnedSolventRowsMatchFiniteDifferences) {
  ModelSettings s;
  s.twinned = true;
  s.solvent = true;
  A_.real(kExtiSwatG) = 0.8f;
  A_.real(kSwatU) = 2.5f;
  Theta th;
  th.g = 0.8;
  th.swat_u = 2.5;
  th.basf = 0.42;
  check_twinned(s, th);
}

TEST_F(FinishingFixture, NegativeExtinctionOnAStrongReflectionIsFlooredWithoutNaN) {
  A_.real(kExtiSwatG) = -5.0f;
  Chunk ch(2);
  for (int i = 0; i < 2; ++i) {
    // Worked through: Fc² = 160000 at λ = 1.54178 with s² = 0.01 gives x ≈ 0.0238 and t ≈
    // 0.0005·3.665·160000/0.152 ≈ 1.9e3, so g·t ≈ −9.6e3. The weak reflection has Fc² = 9, giving
    // g·t ≈ −0.54, which needs no floor.
    ch.a[i] = i == 0 ? 400.0f : 3.0f;  // the strong one has g·t far below −1
    ch.fo2[i] = 160000.0f, ch.sigma[i] = 900.0f, ch.s2[i] = 0.01f, ch.lambda[i] = 1.54178f;
  }
  ThreadPassSums sums;
  finish_untwinned_fc2(ch.columns(), A_, aux_, sums);
  EXPECT_EQ(sums.extinction_floored, 1);
  for (double v : {sums.sum_w_fo4, sums.sum_w_fo2_fc2, sums.sum_w_fc4, sums.sum_w_fc2}) EXPECT_TRUE(std::isfinite(v));
  for (int i = 0; i < 2; ++i) {
    for (float v : {ch.a[i], ch.b[i], ch.g[i], ch.obs[i], ch.row1[i], ch.fo2[i], ch.sigma[i]}) {
      EXPECT_TRUE(std::isfinite(v)) << i;
    }
  }
  // The floored factor is applied to the observation as √kExtinctionMinimumQ, and the g row of the
  // floored reflection is 0.
  EXPECT_FLOAT_EQ(ch.fo2[0], 160000.0f * std::sqrt(kExtinctionMinimumQ));
  EXPECT_EQ(ch.g[0], 0.0f);
}

TEST_F(FinishingFixture, SolventBranchIsTakenWhenSwatUIsSet) {
  A_.real(kExtiSwatG) = 0.5f;
  A_.real(kSwatU) = 2.0f;
  Chunk ch(1);
  ch.a[0] = 50.0f, ch.fo2[0] = 2500.0f, ch.sigma[0] = 50.0f, ch.s2[0] = 0.01f, ch.lambda[0] = 0.71f;
  ThreadPassSums sums;
  finish_untwinned_fc2(ch.columns(), A_, aux_, sums);
  // e = exp(−8π²·2·0.01) ≈ 0.206, so Fc² ≈ 2500·(1 − 0.103)² ≈ 2012. The solvent model leaves Fo²
  // unchanged.
  const double e = std::exp(-8 * kPi * kPi * 2.0 * 0.01);
  EXPECT_NEAR(ch.fc2[0], 2500.0 * (1 - 0.5 * e) * (1 - 0.5 * e), 1e-2);
  EXPECT_FLOAT_EQ(ch.fo2[0], 2500.0f);  // no extinction correction of the observation
  EXPECT_NE(ch.u[0], 0.0f);
}

TEST_F(FinishingFixture, TdsRowsArePowersOfTheResolutionTermTimesTheBase) {
  aux_(kTdsNparam) = 2.0f;
  ASSERT_EQ(tds_parameter_count(aux_), 2);
  // d = 0.5 A: x = 10·(2 − 2 sinθ/λ); sinθ/λ = 0.5 gives 10, beyond 1/(2d) gives 0.
  const float base[3] = {3.0f, 2.0f, 5.0f}, s2[3] = {0.25f, 1.44f, 0.0f};
  // Rows are prefilled with −1, so the zeros expected for the middle reflection show that the call
  // wrote them.
  std::vector<float> rows(3 * 2, -1.0f);
  fill_tds_rows(DerivativeRows{rows.data(), 3}, 1, 2, 0.5f, base, s2, 3);
  // Worked through: for s² = 0.25, sinθ/λ = 0.5 and x = 10, giving rows 3·10 and 3·100. For s² =
  // 0, x = 20, giving 5·20 and 5·400. For s² = 1.44, sinθ/λ = 1.2 lies beyond 1/(2d) = 1, so both
  // rows are 0.
  const float expected[2][3] = {{30.0f, 0.0f, 100.0f}, {300.0f, 0.0f, 2000.0f}};
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(rows[3 * j + i], expected[j][i]) << j << " " << i;
  }
}

}  // namespace
}  // namespace kramol
