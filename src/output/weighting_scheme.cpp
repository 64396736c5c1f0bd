// Recommended weighting scheme (see the header).
#include "output/weighting_scheme.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "output/result_file.hpp"
#include "structure_factors/final_reflection_list.hpp"

namespace kramol {
namespace {

// Starting values: a from the second and fourth moments of P, b from the mean P; the first
// steps are fractions of them.
constexpr double kStartMoment = 0.64;
constexpr double kSmallestStartA2 = 1.0e-4;
constexpr double kS1Floor = 1.0e-8;
constexpr float kStartAStep = 0.2f, kStartBStep = 0.4f;

// The grid: 9 x 9 points from the origin (a0, b0), a varying fastest; the origin lies four steps
// below the current values where it can.
constexpr int kGridSide = 9;
constexpr int kGridPoints = kGridSide * kGridSide;
constexpr int kGridHalf = 4;
constexpr int kMaxIterations = 100;
// A grid origin above this has left every sensible weighting scheme behind.
constexpr float kLargestGridA = 1.0f;
// A point on the upper edge doubles the step; an inner point (or a value near 0) quarters it.
constexpr float kStepGrowth = 2.0f, kStepShrink = 4.0f;
constexpr float kSmallA = 1.0e-4f, kSmallB = 0.001f;
constexpr float kFinalAStep = 1.0e-4f, kFinalBStep = 0.005f;
// Penalty of a group: (G - 1)², ten times heavier when G < 1.
constexpr double kUnderfitPenalty = 10.0;
constexpr double kCountFloor = 0.01;

// Extinction: K of the last group at most this fraction of the K of the group before it.
constexpr float kExtinctionKRatio = 0.95f;

}  // namespace

int search_group(const std::array<int, kVarianceGroups>& boundary, int bin) {
  for (int g = 0; g < kVarianceGroups; ++g)
    if (boundary[static_cast<std::size_t>(g)] >= bin) return g;
  return kVarianceGroups - 1;
}

WeightSearch search_weights(const WeightingSums& sums, float n_data, float dof_ratio, const SearchReflections& data) {
  float a = static_cast<float>(std::sqrt(std::max(kSmallestStartA2, kStartMoment * sums.s2 / std::max(sums.s1, kS1Floor))));
  // Without data the mean P is not defined; b starts at 0.
  float b = n_data > 0.0f ? static_cast<float>(0.5 * a * a * sums.s3 / n_data) : 0.0f;
  float da = kStartAStep * a, db = kStartBStep * b;
  std::vector<double> grid(static_cast<std::size_t>(kGridPoints * kVarianceGroups));
  std::array<double, kVarianceGroups> count{};
  for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
    const float a0 = std::max(a, kGridHalf * da) - kGridHalf * da;
    const float b0 = std::max(b, kGridHalf * db) - kGridHalf * db;
    if (a0 > kLargestGridA) {
      a = a0;
      b = b0;
      break;
    }
    std::fill(grid.begin(), grid.end(), 0.0);
    count.fill(0.0);
    data([&](const SearchReflection& r) {
      const auto g = static_cast<std::size_t>(r.group);
      count[g] += 1.0;
      const double d2 = static_cast<double>(r.d) * r.d;
      for (int jb = 0; jb < kGridSide; ++jb) {
        const float bt = b0 + static_cast<float>(jb) * db;
        for (int ia = 0; ia < kGridSide; ++ia) {
          const float at = a0 + static_cast<float>(ia) * da;
          const float ap = at * r.p;
          const double denominator = static_cast<double>(ap) * ap + static_cast<double>(bt) * r.p + r.variance;
          // A reflection with σ = 0 and P = 0 has no finite weight at any point.
          if (denominator > 0.0) grid[static_cast<std::size_t>((kGridSide * jb + ia) * kVarianceGroups) + g] += d2 / denominator;
        }
      }
    });
    int best = 0;
    double best_penalty = 0.0;
    for (int p = 0; p < kGridPoints; ++p) {
      double penalty = 0.0;
      for (std::size_t g = 0; g < kVarianceGroups; ++g) {
        const double goof =
            std::sqrt(dof_ratio * grid[static_cast<std::size_t>(p * kVarianceGroups) + g] / std::max(count[g], kCountFloor));
        const double e = (goof - 1.0) * (goof - 1.0);
        penalty += goof < 1.0 ? kUnderfitPenalty * e : e;
      }
      if (p == 0 || penalty <= best_penalty) {
        best = p;
        best_penalty = penalty;
      }
    }
    const int ia = best % kGridSide, jb = best / kGridSide;
    a = a0 + static_cast<float>(ia) * da;
    b = b0 + static_cast<float>(jb) * db;
    const bool a_edge = ia == kGridSide - 1, b_edge = jb == kGridSide - 1;
    if (a_edge) da *= kStepGrowth;
    if (b_edge) db *= kStepGrowth;
    if (a_edge || b_edge) continue;
    if (a < kSmallA || ia != 0) da /= kStepShrink;
    if (b < kSmallB || jb != 0) db /= kStepShrink;
    if (!(da > kFinalAStep || db > kFinalBStep)) break;
  }
  return {a, b};
}

