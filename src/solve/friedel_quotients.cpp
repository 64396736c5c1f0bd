// Flack x by the quotient method: every Friedel pair measured on both sides gives the quotient
// Q = (I+ - I-)/(I+ + I-) of the observed and of the calculated intensities; a crystal with the
// fraction x of the inverted structure has Q_obs = (1 - 2x) Q_calc, so a robust weighted fit of
// that slope gives x, which replaces the classical estimate when its s.u. is lower.
#include "solve/friedel_quotients.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/run_services.hpp"
#include "core/text_utilities.hpp"
#include "core/numeric.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/counting_sort.hpp"
#include "structure_factors/final_reflection_list.hpp"

namespace kramol {
namespace {

// Selection: Fo² and k Fc² both at least this many sigma.
constexpr float kSelectSigmas = 3.0f;
// Slot of a member in the group accumulator: the reference hand, or its Friedel opposite.
constexpr std::int32_t kSlotReference = 1;
constexpr std::int32_t kSlotOpposite = 5;
constexpr int kAccumulatorWords = 8;
constexpr int kAccCount = 0, kAccObs = 1, kAccCalc = 2, kAccWeight = 3;  // offsets from the slot
constexpr int kMaxFitPasses = 10;
// A quotient further than d from the current slope is down-weighted by 1/(sigma_Q² + 0.2 d²).
constexpr double kRobustFactor = 0.2;
constexpr double kGoodDeviation = 3.0;
constexpr double kMinGoodCount = 0.01;
constexpr float kSuCeiling = 0.999f;
constexpr float kXFloor = -999.0f;
constexpr float kXCeiling = 999.999f;
// Warnings: x below this needs none; above the upper one the model is probably inverted.
constexpr float kUndeterminedSu = 0.5f;
constexpr float kXCorrect = 0.15f;
constexpr float kXInverted = 0.7f;

constexpr std::string_view kTooFewLayout = "(A,I2,A)";
constexpr std::string_view kConsoleResultLayout = "(A,F9.3,A)";
// 11 blanks and F8.3 put x under the number of the classical " Flack x =" line.
constexpr std::string_view kListingResultLayout = "(11X,F8.3,A)";
constexpr std::string_view kLineLayout = "(A)";
constexpr std::string_view kListingWarningLayout = "(1X,/,A)";

// The selected reflections, 1-based, sized once for every reflection of the list.
struct SelectedReflections {
  RealColumn obs, calc, weight;
  IntColumn h, k, l, seq, slot, order;
  Word count = 0;
};

void allocate_selection(SelectedReflections& s, Word capacity) {
  bool ok = true;
  for (RealColumn* c : {&s.obs, &s.calc, &s.weight}) ok = c->allocate(capacity) && ok;
  for (IntColumn* c : {&s.h, &s.k, &s.l, &s.seq, &s.slot, &s.order}) ok = c->allocate(capacity) && ok;
  if (!ok) fatal_error(kMsgCannotAllocateQuotients);
}

// Reads unit 2 from its start into the buffers (records of n - 1 reflections) and keeps every
// reflection with Fo² >= 3 sigma and k Fc² >= 3 sigma.
void select_reflections(Word n, ReflectionBuffers& buffers, float scale, SelectedReflections& s) {
  const IntColumn& refl_h = buffers.refl_h;
  const IntColumn& refl_k = buffers.refl_k;
  const IntColumn& refl_l = buffers.refl_l;
  const RealColumn& refl_fo2 = buffers.refl_fo2;
  const RealColumn& refl_sigma = buffers.refl_sigma;
  const RealColumn& fc2 = buffers.refl_fc2;
  const RealColumn& factor = buffers.refl_fc_factor;
  Units& u = units();
  u.rewind(kUnitScratch2);
  const Word per_record = n - 1;
  while (read_final_reflection_record(kUnitScratch2, buffers, n)) {
    const Word in_record = refl_h(n);
    if (in_record == 0) break;
    // A count beyond the record, or beyond the space sized for the list, is not trusted.
    const Word last = std::min({in_record, per_record, s.obs.length() - s.count});
    for (Word i = 1; i <= last; ++i) {
      const float sigma = refl_sigma(i);
      // sigma <= 0 carries no weight for the fit.
      if (!(sigma > 0.0f)) continue;
      const float threshold = kSelectSigmas * sigma;
      if (!(refl_fo2(i) >= threshold) || !(scale * fc2(i) >= threshold)) continue;
      const float f = factor(i);
      const Word m = ++s.count;
      s.obs(m) = refl_fo2(i) * f / scale;
      s.calc(m) = fc2(i) * f;
      const float w = scale / (sigma * std::max(f, 1.0f));
      s.weight(m) = w * w;
      s.h(m) = refl_h(i);
      s.k(m) = refl_k(i);
      s.l(m) = refl_l(i);
      s.seq(m) = static_cast<std::int32_t>(m);
      s.slot(m) = kSlotReference;
    }
    if (refl_l(n) < 1) break;
  }
  u.rewind(kUnitScratch2);
}

// The rotations of the symmetry operators, identity first.
std::vector<std::array<double, 9>> operator_rotations(const WorkArray& A) {
  std::vector<std::array<double, 9>> rotations;
  for (ConstSymopView op : symop_records(A, run_state)) {
    std::array<double, 9> r{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) r[static_cast<std::size_t>(3 * (i - 1) + j - 1)] = op.rotation(i, j);
    rotations.push_back(r);
  }
  return rotations;
}

// Replaces the indices by the canonical indices of their Friedel pair: the image under the
// operators, with the sign that makes the first non-zero of (l, k, h) positive, that is largest
// by l, k, h and then by that sign (+1 preferred, so centric reflections stay in one slot). The
// sign decides the hand: slot 1 for +1, 5 for -1 (always 1 for a centrosymmetric structure).
void canonical_indices(const std::vector<std::array<double, 9>>& rotations, bool noncentro, SelectedReflections& s) {
  for (Word m = 1; m <= s.count; ++m) {
    const std::array<double, 3> hkl{static_cast<double>(s.h(m)), static_cast<double>(s.k(m)),
                                    static_cast<double>(s.l(m))};
    std::array<std::int64_t, 4> best{};  // l, k, h, sign
    bool first = true;
    for (const auto& r : rotations) {
      std::array<std::int64_t, 3> image{};
      // Indices transform with the transposed rotation.
      for (std::size_t j = 0; j < 3; ++j) image[j] = nint(hkl[0] * r[j] + hkl[1] * r[3 + j] + hkl[2] * r[6 + j]);
      std::int64_t sign = 1;
      for (std::size_t j = 3; j-- > 0;) {
        if (image[j] != 0) {
          sign = image[j] < 0 ? -1 : 1;
          break;
        }
      }
      const std::array<std::int64_t, 4> key{sign * image[2], sign * image[1], sign * image[0], sign};
      if (first || key > best) best = key;
      first = false;
    }
    if (first) continue;  // no operators: the indices stay as read
    s.l(m) = static_cast<std::int32_t>(best[0]);
    s.k(m) = static_cast<std::int32_t>(best[1]);
    s.h(m) = static_cast<std::int32_t>(best[2]);
    s.slot(m) = (noncentro && best[3] < 0) ? kSlotOpposite : kSlotReference;
  }
}

struct FitSums {
  double chi2 = 0.0, s_cc = 0.0, s_co = 0.0;
  std::int64_t quotients = 0, good = -1;
};

// One pass over the sorted list with the current slope t.
FitSums fit_pass(const SelectedReflections& s, double t) {
  FitSums sums;
  Word i = 1;
  while (i <= s.count) {
    const std::int32_t head = s.order(i);
    std::array<double, kAccumulatorWords> acc{};
    for (; i <= s.count; ++i) {
      const std::int32_t m = s.order(i);
      if (s.h(m) != s.h(head) || s.k(m) != s.k(head) || s.l(m) != s.l(head)) break;
      const std::size_t slot = static_cast<std::size_t>(s.slot(m) - 1);
      const double w = s.weight(m);
      acc[slot + kAccCount] += 1.0;
      acc[slot + kAccObs] += w * s.obs(m);
      acc[slot + kAccCalc] += w * s.calc(m);
      acc[slot + kAccWeight] += w;
    }
    constexpr std::size_t p = kSlotReference - 1, o = kSlotOpposite - 1;
    // Both hands are needed for a quotient.
    if (nint(acc[p + kAccCount] * acc[o + kAccCount]) == 0) continue;
    const double w_plus = acc[p + kAccWeight], w_minus = acc[o + kAccWeight];
    const double i_plus = acc[p + kAccObs] / w_plus, i_minus = acc[o + kAccObs] / w_minus;
    const double c_plus = acc[p + kAccCalc] / w_plus, c_minus = acc[o + kAccCalc] / w_minus;
    const double i_sum = i_plus + i_minus, c_sum = c_plus + c_minus;
    // Factors f <= 0 or extreme weights could leave a quotient undefined; such a pair gives none.
    if (!(i_sum > 0.0) || !(c_sum > 0.0)) continue;
    const double q_obs = (i_plus - i_minus) / i_sum;
    const double sigma_q = 2.0 * std::sqrt(i_plus * i_plus / w_minus + i_minus * i_minus / w_plus) / (i_sum * i_sum);
    const double q_calc = (c_plus - c_minus) / c_sum;
    if (!(sigma_q > 0.0) || !std::isfinite(sigma_q) || !std::isfinite(q_obs) || !std::isfinite(q_calc)) continue;
    const double d = std::abs(q_obs - t * q_calc);
    sums.chi2 += (d / sigma_q) * (d / sigma_q);
    const double v = q_calc / (sigma_q * sigma_q + kRobustFactor * d * d);
    sums.s_cc += v * q_calc;
    sums.s_co += v * q_obs;
    if (d < kGoodDeviation) ++sums.good;
    ++sums.quotients;
  }
  return sums;
}

// Writes a collapsed, trimmed line to the console and then to the listing.
void write_both(std::string line) {
  collapse_blanks(line);
  const std::string text = trim_right(line);
  units().write(kUnitConsole, kLineLayout, text);
  units().write(run_state.unit_lst, kLineLayout, text);
}

}  // namespace

std::string parsons_result_text(float su, std::int64_t quotients) {
  const std::string digits = format_line("(I3)", nint(1000.0 * std::min(su, kSuCeiling)));
  std::string line(1, '(');
  const std::size_t lead = digits.find_first_not_of(' ');
  if (lead != std::string::npos) line.append(digits, lead);
  line.append(format_line("(A,I6,A)", kParsonsFrom, quotients, kParsonsSelected));
  collapse_blanks(line);
  return trim_right(line);
}

std::string_view absolute_structure_warning(float x, float u) {
  if (u > kUndeterminedSu) return kAbsoluteStructureUndetermined;
  if (x < kXCorrect) return {};
  if (x > kXInverted) return kAbsoluteStructureInvert;
  if (std::abs(x - 0.5f) > 2.0f * u) return kAbsoluteStructureTwin;
  return kAbsoluteStructureUndetermined;
}

void flack_from_friedel_quotients(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux_param_record = ws.aux_param_record;
  Units& u = units();
  const int lst = run_state.unit_lst;
  const Word n = ws.refl_block_length;

  // Sized once for every reflection the list can hold (n - 1 per record).
  SelectedReflections s;
  const Word records = static_cast<Word>(u.record_count(kUnitScratch2));
  allocate_selection(s, std::max<Word>(1, records * std::max<Word>(0, n - 1)));
  if (n >= 2) select_reflections(n, ws.buffers, A.real(kOverallScale), s);

  canonical_indices(operator_rotations(A), A.real(kNoncentroFlag) >= 0.5f, s);

  // Stable sorts, least significant key first: by l, then k, then h.
  stable_counting_sort(s.count, s.seq, s.order, s.h);
  stable_counting_sort(s.count, s.order, s.seq, s.k);
  stable_counting_sort(s.count, s.seq, s.order, s.l);

  FitSums sums;
  bool undefined = false;
  if (s.count >= 2) {
    double t = 0.0;
    for (int pass = 1; pass <= kMaxFitPasses; ++pass) {
      sums = fit_pass(s, t);
      if (sums.quotients < kMinParsonsQuotients) break;
      // Every calculated quotient zero: no slope to fit.
      if (!(sums.s_cc > 0.0)) {
        undefined = true;
        break;
      }
      t = sums.s_co / sums.s_cc;
    }
  }

  aux_param_record(kParsonsQuotientCount) = static_cast<float>(sums.quotients);
  if (sums.quotients < kMinParsonsQuotients) {
    aux_param_record(kFlackMethod) = kFlackMethodTooFew;
    write_both(format_line(kTooFewLayout, kParsonsOnly, sums.quotients, kParsonsTooFew));
  } else if (undefined) {
    aux_param_record(kFlackMethod) = kFlackMethodClassical;
    write_both(std::string(kParsonsNoSignal));
  } else {
    const double slope = sums.s_co / sums.s_cc;
    const double su_raw =
        0.5 * std::sqrt(sums.chi2 / (sums.s_cc * std::max(static_cast<double>(sums.good), kMinGoodCount)));
    const float x = static_cast<float>(std::clamp(0.5 - 0.5 * slope, static_cast<double>(kXFloor),
                                                  static_cast<double>(kXCeiling)));
    const float su = static_cast<float>(std::min(su_raw, static_cast<double>(kSuCeiling)));
    const std::string text = parsons_result_text(su, sums.quotients);
    u.write(kUnitConsole, kConsoleResultLayout, kFlackLabel, x, text);
    u.write(lst, kListingResultLayout, x, text);
    if (A.real(kFlackSu) > su) {
      A.real(kFlackX) = x;
      A.real(kFlackSu) = su;
    } else {
      aux_param_record(kFlackMethod) = kFlackMethodClassical;
    }
  }

  std::string_view advice;
  if (aux_param_record(kFlackMethod) > 0.5f) advice = kClassicalPreferred;
  const float pairs_possible = aux_param_record(kFriedelPairsPossible);
  if (pairs_possible != kPossibleNotCounted && 0.5f * pairs_possible > aux_param_record(kFriedelPairsFound)) {
    advice = kTooFewFriedelPairs;
  }
  if (!advice.empty()) {
    u.write(kUnitConsole, kLineLayout, advice);
    u.write(lst, kLineLayout, advice);
  }

  const std::string_view warning = absolute_structure_warning(A.real(kFlackX), A.real(kFlackSu));
  if (!warning.empty()) {
    u.write(lst, kListingWarningLayout, warning);
    u.write(kUnitConsole, kLineLayout, warning);
  }
  flush_console();
}

}  // namespace kramol
