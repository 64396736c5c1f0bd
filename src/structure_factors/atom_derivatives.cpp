// Chain rules from atom coordinates, occupancy and displacement parameters to the refined
// parameters: free variables, the atom's own parameters, special-position relations, riding
// distance and torsion, rigid-group size and rotations, shared positions and displacements.
#include "structure_factors/atom_derivatives.hpp"

#include <cmath>
#include <cstdint>

#include "core/afix_codes.hpp"
#include "core/cell_geometry.hpp"
#include "constraints/special_position_codes.hpp"
#include "core/free_variables.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {

namespace {

// EADP word fraction from which a master's riding Uiso becomes a parameter of its own.
constexpr double kEadpOwnRidingFraction = 0.1;
// A chain written by the numbering has at most three links (a run, a rider, a rigid member).
constexpr int kMaxLinkSteps = 8;

double fraction(double w) { return w - std::trunc(w); }

// Code word k of the atom at q (1 = x .. 10 = U12).
float code(const WorkArray& A, Word q, int k) { return ConstAtomView(A, q).code(k); }

std::int32_t param_base(const WorkArray& A, Word q) {
  return static_cast<std::int32_t>(atom_param_base(A, q).last_group_number);
}

// Pointers read from the words are followed only to records that lie inside A: an atom record of
// the list, or a symmetry-equivalent record after it.
bool points_into_atom_list(const WorkArray& A, Word p) {
  return p >= first_atom_record(run_state) && p <= run_state.atom_last && record_inside(A, p, kAtomWords);
}

bool points_to_equivalent(const WorkArray& A, Word p) {
  return p > run_state.atom_last && record_inside(A, p, kSymequivWords);
}

// Fractional coordinates of a Cartesian vector through the inverse kept in run_state (the words of
// kInvOrthMatrix are reused after the final pass).
Vec3 to_fractional(const Vec3& c) { return upper_triangular<double>(run_state.inv_orth_matrix).times(c); }

// Scattering-type record of an atom or of the atom a symmetry-equivalent record copies.
std::int64_t sfac_of(const WorkArray& A, Word p) {
  if (p > run_state.atom_last) {
    const Word source = ConstSymequivView(A, p).source_atom();
    if (!points_into_atom_list(A, source)) return 0;
    p = source;
  }
  return ConstAtomView(A, p).sfac_record();
}

// First neighbour of P that is not a hydrogen, deuterium or fluorine type: the torsion axis runs
// from P to it. 0 when there is none. The list ends with its negated last entry.
Word torsion_axis_atom(const WorkArray& A, Word p) {
  const Word start = trunc_toward_zero(ConstAtomView(A, p).word(kAtomConnListWord));
  if (start <= 0) return 0;
  const RunState& rs = run_state;
  for (Word k = start + 1; k <= A.length(); ++k) {
    const double e = A.real(k);
    const Word n = trunc_toward_zero(std::fabs(e));
    if (n == 0) return 0;
    if (points_into_atom_list(A, n) || points_to_equivalent(A, n)) {
      const std::int64_t t = sfac_of(A, n);
      const bool excluded = t == 0 || t == rs.first_h_sfac || t == rs.first_d_sfac || t == rs.first_f_sfac;
      if (!excluded) return n;
    }
    if (e < 0.0) return 0;
  }
  return 0;
}

// Special-position code c >= 1e6: the referenced quantity (1..3 x, y, z; 4 sof; 5 U11, ...)
// and the factor, through the one decoder of those codes (double intermediates).
struct SpecialCode {
  int reference;
  double factor;
};

SpecialCode decode_special_code(double c) {
  const SpecialPositionCode d = decode_special_position_code(static_cast<float>(c));
  return {d.reference_slot, d.factor};
}

struct Term {
  std::int32_t parameter = 0;
  double coefficient = 0.0;
};

// The free variable a code of magnitude 15 and above is tied to, with dvalue/dFV(m).
Term free_variable_term(double c) {
  const float code = static_cast<float>(c);
  const Word m = free_variable_number(code);
  if (m < 2 || m > free_variable_count(run_state)) return {};
  // The code formula is linear in FV(m); its slope is the difference of two exact decodings.
  const double slope =
      static_cast<double>(decode_free_variable_code(code, 1.0f)) - decode_free_variable_code(code, 0.0f);
  return {static_cast<std::int32_t>(m), slope};
}

// True when the x, y, z codes of atom q carry parameter numbers in this pass: its coordinates
// are refined, it shares no position and rides on nothing, and it is not an AFIX n = 1 atom.
bool coordinates_numbered(const WorkArray& A, Word q) {
  const AtomRefine r = atom_refine(A, q);
  return r.exyz_master == 0 && r.coordinates && atom_link(A, q).atom == 0 &&
         afix_n(ConstAtomView(A, q).afix_word()) != 1;
}

std::int32_t numbered_coordinate_count(const WorkArray& A, Word q) {
  if (!coordinates_numbered(A, q)) return 0;
  std::int32_t k = 0;
  for (int i = 1; i <= 3; ++i)
    if (is_free_parameter_code(code(A, q, i))) ++k;
  return k;
}

// Codes of x, y, z of the last atom c of a chain, numbered from its base; a special-position
// relation takes the term of the coordinate it refers to (decoded before it).
void add_coordinate_codes(const WorkArray& A, Word c, CoordinateDerivatives& d) {
  std::int32_t next = param_base(A, c);
  const bool numbered = coordinates_numbered(A, c);
  Term decoded[3];
  for (int i = 0; i < 3; ++i) {
    const double v = code(A, c, i + 1);
    Term t;
    if (v >= kSpecialPositionCodeMin) {
      const SpecialCode s = decode_special_code(v);
      const int ref = s.reference - 1;
      if (ref >= 0 && ref < i && decoded[ref].parameter != 0 && s.factor != 0.0)
        t = {decoded[ref].parameter, s.factor * decoded[ref].coefficient};
    } else if (is_free_parameter_code(static_cast<float>(v))) {
      if (numbered) t = {++next, 1.0};
    } else {
      t = free_variable_term(v);
    }
    decoded[i] = t;
    if (t.parameter != 0) d.axis(i).add(t.parameter, t.coefficient);
  }
}

// One code of the occupancy/displacement list at `position` (1 sof, 2 U11 ...): references of
// special-position codes reach positions first_ref .. position - 1 of the list.
Term displacement_term(double v, int position, int first_ref, std::int32_t& next, const DisplacementDerivatives& d) {
  if (v >= kSpecialPositionCodeMin) {
    const SpecialCode s = decode_special_code(v);
    const int ref = s.reference - 3;
    if (ref >= first_ref && ref < position && s.factor != 0.0) {
      const auto r = static_cast<std::size_t>(ref - 1);
      if (d.parameter[r] != 0) return {d.parameter[r], s.factor * d.coefficient[r]};
    }
    return {};
  }
  if (is_free_parameter_code(static_cast<float>(v))) return {++next, 1.0};
  return free_variable_term(v);
}

void set_position(DisplacementDerivatives& d, int position, const Term& t) {
  const auto k = static_cast<std::size_t>(position - 1);
  d.parameter[k] = t.parameter;
  d.coefficient[k] = static_cast<float>(t.coefficient);
}

void merge_for_equivalent(const ConstSymequivView equivalent, CoordinateDerivatives& d) {
  // Parameters in the order x list, then those only in y, then those only in z.
  std::array<std::int32_t, 3 * kMaxCoordinateTerms> params{};
  int count = 0;
  for (int i = 0; i < 3; ++i) {
    const SparseDerivatives& s = d.axis(i);
    for (int k = 0; k < s.n; ++k) {
      const std::int32_t p = s.parameter[static_cast<std::size_t>(k)];
      bool seen = false;
      for (int j = 0; j < count; ++j) seen = seen || params[static_cast<std::size_t>(j)] == p;
      if (!seen) params[static_cast<std::size_t>(count++)] = p;
    }
  }
  CoordinateDerivatives r;
  for (int j = 0; j < count; ++j) {
    const std::int32_t p = params[static_cast<std::size_t>(j)];
    const Vec3 g{{d.x.of(p), d.y.of(p), d.z.of(p)}};
    for (int i = 0; i < 3; ++i) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += static_cast<double>(equivalent.rotation(i + 1, k + 1)) * g[k];
      if (std::fabs(s) >= kMinEquivalentTerm) r.axis(i).add(p, s);
    }
  }
  d = r;
}

}  // namespace

