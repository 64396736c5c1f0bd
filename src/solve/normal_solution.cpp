// Solution of the normal equations: damped full-matrix inversion or conjugate gradients, the
// shift/esd limit, and the damping and averaging of the shifts from pass to pass.
//
// Cost model (full matrix): n³/3 flops for the packed Cholesky factorisation, 2n³/3 more for the
// inversion from the factor (packed_cholesky.cpp, on the thread team), n² for the product of the
// inverse with the right-hand side.
#include "solve/normal_solution.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/processor_load.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "solve/conjugate_gradients.hpp"
#include "solve/packed_cholesky.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_control.hpp"

namespace kramol {

namespace {

// Fraction of wfc2_sum used as the floor of the damped diagonal (and as the CGLS diagonal shift).
constexpr float kDiagonalFloorFraction = 1.0e-6f;
// Smallest esd allowed when forming shift/esd, and the starting largest shift/esd.
constexpr float kMinimumEsd = 1.0e-6f;
constexpr float kMinimumShiftOverEsd = 1.0e-8f;
// Bounds of the adapted CGLS damping factor and the weight of the shift correlation in it.
constexpr float kCgDampMin = 0.1f;
constexpr float kCgDampMax = 1.0f;
constexpr double kCgDampResponse = 0.3;

constexpr std::string_view kShiftsScaledLayout =
    "(/' Shifts scaled down to reduce maximum shift/esd from',F8.2,'  to',F8.2)";
constexpr std::string_view kCgDampLayout =
    "(' DAMP =',F6.3,'  Shift ratio =',F6.3,'  Shift corr.=',F7.3,'  Mean grad.=',E10.3)";

// s = V r, V symmetric and packed by columns. Element s_j takes V_jk r_k from the columns k < j in
// their order (single precision), then V_jj r_j, then the sum of V_kj r_k over k > j down its own
// column (double); each range of rows is one task, so s does not depend on the number of threads.
void multiply_inverse_by_rhs(const float* ap, Word n, const float* r, float* s, int threads) {
  constexpr Word kRows = 128;
  const Word ranges = (n + kRows - 1) / kRows;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, threads)) if (threads > 1)
  for (Word range = 0; range < ranges; ++range) {
    const Word i0 = range * kRows;
    const Word i1 = std::min(n, i0 + kRows);
    std::fill(s + i0, s + i1, 0.0f);
    for (Word k = 0; k < i1; ++k) {
      // column[j] = V_jk, j >= k (ap holds the first matrix word).
      const float* column = ap + (ls_matrix_word(n, k + 1, k + 1) - ls_matrix_word(n, 1, 1)) - k;
      const float rk = r[k];
      if (k >= i0) {
        s[k] += column[k] * rk;
        double dot = 0.0;
        for (Word j = k + 1; j < n; ++j) dot += static_cast<double>(column[j]) * r[j];
        s[k] += static_cast<float>(dot);
      }
      for (Word j = std::max(i0, k + 1); j < i1; ++j) s[j] += column[j] * rk;
    }
  }
}

// Full-matrix solution: damps the diagonal, inverts the packed matrix in place, forms the shifts
// in B(1..n) and limits their largest shift/esd to kDampLimse. Ends the run when the matrix cannot be
// inverted.
void solve_full_matrix(int lst_unit, Word n, WorkArray& A, ColumnArray& B) {
  float* s = &B.real(kLsShifts);
  float* ap = &B.real(n + 1);
  float* r = &B.real(ls_saved_rhs_word(n));
  std::copy(s, s + n, r);

  // Marquardt-style damping of the diagonal; the floor keeps parameters on which nothing depends
  // invertible (their shift is then zero).
  const float factor = (1000.0f + A.real(kDampFactor)) * 0.001f;
  const float diagonal_floor = kDiagonalFloorFraction * A.real(kWfc2SumTimesS2);
  for (Word k = 0, d = 0; k < n; d += n - k, ++k) ap[d] = std::max(ap[d] * factor, diagonal_floor);

  // The solution is the same on any number of threads: it runs on those other work leaves free.
  const int threads = threads_for_free_processors(solve_thread_count(n, run_state.thread_count));
  Word info = 0;
  try {
    info = factor_packed_cholesky(ap, n, threads);
    if (info == 0) invert_packed_cholesky(ap, n, threads);
  } catch (const std::bad_alloc&) {
    // The blocked solution's panels (a few columns of the matrix) could not be had.
    units().write(kUnitConsole, "(/A)", kTooMuchData);
    flush_console();
    end_program(1);
  }
  // An overflow in the inversion leaves a non-finite inverse: a failure too.
  for (Word k = 0, d = 0; info == 0 && k < n; d += n - k, ++k) {
    if (!std::isfinite(ap[d])) info = -1;
  }
  if (info != 0) fatal_error(kMsgCannotInvertMatrix);

  multiply_inverse_by_rhs(ap, n, r, s, threads);

  float largest = kMinimumShiftOverEsd;
  const float esd_scale = A.real(kEsdScale);
  for (Word k = 0, d = 0; k < n; d += n - k, ++k) {
    const float esd = std::max(kMinimumEsd, std::sqrt(std::max(0.0f, ap[d])) * esd_scale);
    // A NaN shift (from a NaN in the equations) must not reach the model.
    if (!std::isfinite(s[k])) fatal_error(kMsgCannotInvertMatrix);
    largest = std::max(largest, std::fabs(s[k]) / esd);
  }
  const float limit = A.real(kDampLimse);
  if (largest > limit) {
    units().write(lst_unit, kShiftsScaledLayout, largest, limit);
    const float scale = limit / largest;
    for (Word k = 0; k < n; ++k) s[k] *= scale;
  }
}

