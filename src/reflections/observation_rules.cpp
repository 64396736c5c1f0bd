// Observation rules and the set-up before reading (see the header).
#include "reflections/observation_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/cell_geometry.hpp"
#include "core/format.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/run_services.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/reflection_records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/restraint_records.hpp"

namespace kramol {

namespace {

// An ANSR sigma below this value adds no ANSC restraint records at all.
constexpr float kMinAnsrSu = 1.0e-8f;
// Each ANSC restraint record gets a sigma of at least this value, even when ANSR gives a smaller
// one of 1e-8 or more.
constexpr float kAnsrSuFloor = 1.0e-6f;
// Written into the kAnscMarker word of every ANSC restraint record.
constexpr float kAnscMarkerValue = 9.0e9f;
// set_up_anisotropic_scaling stops the run for any space-group index in this closed range.
constexpr int kCubicFirst = 195, kCubicLast = 230;

// check_hklf_code stops the run for any HKLF code of this value or more.
constexpr int kHklfCodeLimit = 7;
constexpr float kInverseTwinN = -999.1f;  // HKLF 6: components read, no TWIN law
// HKLF 5 stores TWIN N as basf + 1 plus this fraction; for example, two BASF values give 3.01.
constexpr float kBasfComponentsFraction = 0.01f;
// A sum of |T + I| over the nine elements at or below this value treats the twin law T as the
// inversion -I.
constexpr float kTwinMinusIdentityTolerance = 0.01f;

// The projector keeps at least one floating direction while its trace is at or above this value.
constexpr float kFloatOriginTraceMin = 0.01f;
// A(74) from this 2theta on (degrees) writes a CIF.
constexpr float kCifTwoThetaMinimum = 0.5f;
// A projector column counts as a unit vector when its squared length lies within this value of 1.
constexpr float kUnitVectorTolerance = 0.01f;
// An atom coordinate counts as fixed when its code lies within kFixedCodeHalfWidth of this centre,
// that is from 5 to 15.
constexpr float kFixedCodeCentre = 10.0f;
constexpr float kFixedCodeHalfWidth = 5.0f;

// The sum of the three distances to the nearest integer after the HKLF matrix is applied; at or
// above this value the observation is non-integral.
constexpr float kNonIntegralLimit = 0.2f;
// For twin components the test is stricter: a sum above this value rejects the component.
constexpr float kTwinIntegralLimit = 0.01f;
// A lattice translation whose phase is farther than this from an integer makes the index absent.
constexpr float kLatticePhaseLimit = 0.2f;
// A phase of a symmetry operator that leaves h unchanged, at or beyond this distance from an
// integer, makes the index systematically absent.
constexpr float kSymmetryPhaseLimit = 0.1f;
// The largest sum of |Δh| + |Δk| + |Δl| at which a reduced index still matches an OMIT h k l
// entry.
constexpr float kOmitHklTolerance = 0.5f;
// An absent reflection with Fo² >= 3 sigma counts as an absence violation.
constexpr float kViolationSigmas = 3.0f;
// Only the 1st to the 50th rejection of each class is listed, because counts_ is increased before
// list_rejection checks it.
constexpr std::int64_t kListedPerClass = 50;
constexpr float kListRejections = 2.5f;  // |MORE| for the rejection lines
// With MORE at least 0.5 the absence violations are listed; above 2.5 every one of them is listed.
constexpr float kListViolations = 0.5f;
constexpr double kTwoThetaDegreesPerRadian = 114.5916;  // 2 x 180/pi

// Written at most once per reading pass, by list_header, before the first listed line.
constexpr std::string_view kRejectionHeader =
    "(//'   h   k   l',8X,'Fo^2      Sigma',4X,'Why rejected (first 50 of each listed)')";
// Indexed by RejectionClass. The twin-component entry is empty because list_rejection is never
// called for that class.
constexpr std::string_view kRejectionLines[kRejectionClassCount] = {
    "(3F6.2,F12.2,F10.2,'     non-integral transformed indices')",
    "(3I4,F12.2,F10.2,'     sin(theta) greater than 1')",
    "(3I4,F12.2,F10.2,'     resolution outside SHEL limits')",
    "(3I4,F12.2,F10.2,'     resolution outside OMIT limit')",
    "(3I4,F12.2,F10.2,'     systematically absent but >3sig(I)')",
    "",
};
// Printed once, after the 50th violation, when MORE is 2.5 or less.
constexpr std::string_view kViolationsEtc = "(/' ** etc. **')";
// Indexed by RejectionClass; list_rejection_counts prints only the classes with a positive count.
constexpr std::string_view kCountLines[kRejectionClassCount] = {
    "(I9,'  Reflections with non-integral indices rejected')",
    "(I9,'  Reflections with sin(theta) > 1 rejected')",
    "(I9,'  Reflections outside SHEL resolution limits',' rejected')",
    "(I9,'  Reflections outside OMIT resolution limit rejected')",
    "(I9,'  Systematically absent reflections rejected')",
    "(I9,'  TWIN component reflections with indices more than ','0.01 from integer rejected')",
};
// Takes, in order, the number read, the number rejected, three min/max pairs of input index
// limits, the maximum 2-theta and the absence violations.
constexpr std::string_view kReadingSummary =
    "(//I9,'  Reflections read, of which',I8,'  rejected'//I4,' =< h =<',I3,',',I7,' =< k =<',I3,',',I7,"
    "' =< l =<',I3,',   Max. 2-theta =',F8.2//I9,'  Systematic absence violations (I>3sig(I)) before merging')";

// Limits start at +999 for the minimum and -999 for the maximum, so the first index that
// update_limits sees replaces both.
constexpr int kIndexLimitStart = 999;
// The largest index that a four-column index field of job.hkl holds; a transformed index must stay
// within it, so that indices, phases and sort keys keep their ranges.
constexpr float kLargestIndex = 9999.0f;

// The distance of x from nint(x); the non-integral, twin, lattice and symmetry tests all compare
// it with their limits.
float distance_to_integer(float x) { return std::fabs(x - static_cast<float>(nint(x))); }

// Nine consecutive words, row-major: word first + 3i + j becomes m[i][j].
void read_matrix(const WorkArray& A, Word first, float (&m)[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = A.real(first + 3 * i + j);
}

// y = M x (row i of M gives component i).
void apply(const float (&m)[3][3], const float (&x)[3], float (&y)[3]) {
  for (int i = 0; i < 3; ++i) y[i] = m[i][0] * x[0] + m[i][1] * x[1] + m[i][2] * x[2];
}

// Sign of the first non-zero of l, k, h (0 for 0 0 0).
int leading_sign(const int (&h)[3]) {
  // Scans l first, then k, then h; for example, -1 2 0 has l = 0 and k = 2, so its sign is +1.
  for (int i = 2; i >= 0; --i) {
    if (h[i] != 0) return h[i] > 0 ? 1 : -1;
  }
  return 0;
}

// True when a is later than b in the order l, then k, then h.
bool later(const int (&a)[3], const int (&b)[3]) {
  // For example, 1 0 2 is later than 5 3 1, because l = 2 > 1 decides before k or h are compared.
  if (a[2] != b[2]) return a[2] > b[2];
  if (a[1] != b[1]) return a[1] > b[1];
  return a[0] > b[0];
}

// Stops the run when the transformation `keyword` takes h k l beyond the index range.
void check_index_range(std::string_view keyword, const int (&hkl)[3], const float (&t)[3]) {
  // The negated <= test also stops the run on a NaN component, which fails every comparison.
  for (float v : t) {
    if (!(std::fabs(v) <= kLargestIndex)) {
      fatal_error(std::string(keyword) + std::string(kMsgMatrixIndexRange) +
                  format_line("(I0,1X,I0,1X,I0)", hkl[0], hkl[1], hkl[2]) + std::string(kMsgBeyondIndexRange));
    }
  }
}

// Merged twinned data take their twin components from the merged index (power c of the law for
// component c + 1, to N/2 - 1 for a negative N): each image must stay within the index range.
void check_twin_images(const float (&law)[3][3], float twin_n, const int (&hkl)[3]) {
  // For example, TWIN N = 3 gives powers 3, so the law and its square are checked; N = -4 gives
  // powers 2, and only the law itself is checked.
  const std::int64_t n = std::llabs(nint(twin_n));
  const std::int64_t powers = twin_n < 0.0f ? n / 2 : n;
  float x[3] = {static_cast<float>(hkl[0]), static_cast<float>(hkl[1]), static_cast<float>(hkl[2])};
  // The loop starts at power 1 because power 0 is the index itself, which the caller has already
  // range-checked.
  for (std::int64_t p = 1; p < powers; ++p) {
    float y[3];
    apply(law, x, y);
    check_index_range("TWIN", hkl, y);
    x[0] = y[0], x[1] = y[1], x[2] = y[2];
  }
}

// Stops the run when word `index` lies beyond A.
void ensure_a(Word index, const WorkArray& A) {
  // Called before each word is written, so the run stops before any write beyond A.
  if (index > A.length()) fatal_error(kMsgReflectionArrayATooSmall);
}

}  // namespace

std::array<int, 6> anisotropic_scaling_pattern(int sg) {
  // Indices 1 and 2, and 0, which set_up_anisotropic_scaling never passes here: all six terms
  // independent.
  if (sg <= 2) return {1, 2, 3, 4, 5, 6};
  // Terms 4 and 6 are zero; term 5 stays independent.
  if (sg <= 15 || (sg >= 231 && sg <= 238)) return {1, 2, 3, 0, 5, 0};
  if (sg <= 74 || (sg >= 239 && sg <= 242)) return {1, 2, 3, 0, 0, 0};
  // Term 2 follows term 1; terms 4 to 6 are zero.
  if (sg <= 142 || (sg >= 243 && sg <= 249)) return {1, 1, 3, 0, 0, 0};
  // Trigonal groups in rhombohedral axes: a = b = c and equal off-diagonal terms.
  for (int r : {146, 148, 155, 160, 161, 166, 167}) {
    if (sg == r) return {1, 1, 1, 4, 4, 4};
  }
  // Every other index reaching this point: term 2 and term 6 follow term 1, and terms 4 and 5 are
  // zero.
  return {1, 1, 3, 0, 0, 1};
}

void set_up_anisotropic_scaling(int space_group_index, WorkArray& A, AuxRecord& aux) {
  // A zero kAnscNparam means no anisotropic scaling; aux and A are left as they are.
  if (nint(aux(kAnscNparam)) == 0) return;
  if (space_group_index == 0) fatal_error(kMsgAnscNeedsStandardGroup);
  if (space_group_index >= kCubicFirst && space_group_index <= kCubicLast) fatal_error(kMsgAnscCubic);
  const std::array<int, 6> m = anisotropic_scaling_pattern(space_group_index);
  std::array<int, kAnscParamCount> n{};
  int independent = 0;
  // Parameters are numbered in term order. For example, the pattern {1,1,3,0,0,1} gives n =
  // {1,1,2,0,0,1} with two independent terms.
  for (int t = 1; t <= kAnscParamCount; ++t) {
    const int r = m[t - 1];
    // A dependent term shares the parameter of the term it follows; a zero term has none.
    if (r == t) n[t - 1] = ++independent;
    else n[t - 1] = r > 0 ? n[r - 1] : 0;
  }
  for (int t = 1; t <= kAnscParamCount; ++t) {
    // The first kAnscParamCount words hold the pattern m; the next kAnscParamCount words hold the
    // parameter number of each term.
    aux(kAnscConstraintMap + t - 1) = static_cast<float>(m[t - 1]);
    aux(kAnscConstraintMap + kAnscParamCount + t - 1) = static_cast<float>(n[t - 1]);
  }
  // kAnscNparam changes from the request flag to the number of independent parameters.
  aux(kAnscNparam) = static_cast<float>(independent);

  const float su = aux(kAnsrSu);
  if (su < kMinAnsrSu) return;
  RunState& rs = run_state;
  for (int t = 1; t <= kAnscParamCount; ++t) {
    if (m[t - 1] != t) continue;
    // The >= test keeps one word free after the record for the terminating zero written below.
    if (rs.restr_end + kAnscRecordWords >= A.length()) fatal_error(kMsgReflectionArrayATooSmall);
    RestraintRecordView r(A, rs.restr_end);
    r.word(kRestrType) = kRestraintTypeAnsc;
    r.word(kRestrLength) = static_cast<float>(kAnscRecordWords);
    r.word(kAnscMarker) = kAnscMarkerValue;
    r.word(kAnscSigma) = std::max(su, kAnsrSuFloor);
    r.word(kAnscParameter) = static_cast<float>(n[t - 1]);
    // Records which term the restraint acts on, as an offset t - 1 from kAnscParams.
    r.word(kAnscTerm) = static_cast<float>(kAnscParams + t - 1);
    rs.restr_end += kAnscRecordWords;
  }
  // A zero word after the last record ends the restraint list that starts at restr_end.
  A.real(rs.restr_end) = 0.0f;
}

float free_r_counter_start(int group_current, float ls_nrf) {
  // With g = 5 (nrf = -5) and group_current = 7: r = 2 and the start is -3. The double modulo
  // keeps r in 0..g-1 for a negative group_current as well; -3 gives r = 2.
  if (ls_nrf <= -1.5f) {
    const std::int64_t g = nint(-ls_nrf);
    const std::int64_t r = ((group_current % g) + g) % g;
    return static_cast<float>(r - g);
  }
  // Otherwise the plain sum; for example, 7 + 0 = 7.
  return static_cast<float>(group_current) + ls_nrf;
}

void copy_basf_and_omit_lists(WorkArray& A, ColumnArray& B) {
  RunState& rs = run_state;
  // p is the last word written: the BASF values, then one omit_hkl_entry per OMIT h k l.
  Word p = rs.restr_end;
  // First pass: every number of every BASF entry, in instruction order, from word kEntryNumbers to
  // the entry's length.
  for_each_entry(B, rs.instr_list_end, [&](EntryView& e) {
    if (e.code() != kw::kBasf) return;
    for (Word k = kEntryNumbers; k <= e.length(); ++k) {
      ensure_a(++p, A);
      A.real(p) = e.word(k);
    }
  });
  // With no BASF values, basf_last equals restr_end.
  rs.basf_last = p;
  Word last_entry = p + 1 - kOmitHklWords;  // no entry yet
  for_each_entry(B, rs.instr_list_end, [&](EntryView& e) {
    // OMIT entries with no words after the header hold no h k l and are skipped.
    if (e.code() != kw::kOmit || e.length() <= kEntryHeaderWords) return;
    // Checks the last word of the new entry before any of it is written.
    ensure_a(p + kOmitHklWords, A);
    last_entry = p + 1;
    OmitHklView entry(A, last_entry);
    for (int i = 1; i <= 3; ++i) entry.index(i) = e.number(i);
    p += kOmitHklWords;
  });
  // work_top is the first word of the last OMIT h k l entry; with no such entry it lies one entry
  // length before the first free word.
  rs.work_top = last_entry;
}

void set_up_floating_origin(WorkArray& A) {
  constexpr int kProjectorWords = 10;
  // Cleared first, so a centrosymmetric run or one without L.S. cycles leaves a zero projector in
  // these 10 words.
  A.fill_real(kFloatOriginProj, kFloatOriginProj + kProjectorWords - 1, 0.0f);
  if (A.real(kNoncentroFlag) < 0.5f || A.real(kLsCycles) < 0.5f) return;
  const RunState& rs = run_state;
  // The mean of the rotation parts of a group projects onto the directions that every operator
  // leaves fixed. For example, the identity and diag(-1,1,-1) average to diag(0,1,0), whose trace
  // is 1.
  const auto operators = symop_records(A, rs);
  float p[3][3] = {};
  for (SymopView op : operators) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) p[i][j] += op.rotation(i + 1, j + 1);
  }
  for (auto& row : p)
    for (float& x : row) x /= static_cast<float>(operators.size());
  const auto trace = [&p] { return p[0][0] + p[1][1] + p[2][2]; };
  float tr = trace();
  // A trace at or above the limit means at least one floating direction remains to be pinned.
  if (tr >= kFloatOriginTraceMin) {
    // A fixed coordinate of a heavier atom pins the origin along a polar axis of the projector.
    for (AtomView atom : atom_records(A, rs)) {
      // Stops scanning atoms as soon as every floating direction has been removed.
      if (tr < kFloatOriginTraceMin) break;
      const std::int64_t type = atom.sfac_record();
      // Hydrogen types never pin the origin.
      if (is_xray_hydrogen_type(type, rs)) continue;
      for (int i = 0; i < 3 && tr >= kFloatOriginTraceMin; ++i) {
        if (std::fabs(atom.code(i + 1) - kFixedCodeCentre) > kFixedCodeHalfWidth) continue;
        // Column i is the projection of axis i. When it has unit length, the axis lies wholly in
        // the floating subspace, and subtracting v vᵀ removes it; in the diag(0,1,0) example a
        // fixed y leaves a zero projector with trace 0.
        const float v[3] = {p[0][i], p[1][i], p[2][i]};
        if (std::fabs(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] - 1.0f) > kUnitVectorTolerance) continue;
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 3; ++c) p[r][c] -= v[r] * v[c];
        tr = trace();
      }
    }
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) A.real(kFloatOriginProj + 3 * i + j) = p[i][j];
  // Any trace left at or above 0.01 is reported on the listing as floating-origin restraints.
  A.real(kFloatOriginTrace) = tr;
  if (tr >= kFloatOriginTraceMin) units().write(rs.unit_lst, kFloatingOriginLine);
}

