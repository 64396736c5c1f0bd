// Shifts of the atom and group parameters, the group geometry and the atom s.u.s.
#include "solve/atom_shifts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "constraints/special_position_codes.hpp"
#include "core/atom_labels.hpp"
#include "core/cell_geometry.hpp"
#include "core/free_variables.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "structure_factors/atom_derivatives.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_control.hpp"
#include "solve/linear_function_su.hpp"
#include "solve/shift_listing.hpp"

namespace kramol {
namespace {

void set_position(WorkArray& A, Word q, const Vec3& x) {
  const AtomView atom(A, q);
  for (int i = 1; i <= 3; ++i) atom.coordinate(i) = static_cast<float>(x[static_cast<std::size_t>(i - 1)]);
}

// Scattering type of the atom a position stands for; 0 for a damaged source pointer.
std::int64_t sfac_of(const WorkArray& A, Word p) {
  const Word atom = source_atom_record(A, p, run_state);
  if (atom != p && !is_atom_record(atom, run_state)) return 0;
  return ConstAtomView(A, atom).sfac_record();
}

// First neighbour of p that is not of the first hydrogen, deuterium or fluorine type (the
// torsion axis of the atoms riding on p, as in the derivatives); 0 when there is none. The walk of
// the connectivity list stays inside A even when the list is damaged.
Word torsion_axis_atom(const WorkArray& A, Word p) {
  const Word start = trunc_toward_zero(ConstAtomView(A, p).word(kAtomConnListWord));
  if (start <= 0) return 0;
  const RunState& rs = run_state;
  for (Word k = start + 1; k <= A.length(); ++k) {
    const float e = A.real(k);
    const Word nb = trunc_toward_zero(std::fabs(e));
    if (nb == 0) return 0;
    const bool record = is_atom_record(nb, rs) || (nb > rs.atom_last && record_inside(A, nb, kSymequivWords));
    if (record) {
      const std::int64_t t = sfac_of(A, nb);
      if (t != 0 && t != rs.first_h_sfac && t != rs.first_d_sfac && t != rs.first_f_sfac) return nb;
    }
    if (e < 0.0f) return 0;
  }
  return 0;
}

// Parameters of the last rigid group head.
struct RigidGroup {
  Vec3 translation{};  // T
  Vec3 origin{};       // O
  double size = 0.0;
  std::array<double, 3> sine{0.0, 0.0, 0.0};
  std::array<double, 3> cosine{1.0, 1.0, 1.0};
};

Vec3 rigid_transform(const WorkArray& A, const RigidGroup& g, const Vec3& x) {
  const Vec3 x1 = vec_add(x, g.translation);
  const Vec3 d = vec_scale(vec_sub(x1, g.origin), 1.0 + g.size);
  const Vec3 c = to_cartesian(A, d);
  // About x, then y, then z.
  const double y1 = g.cosine[0] * c[1] - g.sine[0] * c[2];
  const double z1 = g.sine[0] * c[1] + g.cosine[0] * c[2];
  const double x2 = g.cosine[1] * c[0] + g.sine[1] * z1;
  const double z2 = g.cosine[1] * z1 - g.sine[1] * c[0];
  const double x3 = g.cosine[2] * x2 - g.sine[2] * y1;
  const double y3 = g.sine[2] * x2 + g.cosine[2] * y1;
  return vec_add(g.origin, deorthogonalisation(A).times({x3, y3, z2}));
}

// Turn of x about the axis from h (the pivot) to axis_atom by the arc length tors (A): about the
// true foot of the perpendicular from x onto the axis.
Vec3 torsion_rotation(const WorkArray& A, const Vec3& x, const Vec3& h, const Vec3& axis_atom, double tors) {
  const Vec3 u = to_cartesian(A, vec_sub(x, h));
  const Vec3 v = to_cartesian(A, vec_sub(axis_atom, h));
  if (vec_length(u) < kMinTorsionVector || vec_length(v) < kMinTorsionVector) return x;
  const Vec3 nvec = vec_cross(u, v);
  const double nn = vec_length(nvec);
  if (nn < kMinTorsionVector) return x;
  const Vec3 along = vec_scale(v, vec_dot(u, v) / vec_dot(v, v));
  const Vec3 w = vec_sub(u, along);
  const double r = vec_length(w);
  const double phi = tors / r;
  const Vec3 turned = vec_add(vec_add(along, vec_scale(w, std::cos(phi))), vec_scale(nvec, std::sin(phi) * r / nn));
  return vec_add(h, deorthogonalisation(A).times(turned));
}

// Shift of parameter k, 0 for a number outside the pass.
float shift_of(const ColumnArray& B, Word n, Word k) { return (k >= 1 && k <= n) ? B.real(k) : 0.0f; }

// s.u. of a linear function given as (parameter, coefficient) pairs; none when no term is a
// parameter of the pass.
std::optional<float> refined_linear_su(const ColumnArray& B, const WorkArray& A, Word n,
                                       const std::vector<std::int32_t>& p, const std::vector<float>& c) {
  if (std::none_of(p.begin(), p.end(), [&](std::int32_t k) { return k >= 1 && k <= n; })) return std::nullopt;
  return linear_function_su(c, p, A.real(kEsdScale), n, B);
}

void atom_standard_uncertainties(WorkArray& A, const ColumnArray& B, Word q, Word n) {
  const RunState& rs = run_state;
  const ConstAtomView atom(A, q);
  const std::int64_t t = atom.sfac_record();
  const int d = atom.afix_n();
  const bool hydrogen = is_hydrogen_type(t, rs);
  if (hydrogen && (d == 3 || d == 5 || d == 6 || d == 7 || d == 9)) return;
  const bool aniso = atom.anisotropic();
  const Word e = decode_int(atom.word(kAtomSuBlock));
  if (!record_inside(A, e, kSuBlockAnisotropicWords)) return;
  const SuBlockView su_block(A, e);

  const CoordinateDerivatives dx = coordinate_derivatives(A, q);
  std::map<std::int32_t, double> length_terms;
  for (int i = 0; i < 3; ++i) {
    const SparseDerivatives& s = dx.axis(i);
    std::vector<std::int32_t> p(s.parameter.begin(), s.parameter.begin() + s.n);
    std::vector<float> c(s.coefficient.begin(), s.coefficient.begin() + s.n);
    if (const auto su = refined_linear_su(B, A, n, p, c)) {
      su_block.coordinate(i + 1) = std::max(*su, kMinCoordinateSu);
    }
    const ConstCellWords cell(A);
    for (int k = 0; k < s.n; ++k) length_terms[p[static_cast<std::size_t>(k)]] += c[static_cast<std::size_t>(k)] * cell.edge(i);
  }
  {
    std::vector<std::int32_t> p;
    std::vector<float> c;
    for (const auto& [k, v] : length_terms) {
      p.push_back(k);
      c.push_back(static_cast<float>(v));
    }
    if (const auto su = refined_linear_su(B, A, n, p, c)) {
      su_block.length(aniso) = *su;
    }
  }
  const DisplacementDerivatives du = displacement_derivatives(A, q);
  std::vector<std::int32_t> ueq_p;
  std::vector<float> ueq_c;
  const int last = std::min(du.count, aniso ? kDisplacementPositions : 2);
  for (int t2 = 0; t2 < last; ++t2) {
    const std::int32_t k = du.parameter[static_cast<std::size_t>(t2)];
    if (k == 0) continue;
    const float c = du.coefficient[static_cast<std::size_t>(t2)];
    if (const auto su = refined_linear_su(B, A, n, {k}, {c})) su_block.word(kSuSof + t2) = *su;
    if (t2 >= 1) {
      ueq_p.push_back(k);
      ueq_c.push_back(c * A.real(kUeqFactors + t2 - 1));
    }
  }
  if (!aniso) return;
  if (const auto su = refined_linear_su(B, A, n, ueq_p, ueq_c)) su_block.ueq() = *su;
}

Mat3 product(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}
Mat3 transpose(const Mat3& a) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
  return r;
}

// Eigenvalues (diagonal of the result) and eigenvectors (columns of v) by Jacobi rotations.
void jacobi_eigen(Mat3& a, Mat3& v) {
  v = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  for (int rotation = 0; rotation < kMaxJacobiRotations; ++rotation) {
    int p = 0, q = 1;
    for (int i = 0; i < 3; ++i)
      for (int j = i + 1; j < 3; ++j)
        if (std::fabs(a[i][j]) > std::fabs(a[p][q])) p = i, q = j;
    if (std::fabs(a[p][q]) < kJacobiTolerance) return;
    const double theta = 0.5 * std::atan2(2.0 * a[p][q], a[q][q] - a[p][p]);
    const double c = std::cos(theta), s = std::sin(theta);
    Mat3 r{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    r[p][p] = c;
    r[q][q] = c;
    r[p][q] = s;
    r[q][p] = -s;
    a = product(transpose(r), product(a, r));
    v = product(v, r);
  }
}

}  // namespace

void enforce_displacement_bound(WorkArray& A) {
  const double bound = A.real(kXnpdWork);
  const Mat3 o = orthogonalisation(A).rows();
  const Mat3 oi = deorthogonalisation(A).rows();
  // Reciprocal cell lengths: the rows of the inverse orthogonalisation matrix.
  std::array<double, 3> rl{};
  for (int i = 0; i < 3; ++i) rl[i] = std::sqrt(oi[i][0] * oi[i][0] + oi[i][1] * oi[i][1] + oi[i][2] * oi[i][2]);
  if (rl[0] <= 0.0 || rl[1] <= 0.0 || rl[2] <= 0.0) return;
  for (AtomView atom : atom_records(A, run_state)) {
    if (!atom_refine(A, atom.base()).displacements) continue;
    const float eadp = atom.word(kAtomEadpWord);
    if (eadp < 0.0f || trunc_toward_zero(eadp) != 0) continue;
    if (!atom.anisotropic()) {
      float& c = atom.word(kAtomCodeU11);
      if (is_free_parameter_code(c) && !is_riding_uiso_code(c) && c < bound) {
        c = static_cast<float>(bound);
        atom.u(1) = c;
      }
      continue;
    }
    bool all_free = true;
    for (Word k = kAtomCodeU11; k < kAtomCodeU11 + 6; ++k) all_free = all_free && is_free_parameter_code(atom.word(k));
    if (!all_free) continue;
    auto u = [&](int k) { return static_cast<double>(atom.word(kAtomCodeU11 + k)); };
    Mat3 uf{{{u(0), u(5), u(4)}, {u(5), u(1), u(3)}, {u(4), u(3), u(2)}}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) uf[i][j] *= rl[i] * rl[j];
    Mat3 uc = product(o, product(uf, transpose(o)));
    Mat3 v{};
    jacobi_eigen(uc, v);
    if (std::min({uc[0][0], uc[1][1], uc[2][2]}) >= bound) continue;
    Mat3 dg{};
    for (int i = 0; i < 3; ++i) dg[i][i] = std::max(uc[i][i], bound);
    Mat3 back = product(oi, product(product(v, product(dg, transpose(v))), transpose(oi)));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) back[i][j] /= rl[i] * rl[j];
    const std::array<double, 6> un{back[0][0], back[1][1], back[2][2], back[1][2], back[0][2], back[0][1]};
    for (int j = 1; j <= 6; ++j) {
      atom.word(kAtomCodeU11 + j - 1) = static_cast<float>(un[static_cast<std::size_t>(j - 1)]);
      atom.u(j) = static_cast<float>(un[static_cast<std::size_t>(j - 1)]);
    }
  }
}

