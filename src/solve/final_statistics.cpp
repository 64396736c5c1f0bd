// Final agreement statistics of the last pass, their result-file lines, the classical
// absolute-structure fit and the distance-restraint deviations.
#include "solve/final_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/atom_labels.hpp"
#include "core/free_variables.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/run_services.hpp"
#include "core/text_utilities.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "solve/friedel_quotients.hpp"
#include "core/layout/restraint_records.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {

// Sums of Fo are floored here before they divide.
constexpr float kMinFoSum = 1.0e-8f;
// Word values read as switches.
constexpr float kHalf = 0.5f;
constexpr float kFreeReflectionsGiven = -0.5f;   // kLsNrf at or below: free reflections exist
constexpr float kPairGiven = 1.0e-6f;            // kPairS2Limit above: PAIR statistics
constexpr float kCountRounding = 0.1f;           // counts of the free-R lines are rounded this way
// Classical-fit gates.
constexpr float kImproperTwinLimit = -0.5f;      // kTwinComponents below: improper twin law or inversion twin
constexpr double kTwinFractionLow = -998.0;      // -998 < kTwinN < -0.1: twin components include inverted ones
constexpr double kTwinFractionHigh = -0.1;
constexpr double kInversionTwinCode = 2.2;       // TWIN code whose fraction is the parameter itself
constexpr double kInversionTwinTolerance = 0.01;
constexpr float kFriedelMergedAbove = 2.5f;      // MERG 3 and 4 merge Friedel opposites
constexpr float kAnomalousFdp = 1.0e-6f;
// The "Flack x" line: value range of F9.3 and the s.u. in units of the third decimal, at most 999.
constexpr float kFlackShownMin = -99.999f;
constexpr float kFlackShownMax = 999.999f;
constexpr float kFlackSuUnits = 1000.0f;
constexpr std::int64_t kFlackSuShownMax = 999;
// Distance-restraint targets and the third atom of a DANG angle.
constexpr float kFreeVariableStep = 0.1f;        // m = nint(|code| / 10)
constexpr float kMinBondToThirdAtom = 0.8f;      // A
constexpr float kNoThirdAtom = 99999.0f;
constexpr double kDegreesPerRadian = 57.29578;

QuotientMethod& quotient_method() {
  static QuotientMethod method = &flack_from_friedel_quotients;
  return method;
}

// A report line: built with its layout in the 128-character buffer, blanks collapsed, trimmed.
// A figure too wide for its field (absurd data) is written at its own width, never as asterisks,
// since job.res keeps the line.
template <class... Ts>
std::string report_line(std::string_view layout, const Ts&... values) {
  std::string line = format_cif_line(layout, values...);
  collapse_blanks(line);
  return trim_right(line);
}

// Console, listing, then the result file as "REM" and the line.
void write_report_line(const std::string& line) {
  Units& u = units();
  u.write(kUnitConsole, "(A)", line);
  u.write(run_state.unit_lst, "(A)", line);
  u.write(kUnitRes, "('REM',A)", line);
}

float ratio_of_sums(float delta, float fo) { return delta / std::max(fo, kMinFoSum); }

// Counts kept in real words: truncated (the R1 lines) or rounded up from a small fraction.
std::int64_t truncated_count(float word) { return trunc_toward_zero(word); }
std::int64_t rounded_count(float word) { return trunc_toward_zero(word + kCountRounding); }

void write_free_r_lines(WorkArray& A, AuxRecord& aux) {
  Units& u = units();
  const int lst = run_state.unit_lst;
  u.write(lst, "(A)", "");
  u.write(lst, kFreeSumsLayout, rounded_count(A.real(kFreeRCountGt)), A.real(kFreeRDeltaGt), A.real(kFreeRFoGt),
          rounded_count(A.real(kNFreeAll)), A.real(kFreeRDeltaAll), A.real(kFreeRFoAll));
  const float r1_free_gt = ratio_of_sums(A.real(kFreeRDeltaGt), A.real(kFreeRFoGt));
  const float r1_free_all = ratio_of_sums(A.real(kFreeRDeltaAll), A.real(kFreeRFoAll));
  flush_console();
  write_report_line(report_line(kFreeR1ReportLayout, r1_free_gt, rounded_count(A.real(kFreeRCountGt)), r1_free_all,
                                rounded_count(A.real(kNFreeAll))));
  if (aux(kPairS2Limit) > kPairGiven) {
    const float pair_gt = ratio_of_sums(aux(kPairFrDeltaGt), aux(kPairFrFoGt));
    const float pair_all = ratio_of_sums(aux(kPairFrDeltaAll), aux(kPairFrFoAll));
    flush_console();
    write_report_line(report_line(kPairFreeR1ReportLayout, pair_gt, rounded_count(aux(kPairFrCountGt)), pair_all,
                                  rounded_count(aux(kPairFrCountAll))));
  }
}

