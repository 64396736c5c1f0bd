// Restraint pass (apply_restraints): the statistics before each cycle (wR2, S, the mean weighted squared
// residual that sets every restraint weight), the overall-scale estimate and the right-hand side,
// the walk of the restraint list with one weighted equation per restraint, the summary table, the
// floating-origin restraint, the restrained goodness of fit and the weighting-scheme line.
#include "restraints/restraint_pass.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "core/atom_labels.hpp"
#include "app/run_services.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/phases.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/floating_origin.hpp"
#include "restraints/restraint_equations.hpp"
#include "structure_factors/pass_control.hpp"

namespace kramol {

namespace {

// A(128) at or below this: no calculated intensity, k = 1.
constexpr float kMinCalcSum = 1.0e-6f;
// BLOC switch thresholds: below -kBlocHalf only displacement parameters, above +kBlocHalf only
// coordinates are refined in this cycle.
constexpr float kBlocHalf = 0.5f;
constexpr float kAntibumpGivenAbove = -998.0f;
// MORE levels: summary in every cycle, every restraint listed.
constexpr float kMoreSummary = 0.5f;
constexpr float kMoreListAll = 2.5f;
// The short weighting-scheme line applies to WGHT f = 1/3 with c, d and e zero.
constexpr float kWghtThird = 0.333333f;
constexpr float kWghtThirdTolerance = 1.0e-4f;
constexpr float kWghtZeroTolerance = 1.0e-6f;
constexpr std::string_view kEtc = "  etc.";
// The WGHT parameters a..e (f is kWghtF).
constexpr Word kWghtA = kWghtParams;
constexpr Word kWghtB = kWghtParams + 1;
constexpr Word kWghtC = kWghtParams + 2;
constexpr Word kWghtD = kWghtParams + 3;
constexpr Word kWghtE = kWghtParams + 4;

void write_both(int lst, std::string_view layout, const std::vector<FormatValue>& values) {
  const std::vector<std::string> lines = format_lines(layout, values);
  units().write_lines(lst, lines);
  units().write_lines(kUnitConsole, lines);
  flush_console();
}

// The statistics before the cycle, the overall scale and the right-hand side.
void statistics_before_cycle(RestraintPass& pass) {
  WorkArray& A = pass.A;
  const RunState& rs = run_state;
  A.real(kNLsParams) = static_cast<float>(rs.ls_param_total);
  const float k = estimate_overall_scale(A.real(kGoof), A.real(kWdelta2Sum), A.real(kOverallScale));
  const double kd = k;
  const double x = A.real(kWr2) / (kd * kd);
  const double g = std::max(0.0, x - A.real(kGoof) / kd);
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
              static_cast<std::int64_t>(pass.cycle), static_cast<std::int64_t>(trunc_toward_zero(n_data)),
              static_cast<std::int64_t>(pass.n), static_cast<std::int64_t>(rs.ls_param_total)});

  if (pass.n > 0 && !pass.final_pass && rs.ls_vector_base > 0) {
    // Σ (√w Fo²)(√w D_i)/k - Σ (√w Fc²)(√w D_i) = Σ w (Fo²/k - Fc²) D_i.
    ColumnArray& B = pass.B;
    for (Word i = 1; i <= pass.n; ++i) B.real(i) = B.real(i) / k - B.real(rs.ls_vector_base + i - 1);
    A.real(kWfc2Sum) *= A.real(kGoof) * A.real(kGoof);
  }
  A.real(kPrevOverallScale) = A.real(kOverallScale);
  A.real(kOverallScale) = k;
  A.real(kOverallScaleCopy) = k;
}

// Summary table: the rms values replace the sums in their words.
void write_summary(RestraintPass& pass) {
  WorkArray& A = pass.A;
  RealColumn& rl = pass.refl_lambda;
  std::array<float*, kSummaryClassCount> sigma2{}, error2{};
  std::array<float, kSummaryClassCount> counts{};
  for (Word c = 0; c < kRestraintClassCount; ++c) {
    sigma2[static_cast<std::size_t>(c)] = &A.real(kRestraintClassSums + c);
    error2[static_cast<std::size_t>(c)] = &A.real(kRestraintClassSums + c + kClassErrorOffset);
    counts[static_cast<std::size_t>(c)] = rl(c + 1);
  }
  sigma2[10] = &rl(kIsorSigma2Sum);
  error2[10] = &rl(kIsorError2Sum);
  counts[10] = rl(kCountIsor);
  sigma2[11] = &rl(kSumpSigma2Sum);
  error2[11] = &rl(kSumpError2Sum);
  counts[11] = rl(kCountSump);
  std::vector<FormatValue> values;
  values.emplace_back(static_cast<std::int64_t>(pass.cycle));
  for (float c : counts) values.emplace_back(static_cast<std::int64_t>(nint(c)));
  std::array<double, kSummaryClassCount> rms_sigma{}, rms_error{};
  for (std::size_t c = 0; c < kSummaryClassCount; ++c) {
    const double cnt = std::max(static_cast<double>(counts[c]), 0.1);
    rms_sigma[c] = std::min(static_cast<double>(kMaxPrintedRms), std::sqrt(*sigma2[c] / cnt));
    rms_error[c] = std::min(static_cast<double>(kMaxPrintedRms), std::sqrt(*error2[c] / cnt));
    *sigma2[c] = static_cast<float>(rms_sigma[c]);
    *error2[c] = static_cast<float>(rms_error[c]);
  }
  for (double v : rms_sigma) values.emplace_back(v);
  for (double v : rms_error) values.emplace_back(v);
  units().write_lines(run_state.unit_lst, format_lines(kSummaryLayout, values));
}

