// Small normal-equation fixtures for the solver tests: A and B sized for a few parameters, the
// listing and console captured, and a dense reference solution.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "solve/normal_solution.hpp"
#include "test_support.hpp"

namespace kramol::testing {

using Dense = std::vector<std::vector<double>>;

class SolveFixture : public ::testing::Test {
 protected:
  static constexpr Word kALength = 400;
  static constexpr Word kBLength = 20000;
  static constexpr Word kWorkTop = 300;  // previous shifts from the word after it

  void SetUp() override {
    units().close_all();
    run_state = RunState{};
    units().set_console([this](std::string_view s) { console_.append(s); });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    A.allocate(kALength);
    B.allocate(kBLength, 1);
    A.real(kLsCycles) = 5.1f;
    A.real(kDampFactor) = 0.0f;  // the damped diagonal is then the matrix itself
    A.real(kEsdScale) = 1.0f;
    A.real(kDampLimse) = 15.0f;
    A.real(kSumWFc2) = 1.0e-3f;
  }
  void TearDown() override {
    units().close_all();
    units().reset_console();
  }

  // Puts the symmetric matrix m (lower triangle used) and the right-hand side into B.
  void load_full_matrix(const Dense& m, const std::vector<double>& rhs) {
    const Word n = static_cast<Word>(rhs.size());
    for (Word i = 1; i <= n; ++i) {
      B.real(i) = static_cast<float>(rhs[i - 1]);
      for (Word j = i; j <= n; ++j) B.real(ls_matrix_word(n, i, j)) = static_cast<float>(m[j - 1][i - 1]);
    }
  }

  void solve(Word n, int cycle) { solve_normal_equations(kUnitLst, n, cycle, kWorkTop, kBLength, A, B); }

  std::string listing() {
    units().flush(kUnitLst);
    return read_file(dir_ / "job.lst");
  }

  ScratchDir dir_;
  WorkArray A;
  ColumnArray B;
  std::string console_;
};

// The sums a hand-worked structure-factor pass leaves for its agreement statistics: Σ w Fo⁴ = 500,
// Σ w Fo² Fc² = 200, Σ w Fc⁴ = 100 and Σ w Fc² = 90 over 100 data, refined with 10 parameters from
// an overall scale of 1.5 and weighted by WGHT 0.1 (f = 1/3); k = 2 and Σ w (Fo²/k - Fc²)² = 25
// follow. 100 reflections count for the s.u.s.
inline void set_hand_worked_pass_sums(WorkArray& A, AuxRecord& aux) {
  run_state.ls_param_total = 10;
  A.real(kNData) = 100.0f;
  A.real(kSumWFo4) = 500.0f;
  A.real(kSumWFo2Fc2) = 200.0f;
  A.real(kSumWFc4) = 100.0f;
  A.real(kSumWFc2) = 90.0f;
  A.real(kOverallScale) = 1.5f;
  A.real(kWghtParams) = 0.1f;
  A.real(kWghtF) = 1.0f / 3.0f;
  aux(kEsdReflectionCount) = 100.0f;
}

// Solution of m x = b by Gaussian elimination with partial pivoting, in double.
inline std::vector<double> dense_solve(Dense m, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(m[r][c]) > std::abs(m[piv][c])) piv = r;
    std::swap(m[c], m[piv]);
    std::swap(b[c], b[piv]);
    for (std::size_t r = c + 1; r < n; ++r) {
      const double f = m[r][c] / m[c][c];
      for (std::size_t k = c; k < n; ++k) m[r][k] -= f * m[c][k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= m[i][k] * x[k];
    x[i] = s / m[i][i];
  }
  return x;
}

}  // namespace kramol::testing
