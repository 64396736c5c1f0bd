// Final agreement analyses of the final reflection list (see the header).
#include "output/agreement_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "output/weighting_scheme.hpp"
#include "structure_factors/final_reflection_list.hpp"

namespace kramol {
namespace {

// Floors of the divisions (the sums of empty shells and groups, the mean w D²).
constexpr double kSumFloor = 1.0e-4;
constexpr double kMeanWd2Floor = 1.0e-8;
constexpr float kKLimit = 999.999f;
// Each group holds about a tenth of the working reflections (a little less, so that rounding
// closes the tenth group).
constexpr double kGroupFraction = 0.0999;
constexpr float kIntensityLimitStep = 0.001f;
constexpr double kResolutionLimitNumerator = 500.0;  // 0.5 / (sin(theta)/lambda at the bin edge)
constexpr int kResolutionBinsPerUnit = 1000;
// Disagreeable reflections: how many by MORE.
constexpr std::size_t kDisagreeableShort = 50;
constexpr std::size_t kDisagreeableLong = 99;
constexpr float kDisagreeableNoneBelow = 0.5f;
constexpr float kDisagreeableLongAbove = 1.5f;
// The weighting-scheme search runs for a goodness of fit up to this.
constexpr float kLargestGoofForWeights = 99.0f;
// A resolution of a reflection at s² = 0 (which no measured reflection has) is printed from this.
constexpr float kSmallestS2 = 1.0e-8f;

const std::string kUndefined = "?";

// The shell position of s²: shells m + 1 and m + 2 (1-based) share the reflection as 1 - t and t.
struct ShellPosition {
  int m = 0;
  double t = 0.0;
};
ShellPosition shell_position(float factor, float s2) {
  const double x = static_cast<double>(factor) * std::fabs(s2);
  const int m = static_cast<int>(std::min(std::trunc(x), static_cast<double>(kSigmaAShells - 2)));
  return {m, x - m};
}

// Sigma-A of one set from its correlation sums; empty when sum Eo Ec is negative.
std::optional<float> sigma_a_of(double eo_ec, double eo2, double ec2) {
  const double q = eo_ec / std::max(kSumFloor, std::sqrt(eo2 * ec2));
  if (!(q >= 0.0)) return std::nullopt;
  return static_cast<float>(std::sqrt(q));
}

// Sigma-A: intensities normalised in resolution shells, then the correlation of the normalised
// observed and calculated intensities, per set. Both passes normalise Fo²/k, so the estimate does
// not depend on the overall scale.
SigmaA estimate_sigma_a(Workspace& ws, float factor) {
  ReflectionBuffers& r = ws.buffers;
  const double k = ws.A.real(kOverallScale);
  std::array<double, kSigmaAShells> sum_o{}, sum_c{}, weight{};
  for_each_final_record(ws, [&](Word count, Word) {
    for (Word i = 1; i <= count; ++i) {
      const ShellPosition p = shell_position(factor, r.refl_s2(i));
      const double fo2 = r.refl_fo2(i) / k, fc2 = r.refl_fc2(i);
      const auto lo = static_cast<std::size_t>(p.m), hi = lo + 1;
      sum_o[lo] += fo2 * (1.0 - p.t);
      sum_c[lo] += fc2 * (1.0 - p.t);
      weight[lo] += 1.0 - p.t;
      sum_o[hi] += fo2 * p.t;
      sum_c[hi] += fc2 * p.t;
      weight[hi] += p.t;
    }
  });
  std::array<double, kSigmaAShells> norm_o{}, norm_c{};
  for (std::size_t s = 0; s < kSigmaAShells; ++s) {
    norm_o[s] = weight[s] / std::max(sum_o[s], kSumFloor);
    norm_c[s] = weight[s] / std::max(sum_c[s], kSumFloor);
  }
  // Correlation sums: [0] working, [1] reference set.
  std::array<std::array<double, 3>, 2> sums{};
  for_each_final_record(ws, [&](Word count, Word working) {
    for (Word i = 1; i <= count; ++i) {
      const ShellPosition p = shell_position(factor, r.refl_s2(i));
      const auto lo = static_cast<std::size_t>(p.m), hi = lo + 1;
      const double eo = (norm_o[hi] * p.t + norm_o[lo] * (1.0 - p.t)) * (r.refl_fo2(i) / k) - 1.0;
      const double ec = (norm_c[hi] * p.t + norm_c[lo] * (1.0 - p.t)) * r.refl_fc2(i) - 1.0;
      std::array<double, 3>& s = sums[i <= working ? 0 : 1];
      s[0] += eo * ec;
      s[1] += eo * eo;
      s[2] += ec * ec;
    }
  });
  SigmaA result;
  result.working = sigma_a_of(sums[0][0], sums[0][1], sums[0][2]);
  result.reference = sigma_a_of(sums[1][0], sums[1][1], sums[1][2]);
  if (result.working && result.reference && *result.working > 0.0f) {
    result.ratio = *result.reference / *result.working;
  }
  return result;
}

std::string f74_or_undefined(const std::optional<float>& v) {
  return v ? format_line("(F7.4)", *v) : kUndefined;
}

// Bins of the working reflections, the disagreeable list and the weighting sums (step 3).
struct MainPass {
  std::vector<VarianceSums> intensity = std::vector<VarianceSums>(kIntensityBins);
  std::vector<VarianceSums> resolution = std::vector<VarianceSums>(kFineResolutionBins);
  WeightingSums sums;
};

MainPass accumulate(Workspace& ws, DisagreeableList& disagreeable) {
  const WorkArray& A = ws.A;
  ReflectionBuffers& r = ws.buffers;
  const CorrectionTerms terms = read_correction_terms(A, ws.aux_param_record);
  const float k = terms.scale;
  const float fc2_max = A.real(kFc2Max);
  MainPass pass;
  for_each_final_record(ws, [&](Word count, Word working) {
    for (Word i = 1; i <= count; ++i) {
      const float fo2 = r.refl_fo2(i), fc2 = r.refl_fc2(i), s2 = std::fabs(r.refl_s2(i));
      const float fo2k = fo2 / k, sigma = r.refl_sigma(i) / k;
      bool zeroed = false;
      const float w = reflection_weight(terms, fo2, r.refl_sigma(i), fc2, s2, zeroed);
      const double d = static_cast<double>(fo2k) - fc2;
      const double wd2 = w * d * d;
      if (i <= working) {
        VarianceSums& bin = pass.intensity[static_cast<std::size_t>(intensity_bin(fc2, fc2_max) - 1)];
        bin.count += 1.0;
        bin.wd2 += wd2;
        bin.fo2 += fo2k;
        bin.fc2 += fc2;
        VarianceSums& shell = pass.resolution[static_cast<std::size_t>(resolution_bin(s2) - 1)];
        const double fo = std::sqrt(std::fabs(fo2k)), fc = std::sqrt(std::max(fc2, 0.0f));
        shell.count += 1.0;
        shell.wd2 += wd2;
        shell.fo2 += fo2k;
        shell.fc2 += fc2;
        shell.delta_f += std::fabs(fo - fc);
        shell.fo += fo;
        // A reflection without a standard uncertainty has no place in sums weighted by 1/σ².
        const double p = weighting_p(terms, fo2, fc2), variance = static_cast<double>(sigma) * sigma;
        if (variance > 0.0) {
          pass.sums.s1 += p * p * p * p / variance;
          pass.sums.s2 += (d * d - variance) * p * p / variance;
        }
        pass.sums.s3 += p;
      }
      disagreeable.offer({static_cast<float>(wd2), r.refl_h(i), r.refl_k(i), r.refl_l(i), fo2k,
                          i <= working ? fc2 : -fc2, s2});
    }
  });
  return pass;
}

void print_analysis_of_variance(const AgreementAnalysis& analysis, float dof_ratio) {
  std::vector<FormatValue> values;
  auto add_row = [&](const GroupWalk& walk, auto field) {
    for (const VarianceGroup& g : walk.groups) values.emplace_back(static_cast<double>(field(g)));
  };
  auto stats = [&](const VarianceGroup& g) { return group_statistics(g.sums, dof_ratio); };
  for (const GroupWalk* walk : {&analysis.intensity, &analysis.resolution}) {
    const bool resolution = walk == &analysis.resolution;
    add_row(*walk, [](const VarianceGroup& g) { return g.limit; });
    add_row(*walk, [](const VarianceGroup& g) { return static_cast<float>(g.sums.count); });
    add_row(*walk, [&](const VarianceGroup& g) { return stats(g).goof; });
    add_row(*walk, [&](const VarianceGroup& g) { return stats(g).k; });
    if (resolution) add_row(*walk, [&](const VarianceGroup& g) { return stats(g).r1; });
  }
  units().write_lines(run_state.unit_lst, format_lines(kVarianceLayout, values));
}

void print_disagreeable(const DisagreeableList& list, const WorkArray& A) {
  if (list.entries().empty()) return;
  const int lst = run_state.unit_lst;
  Units& out = units();
  const double mean_wd2 = std::max(static_cast<double>(A.real(kMeanWdelta2)), kMeanWd2Floor);
  const float fc2_max = A.real(kFc2Max);
  out.write(lst, kDisagreeableHeadingLayout);
  for (const DisagreeableReflection& e : list.entries()) {
    const float fc2 = std::fabs(e.fc2);
    const double error = std::sqrt(e.wd2 / mean_wd2);
    const double fc_ratio = fc2_max > 0.0f ? std::sqrt(fc2 / fc2_max) : 0.0;
    const double resolution = 0.5 / std::sqrt(std::max(e.s2, kSmallestS2));
    out.write(lst, kDisagreeableLineLayout, e.fc2 < 0.0f ? "*" : " ", e.h, e.k, e.l, e.fo2, fc2, error, fc_ratio,
              resolution);
  }
}

}  // namespace

void VarianceSums::add(const VarianceSums& other) {
  count += other.count;
  wd2 += other.wd2;
  fo2 += other.fo2;
  fc2 += other.fc2;
  delta_f += other.delta_f;
  fo += other.fo;
}

GroupWalk walk_groups(const std::vector<VarianceSums>& bins, double target, bool resolution) {
  GroupWalk walk;
  walk.boundary.fill(kOpenGroupBoundary);
  double threshold = target, total = 0.0;
  std::size_t g = 0;
  for (std::size_t j = 0; j < bins.size(); ++j) {
    const VarianceSums& bin = bins[j];
    if (bin.count < 0.5) continue;
    const int number = static_cast<int>(j) + 1;
    VarianceGroup& group = walk.groups[g];
    group.sums.add(bin);
    if (!resolution) {
      group.limit = kIntensityLimitStep * static_cast<float>(number);
    } else if (group.limit == 0.0f) {
      group.limit = static_cast<float>(kResolutionLimitNumerator / (kFineResolutionBins + 1 - number));
    }
    total += bin.count;
    if (total > threshold) {
      walk.boundary[g] = number;
      threshold += target;
      g = std::min<std::size_t>(g + 1, kVarianceGroups - 1);
    }
  }
  return walk;
}

GroupStatistics group_statistics(const VarianceSums& s, float dof_ratio) {
  GroupStatistics g;
  g.goof = static_cast<float>(std::sqrt(dof_ratio * s.wd2 / std::max(s.count, kSumFloor)));
  g.k = std::clamp(static_cast<float>(s.fo2 / std::max(s.fc2, kSumFloor)), -kKLimit, kKLimit);
  g.r1 = static_cast<float>(s.delta_f / std::max(s.fo, kSumFloor));
  return g;
}

int intensity_bin(float fc2, float fc2_max) {
  // Without a largest Fc² (all Fc² zero) every reflection is in the first bin.
  const double ratio = fc2_max > 0.0f ? std::sqrt(std::max(fc2, 0.0f) / fc2_max) : 0.0;
  // A diverged Fc² that is not a number (or an infinite largest Fc²) has no intensity bin of its own.
  if (std::isnan(ratio)) return 1;
  return static_cast<int>(std::min(std::trunc(kIntensityBins * ratio) + 1.0, static_cast<double>(kIntensityBins)));
}

int resolution_bin(float s2) {
  const double edge = std::trunc(kResolutionBinsPerUnit * std::sqrt(std::fabs(s2)));
  return edge >= kFineResolutionBins ? 1 : kFineResolutionBins - static_cast<int>(edge);
}

std::size_t DisagreeableList::capacity_for_more(float more) {
  const float m = std::fabs(more);
  if (m < kDisagreeableNoneBelow) return 0;
  return m > kDisagreeableLongAbove ? kDisagreeableLong : kDisagreeableShort;
}

void DisagreeableList::offer(const DisagreeableReflection& r) {
  if (capacity_ == 0) return;
  const bool full = entries_.size() >= capacity_;
  if (full ? !(r.wd2 > entries_.back().wd2) : !(r.wd2 > 0.0f)) return;
  const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const DisagreeableReflection& e) { return e.wd2 < r.wd2; });
  entries_.insert(at, r);
  if (entries_.size() > capacity_) entries_.pop_back();
}