void check_hklf_code(int code, WorkArray& A, AuxRecord& aux) {
  const RunState& rs = run_state;
  const Word basf = basf_value_count(rs);
  // Codes of 7 and above stop the run.
  if (code >= kHklfCodeLimit) fatal_error(kMsgUnknownHklfCode);
  // A non-zero TWIN N means twinned data.
  const bool twin = decode_int(A.real(kTwinN)) != 0;
  if (twin) {
    if (code != kHklfAmplitudes && code != kHklfIntensities) fatal_error(kMsgIllegalTwinHklf);
    // When BASF values are given, their count must be |N| - 1; for example, TWIN N = -4 needs
    // three.
    if (basf > 0 && basf + 1 != decode_int(std::fabs(A.real(kTwinN)))) fatal_error(kMsgWrongBasfCount);
  }
  // Without TWIN, codes below kHklfTwinComponents together with BASF values force MERG 0.
  if (!twin && code < kHklfTwinComponents && basf > 0) A.real(kMergCode) = 0.0f;
  if (code == kHklfTwinComponents || code == kHklfTwinUnlimited) {
    // With BASF values the component count is basf + 1; without them it is 2.
    aux(kTwinComponents) = static_cast<float>(basf > 0 ? basf + 1 : 2);
    A.real(kMergCode) = 0.0f;
    if (code == kHklfTwinUnlimited) {
      // HKLF 6 marks TWIN N with the negative kInverseTwinN value, and no BASF values are allowed
      // with it.
      A.real(kTwinN) = kInverseTwinN;
      if (basf > 0) fatal_error(kMsgBasfWithHklf6);
    } else {
      A.real(kTwinN) = static_cast<float>(basf + 1) + kBasfComponentsFraction;
    }
  }
  // When fvar_base lies at least one atom record past atom_last, any code other than kHklfLaue
  // stops the run.
  if (rs.fvar_base >= rs.atom_last + kAtomWords && code != kHklfLaue) fatal_error(kMsgLaueNeedsHklf2);
}

