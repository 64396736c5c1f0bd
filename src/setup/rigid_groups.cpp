// Rigid-group fitting: the ideal ring or fragment is turned onto the given atoms by iterated
// least-squares rotations about the centroids (the rotation is found as its Gibbs vector g,
// tan(angle/2) along the axis, from the linear relation m - c = g x (m + c) of every model vector m
// and crystal vector c), and every member, given or missing, gets the fitted position.
#include "setup/rigid_groups.hpp"

#include <array>
#include <cmath>
#include <string>
#include <string_view>

#include "core/afix_codes.hpp"
#include "core/cell_geometry.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/text_utilities.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

// Groups and members.
constexpr int kFragmentFirstM = 17;      // AFIX m of 17 and above: a FRAG fragment
constexpr int kLastRingM = 11;           // built-in rings keep n = 5, 6 codes only below 12
constexpr float kMissingCoordinateSum = 0.0001f;  // |x| + |y| + |z| below this: not given
constexpr float kConstrainedCode = 5.0f;          // a code this large ties the coordinate to an FV
constexpr Word kFewestGivenAtoms = 3;             // a rotation needs three non-collinear points

// Built-in ring models (Angstrom, radians).
constexpr double kShortestSide = 0.2;     // a smaller AFIX d means none was given
constexpr double kPentagonSide = 1.42;
constexpr double kHexagonSide = 1.39;
constexpr double kPentagonRadiusPerSide = 0.8506508;  // 1 / (2 sin 36 deg)
constexpr double kPentagonStep = 1.256637;            // 72 deg
constexpr double kHexagonStep = 1.047193;             // 60 deg, as the model has always used
constexpr double kCpStarMethylRadius = 2.24963;       // methyl C of Cp*, in ring radii from the centre
constexpr double kNaphthaleneOffset = 1.5;            // second ring centre at (1.5 d, d sin 60)
constexpr int kPentagonAtoms = 5;
constexpr int kHexagonAtoms = 6;
constexpr int kRingAtomsAfterFusion = 4;              // naphthalene: atoms of the second ring not shared

// The fit.
constexpr int kFitIterations = 5;
constexpr double kSingularPivot = 1e-8;
constexpr double kNoRotation = 1e-8;      // |g| below this: no axis
constexpr double kDeviationReported = 0.5;  // Angstrom
constexpr float kHeaderMoreLevel = 2.5f;    // header when |MORE| is above, atom lines from it on

constexpr std::string_view kHeaderLayout =
    "(///' Crystal coordinates after fitting group starting ',A4//' Atom      x         y         z     Deviation'/)";
constexpr std::string_view kDeviationLayout =
    "(/' ** Atom ',A4,' deviates by',F8.3,' Angstroms on fitting group starting ',A4/)";
constexpr std::string_view kAtomLayout = "(1X,A4,3F10.5,F9.3)";
constexpr std::string_view kRmsLayout = "(/' Rms deviation =',F8.3,' Angstroms')";

bool starts_fitted_group(int m) {
  return m == 5 || m == 6 || m == 7 || m == 10 || m == 11 || m >= kFragmentFirstM;
}

// A riding hexagon (m = 7) is fitted as a plain hexagon.
int fitted_m(int m) { return m == 7 ? 6 : m; }

// Name, "_" and residue number ("C1_5"); the "_" is left out for a blank residue number.
std::string group_label(AtomView atom) {
  std::string label = trim_right(reference_text(atom.name_ref()));
  const std::string residue = trim_right(reference_text(atom.word(kAtomResiNumberRef)));
  if (!residue.empty()) label += "_" + residue;
  return label;
}

Vec3 model_of(AtomView atom) { return {atom.x(), atom.y(), atom.z()}; }
void set_model(AtomView atom, const Vec3& p) {
  atom.x() = static_cast<float>(p[0]);
  atom.y() = static_cast<float>(p[1]);
  atom.z() = static_cast<float>(p[2]);
}
Vec3 fractional_of(AtomView atom) { return {atom.code(1), atom.code(2), atom.code(3)}; }

