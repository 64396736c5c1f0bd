// Final-pass finishing (finish_final_pass_columns): twin combination, corrections, weights, the final agreement sums,
// the absolute-structure quantities and the LIST 7 reflection-list lines of twinned data.
#include "structure_factors/final_pass_finishing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/fc_finishing.hpp"
#include "structure_factors/sf_kernels.hpp"

namespace kramol {

namespace {

constexpr float kHalf = 0.5f;
constexpr float kTwoSigma = 2.0f;          // observed: Fo² > 2σ(Fo²)
constexpr float kNoncentroThreshold = 0.5f;
// A negative value v needs the width of -10·v in F11.2 (its sign takes a digit's place).
constexpr float kNegativeWidthFactor = -10.0f;

// Position (0-based) of the last member of the group that starts at `start`: the first member
// with a positive batch number, or the last of the chunk when the chunk ends inside a group.
int group_end(const std::int32_t* batch, int start, int m) {
  int e = start;
  while (e < m - 1 && batch[e] <= 0) ++e;
  return e;
}

// Step 4: combines the twin groups into entries 0..G-1. Returns G; `refined` and `kept` become
// the numbers of groups that end within the first `refined` and `kept` positions.
int combine_twin_groups(FinalChunk& c, const WorkArray& A) {
  int g = 0;
  int refined = 0, kept = 0;
  for (int start = 0; start < c.m;) {
    const int e = group_end(c.batch, start, c.m);
    double sum = 0.0, positive = 0.0, difference = 0.0;
    for (int p = start; p <= e; ++p) {
      const float fraction = twin_fraction(std::abs(c.batch[p]), A);
      const float intensity = fraction * c.fc2[p];
      c.b_plus[p] = intensity;  // column 7: the member's share, read again by the LIST 7 lines
      sum += intensity;
      positive += std::max(0.0f, intensity);
      difference += fraction * c.a_minus[p];
    }
    if (e < c.refined) ++refined;
    if (e < c.kept) ++kept;
    const float own = c.fc2[e];
    c.h[g] = c.h[e];
    c.k[g] = c.k[e];
    c.l[g] = c.l[e];
    c.fo2[g] = c.fo2[e];
    c.sigma[g] = c.sigma[e];
    c.h2pi[g] = c.h2pi[e];
    c.k2pi[g] = c.k2pi[e];
    c.l2pi[g] = c.l2pi[e];
    c.s2[g] = c.s2[e];
    c.lambda[g] = c.lambda[e];
    c.fc_real[g] = c.fc_real[e];
    c.fc_imag[g] = c.fc_imag[e];
    c.fc_factor[g] = own / std::max(static_cast<float>(positive), kTwinMinimumPositiveSum);
    c.fc2[g] = static_cast<float>(sum);
    c.a_plus[g] = static_cast<float>(sum);  // column 6: the uncorrected combined Fc²
    c.a_minus[g] = static_cast<float>(difference);
    ++g;
    start = e + 1;
  }
  c.refined = refined;
  c.kept = kept;
  return g;
}

// Step 8 for one entry: the weight and every agreement sum.
void add_entry_sums(const FinalChunk& c, int i, float w, float scale, float pair_limit, ThreadPassSums& sums,
                    FinalPassSums& f) {
  const float fo2 = c.fo2[i], fc2 = c.fc2[i], sigma = c.sigma[i];
  const float s2 = std::fabs(c.s2[i]);
  f.fc2_max = std::max(f.fc2_max, fc2);
  f.s2_max = std::max(f.s2_max, s2);
  const double fo = std::sqrt(std::max(0.0f, fo2 / scale));
  const double fc = std::sqrt(std::max(0.0f, fc2));
  const double delta = std::fabs(fo - fc);
  const bool observed = kTwoSigma * sigma < fo2;
  const auto pair = [&f](Word word) -> double& { return f.pair[static_cast<std::size_t>(word - kPairR1Sums)]; };
  if (i >= c.refined && i < c.kept) {
    f.free_fo_all += fo;
    f.free_delta_all += delta;
    f.n_free_all += 1.0;
    if (s2 <= pair_limit) {
      pair(kPairFrFoAll) += fo;
      pair(kPairFrDeltaAll) += delta;
      pair(kPairFrCountAll) += 1.0;
    }
    if (observed) {
      f.free_fo_gt += fo;
      f.free_delta_gt += delta;
      f.free_count_gt += 1.0;
      if (s2 < pair_limit) {
        pair(kPairFrFoGt) += fo;
        pair(kPairFrDeltaGt) += delta;
        pair(kPairFrCountGt) += 1.0;
      }
    }
    return;
  }
  // Refined and not-refined entries alike.
  const double wd = w, fo2d = fo2, fc2d = fc2;
  const double w_fo4 = wd * fo2d * fo2d, w_fo2_fc2 = wd * fo2d * fc2d, w_fc4 = wd * fc2d * fc2d;
  sums.n_data += 1.0;
  sums.sum_w_fo4 += w_fo4;
  sums.sum_w_fo2_fc2 += w_fo2_fc2;
  sums.sum_w_fc4 += w_fc4;
  f.fo_sum += fo;
  f.delta_sum += delta;
  if (s2 <= pair_limit) {
    pair(kPairOtCountAll) += 1.0;
    pair(kPairOtFoAll) += fo;
    pair(kPairOtDeltaAll) += delta;
  }
  if (observed) {
    f.n_obs_gt += 1.0;
    f.sum_fo_gt += fo;
    f.dfo_sum_gt += delta;
    f.gt_w_fo4 += w_fo4;
    f.gt_w_fo2_fc2 += w_fo2_fc2;
    f.gt_w_fc4 += w_fc4;
    if (s2 < pair_limit) {
      pair(kPairOtCountGt) += 1.0;
      pair(kPairOtFoGt) += fo;
      pair(kPairOtDeltaGt) += delta;
    }
  }
}

// Step 10: the LIST 7 line of every combined entry, groups taken from the batch column again
// (the member positions and their column-7 shares are left in place by the combination).
void collect_twin_lines(const FinalChunk& c, int entries, int twin_n, float list_scale, float scale,
                        TwinLines& lines) {
  const int components = std::min(std::abs(twin_n), kTwinLineMaxComponents);
  std::array<float, kTwinLineMaxComponents> values{};
  int start = 0;
  for (int j = 0; j < entries && start < c.m; ++j) {
    const int e = group_end(c.batch, start, c.m);
    values.fill(kTwinLineAbsent);
    const float share = c.fc2[j] * list_scale / std::max(kTwinLineMinimumSum, c.a_plus[j]);
    for (int p = start; p <= e; ++p) {
      const int component = std::abs(c.batch[p]);
      if (component >= 1 && component <= kTwinLineMaxComponents) values[component - 1] = c.b_plus[p] * share;
    }
    lines.push_back(twin_reflection_line(c.h[j], c.k[j], c.l[j], c.fo2[j] * list_scale / scale,
                                         c.sigma[j] * list_scale / scale,
                                         std::span<const float>(values.data(), static_cast<std::size_t>(components))));
    start = e + 1;
  }
}

}  // namespace

void FinalPassSums::add(const FinalPassSums& o) {
  n_free_all += o.n_free_all;
  n_obs_gt += o.n_obs_gt;
  fc2_max = std::max(fc2_max, o.fc2_max);
  s2_max = std::max(s2_max, o.s2_max);
  free_fo_gt += o.free_fo_gt;
  free_delta_gt += o.free_delta_gt;
  free_fo_all += o.free_fo_all;
  free_delta_all += o.free_delta_all;
  free_count_gt += o.free_count_gt;
  gt_w_fo4 += o.gt_w_fo4;
  gt_w_fo2_fc2 += o.gt_w_fo2_fc2;
  gt_w_fc4 += o.gt_w_fc4;
  fo_sum += o.fo_sum;
  delta_sum += o.delta_sum;
  for (std::size_t k = 0; k < pair.size(); ++k) pair[k] += o.pair[k];
  sum_fo_gt += o.sum_fo_gt;
  dfo_sum_gt += o.dfo_sum_gt;
}

void store_final_pass_sums(WorkArray& A, AuxRecord& aux, const FinalPassSums& t) {
  const auto set = [&A](Word word, double value) { A.real(word) = static_cast<float>(value); };
  set(kNFreeAll, t.n_free_all);
  set(kNObsGt, t.n_obs_gt);
  A.real(kFc2Max) = std::max(A.real(kFc2Max), t.fc2_max);
  A.real(kS2Max) = std::max(A.real(kS2Max), t.s2_max);
  set(kFreeRFoGt, t.free_fo_gt);
  set(kFreeRDeltaGt, t.free_delta_gt);
  set(kFreeRFoAll, t.free_fo_all);
  set(kFreeRDeltaAll, t.free_delta_all);
  set(kFreeRCountGt, t.free_count_gt);
  set(kGtWFo4, t.gt_w_fo4);
  set(kGtWFo2Fc2, t.gt_w_fo2_fc2);
  set(kGtWFc4, t.gt_w_fc4);
  set(kGtFoSum, t.fo_sum);
  set(kGtDeltaSum, t.delta_sum);
  for (Word k = 0; k < kPairR1SumWords; ++k) aux(kPairR1Sums + k) = static_cast<float>(t.pair[static_cast<std::size_t>(k)]);
  aux(kSumFoGt) = static_cast<float>(t.sum_fo_gt);
  aux(kDfoSumGt) = static_cast<float>(t.dfo_sum_gt);
}

void finish_final_pass_columns(FinalChunk& c, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums, FinalPassSums& final_sums,
          TwinLines* twin_lines) {
  const int m = c.m;
  if (m <= 0) {
    c.refined = 0;
    c.kept = 0;
    return;
  }
  const CorrectionTerms t = read_correction_terms(A, aux);
  const int twin_n = static_cast<int>(nint(A.real(kTwinN)));
  const bool noncentro = A.real(kNoncentroFlag) > kNoncentroThreshold;

  // Step 2: Fc of h k l, its Friedel difference, batch scale 1.
  for (int i = 0; i < m; ++i) {
    const float ap = c.a_plus[i], bp = c.b_plus[i];
    const float fc2 = ap * ap + bp * bp;
    c.obs[i] = 1.0f;
    c.fc2[i] = fc2;
    c.fc_factor[i] = 1.0f;
    if (noncentro) {
      const float am = c.a_minus[i], bm = c.b_minus[i];
      c.fc_real[i] = kHalf * (ap + am);
      c.fc_imag[i] = kHalf * (bp - bm);
      c.a_minus[i] = (am * am + bm * bm) - fc2;
    } else {
      // Friedel opposites have equal intensities in a centrosymmetric structure.
      c.fc_real[i] = ap;
      c.fc_imag[i] = 0.0f;
      c.a_minus[i] = 0.0f;
    }
  }
  // Step 3: batch scales of untwinned data.
  if (twin_n == 0 && basf_value_count(run_state) > 0) {
    for (int i = 0; i < m; ++i) c.obs[i] = batch_scale(A, c.batch[i]);
  }
  // Step 4: one entry per observed intensity.
  const int entries = twin_n != 0 ? combine_twin_groups(c, A) : m;
  if (twin_n == 0) c.kept = std::clamp(c.kept, 0, m);
  c.refined = std::clamp(c.refined, 0, c.kept);

  // Steps 5-7: the corrections of the refinement passes.
  if (t.ansc) {
    for (int i = 0; i < entries; ++i) {
      const float e = ansc_factor(t, c.h2pi[i], c.k2pi[i], c.l2pi[i]);
      const float root = std::sqrt(std::max(0.0f, e));
      c.fc2[i] *= e;
      c.a_minus[i] *= e;
      c.fc_real[i] *= root;
      c.fc_imag[i] *= root;
    }
  }
  if (t.extinction) {
    for (int i = 0; i < entries; ++i) {
      const ExtinctionTerm x = extinction_term(t, c.fc2[i], std::fabs(c.s2[i]), c.lambda[i]);
      c.fo2[i] *= x.sqrt_q;
      c.sigma[i] *= x.sqrt_q;
      sums.extinction_floored += x.floored ? 1 : 0;
    }
  }
  if (t.solvent) {
    // Unlike the cycles, the final pass bounds s² below by kSwatS2Floor (SWAT's resolution limit).
    const float floor = A.real(kSwatS2Floor);
    for (int i = 0; i < entries; ++i) {
      const float s2 = std::max(std::fabs(c.s2[i]), floor);
      const SolventTerm solvent = solvent_term(t, c.fc2[i], s2);
      c.fc2[i] *= solvent.factor;
      c.fc_real[i] *= solvent.amplitude;
      c.fc_imag[i] *= solvent.amplitude;
      c.a_minus[i] *= solvent.factor;
    }
  }

  // Step 8: weights and the agreement sums, into the thread's own sums.
  const float pair_limit = aux(kPairS2Limit);
  for (int i = 0; i < entries; ++i) {
    const float sb = c.obs[i];
    c.fo2[i] /= sb;
    c.sigma[i] /= sb;
    bool zeroed = false;
    const float w = reflection_weight(t, c.fo2[i], c.sigma[i], c.fc2[i], std::fabs(c.s2[i]), zeroed);
    sums.zero_weight_denominators += zeroed ? 1 : 0;
    c.weight[i] = w;
    add_entry_sums(c, i, w, t.scale, pair_limit, sums, final_sums);
  }
  c.kept = entries;

  // Step 9: the absolute-structure quantities of the refined entries.
  if (A.real(kNoncentroFlag) >= kNoncentroThreshold) {
    for (int i = 0; i < c.refined; ++i) {
      const float rho = std::sqrt(c.weight[i]) * std::max(1.0f, c.fc_factor[i]);
      c.abs_u[i] = rho * c.fc2[i];
      c.abs_v[i] = rho * c.a_minus[i];
      c.obs[i] = rho * c.fo2[i];
    }
  }

  // Step 10: LIST 7 lines of twinned data.
  if (twin_n != 0 && twin_lines != nullptr && trunc_toward_zero(A.real(kListCode)) == kListTwinLines) {
    collect_twin_lines(c, entries, twin_n, A.real(kListFscale), t.scale, *twin_lines);
  }
}

void add_absolute_structure_sums(const FinalChunk& c, const WorkArray& A, ThreadPassSums& sums) {
  if (A.real(kNoncentroFlag) < kNoncentroThreshold) return;
  std::array<double, 5>& s = sums.abs_structure;
  for (int i = 0; i < c.refined; ++i) {
    const double u = c.abs_u[i], v = c.abs_v[i], y = c.obs[i];
    s[0] += u * y;
    s[1] += y * v;
    s[2] += u * u;
    s[3] += u * v;
    s[4] += v * v;
  }
}

std::string twin_reflection_line(int h, int k, int l, float observation, float sigma,
                                 std::span<const float> components) {
  const int nc = static_cast<int>(std::min<std::size_t>(components.size(), kTwinLineMaxComponents));
  const auto width = [](float v) { return std::max(v, kNegativeWidthFactor * v); };
  float largest = std::max(width(observation), width(sigma));
  std::vector<FormatValue> values;
  values.reserve(static_cast<std::size_t>(nc) + 5);
  values.emplace_back(static_cast<std::int64_t>(h));
  values.emplace_back(static_cast<std::int64_t>(k));
  values.emplace_back(static_cast<std::int64_t>(l));
  values.emplace_back(static_cast<double>(observation));
  values.emplace_back(static_cast<double>(sigma));
  for (int j = 0; j < nc; ++j) {
    largest = std::max(largest, width(components[static_cast<std::size_t>(j)]));
    values.emplace_back(static_cast<double>(components[static_cast<std::size_t>(j)]));
  }
  const std::string_view layout = largest >= kTwinLineLargeValue ? kTwinLineLayoutLarge : kTwinLineLayout;
  // The record ends after the last value and its "$" (3 indices and nc + 2 values); a value too
  // wide even for F11.0 keeps its digits rather than turning into asterisks.
  const std::vector<std::string> lines = format_cif_lines(layout, values);
  const std::string raw = lines.empty() ? std::string() : lines.front();
  std::string packed;
  for (char ch : raw) {
    if (ch != ' ') packed.push_back(ch);
  }
  const auto follows = [&packed](std::size_t pos, std::string_view text) {
    return pos + text.size() <= packed.size() && packed.compare(pos, text.size(), text) == 0;
  };
  std::string out;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out.push_back(packed[i]);
    if (packed[i] != '.') continue;
    if (follows(i + 1, "00$")) {
      i += 2;  // ".00$" -> ".$"
    } else if (i + 1 < packed.size() && std::isdigit(static_cast<unsigned char>(packed[i + 1])) &&
               follows(i + 2, "0$")) {
      out.push_back(packed[i + 1]);  // ".50$" -> ".5$"
      i += 2;
    }
  }
  for (char& ch : out) {
    if (ch == '$') ch = ' ';
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void FinalPassCollector::prepare(int threads, Word blocks) {
  thread_sums.assign(static_cast<std::size_t>(std::max(threads, 1)), FinalPassSums{});
  twin_lines.assign(static_cast<std::size_t>(std::max<Word>(blocks, 0)), TwinLines{});
}

void write_twin_reflection_lines(std::span<const TwinLines> per_block, int unit) {
  Units& u = units();
  for (const TwinLines& block : per_block) {
    for (const std::string& line : block) u.write(unit, "(A)", line);
  }
}

}  // namespace kramol