// wR2 and S over the reflections with Fo > 4σ(Fo), in their words.
void statistics_above_4_sigma(WorkArray& A) {
  const float stored_k = A.real(kOverallScaleCopy);
  // The restraint pass always leaves a positive scale; a zero would divide every sum by zero.
  const double k = stored_k > 0.0f ? stored_k : 1.0;
  A.real(kGtWFo4Scaled) = static_cast<float>(A.real(kGtWFo4) / (k * k));
  const double w_fo4 = A.real(kGtWFo4Scaled);
  // Σ w (Fo²/k - Fc²)².
  const double d = std::max(0.0, A.real(kGtWFc4) + w_fo4 - 2.0 * A.real(kGtWFo2Fc2) / k);
  // No reflection above 4σ(Fo) gives wR2 = 0 rather than 0/0.
  A.real(kWr2Gt) = w_fo4 > 0.0 ? static_cast<float>(std::sqrt(std::max(0.0, d / w_fo4))) : 0.0f;
  const double v = static_cast<double>(A.real(kNObsGt)) - A.real(kNLsParams) - A.real(kLsNextra);
  A.real(kGtGoof) = v > kHalf ? static_cast<float>(std::sqrt(d / v)) : kNoDegreesOfFreedom;
  const double v_restrained = v + A.real(kRestraintCount);
  A.real(kGtRestrainedGoof) = v_restrained > kHalf
                                  ? static_cast<float>(std::sqrt((d + A.real(kRestraintChi2)) / v_restrained))
                                  : kNoDegreesOfFreedom;
}

bool has_anomalous_scatterer(const WorkArray& A) {
  for (ConstSfacView sfac : sfac_records(A, run_state)) {
    if (std::fabs(sfac.fdp()) > kAnomalousFdp) return true;
  }
  return false;
}

// x and its s.u. from s0 = Σuy, s1 = Σyv, s2 = Σu², s3 = Σuv, s4 = Σv² of the model
// y = a·u + b·v = a(u + x·v), so that x = b/a.
void classical_fit(WorkArray& A, const RealColumn& s) {
  const double s0 = s(1), s1 = s(2), s2 = s(3), s3 = s(4), s4 = s(5);
  const double d = s0 * s4 - s1 * s3;
  const double e = s2 * s4 - s3 * s3;
  if (d > 0.0 && e > 0.0) {
    A.real(kFlackX) = static_cast<float>((s1 * s2 - s0 * s3) / d);
    A.real(kFlackSu) = static_cast<float>(std::sqrt(s2 / e) * A.real(kEsdScale));
  } else {
    A.real(kFlackSu) = kUndeterminedSu;
    A.real(kFlackX) = static_cast<float>(d);
  }
}

void absolute_structure(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux = ws.aux_param_record;
  if (!classical_fit_applies(A, aux)) return;
  classical_fit(A, ws.final_pass_sums);
  const std::string line = flack_value_text(A.real(kFlackX), A.real(kFlackSu)) + std::string(kFlackClassicalTail);
  units().write(run_state.unit_lst, "(/,A)", line);
  units().write(kUnitConsole, "(A)", line);
  if (aux(kFriedelPairsFound) > kHalf) {
    quotient_method()(ws);
  } else {
    units().write(kUnitConsole, "(A)", kNoQuotients);
    units().write(run_state.unit_lst, "(A)", kNoQuotients);
    aux(kFlackMethod) = kFlackClassicalOnly;
  }
}

// The target of a distance restraint; from 5 up in magnitude a free-variable code.
float restraint_target(const WorkArray& A, float t) {
  const std::int64_t m = nint(std::fabs(t) * kFreeVariableStep);
  if (m == 0) return t;
  const RunState& rs = run_state;
  // An unset free variable was refused when the instructions were read; keep the code as it is.
  if (m > free_variable_count(rs)) return t;
  return decode_free_variable_code(t, A.real(free_variable_word(m, rs)));
}