// R^T v.
Vec3 transposed_times(const Mat3& r, const Vec3& v) {
  return {r[0][0] * v[0] + r[1][0] * v[1] + r[2][0] * v[2], r[0][1] * v[0] + r[1][1] * v[1] + r[2][1] * v[2],
          r[0][2] * v[0] + r[1][2] * v[1] + r[2][2] * v[2]};
}

// Solves M g = b for a symmetric positive definite M by Cholesky factorisation; false when a
// pivot falls below kSingularPivot (or is not a number).
bool cholesky_solve(const Mat3& m, const Vec3& b, Vec3& g) {
  const double p1 = m[0][0];
  if (!(p1 >= kSingularPivot)) return false;
  const double l11 = std::sqrt(p1);
  const double l21 = m[1][0] / l11;
  const double l31 = m[2][0] / l11;
  const double p2 = m[1][1] - l21 * l21;
  if (!(p2 >= kSingularPivot)) return false;
  const double l22 = std::sqrt(p2);
  const double l32 = (m[2][1] - l31 * l21) / l22;
  const double p3 = m[2][2] - l31 * l31 - l32 * l32;
  if (!(p3 >= kSingularPivot)) return false;
  const double l33 = std::sqrt(p3);
  const double y1 = b[0] / l11;
  const double y2 = (b[1] - l21 * y1) / l22;
  const double y3 = (b[2] - l31 * y1 - l32 * y2) / l33;
  g[2] = y3 / l33;
  g[1] = (y2 - l32 * g[2]) / l22;
  g[0] = (y1 - l21 * g[1] - l31 * g[2]) / l11;
  return true;
}

// The rotation whose Gibbs vector is g: angle p with tan(p/2) = |g| about the axis g/|g|.
Mat3 rotation_from_gibbs(const Vec3& g) {
  const double t = std::sqrt(vec_dot(g, g));
  const Vec3 n = t < kNoRotation ? Vec3{0.0, 0.0, 0.0} : Vec3{g[0] / t, g[1] / t, g[2] / t};
  const double sin_p = 2.0 * t / (1.0 + t * t);
  const double one_minus_cos_p = 2.0 * t * t / (1.0 + t * t);
  const double cos_p = 1.0 - one_minus_cos_p;
  const Mat3 cross_n = {Vec3{0.0, -n[2], n[1]}, Vec3{n[2], 0.0, -n[0]}, Vec3{-n[1], n[0], 0.0}};
  Mat3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r[i][j] = (i == j ? cos_p : 0.0) + one_minus_cos_p * n[i] * n[j] + sin_p * cross_n[i][j];
    }
  }
  return r;
}

// Writes the Cartesian model of a built-in ring (z = 0) into kAtomX..kAtomZ of the members, in
// member order. The ring atoms lie at the angles -step, -2 step, ..., the last one at (R, 0).
void write_ring_model(WorkArray& A, const RigidGroupMembers& members, int m, double side) {
  const bool pentagon = (m == 5 || m == 10);
  if (side < kShortestSide) side = pentagon ? kPentagonSide : kHexagonSide;
  const double radius = pentagon ? kPentagonRadiusPerSide * side : side;
  const double step = pentagon ? kPentagonStep : kHexagonStep;
  double sin_step = std::sin(step);
  const double cos_step = std::cos(step);
  double run_x = radius, run_y = 0.0;  // running vector from the current ring centre
  double centre_x = 0.0, centre_y = 0.0;
  Word i = 0;
  auto place_next = [&] {
    const double run_x_next = run_x * cos_step + run_y * sin_step;
    run_y = run_y * cos_step - run_x * sin_step;
    run_x = run_x_next;
    set_model(AtomView(A, members.atom(++i)), {centre_x + run_x, centre_y + run_y, 0.0});
  };
  const int ring_atoms = pentagon ? kPentagonAtoms : kHexagonAtoms;
  for (int k = 0; k < ring_atoms; ++k) place_next();
  if (m == 10) {
    // Cp*: the running vector is back at (R, 0); the methyl carbons repeat the five angles further out.
    run_x *= kCpStarMethylRadius;
    for (int k = 0; k < kPentagonAtoms; ++k) place_next();
  } else if (m == 11) {
    // Naphthalene: the second hexagon is centred beyond the edge of atoms 5 and 6 and is walked
    // the other way round, starting from atom 6.
    const double ring_radius = run_x;
    centre_x = kNaphthaleneOffset * ring_radius;
    centre_y = sin_step * ring_radius;
    run_x = -0.5 * ring_radius;
    run_y = -sin_step * ring_radius;
    sin_step = -sin_step;
    for (int k = 0; k < kRingAtomsAfterFusion; ++k) place_next();
  }
}

