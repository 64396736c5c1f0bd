// Restraint pass: the agreement statistics it starts with, the standard path of one restraint
// (listing, weight, class sums, equation) and the closing lines, on a parameter block set by hand
// and a restraint list of one record.
#include "restraints/restraint_pass.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "solve/conjugate_gradients.hpp"
#include "solve/solve_fixture.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

constexpr Word kALength = 1000;
constexpr Word kBLength = 400;
constexpr Word kReflLength = 64;
constexpr Word kRestrBase = 600;
constexpr Word kVectorBase = 40;

// A family standing in for the distance restraints: one restraint per record, with the observed
// value in the word of the first atom, derivative 1 of parameter 2 and derivative -1 of parameter 3.
void test_distance_family(RestraintPass& pass, RestraintRecordView record, float target, float sigma) {
  pass.derivative_values(1) = 1.0f;
  pass.parameter_numbers(1) = 2;
  pass.derivative_values(2) = -1.0f;
  pass.parameter_numbers(2) = 3;
  RestraintLabel label("DFIX");
  RestraintValue r;
  r.observed = record.word(kDistancePairs);
  r.target = target;
  r.sigma = sigma;
  r.class_word = kClassDfix;
  r.code = kw::kDfix;
  r.label = label.text();
  r.m = 2;
  finish_restraint(pass, r);
}

class RestraintPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    units().close_all();
    run_state = RunState{};
    units().set_console([this](std::string_view s) { console_.append(s); });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    A.allocate(kALength);
    B.allocate(kBLength, 1);
    for (IntColumn* c : {&refl_h, &refl_k, &refl_batch}) c->allocate(kReflLength);
    for (RealColumn* c : {&refl_fo2, &refl_sigma, &refl_s2, &refl_lambda}) c->allocate(kReflLength);
    run_state.restr_base = kRestrBase;
    run_state.cycle_counter = 1;
    run_state.ls_param_count = 3;
    run_state.ls_vector_base = kVectorBase;
    A.real(kLsCycles) = 5.1f;
    A.real(kAntibumpS) = kNotGivenNegative;
    testing::set_hand_worked_pass_sums(A, aux);
    restraint_families() = RestraintFamilies{};
  }
  void TearDown() override {
    restraint_families() = standard_restraint_families();
    units().close_all();
    units().reset_console();
  }
  void run() {
    ws.a_length = kALength;
    ws.b_length = kBLength;
    ws.refl_block_length = kReflLength;
    apply_restraints(ws);
  }
  // One distance record: target, sigma, and the observed value where its first atom would be.
  void one_distance_record(float target, float sigma, float observed) {
    DistanceRestraintView record(A, kRestrBase + 1);
    record.type_word() = restraint_type_word(kw::kDfix);
    record.length_word() = 5.1f;
    record.target() = target;
    record.sigma() = sigma;
    record.word(kDistancePairs) = observed;
    A.real(record.next()) = 0.0f;
    restraint_families().distance = test_distance_family;
  }
  std::string listing() {
    units().flush(kUnitLst);
    return testing::read_file(dir_ / "job.lst");
  }

  testing::ScratchDir dir_;
  std::string console_;
  Workspace ws;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  AuxRecord& aux = ws.aux_param_record;
  IntColumn &refl_h = ws.buffers.refl_h, &refl_k = ws.buffers.refl_k, &refl_batch = ws.buffers.refl_batch;
  RealColumn &refl_fo2 = ws.buffers.refl_fo2, &refl_sigma = ws.buffers.refl_sigma, &refl_s2 = ws.buffers.refl_s2,
             &refl_lambda = ws.buffers.refl_lambda;
};

// The pass starts with the agreement statistics (sums 500, 200, 100: k = 2, S = √(25/90)) and
// ends with the goodness of fit and the weighting scheme.
TEST_F(RestraintPassTest, statistics_lines_frame_a_pass_without_restraints) {
  for (Word i = 1; i <= 3; ++i) {
    B.real(i) = 2.0f * static_cast<float>(i + 1);  // Σ √w Fo² √w D_i = 4, 6, 8
    B.real(kVectorBase + i - 1) = 1.0f;             // Σ √w Fc² √w D_i
  }
  run();
  EXPECT_FLOAT_EQ(A.real(kOverallScale), 2.0f);
  EXPECT_FLOAT_EQ(B.real(1), 1.0f);  // the scaled right-hand side: 4/2 - 1
  // No restraints: the restrained GooF and the esd scale equal S.
  EXPECT_EQ(A.real(kRestraintCount), 0.0f);
  EXPECT_NEAR(A.real(kRestrainedGoof), std::sqrt(25.0 / 90.0), 1e-6);
  EXPECT_NEAR(A.real(kEsdScale), std::sqrt(25.0 / 90.0), 1e-6);
  const std::string wr2 = " wR2 =  0.4472 before cycle   1 for     100 data and      3 /     10 parameters\n";
  const std::string goof = " GooF = S =     0.527;     Restrained GooF =      0.527 for       0 restraints\n";
  EXPECT_EQ(console_, wr2 + goof);
  const std::string lst = listing();
  EXPECT_NE(lst.find("\n" + wr2 + "\n" + goof), std::string::npos) << lst;
  EXPECT_EQ(lst.find("Summary of restraints"), std::string::npos);
  EXPECT_NE(lst.find(" Weight = 1 / [ sigma^2(Fo^2) + ( 0.1000 * P )^2 +   0.00 * P ]"), std::string::npos) << lst;
}

