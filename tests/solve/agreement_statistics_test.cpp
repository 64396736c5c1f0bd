// Agreement statistics of a pass: wR2, S, the scale estimate and the scaled right-hand side from
// the sums of the structure-factor pass, the restrained goodness of fit and the weighting-scheme
// line, on a parameter block set by hand.
#include "solve/agreement_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "solve/solve_fixture.hpp"

namespace kramol {
namespace {

constexpr Word kVectorBase = 40;

class AgreementStatistics : public testing::SolveFixture {
 protected:
  void SetUp() override {
    SolveFixture::SetUp();
    run_state.ls_vector_base = kVectorBase;
    testing::set_hand_worked_pass_sums(A, aux);
  }

  AuxRecord aux;
};

// Sums 500, 200, 100, N = 100, p = 10: k = 2, X = 125, G = 125 - 100 = 25, wR2 = √(25/125),
// S = √(25/90).
TEST_F(AgreementStatistics, statistics_scale_and_right_hand_side_before_a_cycle) {
  for (Word i = 1; i <= 3; ++i) {
    B.real(i) = 2.0f * static_cast<float>(i + 1);  // Σ √w Fo² √w D_i = 4, 6, 8
    B.real(kVectorBase + i - 1) = 1.0f;             // Σ √w Fc² √w D_i
  }
  pass_agreement_statistics(A, B, 1, 3, false);
  EXPECT_FLOAT_EQ(A.real(kOverallScale), 2.0f);
  EXPECT_FLOAT_EQ(A.real(kOverallScaleCopy), 2.0f);
  EXPECT_FLOAT_EQ(A.real(kPrevOverallScale), 1.5f);
  EXPECT_NEAR(A.real(kWr2), std::sqrt(0.2), 1e-6);
  EXPECT_NEAR(A.real(kGoof), std::sqrt(25.0 / 90.0), 1e-6);
  EXPECT_FLOAT_EQ(A.real(kWdelta2Sum), 25.0f);
  EXPECT_FLOAT_EQ(A.real(kMeanWdelta2), 0.25f);
  EXPECT_FLOAT_EQ(A.real(kNLsParams), 10.0f);
  // Σ w (Fo²/k - Fc²) D_i = 4/2 - 1, 6/2 - 1, 8/2 - 1; Σ w Fc² × S² = 90 × 25/90.
  EXPECT_FLOAT_EQ(B.real(1), 1.0f);
  EXPECT_FLOAT_EQ(B.real(2), 2.0f);
  EXPECT_FLOAT_EQ(B.real(3), 3.0f);
  EXPECT_NEAR(A.real(kSumWFc2), 25.0, 1e-4);
  const std::string wr2 = " wR2 =  0.4472 before cycle   1 for     100 data and      3 /     10 parameters\n";
  EXPECT_EQ(console_, wr2);
  EXPECT_EQ(listing(), "\n" + wr2);
}

TEST_F(AgreementStatistics, final_pass_leaves_the_right_hand_side_and_the_fc2_sum) {
  B.real(1) = 4.0f;
  pass_agreement_statistics(A, B, 6, 0, true);
  EXPECT_EQ(B.real(1), 4.0f);
  EXPECT_FLOAT_EQ(A.real(kSumWFc2), 90.0f);
  EXPECT_FLOAT_EQ(A.real(kOverallScale), 2.0f);
}

TEST(OverallScale, keeps_the_previous_value_when_the_estimate_is_not_positive) {
  struct Case {
    float sum_w_fo2_fc2, sum_w_fc4, previous, want;
  };
  const Case cases[] = {
      {200.0f, 100.0f, 1.5f, 2.0f},
      {200.0f, 1.0e-7f, 1.5f, 1.0f},  // no calculated intensity
      {0.0f, 100.0f, 1.5f, 1.5f},
      {-3.0f, 100.0f, 1.5f, 1.5f},
      {-3.0f, 100.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(estimate_overall_scale(c.sum_w_fo2_fc2, c.sum_w_fc4, c.previous), c.want)
        << c.sum_w_fo2_fc2 << " " << c.sum_w_fc4 << " " << c.previous;
  }
}

// A negative Σ w Fo² Fc² keeps the previous scale (1 here): G = 1 + 20000, wR2 = √20001 is stored
// and printed as 99.9999.
TEST_F(AgreementStatistics, wr2_above_print_limit_is_capped_in_the_line_only) {
  A.real(kSumWFo4) = 1.0f;
  A.real(kSumWFo2Fc2) = -2.0e4f;
  A.real(kSumWFc4) = 1.0f;
  A.real(kOverallScale) = 1.0f;
  pass_agreement_statistics(A, B, 1, 3, false);
  EXPECT_NEAR(A.real(kWr2), std::sqrt(20001.0), 1e-2);
  EXPECT_FLOAT_EQ(A.real(kOverallScale), 1.0f);
  EXPECT_EQ(console_.substr(0, 14), " wR2 = 99.9999");
}

// G = 25 over 100 data, 10 parameters and 2 restraints with Σ(e/σ)² = 8 at mean w Δ² 0.25:
// restrained S = √((0.25 × 8 + 25)/92); the esd scale counts 50 reflections: √(25/40).
TEST_F(AgreementStatistics, restrained_goodness_of_fit_counts_the_restraints) {
  pass_agreement_statistics(A, B, 1, 3, false);
  console_.clear();
  A.real(kRestraintCount) = 2.0f;
  A.real(kRestraintChi2) = 8.0f;
  aux(kEsdReflectionCount) = 50.0f;
  restrained_goodness_of_fit(A, aux);
  EXPECT_NEAR(A.real(kRestrainedGoof), std::sqrt((0.25 * 8.0 + 25.0) / 92.0), 1e-6);
  EXPECT_NEAR(A.real(kEsdScale), std::sqrt(25.0 / 40.0), 1e-6);
  EXPECT_EQ(console_, " GooF = S =     0.527;     Restrained GooF =      0.542 for       2 restraints\n");
}

TEST_F(AgreementStatistics, no_degrees_of_freedom_give_the_substitute_values) {
  A.real(kNData) = 10.0f;  // 10 data, 10 parameters
  aux(kEsdReflectionCount) = 10.0f;
  pass_agreement_statistics(A, B, 1, 3, false);
  restrained_goodness_of_fit(A, aux);
  EXPECT_EQ(A.real(kGoof), kUndefinedGoof);
  EXPECT_EQ(A.real(kRestrainedGoof), kUndefinedRestrainedGoof);
  EXPECT_EQ(A.real(kEsdScale), kUndefinedRestrainedGoof);
}

TEST_F(AgreementStatistics, weighting_scheme_line_short_and_full_forms) {
  write_weighting_scheme(A);
  A.real(kWghtQConstant) = 1.0f;
  A.real(kWghtParams + 2) = 0.5f;  // WGHT c
  write_weighting_scheme(A);
  EXPECT_EQ(listing(),
            "\n Weight = 1 / [ sigma^2(Fo^2) + ( 0.1000 * P )^2 +   0.00 * P ]   where  P = ( Max ( Fo^2, 0 ) + 2 * "
            "Fc^2 ) / 3\n"
            "\n Weight = [    1.00 +    0.00 * exp (    0.50*s^2 ) ] / [ sigma^2(Fo^2) + 0.0000 +   0.00*P + "
            "(0.1000*P)^2 + 0.0000*s ]\n where s = sin(theta)/lambda  and  P = Max (  0.33333*Fo^2, 0 ) + "
            "0.66667*Fc^2\n");
}

}  // namespace
}  // namespace kramol
