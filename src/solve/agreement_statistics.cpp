// Agreement statistics of each pass: wR2, S and the overall scale from the sums of the
// structure-factor pass, the restrained goodness of fit and the weighting-scheme line.
#include "solve/agreement_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// Σ w Fc⁴ at or below this: no calculated intensity, k = 1.
constexpr float kMinCalcSum = 1.0e-6f;
// The short weighting-scheme line applies to WGHT f = 1/3 with c, d and e zero.
constexpr float kWghtThird = 0.333333f;
constexpr float kWghtThirdTolerance = 1.0e-4f;
constexpr float kWghtZeroTolerance = 1.0e-6f;
// The WGHT parameters a..e (f is kWghtF).
constexpr Word kWghtA = kWghtParams;
constexpr Word kWghtB = kWghtParams + 1;
constexpr Word kWghtC = kWghtParams + 2;
constexpr Word kWghtD = kWghtParams + 3;
constexpr Word kWghtE = kWghtParams + 4;

// A line to the listing and the console.
void write_both(int lst, std::string_view layout, const std::vector<FormatValue>& values) {
  const std::vector<std::string> lines = format_lines(layout, values);
  units().write_lines(lst, lines);
  units().write_lines(kUnitConsole, lines);
  flush_console();
}

}  // namespace

float estimate_overall_scale(float sum_w_fo2_fc2, float sum_w_fc4, float previous) {
  if (sum_w_fc4 <= kMinCalcSum) return 1.0f;
  const float k = sum_w_fo2_fc2 / sum_w_fc4;
  // A non-positive estimate (no positive Σ w Fo² Fc²) would divide the right-hand side by zero or
  // flip its sign: the previous scale stays.
  if (sum_w_fo2_fc2 > 0.0f && k > 0.0f && std::isfinite(k)) return k;
  return previous > 0.0f ? previous : 1.0f;
}

void pass_agreement_statistics(WorkArray& A, ColumnArray& B, int cycle, Word n, bool final_pass) {
  const RunState& rs = run_state;
  A.real(kNLsParams) = static_cast<float>(rs.ls_param_total);
  const float k = estimate_overall_scale(A.real(kSumWFo2Fc2), A.real(kSumWFc4), A.real(kOverallScale));
  const double kd = k;
  // With k the least-squares scale, Σ w (Fo²/k - Fc²)² = Σ w Fo⁴/k² - Σ w Fo² Fc²/k.
  const double x = A.real(kSumWFo4) / (kd * kd);
  const double g = std::max(0.0, x - A.real(kSumWFo2Fc2) / kd);
  A.real(kWdelta2Sum) = static_cast<float>(g);
  // No weighted data (a pass without reflections) leaves wR2 at 0 instead of dividing by zero.
  const double wr2 = x > 0.0 ? std::sqrt(g / x) : 0.0;
  A.real(kWr2) = static_cast<float>(wr2);
  const double n_data = A.real(kNData);
  const double dof = n_data - static_cast<double>(rs.ls_param_total) - A.real(kLsNextra);
  A.real(kGoof) = dof > 1.0 ? static_cast<float>(std::sqrt(g / dof)) : kUndefinedGoof;
  A.real(kMeanWdelta2) = static_cast<float>(g / std::max(1.0, n_data));

  const int lst = rs.unit_lst;
  units().write(lst, "(A)", "");
  write_both(lst, kWr2LineLayout,
             {std::min(static_cast<double>(A.real(kWr2)), static_cast<double>(kMaxPrintedWr2)),
              static_cast<std::int64_t>(cycle), static_cast<std::int64_t>(trunc_toward_zero(n_data)),
              static_cast<std::int64_t>(n), static_cast<std::int64_t>(rs.ls_param_total)});

  if (n > 0 && !final_pass && rs.ls_vector_base > 0) {
    // Σ (√w Fo²)(√w D_i)/k - Σ (√w Fc²)(√w D_i) = Σ w (Fo²/k - Fc²) D_i.
    for (Word i = 1; i <= n; ++i) B.real(i) = B.real(i) / k - B.real(rs.ls_vector_base + i - 1);
    A.real(kWfc2SumTimesS2) = A.real(kSumWFc2) * (A.real(kGoof) * A.real(kGoof));
  }
  A.real(kPrevOverallScale) = A.real(kOverallScale);
  set_overall_scale(A, k);
  A.real(kOverallScaleCopy) = k;
}

void restrained_goodness_of_fit(WorkArray& A, const AuxRecord& aux_param_record) {
  const double restrained_dof = static_cast<double>(A.real(kRestraintCount)) + A.real(kNData) -
                                A.real(kLsNextra) - A.real(kNLsParams);
  A.real(kRestrainedGoof) =
      restrained_dof > 1.0
          ? static_cast<float>(std::sqrt(std::max(
                0.0, (static_cast<double>(A.real(kMeanWdelta2)) * A.real(kRestraintChi2) + A.real(kWdelta2Sum)) /
                         restrained_dof)))
          : kUndefinedRestrainedGoof;
  const double esd_dof =
      static_cast<double>(aux_param_record(kEsdReflectionCount)) - A.real(kLsNextra) - A.real(kNLsParams);
  A.real(kEsdScale) = esd_dof > 1.0 ? static_cast<float>(std::sqrt(std::max(0.0, A.real(kWdelta2Sum) / esd_dof)))
                                    : kUndefinedRestrainedGoof;

  const int lst = run_state.unit_lst;
  units().write(lst, "(A)", "");
  write_both(lst, kGoofLineLayout,
             {static_cast<double>(A.real(kGoof)), static_cast<double>(A.real(kRestrainedGoof)),
              static_cast<std::int64_t>(trunc_toward_zero(A.real(kRestraintCount)))});
}

void write_weighting_scheme(const WorkArray& A) {
  const int lst = run_state.unit_lst;
  const float a = A.real(kWghtA), b = A.real(kWghtB), c = A.real(kWghtC), d = A.real(kWghtD), e = A.real(kWghtE),
              f = A.real(kWghtF);
  if (std::fabs(f - kWghtThird) <= kWghtThirdTolerance && std::fabs(c) <= kWghtZeroTolerance &&
      std::fabs(d) <= kWghtZeroTolerance && std::fabs(e) <= kWghtZeroTolerance) {
    units().write(lst, kShortWeightLayout, a, b);
  } else {
    units().write(lst, kFullWeightLayout, A.real(kWghtQConstant), A.real(kWghtQExponential), c, d, b, a, e, f,
                  1.0f - f);
  }
}

}  // namespace kramol