void warn_if_merg_lowered(float merg_on_entry, const WorkArray& A) {
  // Warns only when MERG now lies at least 0.1 below its value on entry.
  if (A.real(kMergCode) + 0.1f > merg_on_entry) return;
  units().write(kUnitConsole, kMergChangedLine);
  // The console line is flushed before the listing gets a blank line and the same warning.
  flush_console();
  units().write(run_state.unit_lst, "(A)", "");
  units().write(run_state.unit_lst, kMergChangedLine);
}

ObservationRules::ObservationRules(ReflectionStore& store, int code)
    : store_(store), A_(*store.A), code_(code) {
  const WorkArray& A = A_;
  // Every rule reads these copies, taken once per pass, rather than the words in A.
  merg_ = A.real(kMergCode);
  twin_n_ = A.real(kTwinN);
  noncentro_ = A.real(kNoncentroFlag) > 0.5f;
  // Friedel opposites are treated as equivalent when MERG is above 2.5 or the structure is
  // centrosymmetric.
  friedel_ = merg_ > 2.5f || !noncentro_;
  reduce_ = merg_ >= 0.5f;
  read_matrix(A, kHklfMatrix, hklf_);
  read_matrix(A, kTwinMatrix, twin_);
  float minus_identity = 0.0f;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) minus_identity += std::fabs(twin_[i][j] + (i == j ? 1.0f : 0.0f));
  // The symmetry absence test is skipped only for merged, twinned data whose twin law is not the
  // inversion.
  symmetry_test_ = merg_ < 1.5f || nint(twin_n_) == 0 || minus_identity <= kTwinMinusIdentityTolerance;
  // Twin components are generated only for unmerged data (MERG <= 1.5) with a code up to
  // kHklfIntensities.
  twin_count_ = merg_ <= 1.5f && code <= kHklfIntensities ? static_cast<int>(decode_int(std::fabs(twin_n_))) : 0;
  // Merged twinned data test each twin image for lattice absence; a negative TWIN N (racemic
  // twins) counts inversion images, which share the lattice, so only the indices as read are tried.
  if (merg_ < 1.5f) {
    lattice_images_ = 1;
  } else {
    // For example, TWIN N = 3 gives 3 images and N = -4 gives 2.
    std::int64_t images = std::llabs(nint(twin_n_));
    if (twin_n_ < -0.1f) images /= 2;
    lattice_images_ = static_cast<int>(std::max<std::int64_t>(1, images));
  }
  wavelength_ = A.real(kWavelength);
  const ConstCellWords cell(A);
  for (int k = 0; k < 6; ++k) metric_[k] = cell.recip_metric(k);
  shel_lo_ = std::min(A.real(kShelSin2Upper), A.real(kShelSin2Lower));
  shel_hi_ = std::max(A.real(kShelSin2Upper), A.real(kShelSin2Lower));
  omit_limit_ = A.real(kOmitSin2Limit);
  omit_s_half_ = A.real(kOmitSHalf);
  more_ = std::fabs(A.real(kMoreLevel));
  // Both index-limit blocks, for input and merged indices, are reset for this pass.
  for (Word first : {kHklLimitsInput, kHklLimitsMerged}) {
    for (int i = 0; i < 3; ++i) {
      A_.real(first + 2 * i) = static_cast<float>(kIndexLimitStart);
      A_.real(first + 2 * i + 1) = static_cast<float>(-kIndexLimitStart);
    }
  }

  // Lattice translations 2 .. the last entry with a positive sign word.
  const auto lattice = lattice_entries(A, run_state);
  // Entry 1 is never used; translations are taken from entry 2 up to the last entry with a
  // positive sign word.
  Word last_positive = 0;
  for (Word e = 1; e <= lattice.size(); ++e) {
    if (lattice[e].sign() > 0.0f) last_positive = e;
  }
  for (Word e = 2; e <= last_positive; ++e) {
    const LattView t = lattice[e];
    translations_.push_back({t.translation(1), t.translation(2), t.translation(3)});
  }
  // Each operator keeps its rotation and translation; symmetry_absent skips the first operator.
  for (ConstSymopView op : symop_records(A, run_state)) {
    Operator o{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) o.r[i][j] = op.rotation(i + 1, j + 1);
      o.t[i] = op.translation(i + 1);
    }
    operators_.push_back(o);
  }
  for (ConstOmitHklView entry : omit_hkl_entries(A, run_state)) {
    omit_hkl_.push_back({entry.index(1), entry.index(2), entry.index(3)});
  }
}

