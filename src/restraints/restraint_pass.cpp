// Restraint pass (apply_restraints): the agreement statistics of the pass, then the walk of the
// restraint list with one weighted equation per restraint, the summary table and the
// floating-origin restraint, then the restrained goodness of fit and the weighting-scheme line.
#include "restraints/restraint_pass.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/cell_geometry.hpp"
#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/floating_origin.hpp"
#include "restraints/restraint_equations.hpp"
#include "restraints/restraint_families.hpp"
#include "solve/agreement_statistics.hpp"
#include "solve/conjugate_gradients.hpp"
#include "structure_factors/pass_control.hpp"

namespace kramol {

namespace {

// BLOC switch thresholds: below -kBlocHalf only displacement parameters, above +kBlocHalf only
// coordinates are refined in this cycle.
constexpr float kBlocHalf = 0.5f;
// Antibumping runs only when the word kAntibumpS is at or above this value (see apply_restraints),
// so a value below it turns the generated antibumping restraints off.
constexpr float kAntibumpGivenAbove = -998.0f;
// MORE level from which the summary is printed in every cycle.
constexpr float kMoreSummary = 0.5f;
// Written after the atom that brings a RestraintLabel to kLabelFullColumn; after it the label
// takes no further atoms or text.
constexpr std::string_view kEtc = "  etc.";

// Summary table: the rms values replace the sums in their words (kRestraintClassSums becomes
// kRestraintClassRms; the ISOR and SUMP sums of the counters likewise).
void write_summary(RestraintPass& pass) {
  WorkArray& A = pass.A;
  RealColumn& counter = pass.summary_counters;
  // Twelve summary columns: indices 0..9 come from the parameter-block class sums, index 10 is
  // ISOR and index 11 is SUMP, both taken from the summary counters.
  std::array<float, kSummaryClassCount> sigma2{}, error2{}, counts{};
  for (Word c = 0; c < kRestraintClassCount; ++c) {
    sigma2[static_cast<std::size_t>(c)] = A.real(kRestraintClassSums + c);
    error2[static_cast<std::size_t>(c)] = A.real(kRestraintClassSums + c + kClassErrorOffset);
    // Counter words 1..10 hold the counts of the ten block classes, matching add_class_sums, which
    // bumps counter(class_word - kRestraintClassSums + 1).
    counts[static_cast<std::size_t>(c)] = counter(c + 1);
  }
  sigma2[10] = counter(kIsorSigma2Sum);
  error2[10] = counter(kIsorError2Sum);
  counts[10] = counter(kCountIsor);
  sigma2[11] = counter(kSumpSigma2Sum);
  error2[11] = counter(kSumpError2Sum);
  counts[11] = counter(kCountSump);
  std::vector<FormatValue> values;
  values.emplace_back(static_cast<std::int64_t>(pass.cycle));
  // Values go in the order of kSummaryLayout: the cycle for I5, then the 12 counts for 12I8; the
  // rms sigma and rms deviation rows follow below.
  for (float c : counts) values.emplace_back(static_cast<std::int64_t>(nint(c)));
  std::array<double, kSummaryClassCount> rms_sigma{}, rms_error{};
  for (std::size_t c = 0; c < kSummaryClassCount; ++c) {
    // An empty class is divided by 0.1 rather than 0, so a class with no restraints and zero sums
    // prints 0.0000 instead of NaN.
    const double cnt = std::max(static_cast<double>(counts[c]), 0.1);
    // The cap keeps each value inside the F8.4 field of the table.
    rms_sigma[c] = std::min(static_cast<double>(kMaxPrintedRms), std::sqrt(sigma2[c] / cnt));
    rms_error[c] = std::min(static_cast<double>(kMaxPrintedRms), std::sqrt(error2[c] / cnt));
  }
  // From here on the sum words hold rms values, so the sums cannot be read again after the
  // summary; write_summary must come after the walk.
  for (Word c = 0; c < kRestraintClassCount; ++c) {
    A.real(kRestraintClassRms + c) = static_cast<float>(rms_sigma[static_cast<std::size_t>(c)]);
    A.real(kRestraintClassRms + c + kClassErrorOffset) = static_cast<float>(rms_error[static_cast<std::size_t>(c)]);
  }
  counter(kIsorSigma2Sum) = static_cast<float>(rms_sigma[10]);
  counter(kIsorError2Sum) = static_cast<float>(rms_error[10]);
  counter(kSumpSigma2Sum) = static_cast<float>(rms_sigma[11]);
  counter(kSumpError2Sum) = static_cast<float>(rms_error[11]);
  for (double v : rms_sigma) values.emplace_back(v);
  for (double v : rms_error) values.emplace_back(v);
  units().write_lines(run_state.unit_lst, format_lines(kSummaryLayout, values));
}

// The walk of the restraint list, dispatching each record to its family.
void walk_restraint_list(RestraintPass& pass) {
  const RestraintFamilies& f = restraint_families();
  const float bloc = pass.A.real(kBlocTypeSwitch);
  // Both flags hold for BLOC between -0.5 and 0.5. Below -0.5 only displacement records are
  // applied, above +0.5 only geometric ones.
  const bool geometric = bloc >= -kBlocHalf;
  const bool displacement = bloc <= kBlocHalf;
  auto call = [&](RestraintFamily family, RestraintRecordView rec, float t, float s) {
    // A null slot in the family table silently skips every record of that family.
    if (family != nullptr) family(pass, rec, t, s);
  };
  // Words 3 and 4 as the distance, SUMP and CHIV records lay them out (target, sigma); the other
  // records keep their sigma in word 3.
  static_assert(kSumpTarget == kDistanceTarget && kChivVolume == kDistanceTarget);
  static_assert(kSumpSigma == kDistanceSigma && kChivSigma == kDistanceSigma);
  // The sigma handed on is tightened step by step as the codes fall through. DFIX gets word 4 raw,
  // BIND gets max(word 4, 1e-4), and CHIV gets its absolute value floored at 1e-4. All remaining
  // codes take word 3 floored at 1e-4 as sigma.
  for (RestraintRecordView rec : restraint_records(pass.A, run_state)) {
    const int code = rec.code();
    float t = rec.word(kDistanceTarget);
    float s = rec.word(kDistanceSigma);
    if (code == kw::kDfix) {
      if (geometric) call(f.distance, rec, t, s);
      continue;
    }
    s = std::max(s, kMinRestraintSigma);
    if (code == kw::kBind) {
      call(f.linear, rec, t, s);
      continue;
    }
    s = std::max(std::fabs(s), kMinRestraintSigma);
    // Set for every record past BIND, but only CHIV relies on it: a target below 1e-4 in magnitude
    // counts as a zero-volume chiral restraint.
    pass.record_class = std::fabs(t) < kMinRestraintSigma ? kClassChivZero : kClassChivNonZero;
    if (code == kw::kChiv) {
      if (geometric) call(f.chiral, rec, t, s);
      continue;
    }
    s = std::max(t, kMinRestraintSigma);
    switch (code) {
      case kw::kFlat:
        if (geometric) call(f.flat, rec, t, s);
        continue;
      case kw::kIsor:
        if (displacement) call(f.isor, rec, t, s);
        continue;
      case kw::kSame:
        if (geometric) call(f.equal, rec, t, s);
        continue;
      default:
        break;
    }
    // Codes that reach here other than DELU, RIGU and SIMU, such as EXYZ, EADP or BLOC records,
    // produce no equation.
    if (!displacement) continue;
    if (code == kw::kDelu || code == kw::kRigu) {
      call(f.rigid_bond, rec, t, s);
    } else if (code == kw::kSimu) {
      call(f.simu, rec, t, s);
    }
  }
}

}  // namespace

RestraintFamilies standard_restraint_families() {
  RestraintFamilies f;
  f.antibump = apply_antibumping;
  f.displacement_setup = set_up_displacement_transform;
  f.distance = apply_distance_record;
  f.linear = apply_linear_record;
  f.chiral = apply_chiral_volume_record;
  f.flat = apply_planarity_record;
  f.isor = apply_isotropy_record;
  f.equal = apply_equal_distance_record;
  f.rigid_bond = apply_rigid_bond_record;
  f.simu = apply_similarity_record;
  return f;
}

RestraintFamilies& restraint_families() {
  // The function-local static is filled on first use. Because a reference is returned, a table
  // replaced by a caller stays in force for every later pass.
  static RestraintFamilies families = standard_restraint_families();
  return families;
}

// The buffer starts as 128 blanks with the keyword at column 0, and the fill points just past the
// keyword.
RestraintLabel::RestraintLabel(std::string_view keyword) : line_(kLabelBufferLength, ' ') {
  line_.replace(0, keyword.size(), keyword);
  fill_ = static_cast<int>(keyword.size());
}

void RestraintLabel::add_atom(Word pointer, WorkArray& A) {
  if (full_) return;
  // append_atom_label writes after this blank and advances fill_ past the label.
  ++fill_;  // one blank
  append_atom_label(pointer, line_, fill_, A);
  // For example, a fill of 70 after an atom puts "  etc." in columns 70..75 and leaves the fill at
  // 76; later atoms and text are then ignored.
  if (fill_ >= kLabelFullColumn) {
    line_.replace(static_cast<std::size_t>(fill_), kEtc.size(), kEtc);
    fill_ += static_cast<int>(kEtc.size());
    full_ = true;
  }
}

void RestraintLabel::add_text(std::string_view text) {
  if (full_) return;
  // Text is clamped to the room left in the 128-character buffer, so an overlong tail is cut
  // rather than growing the line.
  const auto n = std::min(text.size(), line_.size() - static_cast<std::size_t>(fill_));
  line_.replace(static_cast<std::size_t>(fill_), n, text.substr(0, n));
  fill_ += static_cast<int>(n);
}

void write_disagreeable_header(RestraintPass& pass) {
  // header_written lives on the pass, so the header appears at most once per restraint pass
  // whichever family lists first.
  if (pass.header_written) return;
  pass.header_written = true;
  units().write(run_state.unit_lst, kDisagreeableHeaderLayout, pass.cycle);
}

void add_class_sums(RestraintPass& pass, Word class_word, float sigma, float error) {
  RealColumn& counters = pass.summary_counters;
  // SUMP has no parameter-block words; its two sums and its count live in summary counters 14, 16
  // and 12.
  if (class_word == kClassSump) {
    counters(kSumpSigma2Sum) += sigma * sigma;
    counters(kSumpError2Sum) += error * error;
    counters(kCountSump) += 1.0f;
    return;
  }
  pass.A.real(class_word) += sigma * sigma;
  pass.A.real(class_word + kClassErrorOffset) += error * error;
  counters(class_word - kRestraintClassSums + 1) += 1.0f;
}

void add_isor_sums(RestraintPass& pass, float sigma, float error) {
  RealColumn& counters = pass.summary_counters;
  counters(kIsorSigma2Sum) += sigma * sigma;
  counters(kIsorError2Sum) += error * error;
  counters(kCountIsor) += 1.0f;
}

bool listed_as_disagreeable(const RestraintPass& pass, float error, float sigma) {
  // For example, with σ = 0.02 an error of 0.07 is listed (0.07 >= 0.06) and one of 0.05 is not,
  // unless |MORE| exceeds 2.5.
  return std::fabs(pass.A.real(kMoreLevel)) > kMoreListAll || std::fabs(error) >= kDisagreeableSigmas * sigma;
}

void finish_restraint(RestraintPass& pass, const RestraintValue& r) {
  WorkArray& A = pass.A;
  const float e = r.observed - r.target;
  if (!r.listed_by_family && listed_as_disagreeable(pass, e, r.sigma)) {
    write_disagreeable_header(pass);
    // Codes beyond kw::kBloc (DELU, SIMU, ISOR, RIGU) print only error and sigma, leaving the
    // observed and target columns blank.
    if (r.code > kLastCodeListedWithValues) {
      units().write(run_state.unit_lst, kRestraintErrorLayout, e, r.sigma, r.label);
    } else {
      units().write(run_state.unit_lst, kRestraintValuesLayout, r.observed, r.target, e, r.sigma, r.label);
    }
  }
  // For example, σ = 0.01 with e = 2.0 gives σ' = 0.02, so the weight drops fourfold. The
  // chi-square below and the class sums keep the unadjusted σ.
  const float sigma_w = std::max(r.sigma, kSigmaErrorFraction * std::fabs(e));
  A.real(kRestraintCount) += 1.0f;
  const float w = A.real(kMeanWdelta2) / (r.factor * sigma_w * sigma_w);
  const float z = e / r.sigma;
  A.real(kRestraintChi2) += z * z;
  add_class_sums(pass, r.class_word, r.sigma, e);
  // No equation is added in the final pass, when n is 0, or when the family supplied no
  // derivatives; the restraint is still counted and summed.
  if (r.m > 0 && !pass.final_pass && pass.n > 0) {
    const auto m = static_cast<std::size_t>(r.m);
    add_restraint_equation(std::span<const float>(pass.derivative_values.data(), m),
                           std::span<const std::int32_t>(pass.parameter_numbers.data(), m), w, e, pass.n,
                           run_state.cgls_row_next, pass.b_length, pass.B);
  }
}

void apply_restraints(Workspace& ws) {
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  RunState& rs = run_state;
  RestraintPass pass(ws);
  pass.cycle = rs.cycle_counter;
  pass.final_pass = rs.cycle_counter >= final_pass_number(A.real(kLsCycles));
  // Forcing n to 0 in the final pass turns off every equation, including the floating-origin
  // restraint.
  pass.n = pass.final_pass ? 0 : rs.ls_param_count;
  const bool cgls = A.real(kLsCycles) < 0.0f;
  RealColumn& counters = pass.summary_counters;

  pass_agreement_statistics(A, B, pass.cycle, pass.n, pass.final_pass);

  // Set-up of the restraint equations: an empty row store, cleared statistics.
  switch_phase(TimePhase::kApplyOtherRestraints);
  // With conjugate gradients (negative cycle count), restraint rows go to a row store in B
  // starting after the n parameters. Its first word is zeroed so the store starts empty.
  if (cgls && pass.n > 0) {
    rs.cgls_row_next = restraint_row_store_word(pass.n);
    B.real(rs.cgls_row_next) = 0.0f;
  } else {
    rs.cgls_row_next = 0;
  }
  A.real(kRestraintCount) = 0.0f;
  const CellWords cell(A);
  for (int i = 0; i < 3; ++i) cell.recip_cross_factor(i) = 1.0f;
  // Clears both the Σσ² words and the Σe² words that follow them at kClassErrorOffset.
  for (Word k = kRestraintClassSums; k < kRestraintClassSums + 2 * kRestraintClassCount; ++k) A.real(k) = 0.0f;
  // The bound keeps the clear within the counter column when that column is shorter than 16 words.
  for (Word k = 1; k <= std::min(kRestraintCounterWords, counters.length()); ++k) counters(k) = 0.0f;
  A.real(kRestraintChi2) = 0.0f;
  pass.list_components = std::fabs(A.real(kMoreLevel)) > kMoreSummary || pass.final_pass;

  const RestraintFamilies& families = restraint_families();
  // Antibumping is geometric, so it is skipped when BLOC restricts the cycle to displacement
  // parameters. The phase is switched back afterwards so the walk is timed as other restraints.
  if (A.real(kBlocTypeSwitch) >= -kBlocHalf && A.real(kAntibumpS) >= kAntibumpGivenAbove) {
    switch_phase(TimePhase::kAntibumping);
    if (families.antibump != nullptr) families.antibump(pass);
    switch_phase(TimePhase::kApplyOtherRestraints);
  }
  if (families.displacement_setup != nullptr) families.displacement_setup(pass);

  walk_restraint_list(pass);

  // End of the list.
  if (A.real(kRestraintCount) >= 0.5f && (pass.final_pass || std::fabs(A.real(kMoreLevel)) >= kMoreSummary)) {
    // Runs only when at least one restraint was counted, and only in the final pass or when |MORE|
    // >= 0.5.
    write_summary(pass);
  }
  if (pass.final_pass) {
    // In the final pass the floating-origin term is only added to the restraint count, so the
    // goodness of fit below includes it without an equation.
    A.real(kRestraintCount) += A.real(kFloatOriginTrace);
  } else if (A.real(kFloatOriginTrace) >= 0.5f && A.real(kBlocTypeSwitch) >= -kBlocHalf && !cgls && pass.n > 0) {
    apply_floating_origin_restraint(A, B, pass.n, pass.b_length);
  }

  // Must follow the walk: it reads the restraint count and chi-square that the pass has just
  // accumulated.
  restrained_goodness_of_fit(A, ws.aux_param_record);
  write_weighting_scheme(A);
}

}  // namespace kramol