// Sums over the parameters comparing the previous (prev) and new (s) CGLS shifts in the metric
// of the preconditioner p, and the squared norm of the preconditioned right-hand side.
struct ShiftComparison {
  double pp = 0.0, ps = 0.0, ss = 0.0, rr = 0.0;
};

ShiftComparison compare_cg_shifts(Word n, const float* prev, const float* s, const float* p, const float* r) {
  ShiftComparison t;
  for (Word k = 0; k < n; ++k) {
    const double p2 = static_cast<double>(p[k]) * p[k];
    t.rr += p2 * r[k] * r[k];
    // A parameter without preconditioner (no derivative above eps) has no shift.
    if (p2 == 0.0) continue;
    t.pp += static_cast<double>(prev[k]) * prev[k] / p2;
    t.ps += static_cast<double>(prev[k]) * s[k] / p2;
    t.ss += static_cast<double>(s[k]) * s[k] / p2;
  }
  return t;
}

}  // namespace

void solve_normal_equations(int lst_unit, Word n, int cycle, Word work_top, Word b_length, WorkArray& A,
                            ColumnArray& B) {
  if (n <= 0) return;
  const bool conjugate_gradients = A.real(kLsCycles) < 0.0f;
  float f = kShiftDamping;
  if (conjugate_gradients) {
    solve_by_conjugate_gradients(lst_unit, n, kDiagonalFloorFraction * A.real(kWfc2SumTimesS2), b_length, B);
    f = kShiftDamping * A.real(kDampFactor);
  } else {
    solve_full_matrix(lst_unit, n, A, B);
  }
  float* s = &B.real(kLsShifts);

  const bool averaging = n + work_top <= A.length() && !(A.real(kBlocMax) > 0.5f);
  if (!averaging) {
    for (Word k = 0; k < n; ++k) s[k] *= f;
    return;
  }

  float* prev = &A.real(work_top + 1);
  // A pass whose parameter count differs from that of the kept shifts (ANIS conversion, riding
  // changes) is treated as a first pass: parameter k then need not be the previous parameter k.
  const bool first = cycle <= 1 || run_state.previous_shift_count != n;
  run_state.previous_shift_count = n;
  if (first) {
    for (Word k = 0; k < n; ++k) {
      prev[k] = s[k];
      s[k] *= f;
    }
    return;
  }

  ShiftComparison t;
  if (conjugate_gradients) {
    t = compare_cg_shifts(n, prev, s, &B.real(cgls_preconditioner_word(n, 1)), &B.real(cgls_saved_rhs_word(n, 1)));
    // The damping grows while successive shifts agree and shrinks when they oscillate; without a
    // previous shift there is nothing to compare and it stays.
    if (t.pp > 0.0) {
      const float adapted = static_cast<float>((1.0 + kCgDampResponse * t.ps / t.pp) * A.real(kDampFactor));
      A.real(kDampFactor) = std::min(kCgDampMax, std::max(kCgDampMin, adapted));
    }
    f = kShiftDamping * A.real(kDampFactor);
  }

  const float f3 = f / 3.0f;
  for (Word k = 0; k < n; ++k) {
    const float before = prev[k];
    const float cur = s[k];
    prev[k] = cur;
    const float sign = before < 0.0f ? -1.0f : 1.0f;
    s[k] = f * cur + f3 * sign * std::min(std::fabs(before), std::fabs(cur));
  }

  if (conjugate_gradients && std::fabs(A.real(kMoreLevel)) >= 1.5f && std::min(t.pp, t.ss) > 0.0) {
    const auto lines = format_record(kCgDampLayout, A.real(kDampFactor), std::sqrt(t.ss / t.pp),
                                     t.ps / std::sqrt(t.ss * t.pp), std::sqrt(t.rr / static_cast<double>(n)));
    units().write_lines(kUnitConsole, lines);
    flush_console();
    units().write_lines(lst_unit, lines);
  }
}

}  // namespace kramol