void ObservationRules::list_header() {
  // Ensures at most one header per pass, whichever listing comes first.
  if (header_written_) return;
  header_written_ = true;
  units().write(run_state.unit_lst, kRejectionHeader);
}

void ObservationRules::list_rejection(RejectionClass c, const float (&hkl)[3], float fo2, float sigma,
                                      bool integral) {
  // Listing needs MORE of at least 2.5 and a class count of 50 or less.
  if (more_ < kListRejections || counts_[c] > kListedPerClass) return;
  list_header();
  // Integral indices are printed rounded; non-integral ones are printed as transformed, with two
  // decimals.
  if (integral) {
    units().write(run_state.unit_lst, kRejectionLines[c], nint(hkl[0]), nint(hkl[1]), nint(hkl[2]), fo2, sigma);
  } else {
    units().write(run_state.unit_lst, kRejectionLines[c], hkl[0], hkl[1], hkl[2], fo2, sigma);
  }
}

bool ObservationRules::reject(int batch) {
  // A negative batch marks a non-final twin member: it is dropped without being counted and
  // without changing any state.
  if (batch < 0) return false;
  if (group_open_) {
    // The last member closes the group through the member stored before it.
    IntColumn& b = store_.buffers->refl_batch;
    // Flips the sign of the stored member's batch to positive, so the stored group still ends with
    // a positive batch although its last member is dropped. The observation is not counted as
    // rejected.
    b(run_state.block_fill) = std::abs(b(run_state.block_fill));
    group_open_ = false;
    return false;
  }
  ++rejected_;
  return true;
}