TEST_F(RestraintPassTest, final_pass_leaves_the_right_hand_side_and_builds_no_equations) {
  run_state.cycle_counter = 6;  // int(5.1 + 1.1)
  run_state.ls_param_count = 0;
  B.real(1) = 4.0f;
  A.real(kFloatOriginTrace) = 1.0f;
  A.real(kMoreLevel) = 0.0f;
  one_distance_record(1.5f, 0.02f, 1.6f);
  run();
  EXPECT_EQ(B.real(1), 4.0f);
  EXPECT_EQ(B.real(2), 0.0f);
  EXPECT_FLOAT_EQ(A.real(kSumWFc2), 90.0f);
  // The restraint and the floating-origin direction both count.
  EXPECT_FLOAT_EQ(A.real(kRestraintCount), 2.0f);
  EXPECT_NE(listing().find(" Summary of restraints applied in cycle    6"), std::string::npos);
}

// e = 0.1 = 5σ: listed; w = kMeanWdelta2/σ² = 0.25/0.0004; the equation goes to the full matrix.
TEST_F(RestraintPassTest, disagreeable_restraint_is_listed_weighted_and_summarised) {
  A.real(kMoreLevel) = 1.0f;
  one_distance_record(1.5f, 0.02f, 1.6f);
  run();
  const double w = 0.25 / (0.02 * 0.02);
  const Word n = 3;
  EXPECT_NEAR(B.real(ls_matrix_word(n, 2, 2)), w, w * 1e-5);
  EXPECT_NEAR(B.real(ls_matrix_word(n, 2, 3)), -w, w * 1e-5);
  EXPECT_NEAR(B.real(ls_matrix_word(n, 3, 3)), w, w * 1e-5);
  EXPECT_NEAR(B.real(2), -w * 0.1, 1e-2);
  EXPECT_NEAR(B.real(3), w * 0.1, 1e-2);
  EXPECT_FLOAT_EQ(A.real(kRestraintCount), 1.0f);
  EXPECT_NEAR(A.real(kRestraintChi2), 25.0, 1e-3);
  EXPECT_FLOAT_EQ(refl_lambda(2), 1.0f);
  EXPECT_NEAR(A.real(kClassDfix + kClassErrorOffset), 0.1, 1e-6);  // rms deviation
  // Dr = 1 + 100 - 10: √((0.25 × 25 + 25)/91).
  EXPECT_NEAR(A.real(kRestrainedGoof), std::sqrt((0.25 * 25.0 + 25.0) / 91.0), 1e-5);
  const std::string lst = listing();
  EXPECT_NE(lst.find("\n\n Disagreeable restraints before cycle    1\n\n   Observed   Target    Error     Sigma     "
                     "Restraint\n\n    1.6000    1.5000    0.1000    0.0200    DFIX\n"),
            std::string::npos)
      << lst;
  EXPECT_NE(lst.find("\n\n Summary of restraints applied in cycle    1\n\n"), std::string::npos);
  EXPECT_NE(lst.find("       Number       0       1       0"), std::string::npos) << lst;
  EXPECT_NE(lst.find(" rms deviation  0.0000  0.1000  0.0000"), std::string::npos) << lst;
}

// |e| = 200σ: σ' = 0.01|e| = 2σ, so the weight is a quarter, while kRestraintChi2 still grows by 200².
TEST_F(RestraintPassTest, far_restraint_is_down_weighted_but_counted_in_full) {
  one_distance_record(1.0f, 0.01f, 3.0f);
  run();
  const double w = 0.25 / (0.02 * 0.02);
  EXPECT_NEAR(B.real(ls_matrix_word(3, 2, 2)), w, w * 1e-5);
  EXPECT_NEAR(A.real(kRestraintChi2), 40000.0, 0.5);
}

TEST_F(RestraintPassTest, conjugate_gradient_mode_stores_rows_after_seven_vectors) {
  A.real(kLsCycles) = -5.1f;
  one_distance_record(1.5f, 0.02f, 1.6f);
  run();
  const Word store = restraint_row_store_word(3);
  EXPECT_FLOAT_EQ(B.real(store), 2.1f);
  EXPECT_FLOAT_EQ(B.real(store + 1), 2.1f);
  EXPECT_FLOAT_EQ(B.real(store + 2), 3.1f);
  EXPECT_NEAR(B.real(store + 3), std::sqrt(0.25) / 0.02, 1e-3);
  EXPECT_EQ(B.real(store + 5), 0.0f);
  EXPECT_EQ(run_state.cgls_row_next, store + 5);
}

TEST_F(RestraintPassTest, conjugate_gradient_mode_without_restraints_holds_only_the_end_word) {
  A.real(kLsCycles) = -5.1f;
  B.real(restraint_row_store_word(3)) = 9.0f;
  run();
  EXPECT_EQ(B.real(restraint_row_store_word(3)), 0.0f);
  EXPECT_EQ(run_state.cgls_row_next, restraint_row_store_word(3));
}

}  // namespace
}  // namespace kramol