// The atom whose type and PART a position has: a symmetry-equivalent position answers for its
// source atom (its own record has no such words).
ConstAtomView typed_atom(const WorkArray& A, Word q) { return ConstAtomView(A, source_atom_record(A, q, run_state)); }

int part_number(const WorkArray& A, Word q) { return static_cast<int>(nint(typed_atom(A, q).part_word())); }

// A pointer to an atom record or a symmetry-equivalent record of the lists.
bool valid_position(Word q) {
  const RunState& rs = run_state;
  if (q < first_atom_record(rs)) return false;
  if (q <= rs.atom_last) return is_atom_record(q, rs);
  return q <= rs.symequiv_last;
}

struct DeviationSums {
  double dfix_count = 0.0, dfix_sum = 0.0;
  double dang_count = 0.0, dang_sum = 0.0;
};

// 180 deg less the angle at the third atom, from its distances a and b to the pair atoms and the
// pair distance d; the cosine is held within [-1, 1] where rounding or the target leave it.
double dang_angle(double d, double a, double b) {
  return std::acos(std::clamp((d * d - b * b - a * a) / (2.0 * a * b), -1.0, 1.0));
}

// DANG: the angle at the atom bonded to both pair atoms (within 0.8 A .. d) with the smallest
// a + b, compared with the angle the target distance implies.
void add_dang_pair(const WorkArray& A, Word p1, Word p2, int part1, int part2, float d, float t,
                   DeviationSums& sums) {
  const AtomClasses classes(run_state);
  float a = kNoThirdAtom, b = kNoThirdAtom;
  for (ConstAtomView atom : atom_records(A, run_state)) {
    const Word c = atom.base();
    if (classes.hydrogen_type(atom.sfac_record())) continue;
    const int part_c = part_number(A, c);
    if (parts_exclude_bond(part_c, part1, 0) || parts_exclude_bond(part_c, part2, 0)) continue;
    const float ac = atom_distance(c, p1, A);
    if (ac < kMinBondToThirdAtom || ac > d) continue;
    const float bc = atom_distance(c, p2, A);
    if (bc < kMinBondToThirdAtom || bc > d) continue;
    if (ac + bc <= a + b) {
      a = ac;
      b = bc;
    }
  }
  if (!(a < d && b < d)) return;
  const double alpha1 = dang_angle(d, a, b);
  const double alpha2 = dang_angle(t, a, b);
  sums.dang_count += 1.0;
  sums.dang_sum += (alpha1 - alpha2) * (alpha1 - alpha2);
}

}  // namespace

void set_quotient_method(QuotientMethod method) { quotient_method() = method != nullptr ? method : &flack_from_friedel_quotients; }

bool classical_fit_applies(const WorkArray& A, const AuxRecord& aux) {
  if (aux(kTwinComponents) < kImproperTwinLimit) return false;
  if (A.real(kNoncentroFlag) < kHalf) return false;
  const double twin = A.real(kTwinN);
  if (twin > kTwinFractionLow && twin < kTwinFractionHigh) return false;
  if (std::fabs(twin - kInversionTwinCode) < kInversionTwinTolerance) return false;
  if (A.real(kMergCode) > kFriedelMergedAbove) return false;
  return has_anomalous_scatterer(A);
}

std::string flack_value_text(float x, float su) {
  const float shown = std::fmax(kFlackShownMin, std::fmin(kFlackShownMax, x));
  const float units_of_su = su * kFlackSuUnits;
  std::int64_t digits = std::isfinite(units_of_su) ? nint(units_of_su) : kFlackSuShownMax;
  if (digits < 0 || digits > kFlackSuShownMax) digits = kFlackSuShownMax;
  std::string line = format_line(kFlackLayout, kFlackLabel, shown, "(", digits);
  // The digits are moved left against the parenthesis.
  const std::size_t open = line.rfind('(');
  while (open + 1 < line.size() && line[open + 1] == ' ') line.erase(open + 1, 1);
  return trim_right(line);
}