void ObservationRules::update_limits(Word first, const int (&hkl)[3]) {
  for (int i = 0; i < 3; ++i) {
    float& lo = A_.real(first + 2 * i);
    float& hi = A_.real(first + 2 * i + 1);
    lo = std::min(lo, static_cast<float>(hkl[i]));
    hi = std::max(hi, static_cast<float>(hkl[i]));
  }
}

void ObservationRules::add(const Observation& obs) {
  // Only records with a positive batch count as read; twin-group members with a negative batch do
  // not.
  if (obs.batch > 0) ++read_;
  const float in[3] = {static_cast<float>(obs.h), static_cast<float>(obs.k), static_cast<float>(obs.l)};
  float t[3];
  apply(hklf_, in, t);
  check_index_range("HKLF", {obs.h, obs.k, obs.l}, t);
  // For example, 1.1 2.05 0.0 sums to 0.15, below 0.2, and is accepted as 1 2 0.
  if (distance_to_integer(t[0]) + distance_to_integer(t[1]) + distance_to_integer(t[2]) >= kNonIntegralLimit) {
    if (reject(obs.batch)) {
      ++counts_[kRejectNonIntegral];
      list_rejection(kRejectNonIntegral, t, obs.fo2, obs.sigma, false);
    }
    return;
  }
  const int hkl[3] = {static_cast<int>(nint(t[0])), static_cast<int>(nint(t[1])), static_cast<int>(nint(t[2]))};
  const float rounded[3] = {static_cast<float>(hkl[0]), static_cast<float>(hkl[1]), static_cast<float>(hkl[2])};
  // 0 0 0 has no resolution and no place in any block.
  if (hkl[0] == 0 && hkl[1] == 0 && hkl[2] == 0) {
    reject(obs.batch);
    return;
  }
  // The sin² from the reciprocal metric is scaled by (lambda / wavelength)² for this observation's
  // own wavelength.
  const float ratio = obs.lambda / wavelength_;
  const float h = rounded[0], k = rounded[1], l = rounded[2];
  const float sin2 = ratio * ratio *
                     (metric_[0] * h * h + metric_[1] * k * k + metric_[2] * l * l + metric_[3] * k * l +
                      metric_[4] * h * l + metric_[5] * h * k);
  RejectionClass why = kRejectionClassCount;
  // Only one class applies, checked in this order: sin² > 1, then SHEL, then OMIT.
  if (sin2 > 1.0f) why = kRejectSinThetaAboveOne;
  else if (sin2 < shel_lo_ || sin2 > shel_hi_) why = kRejectOutsideShel;
  else if (sin2 > omit_limit_) why = kRejectOutsideOmit;
  if (why != kRejectionClassCount) {
    if (reject(obs.batch)) {
      ++counts_[why];
      list_rejection(why, rounded, obs.fo2, obs.sigma, true);
    }
    return;
  }
  // Input limits take the transformed index before any twin expansion.
  update_limits(kHklLimitsInput, hkl);

  if (twin_count_ == 0) {
    member(hkl, obs, obs.batch, sin2);
    return;
  }
  // Twin components N, N-1, ..., 1: the law applied m-1 times, or (negative TWIN N) the second
  // half of the components as the inverted images of the first.
  const int n = twin_count_;
  // For example, with n = 4 and a negative TWIN N, m = 4 gives -(T h), m = 3 gives -h, m = 2 gives
  // T h and m = 1 gives h. Component 1 comes last, with batch 1, so it closes the group.
  for (int m = n; m >= 1; --m) {
    int power = m - 1;
    float sign = 1.0f;
    if (twin_n_ <= 0.0f && m - 1 >= n / 2) {
      power = m - 1 - n / 2;
      sign = -1.0f;
    }
    float x[3] = {rounded[0], rounded[1], rounded[2]};
    for (int p = 0; p < power; ++p) {
      float y[3];
      apply(twin_, x, y);
      check_index_range("TWIN", hkl, y);
      x[0] = y[0], x[1] = y[1], x[2] = y[2];
    }
    for (float& v : x) v *= sign;
    const int batch = m > 1 ? -m : 1;
    if (distance_to_integer(x[0]) + distance_to_integer(x[1]) + distance_to_integer(x[2]) > kTwinIntegralLimit) {
      // A non-final component is counted directly; the final one is counted only when reject
      // counts it.
      if (batch < 0 || reject(batch)) ++counts_[kRejectTwinComponent];
      continue;
    }
    const int component[3] = {static_cast<int>(nint(x[0])), static_cast<int>(nint(x[1])), static_cast<int>(nint(x[2]))};
    update_limits(kHklLimitsInput, component);
    member(component, obs, batch, sin2);
  }
}