CoordinateDerivatives coordinate_derivatives(const WorkArray& A, Word pointer) {
  CoordinateDerivatives d;
  const bool equivalent = pointer > run_state.atom_last;
  Word o = pointer;
  if (equivalent) {
    if (!points_to_equivalent(A, pointer)) return d;
    o = ConstSymequivView(A, pointer).source_atom();
  }
  if (!points_into_atom_list(A, o)) return d;
  const Word shared = atom_refine(A, o).exyz_master;
  if (shared > 0 && points_into_atom_list(A, shared)) o = shared;
  if (!atom_refine(A, o).coordinates || afix_n(ConstAtomView(A, o).afix_word()) == 1) return d;

  // The group terms are those of the generating atom; a symmetry copy turns them by R below.
  const Vec3 xq = fractional_position(A, o);
  Word c = o;
  std::int32_t b = param_base(A, c);
  AtomLink link = atom_link(A, c);
  int rotation_kind = -1;
  Vec3 rho{};
  std::int32_t rotation_base = 0;
  for (int step = 0; link.atom >= 1 && step < kMaxLinkSteps; ++step) {
    if (!points_into_atom_list(A, link.atom)) break;
    Word p = link.atom;
    int kind = link.kind;
    if (kind == kLinkContinuesRun) {
      // The first atom of the run carries the group parameters and the link to the pivot.
      b = param_base(A, p);
      const AtomLink run = atom_link(A, p);
      if (run.atom < 1 || !points_into_atom_list(A, run.atom)) {
        c = p;
        break;
      }
      p = run.atom;
      kind = run.kind;
    }
    const Vec3 xp = fractional_position(A, p);
    const Vec3 dq{{xq[0] - xp[0], xq[1] - xp[1], xq[2] - xp[2]}};
    auto add_size = [&](std::int32_t parameter, double scale) {
      for (int i = 0; i < 3; ++i) d.axis(i).add(parameter, scale * dq[i]);
    };
    auto add_torsion = [&](std::int32_t parameter) {
      const Word n = torsion_axis_atom(A, p);
      if (n == 0) return;  // no bond to turn about: the torsion has no effect
      const Vec3 xn = fractional_position(A, n);
      const Vec3 axis = to_cartesian(A, {{xn[0] - xp[0], xn[1] - xp[1], xn[2] - xp[2]}});
      const Vec3 nu = vec_cross(to_cartesian(A, dq), axis);
      const double l = std::sqrt(nu[0] * nu[0] + nu[1] * nu[1] + nu[2] * nu[2]) / kRidingParameterScale;
      if (l < kMinTorsionLength) return;
      const Vec3 f = to_fractional({{nu[0] / l, nu[1] / l, nu[2] / l}});
      for (int i = 0; i < 3; ++i) d.axis(i).add(parameter, f[i]);
    };
    switch (kind) {
      case kLinkRidesAfix4:
        add_size(b, kRidingParameterScale);
        break;
      case kLinkRidesAfix8:
        add_size(b, kRidingParameterScale);
        add_torsion(b - 1);
        break;
      case kLinkRidesAfix7:
        add_torsion(b);
        break;
      case kLinkPivotAfix9:
        add_size(param_base(A, p) - 3, 1.0);
        [[fallthrough]];
      case kLinkPivotAfix6:
        rotation_kind = kind;
        rho = to_cartesian(A, dq);
        rotation_base = param_base(A, p);
        break;
      default:  // AFIX n = 3 rides without parameters of its own
        break;
    }
    c = p;
    b = param_base(A, p);
    link = atom_link(A, p);
  }

  if (rotation_kind >= 0) {
    // Small rotations about the Cartesian axes through the group pivot.
    const Vec3 rx = to_fractional({{0.0, -rho[2], rho[1]}});
    const Vec3 ry = to_fractional({{rho[2], 0.0, -rho[0]}});
    const Vec3 rz = to_fractional({{-rho[1], rho[0], 0.0}});
    for (int i = 0; i < 3; ++i) d.axis(i).add(rotation_base - 2, rx[i]);
    for (int i = 0; i < 3; ++i) d.axis(i).add(rotation_base - 1, ry[i]);
    for (int i = 0; i < 2; ++i) d.axis(i).add(rotation_base, rz[i]);  // z of a turn about Z is 0
  }

  // The codes of the atom the chain ends on: a pivot sharing another atom's position moves with
  // that atom, and a pivot whose position stays in this pass contributes nothing.
  if (c != o) {
    const Word c_shared = atom_refine(A, c).exyz_master;
    if (c_shared > 0 && points_into_atom_list(A, c_shared)) c = c_shared;
  }
  if (c == o || (atom_refine(A, c).coordinates && afix_n(ConstAtomView(A, c).afix_word()) != 1)) {
    add_coordinate_codes(A, c, d);
  }

  if (equivalent) merge_for_equivalent(ConstSymequivView(A, pointer), d);
  return d;
}