namespace {

// One atom of the walk: who it is and how this pass refines it.
struct AtomStep {
  AtomView atom;
  Word q;
  float owner;         // the atom as the owner of its parameters in the parameter list
  AtomRefine refine;
  Word shared;         // an earlier atom whose position this one shares, or 0
  int d;               // AFIX n as the numbering used it
  Vec3 own_old;        // the atom's own position before this cycle
  std::string label;   // made on the first report
};

// Own parameter words first..last (code words kAtomCodeX..) that take or follow shifts.
struct OwnRange {
  Word first;
  Word last;
};

// New values of the atom's own parameters and the shifts that gave them, by slot.
struct OwnShifts {
  std::array<double, kAtomParamCount> value{};
  std::array<double, kAtomParamCount> shift{};
};

// The atom walk: group parameters come before the atoms they move, so the rigid group, the riding
// distance and torsion and every atom's displacement carry from one atom to the next.
class AtomShiftWalk {
 public:
  AtomShiftWalk(WorkArray& A, ColumnArray& B, Word n, bool full_matrix, const LsParameterList& list,
                ShiftListing* listing, Word atom_count)
      : A_(A), B_(B), n_(n), full_matrix_(full_matrix), list_(list), listing_(listing),
        displacement_(static_cast<std::size_t>(atom_count), Vec3{}) {}