void ObservationRules::member(const int (&hkl)[3], const Observation& obs, int batch, float sin2) {
  int reduced[3] = {hkl[0], hkl[1], hkl[2]};
  if (reduce_) reduce(hkl, reduced);
  // The lattice test uses the index as given; the symmetry test uses the reduced index.
  const bool absent = lattice_absent(hkl) || (symmetry_test_ && symmetry_absent(reduced));
  if (absent) {
    if (!reject(batch)) return;
    ++counts_[kRejectAbsent];
    // For example, Fo² = 30 with sigma = 10 counts as a violation.
    if (obs.fo2 >= kViolationSigmas * obs.sigma) {
      const std::int64_t v = ++store_.absence_violations;
      if (more_ >= kListViolations && (more_ > kListRejections || v <= kListedPerClass)) {
        list_header();
        units().write(run_state.unit_lst, kRejectionLines[kRejectAbsent], reduced[0], reduced[1], reduced[2],
                      obs.fo2, obs.sigma);
        if (more_ <= kListRejections && v == kListedPerClass) units().write(run_state.unit_lst, kViolationsEtc);
      }
    }
    return;
  }
  // The OMIT h k l entries are compared with the reduced index.
  if (in_omit_list(reduced)) {
    reject(batch);
    return;
  }
  // The sin² range covers only members that pass every rule.
  A_.real(kSin2MaxData) = std::max(A_.real(kSin2MaxData), sin2);
  A_.real(kSin2MinData) = std::min(A_.real(kSin2MinData), sin2);
  update_limits(kHklLimitsMerged, reduced);
  if (obs.fo2 > 0.0f) ++positive_;

  const float f = obs.sign;
  // For example, sin² = 0.25 with lambda = 0.5 gives s² = 1.0, times the observation's sign.
  const float s2 = f * sin2 / (obs.lambda * obs.lambda);
  s2_least_ = std::min(s2_least_, std::fabs(s2));
  s2_most_ = std::max(s2_most_, std::fabs(s2));
  // Merged data go to merge_add. The twin images of the merged index are range-checked first,
  // because the twin components are derived from it later.
  if (merg_ > 1.5f) {
    check_twin_images(twin_, twin_n_, reduced);
    merge_add(store_, reduced[0], reduced[1], reduced[2], obs.fo2, obs.sigma, s2);
    return;
  }
  float fo2 = obs.fo2;
  float lambda = obs.lambda;
  if (batch > 0) {
    // OMIT s: weak data are raised to -s/2 sigma, or (s > 0) kept out of the refinement.
    const float c = omit_s_half_ <= 0.0f ? omit_s_half_ : -1.0f;
    fo2 = std::max(fo2, c * obs.sigma);
    if (omit_s_half_ > 0.0f && fo2 <= omit_s_half_ * obs.sigma) {
      lambda = -std::fabs(lambda) * f;
      ++store_.suppressed;
    }
  }
  store_reflection(store_, reduced[0], reduced[1], reduced[2], batch, fo2, obs.sigma, s2, f * lambda);
  // Stays true after a non-final member, so a later rejection of the final member closes the
  // group.
  group_open_ = batch < 0;
  if (batch > 0) {
    // Only members with a positive batch add to the R(sigma) sums, using Fo² after any floor.
    store_.rsigma_sum_sigma += obs.sigma;
    store_.rsigma_sum_fo2 += fo2;
  }
}

