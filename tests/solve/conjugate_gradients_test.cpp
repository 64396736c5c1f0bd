// Conjugate-gradient solution: agreement with a dense solve of D + RᵀR, the preconditioner and
// the row scaling, the guards for empty parameters and a zero right-hand side, and the summary.
#include "solve/conjugate_gradients.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <utility>

#include "solve/solve_fixture.hpp"

namespace kramol {
namespace {

using testing::Dense;

struct Row {
  std::vector<int> params;
  std::vector<float> values;  // d sqrt(w)
};

class ConjugateGradients : public testing::SolveFixture {
 protected:
  // Loads b, D and the rows; returns the word of the 0 that ends the store.
  Word load(const std::vector<double>& rhs, const std::vector<double>& diagonal, const std::vector<Row>& rows) {
    const Word n = static_cast<Word>(rhs.size());
    for (Word k = 1; k <= n; ++k) {
      B.real(k) = static_cast<float>(rhs[k - 1]);
      B.real(n + k) = static_cast<float>(diagonal[k - 1]);
    }
    Word r = restraint_row_store_word(n);
    for (const Row& row : rows) {
      const Word m = static_cast<Word>(row.params.size());
      B.real(r) = static_cast<float>(m) + 0.1f;
      for (Word j = 1; j <= m; ++j) {
        B.real(r + j) = static_cast<float>(row.params[j - 1]) + 0.1f;
        B.real(r + m + j) = row.values[j - 1];
      }
      r += 2 * m + 1;
    }
    B.real(r) = 0.0f;
    return r;
  }
  void run(Word n, float eps) { solve_by_conjugate_gradients(kUnitLst, n, eps, kBLength, B); }
};

// The summary line for a given iteration count and memory, with any ratio.
std::regex summary(int iterations, Word memory) {
  char head[8];
  std::snprintf(head, sizeof head, "%4d", iterations);
  char tail[16];
  std::snprintf(tail, sizeof tail, "%9lld", static_cast<long long>(memory));
  return std::regex(std::string("\n Conjugate gradient solution of sparse normal equations\n") + head +
                    " Iterations   Ratio of residuals = *[0-9]\\.[0-9]{5}   Maximum memory \\(B\\) =" + tail + "\n");
}

// Two interleaved groups of four parameters, every pair in a group tied by a difference
// restraint (rows v (1, -1)) and one data diagonal per group: the preconditioned operator has
// the four eigenvalues D/(D + 3v²) and (D + 4v²)/(D + 3v²), so CG ends exactly in four steps and
// its stopping rule cannot cut it short.
TEST_F(ConjugateGradients, agrees_with_a_dense_solve_and_reports_the_iterations) {
  const int n = 8;
  const std::vector<double> diagonal = {2.0, 1.0, 2.0, 1.0, 2.0, 1.0, 2.0, 1.0};
  const std::vector<double> rhs = {1.0, -2.0, 0.5, 3.0, -1.0, 0.7, 0.0, 2.0};
  std::vector<Row> rows;
  for (const auto& [first, v] : {std::pair{1, 1.0f}, std::pair{2, 0.5f}})
    for (int i = first; i <= n; i += 2)
      for (int j = i + 2; j <= n; j += 2) rows.push_back({{i, j}, {v, -v}});
  rows.push_back({{7, 5, 3}, {0.0f, 0.0f, 0.0f}});  // a row of three entries that adds nothing
  const Word store_end = load(rhs, diagonal, rows);
  Dense m(n, std::vector<double>(n, 0.0));
  for (int k = 0; k < n; ++k) m[k][k] = diagonal[k];
  for (const Row& row : rows)
    for (std::size_t i = 0; i < row.params.size(); ++i)
      for (std::size_t j = 0; j < row.params.size(); ++j)
        m[row.params[i] - 1][row.params[j] - 1] += double(row.values[i]) * row.values[j];
  const auto x = testing::dense_solve(m, rhs);

  run(n, 0.0f);
  for (int k = 1; k <= n; ++k) EXPECT_NEAR(B.real(k), x[k - 1], 1e-4) << k;
  for (int k = 1; k <= n; ++k) EXPECT_FLOAT_EQ(B.real(cgls_saved_rhs_word(n, k)), static_cast<float>(rhs[k - 1]));
  EXPECT_EQ(store_end, 7 * n + 1 + 12 * 5 + 7);
  const std::string lst = listing();
  EXPECT_TRUE(std::regex_search(lst, summary(4, store_end))) << lst;
}

TEST_F(ConjugateGradients, without_restraints_the_operator_is_diagonal) {
  load({6.0, -1.0, 2.0}, {3.0, 4.0, 0.5}, {});
  run(3, 0.0f);
  EXPECT_NEAR(B.real(1), 2.0, 1e-6);
  EXPECT_NEAR(B.real(2), -0.25, 1e-6);
  EXPECT_NEAR(B.real(3), 4.0, 1e-6);
  EXPECT_TRUE(std::regex_search(listing(), summary(1, 22)));
}

TEST_F(ConjugateGradients, one_entry_row_adds_its_square_and_is_left_scaled) {
  // D = 2, v = 1: M = 3 and p = 1/sqrt(3).
  const Word store_end = load({6.0}, {2.0}, {{{1}, {1.0f}}});
  run(1, 0.0f);
  EXPECT_NEAR(B.real(1), 2.0, 1e-6);
  EXPECT_NEAR(B.real(cgls_preconditioner_word(1, 1)), 1.0 / std::sqrt(3.0), 1e-7);
  EXPECT_NEAR(B.real(restraint_row_store_word(1) + 2), 1.0 / std::sqrt(3.0), 1e-7);
  EXPECT_EQ(B.real(store_end), 0.0f);
}

// A parameter whose full diagonal (data plus restraint squares) is not above eps has no
// derivative to speak of: preconditioner 0 and no shift, whatever its right-hand side; the others
// are solved as if it were not there. A restraint alone gives a parameter without data a diagonal.
TEST_F(ConjugateGradients, parameter_without_derivative_gets_no_shift) {
  struct Case {
    const char* what;
    float eps, diagonal, rhs, shift, preconditioner;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"no data, eps 0", 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, {}},
      {"no data, eps > 0", 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, {}},
      {"no data, gradient", 0.01f, 0.0f, 5.0f, 0.0f, 0.0f, {}},
      {"diagonal below eps", 0.01f, 1.0e-5f, 0.1f, 0.0f, 0.0f, {}},
      {"diagonal at eps", 0.01f, 0.01f, 0.1f, 0.0f, 0.0f, {}},
      {"diagonal above eps", 0.01f, 0.04f, 0.1f, 2.5f, 1.0f / std::sqrt(0.05f), {}},
      {"restrained, no data", 0.0f, 0.0f, 3.0f, 12.0f, 2.0f, {{{2}, {0.5f}}}},
  };
  for (const Case& c : cases) {
    SetUp();
    load({4.0, c.rhs}, {2.0, c.diagonal}, c.rows);
    run(2, c.eps);
    EXPECT_NEAR(B.real(1), 2.0, 1e-5) << c.what;  // eps changes the preconditioner, not the system
    EXPECT_NEAR(B.real(2), c.shift, 1e-4 * std::max(1.0f, c.shift)) << c.what;
    EXPECT_NEAR(B.real(cgls_preconditioner_word(2, 2)), c.preconditioner, 1e-5) << c.what;
    TearDown();
  }
}

TEST_F(ConjugateGradients, zero_right_hand_side_gives_zero_shifts_in_no_iteration) {
  load({0.0, 0.0}, {1.0, 2.0}, {{{1, 2}, {1.0f, 1.0f}}});
  run(2, 0.0f);
  EXPECT_EQ(B.real(1), 0.0f);
  EXPECT_EQ(B.real(2), 0.0f);
  EXPECT_NE(listing().find("   0 Iterations   Ratio of residuals =  0.00000"), std::string::npos);
}

TEST_F(ConjugateGradients, poorly_conditioned_system_stops_after_one_hundred_iterations) {
  // A chain of 1000 parameters tied by difference restraints with almost no data: a gradient at
  // one end needs far more than 100 steps to travel along the chain.
  const int n = 1000;
  std::vector<double> rhs(n, 0.0), diagonal(n, 1.0e-6);
  rhs[0] = 1.0;
  std::vector<Row> rows;
  for (int k = 1; k < n; ++k) rows.push_back({{k, k + 1}, {1.0f, -1.0f}});
  const Word store_end = load(rhs, diagonal, rows);
  run(n, 0.0f);
  EXPECT_TRUE(std::regex_search(listing(), summary(100, store_end)));
  for (int k = 1; k <= n; ++k) ASSERT_TRUE(std::isfinite(B.real(k))) << k;
}

}  // namespace
}  // namespace kramol