  void shift_atom(AtomView atom);

 private:
  void report(AtomStep& step, Word k, int type, float value, float shift, ShiftKind kind, float su_factor);
  // Group parameters are listed with their applied shift; dist and tors in units of 0.1.
  void report_group(AtomStep& step, Word k, float type, float scale);
  void report_refined_distance(const AtomStep& step, Word k);
  Word shift_group_parameters(AtomStep& step, const AtomLink& link);
  OwnRange own_parameter_range(const AtomStep& step) const;
  OwnShifts shift_own_parameters(AtomStep& step, const OwnRange& range, Word h);
  void move_with_group(const AtomStep& step, const AtomLink& link, const Vec3& old, const OwnShifts& own);
  void report_largest_changes(const AtomStep& step, const OwnShifts& own);

  WorkArray& A_;
  ColumnArray& B_;
  const Word n_;
  const bool full_matrix_;
  const LsParameterList& list_;
  ShiftListing* listing_;
  std::vector<Vec3> displacement_;
  RigidGroup rigid_;
  double dist_ = 0.0, tors_ = 0.0;
};

void AtomShiftWalk::report(AtomStep& step, Word k, int type, float value, float shift, ShiftKind kind,
                           float su_factor) {
  if (listing_ == nullptr) return;
  if (step.label.empty()) step.label = atom_label(step.q, A_);
  listing_->parameter(k, atom_parameter_name(type, step.label), value, shift, kind, su_factor);
}

void AtomShiftWalk::report_group(AtomStep& step, Word k, float type, float scale) {
  const float shift = scale * shift_of(B_, n_, k);
  report(step, k, static_cast<int>(type), shift, shift, ShiftKind::kGroup, scale);
}

// A refined distance of the X-H table, with the s.u. of its relative change.
void AtomShiftWalk::report_refined_distance(const AtomStep& step, Word k) {
  if (listing_ == nullptr) return;
  const float su = full_matrix_ && k >= 1 && k <= n_ ? parameter_su(A_, B_, n_, k) : 0.0f;
  const float su_factor = std::min(static_cast<float>(kRidingParameterScale) * su, kMaxDistanceSuFactor);
  listing_->refined_distance(step.q, su_factor);
}

void AtomShiftWalk::shift_atom(AtomView atom) {
  const Word q = atom.base();
  const AtomRefine refine = atom_refine(A_, q);
  const Word shared = is_atom_record(refine.exyz_master, run_state) && refine.exyz_master < q ? refine.exyz_master : 0;
  int d = atom.afix_n();
  if (d >= 3 && !refine.coordinates) d = 0;  // free of its group in this pass, as numbered
  AtomStep step{atom, q, static_cast<float>(q), refine, shared, d, fractional_position(A_, q), {}};

  // Shared position: the master's (already shifted) coordinates and codes.
  if (shared != 0) {
    const ConstAtomView master(A_, shared);
    for (int i = 1; i <= 3; ++i) {
      atom.code(i) = master.code(i);
      atom.coordinate(i) = master.coordinate(i);
    }
  }
  const Vec3 old = fractional_position(A_, q);
  if (d == 1) {
    displacement_[atom_record_index(q, run_state)] = vec_sub(old, step.own_old);
    if (full_matrix_) atom_standard_uncertainties(A_, B_, q, n_);
    return;
  }

  const AtomLink link = atom_link(A_, q);
  const Word h = shift_group_parameters(step, link);
  const OwnShifts own = shift_own_parameters(step, own_parameter_range(step), h);
  move_with_group(step, link, old, own);
  displacement_[atom_record_index(q, run_state)] = vec_sub(fractional_position(A_, q), step.own_old);
  report_largest_changes(step, own);

  if (full_matrix_) atom_standard_uncertainties(A_, B_, q, n_);
}

// Group parameters, numbered h - g + 1 .. h just before the atom's own parameters; returns h.
Word AtomShiftWalk::shift_group_parameters(AtomStep& step, const AtomLink& link) {
  const AtomParamBase base = atom_param_base(A_, step.q);
  const Word h = base.last_group_number;
  const int g = base.group_count;
  if (g == 0 || step.shared != 0 || !step.refine.coordinates) return h;
  const int d = step.d;
  const Word k0 = h - g + 1;
  if (d == 6 || d == 9) {
    rigid_.size = d == 9 ? shift_of(B_, n_, k0) : 0.0;
    if (d == 9) {
      list_.set(B_, k0, kTypeSize, step.owner);
      report_group(step, k0, kTypeSize, 1.0f);
    }
    for (int i = 0; i < 3; ++i) {
      const Word k = h - 2 + i;
      const double r = shift_of(B_, n_, k);
      rigid_.sine[static_cast<std::size_t>(i)] = std::sin(r);
      rigid_.cosine[static_cast<std::size_t>(i)] = std::cos(r);
      list_.set(B_, k, kTypeRotX + static_cast<float>(i), step.owner);
      report_group(step, k, kTypeRotX + static_cast<float>(i), 1.0f);
    }
  } else if (link.kind == kLinkRidesAfix8 && g == 2) {
    tors_ = kRidingParameterScale * shift_of(B_, n_, h - 1);
    dist_ = kRidingParameterScale * shift_of(B_, n_, h);
    list_.set(B_, h - 1, kTypeTors, step.owner);
    list_.set(B_, h, kTypeDist, step.owner);
    report_group(step, h - 1, kTypeTors, static_cast<float>(kRidingParameterScale));
    report_group(step, h, kTypeDist, static_cast<float>(kRidingParameterScale));
    report_refined_distance(step, h);
  } else if (link.kind == kLinkRidesAfix7 && g == 1) {
    tors_ = kRidingParameterScale * shift_of(B_, n_, h);
    list_.set(B_, h, kTypeTors, step.owner);
    report_group(step, h, kTypeTors, static_cast<float>(kRidingParameterScale));
  } else if (link.kind == kLinkRidesAfix4 && g == 1) {
    dist_ = kRidingParameterScale * shift_of(B_, n_, h);
    list_.set(B_, h, kTypeDist, step.owner);
    report_group(step, h, kTypeDist, static_cast<float>(kRidingParameterScale));
    report_refined_distance(step, h);
  }
  return h;
}

// Range of the own parameters, exactly as the numbering gives them out.
OwnRange AtomShiftWalk::own_parameter_range(const AtomStep& step) const {
  const AtomView& atom = step.atom;
  const int d = step.d;
  Word first = (!step.refine.coordinates || step.refine.exyz_master != 0) ? kAtomCodeSof : kAtomCodeX;
  Word last = atom.anisotropic() ? kAtomCodeX + kAtomParamCount - 1
                                 : (is_riding_uiso_code(atom.word(kAtomCodeU11)) ? kAtomCodeSof : kAtomCodeU11);
  if (!step.refine.displacements) last = kAtomCodeSof - 1;
  if (trunc_toward_zero(atom.word(kAtomEadpWord)) != 0) last = std::min(last, kAtomCodeSof);
  if (d == 2) last = kAtomCodeSof - 1;
  if (d != 0 && d != 2 && d != 6 && d != 9) first = kAtomCodeSof;
  return {first, last};
}

// Own parameters: free ones take the next shift (numbered on from h), tied ones follow their free
// variable, and special-position relations are applied afterwards from the new values they refer to.
OwnShifts AtomShiftWalk::shift_own_parameters(AtomStep& step, const OwnRange& range, Word h) {
  const AtomView& atom = step.atom;
  OwnShifts own;
  auto& value = own.value;
  auto& shift = own.shift;
  for (int j = 1; j <= kAtomParamCount; ++j) value[static_cast<std::size_t>(j - 1)] = atom.value(j);
  Word k = h;
  for (Word w = range.first; w <= range.last; ++w) {
    const std::size_t j = static_cast<std::size_t>(w - kAtomCodeX);
    float& c = atom.word(w);
    if (is_special_position_code(c)) continue;
    if (is_free_parameter_code(c)) {
      ++k;
      float v = std::clamp(c + shift_of(B_, n_, k), -kParameterLimit, kParameterLimit);
      if (w == kAtomCodeSof) v = std::min(v, A_.real(kDefsParam5Work));
      if (w > kAtomCodeSof) v = std::clamp(v, kMinDisplacement, kMaxDisplacement);
      shift[j] = static_cast<double>(v) - c;
      c = v;
      value[j] = v;
      list_.set(B_, k, static_cast<float>(j + 1), step.owner);
      report(step, k, static_cast<int>(j + 1), v, shift_of(B_, n_, k), ShiftKind::kAtom, 1.0f);
    } else if (free_variable_number(c) >= 2) {
      const double v = decode_parameter_code(A_, step.q, c);
      shift[j] = v - value[j];
      value[j] = v;
    }
  }
  for (Word w = range.first; w <= range.last; ++w) {
    const std::size_t j = static_cast<std::size_t>(w - kAtomCodeX);
    const float c = atom.word(w);
    if (!is_special_position_code(c)) continue;
    const SpecialPositionCode sp = decode_special_position_code(c);
    const double reference =
        (sp.reference_slot >= 1 && sp.reference_slot <= kAtomParamCount) ? value[static_cast<std::size_t>(sp.reference_slot - 1)] : 0.0;
    const double v = sp.constant + sp.factor * reference;
    shift[j] = v - value[j];
    value[j] = v;
  }
  for (Word w = std::max(range.first, kAtomCodeSof); w <= range.last; ++w) {
    const Word j = w - kAtomCodeX;
    atom.value(static_cast<int>(j) + 1) = static_cast<float>(value[static_cast<std::size_t>(j)]);
  }
  return own;
}

// Group geometry: the new position from the own shift, the rigid group or the riding pivot.
void AtomShiftWalk::move_with_group(const AtomStep& step, const AtomLink& link, const Vec3& old,
                                    const OwnShifts& own) {
  if (!step.refine.coordinates) return;
  const AtomView& atom = step.atom;
  const int d = step.d;
  Vec3 x = old;
  const Vec3 own_shift{own.shift[0], own.shift[1], own.shift[2]};
  bool copy_to_codes = false;
  if (d < 3) {
    x = vec_add(old, own_shift);
  } else if (d == 6 || d == 9) {
    rigid_.translation = own_shift;
    rigid_.origin = vec_add(old, own_shift);
    x = rigid_.origin;
  } else if (d == 5) {
    x = rigid_transform(A_, rigid_, old);
    copy_to_codes = true;
  } else {
    Word pivot = link.atom;
    if (link.kind == kLinkContinuesRun && is_atom_record(pivot, run_state)) pivot = atom_link(A_, pivot).atom;
    if (is_atom_record(pivot, run_state)) {
      const int pivot_kind = atom_link(A_, pivot).kind;
      const bool pivot_in_rigid_group = atom_link(A_, pivot).atom != 0 &&
                                        (pivot_kind == kLinkPivotAfix6 || pivot_kind == kLinkPivotAfix9);
      x = pivot_in_rigid_group ? rigid_transform(A_, rigid_, old)
                               : vec_add(old, displacement_[atom_record_index(pivot, run_state)]);
      const Vec3 hp = fractional_position(A_, pivot);
      if (d == 4 || d == 8) x = vec_add(hp, vec_scale(vec_sub(x, hp), 1.0 + dist_));
      if (d == 7 || d == 8) {
        // The axis atom may be a symmetry-equivalent record, whose position lies in the same words.
        static_assert(kSymequivX == kAtomX);
        const Word axis = torsion_axis_atom(A_, pivot);
        if (axis != 0) x = torsion_rotation(A_, x, hp, fractional_position(A_, axis), tors_);
      }
    }
    copy_to_codes = true;
  }
  set_position(A_, step.q, x);
  if (copy_to_codes)
    for (int i = 1; i <= 3; ++i) atom.code(i) = atom.coordinate(i);
}

// The largest changes of the cycle: positions the atom owns, and displacements it does not share
// through EADP.
void AtomShiftWalk::report_largest_changes(const AtomStep& step, const OwnShifts& own) {
  if (listing_ == nullptr) return;
  const AtomView& atom = step.atom;
  if (step.refine.exyz_master == 0 && step.refine.coordinates) {
    const Vec3& dx = displacement_[atom_record_index(step.q, run_state)];
    listing_->position_shift(step.q, dx[0], dx[1], dx[2]);
  }
  if (trunc_toward_zero(atom.word(kAtomEadpWord)) == 0 && step.refine.displacements) {
    constexpr std::size_t kShiftU11 = static_cast<std::size_t>(kAtomU11 - kAtomParamValues);
    double du = own.shift[kShiftU11];
    if (atom.anisotropic()) {
      du = 0.0;
      for (std::size_t i = 0; i < 6; ++i)
        du += A_.real(kUeqFactors + static_cast<Word>(i)) * own.shift[kShiftU11 + i];
    }
    listing_->displacement_change(step.q, du);
  }
}

}  // namespace

void apply_atom_shifts(WorkArray& A, ColumnArray& B, Word n, bool full_matrix, const LsParameterList& list,
                       ShiftListing* listing) {
  const auto atoms = atom_records(A, run_state);
  if (atoms.empty()) return;
  AtomShiftWalk walk(A, B, n, full_matrix, list, listing, atoms.size());
  for (AtomView atom : atoms) walk.shift_atom(atom);

  follow_symmetry_equivalents(A);
  enforce_displacement_bound(A);
}

}  // namespace kramol