bool ObservationRules::lattice_absent(const int (&hkl)[3]) const {
  // With no lattice translations, no index is lattice-absent.
  if (translations_.empty()) return false;
  float x[3] = {static_cast<float>(hkl[0]), static_cast<float>(hkl[1]), static_cast<float>(hkl[2])};
  for (int image = 0; image < lattice_images_; ++image) {
    bool absent = false;
    for (const auto& t : translations_) {
      // For example, with the translation (0.5, 0.5, 0.5), the index 1 0 0 has phase 0.5 and fails
      // this image.
      if (distance_to_integer(x[0] * t[0] + x[1] * t[1] + x[2] * t[2]) > kLatticePhaseLimit) {
        absent = true;
        break;
      }
    }
    // One image that passes every translation is enough to keep the index.
    if (!absent) return false;
    float y[3];
    apply(twin_, x, y);
    x[0] = y[0], x[1] = y[1], x[2] = y[2];
  }
  return true;
}

void ObservationRules::normalise(int (&h)[3]) const {
  // Makes the first non-zero of l, k, h positive.
  if (friedel_ && leading_sign(h) < 0) {
    for (int& v : h) v = -v;
  }
}

void ObservationRules::reduce(const int (&hkl)[3], int (&out)[3]) const {
  int start[3] = {hkl[0], hkl[1], hkl[2]};
  normalise(start);
  out[0] = start[0], out[1] = start[1], out[2] = start[2];
  // Each equivalent h·R is normalised, and the latest one in l, k, h order is kept, so every
  // member of an equivalence set reduces to the same index.
  for (const Operator& o : operators_) {
    int e[3];
    for (int j = 0; j < 3; ++j) {
      e[j] = static_cast<int>(nint(start[0] * o.r[0][j] + start[1] * o.r[1][j] + start[2] * o.r[2][j]));
    }
    normalise(e);
    if (later(e, out)) out[0] = e[0], out[1] = e[1], out[2] = e[2];
  }
}