// The walk of the restraint list, dispatching each record to its family.
void walk_restraint_list(RestraintPass& pass) {
  const RestraintFamilies& f = restraint_families();
  const float bloc = pass.A.real(kBlocTypeSwitch);
  const bool geometric = bloc >= -kBlocHalf;
  const bool displacement = bloc <= kBlocHalf;
  auto call = [&](RestraintFamily family, RestraintRecordView& rec, float t, float s) {
    if (family != nullptr) family(pass, rec, t, s);
  };
  for_each_restraint(pass.A, run_state.restr_base, [&](RestraintRecordView& rec) {
    const int code = rec.code();
    float t = rec.word(kRestrBody);
    float s = rec.word(kRestrBody + 1);
    if (code == kCodeDistance) {
      if (geometric) call(f.distance, rec, t, s);
      return;
    }
    s = std::max(s, kMinRestraintSigma);
    if (code == kCodeLinear) {
      call(f.linear, rec, t, s);
      return;
    }
    s = std::max(std::fabs(s), kMinRestraintSigma);
    pass.record_class = std::fabs(t) < kMinRestraintSigma ? kClassChivZero : kClassChivNonZero;
    if (code == kCodeChiral) {
      if (geometric) call(f.chiral, rec, t, s);
      return;
    }
    s = std::max(t, kMinRestraintSigma);
    switch (code) {
      case kCodeFlat:
        if (geometric) call(f.flat, rec, t, s);
        return;
      case kCodeIsor:
        if (displacement) call(f.isor, rec, t, s);
        return;
      case kCodeEqual:
        if (geometric) call(f.equal, rec, t, s);
        return;
      default:
        break;
    }
    if (!displacement) return;
    if (code == kCodeRigidBond || code == kCodeRigu) {
      call(f.rigid_bond, rec, t, s);
    } else if (code == kCodeSimu) {
      call(f.simu, rec, t, s);
    }
  });
}

}  // namespace

RestraintFamilies& restraint_families() {
  static RestraintFamilies families;
  return families;
}

float estimate_overall_scale(float w_fo2_fc2, float w_fc4, float previous) {
  if (w_fc4 <= kMinCalcSum) return 1.0f;
  const float k = w_fo2_fc2 / w_fc4;
  // A non-positive estimate (no positive Σ w Fo² Fc²) would divide the right-hand side by zero or
  // flip its sign: the previous scale stays.
  if (w_fo2_fc2 > 0.0f && k > 0.0f && std::isfinite(k)) return k;
  return previous > 0.0f ? previous : 1.0f;
}

RestraintLabel::RestraintLabel(std::string_view keyword) : line_(kLabelBufferLength, ' ') {
  line_.replace(0, keyword.size(), keyword);
  fill_ = static_cast<int>(keyword.size());
}

void RestraintLabel::add_atom(Word pointer, Word /*a_length*/, WorkArray& A) {
  if (full_) return;
  ++fill_;  // one blank
  append_atom_label(pointer, line_, fill_, A);
  if (fill_ >= kLabelFullColumn) {
    line_.replace(static_cast<std::size_t>(fill_), kEtc.size(), kEtc);
    fill_ += static_cast<int>(kEtc.size());
    full_ = true;
  }
}

void write_disagreeable_header(RestraintPass& pass) {
  if (pass.header_written) return;
  pass.header_written = true;
  units().write(run_state.unit_lst, kDisagreeableHeaderLayout, pass.cycle);
}

void add_class_sums(RestraintPass& pass, Word class_word, float sigma, float error) {
  if (class_word == kClassSump) {
    pass.refl_lambda(kSumpSigma2Sum) += sigma * sigma;
    pass.refl_lambda(kSumpError2Sum) += error * error;
    pass.refl_lambda(kCountSump) += 1.0f;
    return;
  }
  pass.A.real(class_word) += sigma * sigma;
  pass.A.real(class_word + kClassErrorOffset) += error * error;
  pass.refl_lambda(class_word - kRestraintClassSums + 1) += 1.0f;
}

void add_isor_sums(RestraintPass& pass, float sigma, float error) {
  pass.refl_lambda(kIsorSigma2Sum) += sigma * sigma;
  pass.refl_lambda(kIsorError2Sum) += error * error;
  pass.refl_lambda(kCountIsor) += 1.0f;
}