WeightProposal propose_weights(const WeightSearch& found) {
  const bool beyond = found.a > kLargestProposedA;
  return {beyond ? kLargestProposedA : found.a, beyond ? 0.0f : found.b, found.a >= kLargestProposedA};
}

bool extinction_suspected(const WorkArray& A, const AgreementAnalysis& analysis, float dof_ratio) {
  if (exti_given(A)) return false;
  auto falls = [&](const GroupWalk& walk) {
    const VarianceSums& last = walk.groups[kVarianceGroups - 1].sums;
    const VarianceSums& before = walk.groups[kVarianceGroups - 2].sums;
    // Groups that received no reflections (small data sets) say nothing about extinction.
    if (last.count < 0.5 || before.count < 0.5) return false;
    return group_statistics(last, dof_ratio).k <= kExtinctionKRatio * group_statistics(before, dof_ratio).k;
  };
  return falls(analysis.intensity) && falls(analysis.resolution);
}

void recommend_weighting_scheme(Workspace& ws, const AgreementAnalysis& analysis) {
  WorkArray& A = ws.A;
  const int lst = run_state.unit_lst;
  Units& out = units();
  const float dof_ratio = A.real(kDataDofRatio);
  std::array<int, kVarianceGroups> boundary = analysis.intensity.boundary;
  boundary[kVarianceGroups - 1] = kOpenGroupBoundary;

  if (extinction_suspected(A, analysis, dof_ratio)) {
    out.write(kUnitConsole, "(/A)", kExtinctionWarning);
    out.write(kUnitConsole, "(A)", " ");
    flush_console();
    out.write(lst, "(/A)", kExtinctionWarning);
  }

  const CorrectionTerms terms = read_correction_terms(A, ws.aux_param_record);
  const float fc2_max = A.real(kFc2Max);
  ReflectionBuffers& r = ws.buffers;
  const SearchReflections data = [&](const std::function<void(const SearchReflection&)>& reflection) {
    for_each_final_record(ws, [&](Word, Word working) {
      for (Word i = 1; i <= working; ++i) {
        const float fo2 = r.refl_fo2(i), fc2 = r.refl_fc2(i);
        const float sigma = r.refl_sigma(i) / terms.scale;
        reflection({weighting_p(terms, fo2, fc2), fo2 / terms.scale - fc2, sigma * sigma,
                    search_group(boundary, intensity_bin(fc2, fc2_max))});
      }
    });
  };
  const WeightSearch found = search_weights(analysis.sums, A.real(kNData), dof_ratio, data);

  const WeightProposal proposal = propose_weights(found);
  out.write(lst, kRecommendedWeightLayout, proposal.a, proposal.b);
  out.write(kUnitRes, "(A)", kResultEndLine);
  out.write(kUnitRes, "(A)", kResultBlankLine);
  // Copied into instruction files: a value too wide for its field is written at its own width.
  ResultNumbers numbers;
  const std::string wght = "WGHT" + numbers.fixed(proposal.a, kResultWghtWidth, kResultWghtDecimals, "WGHT a") +
                           numbers.fixed(proposal.b, kResultWghtWidth, kResultWghtDecimals, "WGHT b") + " ";
  out.write(kUnitRes, "(A)", wght);
  if (proposal.excessive) out.write(lst, kExcessiveWeightLayout, found.a, found.b);
}

}  // namespace kramol