bool ObservationRules::symmetry_absent(const int (&h)[3]) const {
  const int sign = leading_sign(h);
  for (std::size_t s = 1; s < operators_.size(); ++s) {
    const Operator& o = operators_[s];
    int e[3];
    for (int j = 0; j < 3; ++j) e[j] = static_cast<int>(nint(h[0] * o.r[0][j] + h[1] * o.r[1][j] + h[2] * o.r[2][j]));
    // In a centrosymmetric structure, an operator that maps h to -h also leaves it unchanged.
    if (!noncentro_ && leading_sign(e) != sign) {
      for (int& v : e) v = -v;
    }
    // Only operators that leave h unchanged can cause an absence.
    if (e[0] != h[0] || e[1] != h[1] || e[2] != h[2]) continue;
    // For example, a translation of (0, 0.5, 0) with h = 0 1 0 gives phase 0.5, so the index is
    // absent.
    const float phase = std::fabs(h[0] * o.t[0] + h[1] * o.t[1] + h[2] * o.t[2]);
    if (distance_to_integer(phase) >= kSymmetryPhaseLimit) return true;
  }
  return false;
}

bool ObservationRules::in_omit_list(const int (&h)[3]) const {
  for (const auto& o : omit_hkl_) {
    if (std::fabs(h[0] - o[0]) + std::fabs(h[1] - o[1]) + std::fabs(h[2] - o[2]) <= kOmitHklTolerance) return true;
  }
  return false;
}

void ObservationRules::list_rejection_counts() const {
  const int lst = run_state.unit_lst;
  // Prints nothing at all when every class count is zero.
  if (std::none_of(std::begin(counts_), std::end(counts_), [](std::int64_t c) { return c > 0; })) return;
  units().write(lst, "(1X)");
  for (int c = 0; c < kRejectionClassCount; ++c) {
    if (counts_[c] > 0) units().write(lst, kCountLines[c], counts_[c]);
  }
}

void ObservationRules::write_reading_summary() {
  WorkArray& A = A_;
  // Clamped to 1 so that the square root of 1 - s² stays real.
  const float s2max = std::min(A.real(kSin2MaxData), 1.0f);
  A.real(kSin2MaxData) = s2max;
  // 2θ = 2 atan2(sin θ, cos θ) in degrees; for example, s² = 0.25 gives θ = 30° and 2θ = 60.
  const float two_theta = static_cast<float>(
      kTwoThetaDegreesPerRadian * std::atan2(std::sqrt(s2max), std::sqrt(std::fabs(1.0f - s2max))));
  // ACTA's 2theta becomes that of the data when they end earlier; below 0.5 degrees it would mean
  // no ACTA at all, and the CIF that was asked for would silently not be written.
  if (A.real(kActa2Theta) >= kCifTwoThetaMinimum && two_theta < kCifTwoThetaMinimum) fatal_error(kMsgActaDataTooLow);
  // ACTA's 2θ is lowered to the data maximum and is never raised.
  A.real(kActa2Theta) = std::min(A.real(kActa2Theta), two_theta);
  std::int64_t limits[6];
  // The float limits are truncated to integers for the I-format fields.
  for (int i = 0; i < 6; ++i) limits[i] = static_cast<std::int64_t>(A.real(kHklLimitsInput + i));
  units().write(run_state.unit_lst, kReadingSummary, read_, rejected_, limits[0], limits[1], limits[2], limits[3],
                limits[4], limits[5], two_theta, store_.absence_violations);
  const std::int64_t accepted = read_ - rejected_;
  // Stored encoded and floored at 0.
  A.real(kReflCountRead) = encode_int(std::max<std::int64_t>(accepted, 0));
  // When no member was kept, s2_most_ stays 0 and the minimum is 0 instead of infinity.
  run_state.data_s2_min = s2_most_ > 0.0f ? s2_least_ : 0.0f;
  run_state.data_s2_max = s2_most_;
  if (accepted < 1) fatal_error(kMsgNoReflectionData);
  // Without a positive intensity there is nothing to scale the model to: R1 and the weights
  // lose all meaning.
  if (positive_ == 0) fatal_error(std::string(kMsgNoPositiveIntensity) + units().path_of(run_state.input_unit));
}

}  // namespace kramol
