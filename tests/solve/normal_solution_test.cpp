// Normal-equation solution: packed inversion, the shift/esd limit, damping and shift averaging
// in full-matrix and conjugate-gradient mode, and the stop on a matrix that cannot be inverted.
#include "solve/normal_solution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <iterator>

#include "solve/conjugate_gradients.hpp"
#include "solve/solve_fixture.hpp"

namespace kramol {
namespace {

using testing::Dense;
using testing::SolveFixture;

class NormalSolution : public SolveFixture {};

TEST(PackedLayout, lower_triangle_by_columns_after_the_right_hand_side) {
  // Column 1 holds rows 1..n from B(n+1); column 2 starts with its diagonal at B(2n+1).
  EXPECT_EQ(ls_matrix_word(4, 1, 1), 5);
  EXPECT_EQ(ls_matrix_word(4, 1, 4), 8);
  EXPECT_EQ(ls_matrix_word(4, 4, 1), 8);
  EXPECT_EQ(ls_matrix_word(4, 2, 2), 9);
  EXPECT_EQ(ls_matrix_word(4, 3, 3), 12);
  EXPECT_EQ(ls_matrix_word(4, 4, 4), 14);
  EXPECT_EQ(ls_saved_rhs_word(4), 15);
}

// M = [[4,2,0],[2,5,1],[0,1,3]], x = (1,-1,2), b = M x = (2,-1,5); det M = 44 and
// M⁻¹ = [[14,-6,2],[-6,12,-4],[2,-4,16]] / 44, by cofactors.
const Dense kM3 = {{4, 2, 0}, {2, 5, 1}, {0, 1, 3}};
const std::vector<double> kB3 = {2, -1, 5};

TEST_F(NormalSolution, first_pass_gives_three_quarters_of_the_solution_and_keeps_the_inverse) {
  load_full_matrix(kM3, kB3);
  solve(3, 1);
  const double x[] = {1, -1, 2};
  const double inverse[3][3] = {{14, -6, 2}, {-6, 12, -4}, {2, -4, 16}};
  for (Word k = 1; k <= 3; ++k) {
    EXPECT_NEAR(B.real(k), 0.75 * x[k - 1], 1e-5) << k;
    EXPECT_NEAR(A.real(kWorkTop + k), x[k - 1], 1e-5) << "undamped previous shift " << k;
    EXPECT_FLOAT_EQ(B.real(ls_saved_rhs_word(3) + k - 1), static_cast<float>(kB3[k - 1]));
    for (Word j = k; j <= 3; ++j) EXPECT_NEAR(B.real(ls_matrix_word(3, k, j)), inverse[k - 1][j - 1] / 44.0, 1e-6);
  }
  EXPECT_EQ(listing().find("Shifts scaled"), std::string::npos);
}

TEST_F(NormalSolution, damp_multiplies_the_diagonal_before_inversion) {
  A.real(kDampFactor) = 0.7f;  // diagonal factor 1.0007
  load_full_matrix(kM3, kB3);
  solve(3, 1);
  Dense damped = kM3;
  for (int k = 0; k < 3; ++k) damped[k][k] *= 1.0007;
  const auto x = testing::dense_solve(damped, kB3);
  for (Word k = 1; k <= 3; ++k) EXPECT_NEAR(B.real(k), 0.75 * x[k - 1], 2e-6) << k;
}

TEST_F(NormalSolution, parameter_on_which_nothing_depends_gets_the_floor_and_no_shift) {
  A.real(kWfc2SumTimesS2) = 1000.0f;  // floor 1e-3
  load_full_matrix({{4, 0, 2}, {0, 0, 0}, {2, 0, 5}}, {6, 0, 7});  // x = (1, 0, 1)
  solve(3, 1);
  EXPECT_FLOAT_EQ(B.real(2), 0.0f);
  EXPECT_NEAR(B.real(ls_matrix_word(3, 2, 2)), 1000.0, 1e-2);
  EXPECT_NEAR(B.real(1), 0.75, 1e-5);
  EXPECT_NEAR(B.real(3), 0.75, 1e-5);
}

// diag(4,4,4): V = 0.25 I, esd 0.5 x S, x = (2, 0.5, -1): largest shift/esd exactly 4 for S = 1.
// Order 190: two row ranges of the product of the inverse with the right-hand side, and two
// column blocks of the factorisation.
TEST_F(NormalSolution, the_shifts_are_the_same_bits_on_any_number_of_threads) {
  constexpr Word n = 190;
  Dense m(n, std::vector<double>(n, 0.0));
  std::vector<double> rhs(n);
  for (Word i = 0; i < n; ++i) {
    rhs[i] = std::sin(0.37 * static_cast<double>(i));
    for (Word j = 0; j <= i; ++j) m[i][j] = m[j][i] = i == j ? n : 0.5 * std::cos(0.11 * static_cast<double>(i * j));
  }
  std::vector<float> shifts[2];
  for (int run = 0; run < 2; ++run) {
    run_state.thread_count = run == 0 ? 1 : 3;
    load_full_matrix(m, rhs);
    solve(n, 1);
    shifts[run].assign(&B.real(1), &B.real(1) + n);
  }
  EXPECT_EQ(shifts[0], shifts[1]);
  const auto x = testing::dense_solve(m, rhs);
  for (Word k = 0; k < n; ++k) EXPECT_NEAR(shifts[1][k], 0.75 * x[k], 1e-5) << k;
}

TEST_F(NormalSolution, shift_over_esd_limit_applies_only_above_the_limit) {
  struct Case {
    float limit, esd_scale;
    double factor;  // expected scaling of the solution
    bool line;
  };
  const Case cases[] = {
      {4.0f, 1.0f, 1.0, false},          // exactly at the limit: unchanged
      {3.99f, 1.0f, 3.99 / 4.0, true},   // slightly above
      {15.0f, 0.0f, 15.0 / 2.0e6, true}, // no esd: every shift/esd is |s| / 1e-6
  };
  for (const Case& c : cases) {
    SetUp();
    A.real(kDampLimse) = c.limit;
    A.real(kEsdScale) = c.esd_scale;
    load_full_matrix({{4, 0, 0}, {0, 4, 0}, {0, 0, 4}}, {8, 2, -4});
    solve(3, 1);
    const double x[] = {2, 0.5, -1};
    for (Word k = 1; k <= 3; ++k) {
      EXPECT_NEAR(B.real(k), 0.75 * c.factor * x[k - 1], 1e-6 * std::fabs(x[k - 1])) << c.limit << " " << k;
      EXPECT_NEAR(A.real(kWorkTop + k), c.factor * x[k - 1], 1e-6 * std::fabs(x[k - 1])) << "kept after the limit";
    }
    const std::string lst = listing();
    EXPECT_EQ(lst.find(" Shifts scaled down to reduce maximum shift/esd from") != std::string::npos, c.line);
    if (c.limit == 3.99f) {
      EXPECT_EQ(lst, "\n Shifts scaled down to reduce maximum shift/esd from    4.00  to    3.99\n");
    }
    TearDown();
  }
}

// Second pass, identity matrix so that the new solution is the right-hand side.
TEST_F(NormalSolution, later_pass_averages_with_the_previous_shifts) {
  struct Case {
    float prev, cur, expected;
  };
  const Case cases[] = {
      {0.2f, -0.1f, -0.05f},   // 0.75 x (-0.1) + 0.25 x 0.1
      {0.2f, 0.1f, 0.1f},      // 0.075 + 0.025
      {0.0f, 0.3f, 0.225f},    // no previous shift: 0.75 x cur
      {-0.2f, 0.1f, 0.05f},    // sign of the previous shift
  };
  const Word n = std::size(cases);
  Dense identity(n, std::vector<double>(n, 0.0));
  std::vector<double> rhs;
  for (Word k = 0; k < n; ++k) {
    identity[k][k] = 1.0;
    rhs.push_back(cases[k].cur);
    A.real(kWorkTop + k + 1) = cases[k].prev;
  }
  run_state.previous_shift_count = n;
  load_full_matrix(identity, rhs);
  solve(n, 2);
  for (Word k = 0; k < n; ++k) {
    EXPECT_NEAR(B.real(k + 1), cases[k].expected, 1e-6) << k;
    EXPECT_FLOAT_EQ(A.real(kWorkTop + k + 1), cases[k].cur) << "the undamped shift is kept";
  }
}

TEST_F(NormalSolution, changed_parameter_count_starts_the_averaging_afresh) {
  A.real(kWorkTop + 1) = -5.0f;  // shifts of an earlier pass with four parameters
  run_state.previous_shift_count = 4;
  load_full_matrix(kM3, kB3);
  solve(3, 3);
  EXPECT_NEAR(B.real(1), 0.75, 1e-5);
  EXPECT_NEAR(A.real(kWorkTop + 1), 1.0, 1e-5);
  EXPECT_EQ(run_state.previous_shift_count, 3);
}

TEST_F(NormalSolution, bloc_or_no_room_above_work_top_turns_averaging_off) {
  for (int variant = 0; variant < 2; ++variant) {
    SetUp();
    for (Word k = 1; k <= 3; ++k) A.real(kWorkTop + k) = 9.0f;
    run_state.previous_shift_count = 3;
    load_full_matrix(kM3, kB3);
    if (variant == 0) {
      A.real(kBlocMax) = 1.0f;
      solve(3, 2);
    } else {
      solve_normal_equations(kUnitLst, 3, 2, kALength - 2, kBLength, A, B);  // work_top + n past the end of A
    }
    const double x[] = {1, -1, 2};
    for (Word k = 1; k <= 3; ++k) {
      EXPECT_NEAR(B.real(k), 0.75 * x[k - 1], 1e-5) << variant;
      EXPECT_EQ(A.real(kWorkTop + k), 9.0f);
    }
    TearDown();
  }
}

// Conjugate-gradient mode, one parameter with data diagonal 1 and no restraints: the solution is
// the right-hand side and the preconditioner 1, so T_ps / T_pp = cur / prev.
TEST_F(NormalSolution, cgls_damping_adapts_to_the_agreement_of_successive_shifts) {
  struct Case {
    float prev, cur, damp, shift;
  };
  const Case cases[] = {
      {0.1f, 0.5f, 1.0f, 0.4f},       // ratio 5: min(1, 2.5 x 0.7); 0.75 x 0.5 + 0.25 x 0.1
      {0.1f, -0.4f, 0.1f, -0.0275f},  // ratio -4: max(0.1, -0.14); 0.075 x (-0.4) + 0.025 x 0.1
      {0.0f, 0.4f, 0.7f, 0.21f},      // no previous shift: DAMP stays, 0.525 x 0.4
  };
  for (const Case& c : cases) {
    SetUp();
    A.real(kLsCycles) = -5.1f;
    A.real(kDampFactor) = 0.7f;
    A.real(kWfc2SumTimesS2) = 0.0f;
    B.real(1) = c.cur;
    B.real(2) = 1.0f;  // data diagonal
    A.real(kWorkTop + 1) = c.prev;
    run_state.previous_shift_count = 1;
    solve(1, 2);
    EXPECT_NEAR(A.real(kDampFactor), c.damp, 1e-6) << c.cur;
    EXPECT_NEAR(B.real(1), c.shift, 1e-6) << c.cur;
    EXPECT_FLOAT_EQ(A.real(kWorkTop + 1), c.cur);
    TearDown();
  }
}

TEST_F(NormalSolution, cgls_diagnostic_line_needs_more_of_two_and_a_previous_pass) {
  const std::string line = " DAMP = 1.000  Shift ratio = 5.000  Shift corr.=  1.000  Mean grad.= 0.500E+00";
  struct Case {
    float more;
    int cycle;
    bool written;
  };
  for (const Case& c : {Case{2.0f, 2, true}, Case{-2.0f, 2, true}, Case{1.0f, 2, false}, Case{2.0f, 1, false}}) {
    SetUp();
    console_.clear();
    A.real(kLsCycles) = -5.1f;
    A.real(kDampFactor) = 0.7f;
    A.real(kWfc2SumTimesS2) = 0.0f;
    A.real(kMoreLevel) = c.more;
    B.real(1) = 0.5f;
    B.real(2) = 1.0f;
    A.real(kWorkTop + 1) = 0.1f;
    run_state.previous_shift_count = 1;
    solve(1, c.cycle);
    EXPECT_EQ(console_.find(line + "\n") != std::string::npos, c.written) << c.more << " " << console_;
    EXPECT_EQ(listing().find(line + "\n") != std::string::npos, c.written) << c.more;
    TearDown();
  }
}

TEST(NormalSolutionDeathTest, matrix_that_cannot_be_inverted_stops_the_run) {
  struct Case {
    const char* what;
    float off_diagonal;
  };
  for (const Case& c : {Case{"singular", 1.0f}, Case{"NaN", std::nanf("")}}) {
    testing::ScratchDir dir;
    const std::string lst = (dir / "job.lst").string();
    EXPECT_EXIT(
        {
          units().close_all();
          run_state = RunState{};
          units().set_console([](std::string_view s) { std::cerr << s; });
          units().create(kUnitLst, lst);
          run_state.unit_lst = kUnitLst;
          WorkArray A(400);
          ColumnArray B;
          B.allocate(100, 1);
          A.real(kLsCycles) = 5.1f;
          // [[1, c], [c, 1]] undamped and without floor: c = 1 is singular.
          B.real(1) = 1.0f;
          B.real(ls_matrix_word(2, 1, 1)) = 1.0f;
          B.real(ls_matrix_word(2, 1, 2)) = c.off_diagonal;
          B.real(ls_matrix_word(2, 2, 2)) = 1.0f;
          solve_normal_equations(kUnitLst, 2, 1, 300, 100, A, B);
        },
        ::testing::ExitedWithCode(1), "\n \\*\\* REFINEMENT UNSTABLE - CANNOT INVERT L.S. MATRIX \\*\\*\n")
        << c.what;
    EXPECT_NE(testing::read_file(lst).find("\n ** REFINEMENT UNSTABLE - CANNOT INVERT L.S. MATRIX **\n\n"),
              std::string::npos)
        << c.what;
  }
}

}  // namespace
}  // namespace kramol
