// Hydrogen groups placed from the difference density, and the overall-scale estimate, in one
// pass over a share of the reflections before the first cycle: the groups and their trial points
// are set up from the atom list, every block adds the Fo and Fc syntheses at the trial points, and
// each group is put at the interpolated maximum of the difference density on its circle.
#include "constraints/difference_density_hydrogens.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "constraints/density_kernels.hpp"
#include "constraints/riding_geometry.hpp"
#include "constraints/riding_setup.hpp"
#include "constraints/xh_distances.hpp"
#include "core/afix_codes.hpp"
#include "core/atom_labels.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/sf_kernels.hpp"

namespace kramol {

namespace {

constexpr float kUnplacedSum = 0.0001f;          // |x| + |y| + |z| up to this: no coordinates yet
constexpr float kDefaultDistanceMax = 0.02f;     // an AFIX distance below this selects the default
constexpr float kUnitScaleTolerance = 1.0e-5f;   // |k - 1| below: the scale is still to be estimated
constexpr double kMinTorsionReference = 0.001;   // |Δx| + |Δy| + |Δz| of Z - Y below: no reference
constexpr double kMinFrameLength = 1.0e-4;       // A; shorter frame vectors leave the frame undefined
constexpr double kCosCone = -0.333333;           // cos(109.47 deg): the cone of tetrahedral X-H
constexpr double kSinCone = 0.942804;
constexpr double kCosStep = 0.965926;            // cos 15 deg, sin 15 deg
constexpr double kSinStep = 0.258819;
constexpr float kMinSumCc = 1.0e-8f;
constexpr float kMinRootScale = 1.0e-8f;
constexpr float kListingClamp = 9999.0f;
constexpr float kTwinWarningFlag = 0.5f;
constexpr int kTwinNoWarningCode = 22;           // nint(10 A(160)) of the one twin law that may be used
constexpr int kBlockShareDivisor = 5;            // untwinned data: 1/5 of each block
constexpr int kSymmetryAverage = 3;              // m = 13: three hydrogen atoms 120 degrees apart
constexpr int kRingValues13 = kTrialPoints / kSymmetryAverage;
constexpr Word kProbeGroupWords = kTrialPoints * kProbeWords;
constexpr Word kArrayAReserve = 254;             // probe entries and ring of one group above work_top
constexpr int kReflectionColumns = 13;           // per reflection of the pass, besides the form factors
constexpr float kMoreListing = 0.5f;
constexpr float kMoreFullListing = 1.5f;
// Frame reference used when the group has no torsion reference atom (Cartesian).
constexpr Vec3 kFixedReference = {0.1234, 0.2839, 0.3099};

constexpr std::string_view kDensityHeading = "(//' Difference ',A,' at 15 degree intervals for AFIX',I4)";
constexpr std::string_view kElectronDensity = "electron density (eA^-3x100)";
constexpr std::string_view kNeutronDensity = "neutron density";
constexpr std::string_view kAttachedText = " group attached to ";
constexpr std::string_view kEclipsedText = ". The center of the range is eclipsed (cis) to ";
constexpr std::string_view kNoAtom = "no atom";
constexpr std::string_view kRotationText = " and rotation is clockwise looking down ";
constexpr std::string_view kFullHeading = "(/'    Rho       x        y        z'/)";
constexpr std::string_view kFullLine = "(F8.2,3F9.4)";
constexpr std::string_view kShortLine = "(1X,24I5)";
constexpr std::string_view kAveragedLine = "(/' After local symmetry averaging: ',8I6)";

// One group placed from the density: its first atom (and the members after it), the pivot X, the
// bonded atom Y, the torsion reference Z (0 for none) and the first word of its 24 probe entries.
struct DensityGroup {
  Word first = 0;
  std::vector<Word> members;
  int m = 0;
  Word pivot = 0, bonded = 0, reference = 0;
  Word probes = 0;
};

bool light(const WorkArray& A, Word q) { return hydrogen_or_deuterium(ConstAtomView(A, q)); }
bool fluorine_atom(const WorkArray& A, Word q) { return fluorine(ConstAtomView(A, q)); }

bool density_typed(const WorkArray& A, Word q) {
  return light(A, q) || (fluorine_atom(A, q) && afix_m(ConstAtomView(A, q).afix_word()) == 13);
}

bool unplaced(const WorkArray& A, Word q) {
  ConstAtomView atom(A, q);
  return std::fabs(atom.x()) + std::fabs(atom.y()) + std::fabs(atom.z()) <= kUnplacedSum;
}

int record_part(const WorkArray& A, Word p) { return ConstAtomView(A, source_atom(A, p)).part(); }

[[noreturn]] void stop_not_bonded(WorkArray& A, Word q) {
  fatal_error(atom_label(q, A) + std::string(kMsgNotBondedForAfix));
}

// Position of a record seen from Y: a neighbour of a symmetry-generated Y is moved by Y's operator,
// so that the torsion reference lies beside that copy of Y and not beside the original.
Vec3 position_near(const WorkArray& A, Word y, Word p) {
  const Vec3 f = fractional_position(A, p);
  if (!is_symmetry_record(y)) return f;
  ConstSymequivView op(A, y);
  Vec3 out{};
  for (int i = 0; i < 3; ++i) {
    out[i] = op.translation(i + 1);
    for (int j = 0; j < 3; ++j) out[i] += op.rotation(i + 1, j + 1) * f[j];
  }
  return out;
}

// X, Y and Z of the group whose first atom is q; stops when X or a single Y is missing.
void find_group_atoms(WorkArray& A, DensityGroup& g) {
  const RunState& rs = run_state;
  const Word first_atom = rs.sfac_last + kSfacWords;
  const int part = ConstAtomView(A, g.first).part();
  for (Word p = g.first - kAtomWords; p >= first_atom && g.pivot == 0; p -= kAtomWords) {
    if (!light(A, p) && !parts_exclude_bond(part, ConstAtomView(A, p).part(), 0)) g.pivot = p;
  }
  if (g.pivot == 0) stop_not_bonded(A, g.first);
  const int pivot_part = ConstAtomView(A, g.pivot).part();
  auto heavy = [&](Word p) {
    const Word s = source_atom(A, p);
    return !light(A, s) && !fluorine_atom(A, s);
  };
  for (Word p : bonded_records(ConstAtomView(A, g.pivot))) {
    if (!heavy(p) || parts_exclude_bond(pivot_part, record_part(A, p), is_symmetry_record(p) ? 1 : 0)) continue;
    if (g.bonded != 0) stop_not_bonded(A, g.first);
    g.bonded = p;
  }
  if (g.bonded == 0) stop_not_bonded(A, g.first);
  const Word y_atom = source_atom(A, g.bonded);
  const int y_part = record_part(A, g.bonded);
  for (Word p : bonded_records(ConstAtomView(A, y_atom))) {
    const Word s = source_atom(A, p);
    if (s == g.pivot || p == g.first || !heavy(p)) continue;
    if (parts_exclude_bond(y_part, record_part(A, p), is_symmetry_record(p) ? 1 : 0)) continue;
    g.reference = p;
    break;
  }
}

// Distance X-H (or C-F of a CF3 group) of the group.
float group_distance(WorkArray& A, const DensityGroup& g) {
  const float afix = ConstAtomView(A, g.first).afix_word();
  float d = afix_distance(afix);
  if (g.m == 13) {
    if (fluorine_atom(A, g.first)) return kCf3Distance;
    if (d < kDefaultDistanceMax) {
      constexpr int kMethyl = 3, kAmmonium = 6;
      d = A.real(kXhDistanceTable + (element_label(ConstAtomView(A, g.pivot)) == "N" ? kAmmonium : kMethyl) - 1);
    }
    return d;
  }
  constexpr int kHydroxyl = 8;
  return d < kDefaultDistanceMax ? A.real(kXhDistanceTable + kHydroxyl - 1) : d;
}

Vec3 unit(const Vec3& v) { return vec_scale(v, 1.0 / std::sqrt(vec_dot(v, v))); }

// The 24 trial points of the group on its cone about X-Y, the first eclipsed (cis) to Z, the
// following ones turning clockwise looking down Y to X; their sums start at 0.
void set_trial_points(WorkArray& A, const DensityGroup& g) {
  const Vec3 x = fractional_position(A, g.pivot);
  const Vec3 y = fractional_position(A, g.bonded);
  const Vec3 u = orthogonal(A, vec_sub(y, x));
  if (std::sqrt(vec_dot(u, u)) < kMinFrameLength) stop_not_bonded(A, g.first);
  Vec3 ref = kFixedReference;
  if (g.reference != 0) {
    const Vec3 z = position_near(A, g.bonded, g.reference);
    const Vec3 dz = vec_sub(z, y);
    if (std::fabs(dz[0]) + std::fabs(dz[1]) + std::fabs(dz[2]) >= kMinTorsionReference) ref = orthogonal(A, dz);
  }
  Vec3 normal = vec_cross(u, ref);
  // A reference along the bond defines no torsion: the fixed reference takes its place.
  if (std::sqrt(vec_dot(normal, normal)) < kMinFrameLength * std::sqrt(vec_dot(u, u))) normal = vec_cross(u, kFixedReference);
  if (std::sqrt(vec_dot(normal, normal)) < kMinFrameLength) normal = vec_cross(u, {kFixedReference[2], kFixedReference[0], 0.0});
  const Vec3 e1 = unit(u);
  const Vec3 e2 = unit(normal);
  const Vec3 e3 = unit(vec_cross(normal, u));
  const double d = group_distance(A, g);
  double c = 1.0, s = 0.0;
  for (int k = 0; k < kTrialPoints; ++k) {
    const Vec3 offset = vec_add(vec_scale(e1, kCosCone * d), vec_scale(vec_add(vec_scale(e3, c), vec_scale(e2, s)), kSinCone * d));
    const Vec3 p = vec_add(x, to_fractional(A, offset));
    float* probe = A.real_ptr(g.probes + static_cast<Word>(k) * kProbeWords);
    probe[kProbeFoSum] = 0.0f;
    probe[kProbeFcSum] = 0.0f;
    for (int i = 0; i < 3; ++i) probe[kProbeX + i] = static_cast<float>(p[i]);
    const double c_next = c * kCosStep - s * kSinStep;
    s = s * kCosStep + c * kSinStep;
    c = c_next;
  }
}

// Groups of unplaced AFIX 13 and 14 atoms in list order; the density words of the other hydrogen
// atoms are cleared.
std::vector<DensityGroup> set_up_groups(WorkArray& A, Word a_length) {
  const RunState& rs = run_state;
  std::vector<DensityGroup> groups;
  // The words above the BASF values are free once the reflections are stored; the probe entries
  // of the groups follow one another from there.
  run_state.work_top = rs.basf_last;
  int members_due = 0;
  for (Word q = rs.sfac_last + kSfacWords; q <= rs.atom_last; q += kAtomWords) {
    if (!density_typed(A, q)) continue;
    AtomView atom(A, q);
    atom.word(kAtomDensityPivot) = 0.0f;
    atom.word(kAtomDensityBondedAtom) = 0.0f;
    atom.word(kAtomDensityTorsionRef) = 0.0f;
    if (members_due > 0) {
      groups.back().members.push_back(q);
      --members_due;
      continue;
    }
    const int m = afix_m(ConstAtomView(A, q).afix_word());
    if ((m != 13 && m != 14) || !unplaced(A, q)) continue;
    if (groups.empty() && A.real(kTwinN) > kTwinWarningFlag && nint(10.0f * A.real(kTwinN)) != kTwinNoWarningCode) {
      units().write(kUnitConsole, "(A)", kTwinDensityWarning);
      units().write(rs.unit_lst, "(/A/)", kTwinDensityWarning);
    }
    DensityGroup g;
    g.first = q;
    g.m = m;
    g.members.push_back(q);
    find_group_atoms(A, g);
    atom.word(kAtomDensityPivot) = static_cast<float>(g.pivot);
    atom.word(kAtomDensityBondedAtom) = static_cast<float>(g.bonded);
    atom.word(kAtomDensityTorsionRef) = static_cast<float>(g.reference);
    if (a_length < run_state.work_top + kArrayAReserve) fatal_error(kMsgArrayATooSmallForDensity);
    g.probes = run_state.work_top + 1;
    run_state.work_top += kProbeGroupWords;
    set_trial_points(A, g);
    groups.push_back(std::move(g));
    members_due = m == 13 ? kSymmetryAverage - 1 : 0;
  }
  return groups;
}

// Work columns of the reflection pass in column 1 of B.
struct PassColumns {
  float *a, *b, *t, *hp, *kp, *lp, *shift, *h, *k, *l, *c1, *c2, *w;
  float* form_factors;  // two columns (f, f'') per scattering type
  Word r;
  float* column(int c) const { return form_factors + static_cast<Word>(c) * r; }
};

PassColumns pass_columns(ColumnArray& B, Word r) {
  float* base = B.column_ptr(1);
  PassColumns c{};
  float** cols[] = {&c.a, &c.b, &c.t, &c.hp, &c.kp, &c.lp, &c.shift, &c.h, &c.k, &c.l, &c.c1, &c.c2, &c.w};
  for (int i = 0; i < kReflectionColumns; ++i) *cols[i] = base + static_cast<Word>(i) * r;
  c.form_factors = base + kReflectionColumns * r;
  c.r = r;
  return c;
}

bool contributes(const WorkArray& A, Word q) {
  if (ConstAtomView(A, q).word(kAtomEadpWord) < 0.0f) return false;  // excluded from the structure factor
  const int m = afix_m(ConstAtomView(A, q).afix_word());
  return m == 0 || !is_riding_afix_m(m);
}

// Calculated A and B of the first n reflections of the block from the atoms that do not ride.
void calculate_structure_factors(WorkArray& A, const PassColumns& c, const ReflectionBuffers& buf, int n) {
  const RunState& rs = run_state;
  const Word first_sfac = rs.latt_last + kLattWords;
  std::fill_n(c.a, n, 0.0f);
  std::fill_n(c.b, n, 0.0f);
  int type = 0;
  for (Word s = first_sfac; s <= rs.sfac_last; s += kSfacWords, ++type) {
    form_factors(c.column(2 * type), c.column(2 * type + 1), buf.refl_s2.data(), buf.refl_lambda.data(), s, n, A);
  }
  two_pi_indices(c.h, c.k, c.l, buf.refl_h.data(), buf.refl_k.data(), buf.refl_l.data(), n);
  const float nu = A.real(kNoncentroFlag) > 0.5f ? 1.0f : 0.0f;
  for (Word q = rs.sfac_last + kSfacWords; q <= rs.atom_last; q += kAtomWords) {
    if (!contributes(A, q)) continue;
    ConstAtomView atom(A, q);
    const float* P = A.real_ptr(q + kAtomX - 1);
    const int t = static_cast<int>((atom.sfac_record() - first_sfac) / kSfacWords);
    if (!atom.anisotropic()) isotropic_displacement_factors(c.t, buf.refl_s2.data(), P, n);
    for (Word op = kFirstSymop; op <= rs.symop_last; op += kSymopWords) {
      transformed_indices(c.hp, c.kp, c.lp, c.shift, c.h, c.k, c.l, A.real_ptr(op), n);
      if (atom.anisotropic()) anisotropic_displacement_factors(c.t, c.hp, c.kp, c.lp, A, P, n);
      add_atom_to_structure_factors(c.a, c.b, c.hp, c.kp, c.lp, c.shift, c.t, c.column(2 * t), c.column(2 * t + 1), P,
                                    nu, n);
    }
  }
}

// The reflection pass: scale sums over all blocks and the two syntheses at every trial point.
// Returns the number of observations used.
std::int64_t run_density_pass(Workspace& ws, const std::vector<DensityGroup>& groups, ScaleSums& sums) {
  WorkArray& A = ws.A;
  ReflectionBuffers& buf = ws.buffers;
  const RunState& rs = run_state;
  const Word N = ws.refl_block_length;
  const bool twinned = nint(A.real(kTwinN)) != 0;
  const Word r = twinned ? N - 1 : N / kBlockShareDivisor + 1;
  const Word types = (rs.sfac_last - rs.latt_last) / kSfacWords;
  if ((2 * types + kReflectionColumns) * r > ws.b_length) fatal_error(kMsgArrayBTooSmallForDensity);
  const PassColumns c = pass_columns(ws.B, r);
  const auto words = static_cast<std::size_t>(N);
  std::int64_t used = 0;
  Units& u = units();
  u.rewind(kUnitScratch8);
  for (;;) {
    if (!u.read_record(kUnitScratch8, {record_field_out(buf.refl_batch.data(), words),
                                       record_field_out(buf.refl_h.data(), words),
                                       record_field_out(buf.refl_k.data(), words),
                                       record_field_out(buf.refl_l.data(), words),
                                       record_field_out(buf.refl_fo2.data(), words),
                                       record_field_out(buf.refl_sigma.data(), words),
                                       record_field_out(buf.refl_s2.data(), words),
                                       record_field_out(buf.refl_lambda.data(), words)})) {
      break;
    }
    const bool more = buf.refl_batch.data()[N - 1] > 0;
    const int n = static_cast<int>(std::clamp<Word>(buf.refl_k.data()[N - 1], 0, r));
    if (n > 0) {
      calculate_structure_factors(A, c, buf, n);
      DensityBlock blk;
      blk.a = c.a;
      blk.b = c.b;
      blk.c1 = c.c1;
      blk.c2 = c.c2;
      blk.w = c.w;
      blk.fo2 = buf.refl_fo2.data();
      blk.sigma = buf.refl_sigma.data();
      blk.s2 = buf.refl_s2.data();
      blk.lambda = buf.refl_lambda.data();
      blk.batch = buf.refl_batch.data();
      blk.h = buf.refl_h.data();
      blk.k = buf.refl_k.data();
      blk.l = buf.refl_l.data();
      blk.n = n;
      finish_density_block(sums, blk, A, ws.aux_param_record);
      used += blk.n;
      two_pi_indices(c.h, c.k, c.l, blk.h, blk.k, blk.l, blk.n);
      for (const DensityGroup& g : groups) {
        for (int p = 0; p < kTrialPoints; ++p) {
          float* probe = A.real_ptr(g.probes + static_cast<Word>(p) * kProbeWords);
          for (Word op = kFirstSymop; op <= rs.symop_last; op += kSymopWords) {
            transformed_indices(c.hp, c.kp, c.lp, c.shift, c.h, c.k, c.l, A.real_ptr(op), blk.n);
            add_syntheses_at_point(probe, c.hp, c.kp, c.lp, c.shift, c.a, c.b, c.c1, c.c2, blk.n);
          }
        }
      }
    }
    if (!more) break;
  }
  u.rewind(kUnitScratch8);
  return used;
}

int listed_value(float value) {
  return static_cast<int>(trunc_toward_zero(std::clamp(100.0f * value, -kListingClamp, kListingClamp)));
}

void list_group(WorkArray& A, const DensityGroup& g, const float* rho, float sign, const AuxRecord& aux) {
  const int lst = run_state.unit_lst;
  const float more = std::fabs(A.real(kMoreLevel));
  if (more < kMoreListing) return;
  const bool neutron = aux(kNeutFlag) > 0.5f;
  units().write(lst, kDensityHeading, neutron ? kNeutronDensity : kElectronDensity,
                static_cast<std::int64_t>(afix_mn(ConstAtomView(A, g.first).afix_word())));
  const std::string x = atom_label(g.pivot, A);
  units().write(lst, "(A)", std::string(kAttachedText) + x + std::string(kEclipsedText) +
                                (g.reference != 0 ? atom_label(g.reference, A) : std::string(kNoAtom)));
  units().write(lst, "(A)", std::string(kRotationText) + atom_label(g.bonded, A) + " to " + x + ".");
  if (more >= kMoreFullListing) {
    units().write(lst, kFullHeading);
    for (int k = 0; k < kTrialPoints; ++k) {
      const float* probe = A.real_ptr(g.probes + static_cast<Word>(k) * kProbeWords);
      units().write(lst, kFullLine, sign * rho[k], probe[kProbeX], probe[kProbeX + 1], probe[kProbeX + 2]);
    }
    return;
  }
  std::vector<FormatValue> values;
  for (int k = 0; k < kTrialPoints; ++k) values.emplace_back(static_cast<std::int64_t>(listed_value(sign * rho[k])));
  units().write_lines(lst, format_lines(kShortLine, values));
}

// Difference density at the trial points, the maximum on the circle, and the group's atoms put
// there.
void place_group(WorkArray& A, const DensityGroup& g, float fo_scale, const AuxRecord& aux) {
  // A negative scattering length (neutron data) turns the hydrogen peak into a hole: the sign
  // makes it a maximum either way.
  ConstSfacView type(A, ConstAtomView(A, g.first).sfac_record());
  const float length = type.gaussian_a(1) + type.gaussian_a(2) + type.gaussian_a(3) + type.gaussian_a(4) + type.constant();
  const float sign = length >= 0.0f ? 1.0f : -1.0f;
  const float volume = A.real(kCellVolume);
  float rho[kTrialPoints];
  for (int k = 0; k < kTrialPoints; ++k) {
    float* probe = A.real_ptr(g.probes + static_cast<Word>(k) * kProbeWords);
    rho[k] = sign * 2.0f * (fo_scale * probe[kProbeFoSum] - probe[kProbeFcSum]) / volume;
    probe[kProbeFoSum] = rho[k];
  }
  list_group(A, g, rho, sign, aux);
  // Values on a ring with their trial points: v[1..count], v[0] and v[count + 1] the neighbours.
  const int count = g.m == 13 ? kRingValues13 : kTrialPoints;
  float v[kTrialPoints + 2];
  for (int k = 1; k <= count; ++k) {
    v[k] = g.m == 13 ? (rho[k - 1] + rho[k - 1 + kRingValues13] + rho[k - 1 + 2 * kRingValues13]) * 0.333333f
                     : rho[k - 1];
  }
  v[0] = v[count];
  v[count + 1] = v[1];
  if (g.m == 13 && std::fabs(A.real(kMoreLevel)) >= kMoreListing) {
    std::vector<FormatValue> values;
    for (int k = 1; k <= count; ++k) values.emplace_back(static_cast<std::int64_t>(listed_value(sign * v[k])));
    units().write_lines(run_state.unit_lst, format_lines(kAveragedLine, values));
  }
  const RingMaximum top = ring_maximum(v, count);
  const float t = top.t;
  auto point = [&](int index) {  // trial point of a 0-based cyclic index
    const int k = ((index % kTrialPoints) + kTrialPoints) % kTrialPoints;
    return A.real_ptr(g.probes + static_cast<Word>(k) * kProbeWords) + kProbeX;
  };
  for (std::size_t a = 0; a < g.members.size(); ++a) {
    const int j = top.j - 1 + static_cast<int>(a) * kRingValues13;
    const float* here = point(j);
    const float* next = point(j + 1);
    const float* before = point(j - 1);
    AtomView h(A, g.members[a]);
    for (int i = 0; i < 3; ++i) {
      const float c = here[i] * (1.0f - t * t) + (next[i] * (t + 1.0f) + before[i] * (t - 1.0f)) * t * 0.5f;
      h.code(i + 1) = c;
      h.value(i + 1) = c;
    }
  }
}

}  // namespace

RingMaximum ring_maximum(const float* v, int count) {
  RingMaximum top;
  for (int k = 1; k <= count; ++k) {
    if (v[k] >= v[top.j]) top.j = k;
  }
  const float curvature = std::max(2.0f * v[top.j] - v[top.j - 1] - v[top.j + 1], 1.0e-8f);
  top.t = 0.5f * (v[top.j + 1] - v[top.j - 1]) / curvature;
  return top;
}

void place_density_hydrogens(Workspace& ws) {
  WorkArray& A = ws.A;
  if (nint(A.real(kTwinN)) == 0) ws.aux_param_record(kTwstComponent) = 0.0f;
  const std::vector<DensityGroup> groups = set_up_groups(A, ws.a_length);
  const bool estimate_scale = std::fabs(A.real(kOverallScale) - 1.0f) < kUnitScaleTolerance;
  if (groups.empty() && !estimate_scale) return;
  ScaleSums sums;
  const std::int64_t used = run_density_pass(ws, groups, sums);
  const float k = static_cast<float>(sums.oc / std::max(sums.cc, static_cast<double>(kMinSumCc)));
  // Without a positive estimate (no usable reflection) the scale stays at 1 rather than 0.
  if (estimate_scale && k > 0.0f && std::isfinite(k)) {
    set_overall_scale(A, k);
    const int lst = run_state.unit_lst;
    for (int unit : {lst, static_cast<int>(kUnitConsole)}) {
      units().write(unit, kScaleEstimateLine, used, k, std::sqrt(k));
    }
  }
  const float fo_scale = 1.0f / std::max(std::sqrt(std::max(k, 0.0f)), kMinRootScale);
  for (const DensityGroup& g : groups) place_group(A, g, fo_scale, ws.aux_param_record);
}

}  // namespace kramol