void write_final_statistics(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux = ws.aux_param_record;
  Units& u = units();
  const RunState& rs = run_state;
  const int lst = rs.unit_lst;

  if (A.real(kFlatAtomCount) > kHalf) {
    u.write(lst, kFlatDeviationLayout, std::sqrt(A.real(kFlatDevSumsq) / A.real(kFlatAtomCount)),
            truncated_count(A.real(kFlatAtomCount)));
  }
  u.write(kUnitRes, "(1X)");
  u.write(kUnitRes, "(A)", "REM " + trim_right(rs.title_text));
  u.write(lst, "(A)", "");
  write_report_line(report_line(kWr2ReportLayout, A.real(kWr2), A.real(kGoof), A.real(kRestrainedGoof)));

  if (A.real(kLsNrf) <= kFreeReflectionsGiven) write_free_r_lines(A, aux);

  aux(kR1Gt) = ratio_of_sums(aux(kDfoSumGt), aux(kSumFoGt));
  A.real(kR1All) = ratio_of_sums(A.real(kGtDeltaSum), A.real(kGtFoSum));
  aux(kPairR1AllResult) = ratio_of_sums(aux(kPairOtDeltaAll), aux(kPairOtFoAll));
  aux(kPairR1GtResult) = ratio_of_sums(aux(kPairOtDeltaGt), aux(kPairOtFoGt));
  write_report_line(report_line(kR1ReportLayout, aux(kR1Gt), truncated_count(A.real(kNObsGt)), A.real(kR1All),
                                truncated_count(A.real(kNData))));
  if (aux(kPairS2Limit) >= kPairGiven) {
    write_report_line(report_line(kPairR1ReportLayout, aux(kPairR1GtResult), truncated_count(aux(kPairOtCountGt)),
                                  aux(kPairR1AllResult), truncated_count(aux(kPairOtCountAll))));
  }

  std::string counts = format_cif_line(kParameterCountLayout, truncated_count(A.real(kNLsParams)),
                                   truncated_count(A.real(kRestraintCount)));
  collapse_blanks(counts);
  u.write(kUnitRes, "(A)", trim_right(counts));
  u.write(kUnitRes, "(1X)");

  A.real(kDataDofRatio) =
      A.real(kNData) / std::max(1.0f, A.real(kNData) - A.real(kNLsParams) - A.real(kLsNextra));
  flush_console();

  statistics_above_4_sigma(A);
  absolute_structure(ws);
}

void write_distance_restraint_deviations(const WorkArray& A) {
  const RunState& rs = run_state;
  if (rs.restr_base <= 0) return;
  const AtomClasses classes(rs);
  DeviationSums sums;
  for (ConstRestraintRecordView rec : restraint_records(A, rs)) {
    if (nint(rec.type_word()) != kw::kDfix) continue;
    const ConstDistanceRestraintView distance(A, rec.base());
    const float t = restraint_target(A, distance.target());
    const bool dang = distance.dang();
    for (Word i = 1; i <= distance.pair_count(); ++i) {
      const Word p1 = distance.pair_first(i), p2 = distance.pair_second(i);
      if (!valid_position(p1) || !valid_position(p2)) continue;
      if (classes.hydrogen_type(typed_atom(A, p1).sfac_record()) ||
          classes.hydrogen_type(typed_atom(A, p2).sfac_record())) {
        continue;
      }
      const int part1 = part_number(A, p1), part2 = part_number(A, p2);
      if (parts_exclude_bond(part1, part2, 0)) continue;
      const float d = atom_distance(p1, p2, A);
      if (dang) {
        add_dang_pair(A, p1, p2, part1, part2, d, t, sums);
      } else {
        sums.dfix_count += 1.0;
        sums.dfix_sum += (static_cast<double>(d) - t) * (static_cast<double>(d) - t);
      }
    }
  }
  Units& u = units();
  if (sums.dfix_count > kHalf) {
    const double rms = std::sqrt(sums.dfix_sum / sums.dfix_count);
    u.write(kUnitConsole, kDfixDeviationLayout, rms);
    u.write(rs.unit_lst, "(1X)");
    u.write(rs.unit_lst, kDfixDeviationLayout, rms);
  }
  if (sums.dang_count > kHalf) {
    const double rms = std::sqrt(sums.dang_sum / sums.dang_count) * kDegreesPerRadian;
    u.write(kUnitConsole, kDangDeviationLayout, rms);
    u.write(rs.unit_lst, kDangDeviationLayout, rms);
  }
}

}  // namespace kramol