// Atoms of the group that starts with `head` (the built-in count, or the fragment size that
// the reader left in kAtomGroupWord).
Word group_size(int m, AtomView head) {
  switch (m) {
    case 5: return kPentagonAtoms;
    case 6: return kHexagonAtoms;
    case 10:
    case 11: return 2 * kPentagonAtoms;
    default: return decode_int(head.word(kAtomGroupWord));
  }
}

// The members of one group as collected: the position of the last one in the atom list and the
// number whose coordinates were given.
struct CollectedGroup {
  Word last_index;
  Word known;
};

// Collects the members of the group that starts at atom `first_index` of `atoms` into the member
// list, reducing their AFIX words.
CollectedGroup collect_members(const RecordRange<AtomView>& atoms, Word first_index, int m, Word count,
                               RigidGroupMembers& list, WorkArray& A) {
  const AtomView head = atoms[first_index];
  Word members = 0;
  CollectedGroup group{first_index, 0};
  for (Word index = first_index; members < count; ++index) {
    if (index > atoms.size()) fatal_error("FITTED GROUP STARTING " + group_label(head) + " INCOMPLETE");
    const AtomView atom = atoms[index];
    float& afix = atom.word(kAtomAfixWord);
    if (fitted_m(afix_m(afix)) != m) continue;  // e.g. a riding H inside a ring
    // The member keeps only n and d, except that ring codes n = 5, 6 (the ring's first atom and the
    // others) stay whole, so that later phases still see the ring.
    const bool ring_code = afix_n(afix) == 5 || afix_n(afix) == 6;
    if (m >= kFragmentFirstM || (m <= kLastRingM && !ring_code)) afix = afix_without_m(afix);
    const float largest = std::fmax(std::fabs(atom.code(1)), std::fmax(std::fabs(atom.code(2)), std::fabs(atom.code(3))));
    if (largest >= kConstrainedCode) {
      fatal_error("CONSTRAINED XYZ FOR " + group_label(atom) + " CANNOT BE FITTED TO GROUP STARTING " + group_label(head));
    }
    if (list.list_word(members + 1) > A.length()) fatal_error(kMsgArrayATooSmall);
    const bool given =
        std::fabs(atom.code(1)) + std::fabs(atom.code(2)) + std::fabs(atom.code(3)) >= kMissingCoordinateSum;
    list.set(members + 1, atom.base(), given);
    if (given) ++group.known;
    ++members;
    group.last_index = index;
  }
  if (group.known < kFewestGivenAtoms) {
    fatal_error("CANNOT FIT GROUP STARTING " + group_label(head) + " TO LESS THAN 3 ATOMS");
  }
  return group;
}