float weighting_p(const CorrectionTerms& terms, float fo2, float fc2) {
  return std::max(0.0f, terms.wf * fo2 / terms.scale) + (1.0f - terms.wf) * fc2;
}

float shell_bin_factor(float largest_s2) {
  return largest_s2 > 0.0f ? static_cast<float>(kShellBinRange / static_cast<double>(largest_s2)) : 1.0f;
}

std::string sigma_a_line(const SigmaA& s) {
  return format_line(kSigmaALayout, f74_or_undefined(s.reference), f74_or_undefined(s.working),
                     f74_or_undefined(s.ratio));
}

void analyse_final_agreement(Workspace& ws) {
  WorkArray& A = ws.A;
  const int lst = run_state.unit_lst;
  Units& out = units();

  // 1. The resolution range.
  float largest_s2 = 0.0f;
  for_each_final_record(ws, [&](Word count, Word) {
    for (Word i = 1; i <= count; ++i) largest_s2 = std::max(largest_s2, std::fabs(ws.buffers.refl_s2(i)));
  });
  const float factor = shell_bin_factor(largest_s2);
  A.real(kShellBinFactor) = factor;

  // 2. Sigma-A, with free-R reference reflections.
  if (A.real(kFreeRCountGt) >= 0.5f) {
    const std::string line = sigma_a_line(estimate_sigma_a(ws, factor));
    out.write(kUnitConsole, "(A)", line);
    out.write(lst, "(/A)", line);
  }

  // 3 to 7. Bins, groups and their statistics.
  DisagreeableList disagreeable(DisagreeableList::capacity_for_more(A.real(kMoreLevel)));
  const MainPass pass = accumulate(ws, disagreeable);
  const double target = kGroupFraction * A.real(kNData);
  AgreementAnalysis analysis;
  analysis.intensity = walk_groups(pass.intensity, target, false);
  analysis.resolution = walk_groups(pass.resolution, target, true);
  analysis.sums = pass.sums;

  // 8 to 10.
  print_analysis_of_variance(analysis, A.real(kDataDofRatio));
  if (A.real(kGoof) <= kLargestGoofForWeights) recommend_weighting_scheme(ws, analysis);
  print_disagreeable(disagreeable, A);
}

}  // namespace kramol