DisplacementDerivatives displacement_derivatives(const WorkArray& A, Word pointer) {
  DisplacementDerivatives d;
  if (!points_into_atom_list(A, pointer)) return d;
  const Word q = pointer;
  const int n = afix_n(ConstAtomView(A, q).afix_word());
  if (!atom_refine(A, q).displacements || n == 1 || n == 2) return d;

  // Position 1 is the occupancy code (code 4 of the atom), 2.. the displacement codes.
  constexpr int kSofCode = 4;
  const double eadp_word = ConstAtomView(A, q).word(kAtomEadpWord);
  const Word e = trunc_toward_zero(std::fabs(eadp_word));
  const bool has_master = e != 0 && points_into_atom_list(A, e);
  const bool anisotropic = ConstAtomView(A, q).anisotropic();
  const int last = has_master ? 1 : (anisotropic ? kDisplacementPositions : 2);

  std::int32_t next = param_base(A, q) + numbered_coordinate_count(A, q);
  for (int position = 1; position <= last; ++position) {
    const double v = code(A, q, kSofCode + position - 1);
    // A riding Uiso follows the Ueq of the atom before it and is held within the pass.
    if (position == 2 && is_riding_uiso_code(static_cast<float>(v))) continue;
    set_position(d, position, displacement_term(v, position, 1, next, d));
  }
  d.count = last;
  if (!has_master) return d;

  // EADP: the master's displacement parameters, numbered as the master's own.
  const int master_n = afix_n(ConstAtomView(A, e).afix_word());
  if (!atom_refine(A, e).displacements || master_n == 1 || master_n == 2) return d;
  std::int32_t next_e = param_base(A, e) + numbered_coordinate_count(A, e);
  if (is_free_parameter_code(code(A, e, kSofCode))) ++next_e;
  const int last_e = ConstAtomView(A, e).anisotropic() ? kDisplacementPositions : 2;
  for (int position = 2; position <= last_e; ++position) {
    const double v = code(A, e, kSofCode + position - 1);
    if (position == 2 && is_riding_uiso_code(static_cast<float>(v))) {
      if (fraction(std::fabs(eadp_word)) >= kEadpOwnRidingFraction) set_position(d, position, {++next_e, std::fabs(v)});
      continue;
    }
    set_position(d, position, displacement_term(v, position, 2, next_e, d));
  }
  d.count = last_e;
  return d;
}

}  // namespace kramol