void finish_restraint(RestraintPass& pass, const RestraintValue& r) {
  WorkArray& A = pass.A;
  const float e = r.observed - r.target;
  if (std::fabs(A.real(kMoreLevel)) > kMoreListAll || std::fabs(e) >= kDisagreeableSigmas * r.sigma) {
    write_disagreeable_header(pass);
    if (r.code > kCodeListedByError) {
      units().write(run_state.unit_lst, kRestraintErrorLayout, e, r.sigma, r.label);
    } else {
      units().write(run_state.unit_lst, kRestraintValuesLayout, r.observed, r.target, e, r.sigma, r.label);
    }
  }
  const float sigma_w = std::max(r.sigma, kSigmaErrorFraction * std::fabs(e));
  A.real(kRestraintCount) += 1.0f;
  const float w = A.real(kMeanWdelta2) / (r.factor * sigma_w * sigma_w);
  const float z = e / r.sigma;
  A.real(kRestraintChi2) += z * z;
  add_class_sums(pass, r.class_word, r.sigma, e);
  if (r.m > 0 && !pass.final_pass && pass.n > 0) {
    const auto m = static_cast<std::size_t>(r.m);
    add_restraint_equation(std::span<const float>(pass.refl_sigma.data(), m), std::span<const std::int32_t>(pass.refl_k.data(), m), w,
         e, pass.n, r.m, run_state.cgls_row_next, pass.b_length, pass.B);
  }
}

void apply_restraints(Workspace& ws) {
  Word& a_length = ws.a_length;
  Word& b_length = ws.b_length;
  Word& refl_block_length = ws.refl_block_length;
  IntColumn& refl_h = ws.buffers.refl_h;
  IntColumn& refl_k = ws.buffers.refl_k;
  IntColumn& refl_batch = ws.buffers.refl_batch;
  RealColumn& refl_fo2 = ws.buffers.refl_fo2;
  RealColumn& refl_sigma = ws.buffers.refl_sigma;
  RealColumn& refl_s2 = ws.buffers.refl_s2;
  RealColumn& refl_lambda = ws.buffers.refl_lambda;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RunState& rs = run_state;
  RestraintPass pass{a_length, b_length, refl_block_length, refl_h, refl_k, refl_batch, refl_fo2, refl_sigma,
                     refl_s2, refl_lambda, A, B, aux_param_record};
  pass.cycle = rs.cycle_counter;
  pass.final_pass = rs.cycle_counter >= final_pass_number(A.real(kLsCycles));
  pass.n = pass.final_pass ? 0 : rs.ls_param_count;
  const bool cgls = A.real(kLsCycles) < 0.0f;
  const int lst = rs.unit_lst;

  statistics_before_cycle(pass);

  // Set-up of the restraint equations: an empty row store, cleared statistics.
  switch_phase(TimePhase::kApplyOtherRestraints);
  if (cgls && pass.n > 0) {
    rs.cgls_row_next = 7 * pass.n + 1;
    B.real(rs.cgls_row_next) = 0.0f;
  } else {
    rs.cgls_row_next = 0;
  }
  A.real(kRestraintCount) = 0.0f;
  for (Word k = kRecipCrossFactors; k < kRecipCrossFactors + 3; ++k) A.real(k) = 1.0f;
  for (Word k = kRestraintClassSums; k < kRestraintClassSums + 2 * kRestraintClassCount; ++k) A.real(k) = 0.0f;
  for (Word k = 1; k <= std::min(kRestraintCounterWords, refl_lambda.length()); ++k) refl_lambda(k) = 0.0f;
  A.real(kRestraintChi2) = 0.0f;
  pass.list_components = std::fabs(A.real(kMoreLevel)) > kMoreSummary || pass.final_pass;

  const RestraintFamilies& families = restraint_families();
  if (A.real(kBlocTypeSwitch) >= -kBlocHalf && A.real(kAntibumpS) >= kAntibumpGivenAbove) {
    switch_phase(TimePhase::kAntibumping);
    if (families.antibump != nullptr) families.antibump(pass);
    switch_phase(TimePhase::kApplyOtherRestraints);
  }
  if (families.displacement_setup != nullptr) families.displacement_setup(pass);

  walk_restraint_list(pass);

  // End of the list.
  if (A.real(kRestraintCount) >= 0.5f && (pass.final_pass || std::fabs(A.real(kMoreLevel)) >= kMoreSummary)) {
    write_summary(pass);
  }
  if (pass.final_pass) {
    A.real(kRestraintCount) += A.real(kFloatOriginTrace);
  } else if (A.real(kFloatOriginTrace) >= 0.5f && A.real(kBlocTypeSwitch) >= -kBlocHalf && !cgls && pass.n > 0) {
    apply_floating_origin_restraint(A, B, pass.n, b_length);
  }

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

  units().write(lst, "(A)", "");
  write_both(lst, kGoofLineLayout,
             {static_cast<double>(A.real(kGoof)), static_cast<double>(A.real(kRestrainedGoof)),
              static_cast<std::int64_t>(trunc_toward_zero(A.real(kRestraintCount)))});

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