// Fits the model (kAtomX..kAtomZ of the members) onto the given atoms and writes fitted
// fractional coordinates into the coordinate codes of every member.
void fit_members(const AtomView& head, const RigidGroupMembers& members, Word count, Word known,
                 WorkArray& A) {
  const std::string head_name = reference_text(head.name_ref());
  const UpperTriangular<double> orth = orthogonalisation(A);
  const float more = std::fabs(A.real(kMoreLevel));
  const int lst = run_state.unit_lst;
  if (more > kHeaderMoreLevel) units().write(lst, kHeaderLayout, head_name);

  for (int iteration = 1; iteration <= kFitIterations; ++iteration) {
    Vec3 model_centroid{}, crystal_centroid{};
    for (Word i = 1; i <= count; ++i) {
      if (!members.given(i)) continue;
      const AtomView atom(A, members.atom(i));
      model_centroid = vec_add(model_centroid, model_of(atom));
      crystal_centroid = vec_add(crystal_centroid, fractional_of(atom));
    }
    for (int k = 0; k < 3; ++k) {
      model_centroid[k] /= static_cast<double>(known);
      crystal_centroid[k] /= static_cast<double>(known);
    }
    // Normal equations of s x g = c - m (s = m + c) over the given atoms, weighted by |m|.
    Mat3 normal{};
    Vec3 rhs{};
    for (Word i = 1; i <= count; ++i) {
      if (!members.given(i)) continue;
      const AtomView atom(A, members.atom(i));
      const Vec3 m = vec_sub(model_of(atom), model_centroid);
      const Vec3 c = orth.times(vec_sub(fractional_of(atom), crystal_centroid));
      const double w = std::sqrt(vec_dot(m, m));
      const Vec3 s = vec_add(m, c);
      const Vec3 q = vec_sub(m, c);
      const double s2 = vec_dot(s, s);
      for (int j = 0; j < 3; ++j) {
        for (int k = 0; k < 3; ++k) normal[j][k] += w * ((j == k ? s2 : 0.0) - s[j] * s[k]);
      }
      const Vec3 sq = vec_cross(s, q);
      for (int j = 0; j < 3; ++j) rhs[j] += w * sq[j];
    }
    Vec3 g{};
    if (!cholesky_solve(normal, rhs, g)) fatal_error("GROUP STARTING WITH " + head_name + " CANNOT BE FITTED");
    // R takes the crystal vectors onto the model, so R^T turns the model onto the crystal.
    const Mat3 r = rotation_from_gibbs(g);

    if (iteration < kFitIterations) {
      for (Word i = 1; i <= count; ++i) {
        const AtomView atom(A, members.atom(i));
        set_model(atom, transposed_times(r, model_of(atom)));
      }
      continue;
    }

    double sum_squares = 0.0;
    for (Word i = 1; i <= count; ++i) {
      const bool given = members.given(i);
      const AtomView atom(A, members.atom(i));
      const std::string name = reference_text(atom.name_ref());
      const Vec3 rotated = transposed_times(r, vec_sub(model_of(atom), model_centroid));
      double deviation = 0.0;
      if (given) {
        const Vec3 d = vec_sub(rotated, orth.times(vec_sub(fractional_of(atom), crystal_centroid)));
        deviation = std::sqrt(vec_dot(d, d));
      }
      const Vec3 fitted = vec_add(crystal_centroid, orth.solve(rotated));
      for (int k = 0; k < 3; ++k) atom.code(k + 1) = static_cast<float>(fitted[k]);
      if (deviation > kDeviationReported) units().write(lst, kDeviationLayout, name, deviation, head_name);
      if (more >= kHeaderMoreLevel) {
        if (given) {
          units().write(lst, kAtomLayout, name, atom.code(1), atom.code(2), atom.code(3), deviation);
        } else {
          units().write(lst, kAtomLayout, name, atom.code(1), atom.code(2), atom.code(3));
        }
      }
      sum_squares += deviation * deviation;
    }
    if (more >= kHeaderMoreLevel) units().write(lst, kRmsLayout, std::sqrt(sum_squares / static_cast<double>(known)));
  }
}

}  // namespace

void fit_rigid_groups(WorkArray& A) {
  const RunState& rs = run_state;
  const RecordRange<AtomView> atoms = atom_records(A, rs);
  RigidGroupMembers members(A, rs);
  for (Word index = 1; index <= atoms.size(); ++index) {
    const AtomView head = atoms[index];
    const float code = head.afix_word();
    if (!starts_fitted_group(afix_m(code))) continue;
    const int m = fitted_m(afix_m(code));
    const Word count = group_size(m, head);
    const CollectedGroup group = collect_members(atoms, index, m, count, members, A);
    if (m < kFragmentFirstM) write_ring_model(A, members, m, afix_distance_in_double(code));
    fit_members(head, members, count, group.known, A);
    index = group.last_index;
  }
}

}  // namespace kramol
