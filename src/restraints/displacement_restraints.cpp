// Displacement-parameter restraints of the restraint pass: rigid-bond restraints (DELU: equal
// mean-square displacements of two bonded atoms along the bond; RIGU: the same and the two mixed
// components with directions perpendicular to it), similar Uij of neighbouring atoms (SIMU) and
// approximate isotropy (ISOR). Cost: one or two displacement-derivative lists of 7 slots and one
// sparse update of at most 12 parameters per restraint.
#include <algorithm>
#include <array>
#include <cmath>

#include "connectivity/connectivity_list.hpp"
#include "core/cell_geometry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "restraints/restraint_equations.hpp"
#include "restraints/restraint_families.hpp"
#include "structure_factors/atom_derivatives.hpp"

namespace kramol {

namespace {

constexpr int kU = 6;  // U11, U22, U33, U23, U13, U12
using Tensor = std::array<double, kU>;
using Coefficients = std::array<double, kU>;

constexpr std::string_view kDelu = "DELU";
constexpr std::string_view kRigu = "RIGU";
constexpr std::string_view kSimu = "SIMU";
constexpr std::string_view kSimuIso = "SIMU Uiso";
constexpr std::array<std::string_view, 3> kRiguLabels = {"RIGU zz", "RIGU xz", "RIGU yz"};
constexpr std::array<std::string_view, kU> kSimuLabels = {"SIMU U11", "SIMU U22", "SIMU U33",
                                                          "SIMU U23", "SIMU U13", "SIMU U12"};
constexpr std::string_view kIsor = "ISOR";
constexpr std::array<std::string_view, kU> kIsorLabels = {"ISOR U11", "ISOR U22", "ISOR U33",
                                                          "ISOR U23", "ISOR U13", "ISOR U12"};

// A pair closer than this (Å) has no bond direction.
constexpr double kMinBondLength = 0.01;
// The fixed direction that, made perpendicular to the bond, gives the second RIGU axis; a bond
// (nearly) parallel to it takes the Cartesian axis least aligned with the bond instead.
constexpr Vec3 kRiguReference = {0.23, 0.37, 0.41};
constexpr double kMinPerpendicular = 1.0e-3;
// Scattering types whose f(0) differ by more than this (electrons) get no RIGU zz restraint.
constexpr double kMaxRiguF0Difference = 7.5;
// PRIG p below this in magnitude leaves the RIGU sigma unscaled (1/|p| would be infinite).
constexpr double kMinPrigP = 1.0e-6;
// The error of a per-component SIMU or ISOR restraint enters the equations clipped at this
// many sigmas, its chi² in full.
constexpr float kComponentErrorClip = 10.0f;
// A cell whose normalisation denominator is not positive keeps q = 1 (an orthogonal cell's value).
constexpr double kMinNormalisationDenominator = 1.0e-6;
constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180.0;


// The six Uij of an atom record (Uiso in U11 for an isotropic atom).
Tensor displacement_tensor(const WorkArray& A, Word atom) {
  const ConstAtomView v(A, atom);
  Tensor u{};
  for (int k = 0; k < kU; ++k) u[static_cast<std::size_t>(k)] = v.u(k + 1);
  return u;
}

double equivalent_u(const WorkArray& A, const Tensor& u) {
  double s = 0.0;
  for (int k = 0; k < kU; ++k) s += A.real(kUeqFactors + k) * u[static_cast<std::size_t>(k)];
  return s;
}

// An isotropic atom as its isotropic tensor: U11 = U22 = U33 = Uiso and the off-diagonal terms
// Uiso times the cross factors; its derivative slots follow slot 2 the same way.
void expand_isotropic(const WorkArray& A, Tensor& u, DisplacementDerivatives& d) {
  const double uiso = u[0];
  for (int k = 1; k < 3; ++k) u[static_cast<std::size_t>(k)] = uiso;
  const ConstCellWords cell(A);
  for (int k = 3; k < kU; ++k) u[static_cast<std::size_t>(k)] = uiso * cell.recip_cosine(k - 3);
  for (int slot = 3; slot <= kDisplacementPositions; ++slot) {
    const auto s = static_cast<std::size_t>(slot - 1);
    const double factor = slot <= 4 ? 1.0 : cell.recip_cosine(slot - 5);
    d.parameter[s] = d.parameter[1];
    d.coefficient[s] = static_cast<float>(d.coefficient[1] * factor);
  }
  d.count = kDisplacementPositions;
}

// Slot of Uij k (0..5) in the displacement derivatives (slot 1 is the occupancy).
std::size_t u_slot(int k) { return static_cast<std::size_t>(k + 1); }

// Coefficients C_k with U_ab = Σ C_k U_k for unit Cartesian directions a and b.
Coefficients mixed_component(const RestraintPass& pass, const Vec3& a, const Vec3& b) {
  const std::array<double, kU> w = {a[0] * b[0], a[1] * b[1], a[2] * b[2], a[1] * b[2] + a[2] * b[1],
                                    a[0] * b[2] + a[2] * b[0], a[0] * b[1] + a[1] * b[0]};
  Coefficients c{};
  for (std::size_t row = 0; row < kU; ++row)
    for (std::size_t k = 0; k < kU; ++k) c[k] += w[row] * pass.cartesian_u[row][k];
  return c;
}

double combine(const Coefficients& c, const Tensor& u) {
  double s = 0.0;
  for (std::size_t k = 0; k < kU; ++k) s += c[k] * u[k];
  return s;
}

// The derivative list of Σ C_k (U_k(a₁) - U_k(a₂)): entries without a parameter dropped, equal
// parameters summed, small entries removed as merge_sparse_derivatives does.
void add_difference_derivatives(DerivativeList& list, const Coefficients& c, const DisplacementDerivatives& d1,
                                const DisplacementDerivatives& d2) {
  for (int k = 0; k < kU; ++k) {
    const std::size_t s = u_slot(k);
    for (const auto& [d, sign] : {std::pair{&d1, 1.0}, std::pair{&d2, -1.0}}) {
      if (d->parameter[s] == 0) continue;
      const float value = static_cast<float>(sign * c[static_cast<std::size_t>(k)] * d->coefficient[s]);
      list.merge(std::span<const float>(&value, 1), std::span<const std::int32_t>(&d->parameter[s], 1), 1.0f);
    }
  }
}

// Bond between the two atoms in Cartesian coordinates (Å), from a₁ to a₂.
Vec3 cartesian_bond(const WorkArray& A, Word a1, Word a2) {
  const Vec3 x1 = fractional_position(A, a1), x2 = fractional_position(A, a2);
  return to_cartesian(A, {x2[0] - x1[0], x2[1] - x1[1], x2[2] - x1[2]});
}

// f(0) of a scattering type: the four Gaussian amplitudes and c (c + f' less f').
double forward_scattering(const WorkArray& A, Word atom) {
  const ConstSfacView sfac(A, ConstAtomView(A, atom).sfac_record());
  double f0 = sfac.constant() - sfac.fp();
  for (int j = 1; j <= 4; ++j) f0 += sfac.gaussian_a(j);
  return f0;
}

// Unit vector perpendicular to the unit bond l in the plane of l and the RIGU reference.
Vec3 rigu_perpendicular(const Vec3& l) {
  auto perpendicular = [&l](const Vec3& v) {
    const double vl = vec_dot(v, l);
    return Vec3{v[0] - vl * l[0], v[1] - vl * l[1], v[2] - vl * l[2]};
  };
  Vec3 u = perpendicular(kRiguReference);
  if (std::sqrt(vec_dot(u, u)) < kMinPerpendicular) {
    // Guard: a bond along the reference has no perpendicular there.
    std::size_t axis = 0;
    for (std::size_t i = 1; i < 3; ++i)
      if (std::fabs(l[i]) < std::fabs(l[axis])) axis = i;
    Vec3 e{};
    e[axis] = 1.0;
    u = perpendicular(e);
  }
  const double n = std::sqrt(vec_dot(u, u));
  return {u[0] / n, u[1] / n, u[2] / n};
}

// Own path of a per-component SIMU or ISOR restraint: listed with |MORE| > 2.5 or when
// disagreeable in a listed pass, counted in full, added with the error clipped to ±10σ and no
// down-weighting.
enum class ComponentFamily { kSimu, kIsor };

void finish_component(RestraintPass& pass, const DerivativeList& list, float e, float sigma, ComponentFamily family,
                      std::string_view keyword, std::initializer_list<Word> atoms) {
  WorkArray& A = pass.A;
  const bool listed = std::fabs(A.real(kMoreLevel)) > kMoreListAll ||
                      (std::fabs(e) >= kDisagreeableSigmas * sigma && pass.list_components);
  if (listed) {
    RestraintLabel label(keyword);
    for (Word p : atoms) label.add_atom(p, A);
    write_disagreeable_header(pass);
    units().write(run_state.unit_lst, kRestraintErrorLayout, e, sigma, label.text());
  }
  const bool simu = family == ComponentFamily::kSimu;
  if (simu && pass.final_pass) {
    for (Word p : atoms) record_residue_maximum(A, p, kResidueGroupSimuMax, std::fabs(e));
  }
  A.real(kRestraintCount) += 1.0f;
  const float z = e / sigma;
  A.real(kRestraintChi2) += z * z;
  if (simu) {
    add_class_sums(pass, kClassSimu, sigma, e);
  } else {
    add_isor_sums(pass, sigma, e);
  }
  if (pass.final_pass || pass.n <= 0 || list.count() == 0) return;
  const float clipped = std::copysign(std::min(std::fabs(e), kComponentErrorClip * sigma), e);
  const auto m = static_cast<std::size_t>(list.count());
  add_restraint_equation(std::span<const float>(pass.derivative_values.data(), m),
                         std::span<const std::int32_t>(pass.parameter_numbers.data(), m),
                         A.real(kMeanWdelta2) / (sigma * sigma), clipped, pass.n, run_state.cgls_row_next,
                         pass.b_length, pass.B);
}

// One rigid-bond restraint U_ab(a₁) = U_ab(a₂) by the standard path.
void restrain_mixed_component(RestraintPass& pass, Word a1, Word a2, const Vec3& a, const Vec3& b,
                              const std::array<Tensor, 2>& u, const DisplacementDerivatives& d1,
                              const DisplacementDerivatives& d2, float sigma, Word class_word, int code,
                              std::string_view keyword) {
  const Coefficients c = mixed_component(pass, a, b);
  const auto observed = static_cast<float>(combine(c, u[0]) - combine(c, u[1]));
  DerivativeList list(pass);
  if (!pass.final_pass) add_difference_derivatives(list, c, d1, d2);
  RestraintLabel label(keyword);
  if (listed_as_disagreeable(pass, observed, sigma)) {
    label.add_atom(a1, pass.A);
    label.add_atom(a2, pass.A);
  }
  finish_restraint(pass, {.observed = observed, .sigma = sigma, .class_word = class_word, .code = code,
      .label = label.text(), .m = list.count()});
}

bool pair_of_atoms(const PairRestraintView& rec, std::string_view keyword) {
  const Word pair[] = {rec.first(), rec.second()};
  if (!positions_resolved(pair, keyword)) return false;
  // Displacement parameters belong to atoms; a symmetry equivalent carries none of its own.
  return is_atom_record(pair[0], run_state) && is_atom_record(pair[1], run_state);
}

}  // namespace

// Built from the cell angles as the normalisation is defined (the product of the three sines
// in the denominator, 3 in the numerator), so that q = 1 for an orthogonal cell.
void set_up_displacement_transform(RestraintPass& pass) {
  const WorkArray& A = pass.A;
  double c[3], s[3];
  const ConstCellWords cell(A);
  for (int i = 0; i < 3; ++i) {
    const double angle = cell.angle(i) * kRadiansPerDegree;
    c[i] = std::cos(angle);
    s[i] = std::sin(angle);
  }
  const double denominator = 1.0 - c[0] * c[0] - c[1] * c[1] - c[2] * c[2] + 2.0 * s[0] * s[1] * s[2];
  const double q = denominator > kMinNormalisationDenominator ? std::sqrt(3.0 / denominator) : 1.0;
  const double m[3][3] = {{q * s[0], q * s[1] * c[2], q * c[1] * s[2]},
                          {0.0, q * s[1] * s[2], q * (c[0] - c[1] * c[2])},
                          {0.0, 0.0, 1.0}};
  // Uc = M U Mᵀ: component (i, j) of Uc from the diagonal term (p, p) and the off-diagonal (p, r).
  constexpr int kRow[kU] = {0, 1, 2, 1, 0, 0};
  constexpr int kCol[kU] = {0, 1, 2, 2, 2, 1};
  for (int row = 0; row < kU; ++row) {
    const int i = kRow[row], j = kCol[row];
    for (int k = 0; k < kU; ++k) {
      const int p = kRow[k], r = kCol[k];
      pass.cartesian_u[static_cast<std::size_t>(row)][static_cast<std::size_t>(k)] =
          p == r ? m[i][p] * m[j][p] : m[i][p] * m[j][r] + m[i][r] * m[j][p];
    }
  }
}

// [KMAPRS: codes 58 and 67]
void apply_rigid_bond_record(RestraintPass& pass, RestraintRecordView record, float, float sigma) {
  WorkArray& A = pass.A;
  const PairRestraintView rec(A, record.base());
  const bool rigu = rec.code() == kw::kRigu;
  if (!pair_of_atoms(rec, rigu ? kRigu : kDelu)) return;
  const Word a1 = rec.first(), a2 = rec.second();
  if (!ConstAtomView(A, a1).anisotropic() || !ConstAtomView(A, a2).anisotropic()) return;
  const Vec3 bond = cartesian_bond(A, a1, a2);
  const double d = std::sqrt(vec_dot(bond, bond));
  if (d < kMinBondLength) return;
  const Vec3 l = {bond[0] / d, bond[1] / d, bond[2] / d};
  const std::array<Tensor, 2> u = {displacement_tensor(A, a1), displacement_tensor(A, a2)};
  const DisplacementDerivatives d1 = displacement_derivatives(A, a1), d2 = displacement_derivatives(A, a2);
  if (!rigu) {
    restrain_mixed_component(pass, a1, a2, l, l, u, d1, d2, sigma, kClassDelu, kw::kDelu, kDelu);
    return;
  }
  // The sigma grows with the displacements of the pair: F = √(Ueq₁ + Ueq₂ + p²)/|p|, times the
  // bond length for a negative PRIG p.
  const double p = A.real(kPrigPWork);
  double f = 1.0;
  if (std::fabs(p) >= kMinPrigP) {
    f = std::sqrt(std::max(0.0, equivalent_u(A, u[0]) + equivalent_u(A, u[1]) + p * p)) / std::fabs(p);
    if (p < 0.0) f *= d;
  }
  // The sigma is scaled once more for each component: σF, σF², σF³. With these weights the
  // perpendicular components restrain less than the one along the bond, and the published
  // restrained refinements come out (a single σF for all three restrains the mixed terms too hard).
  std::array<float, 3> rigu_sigma{};
  double scaled = sigma;
  for (float& s : rigu_sigma) {
    scaled *= f;
    s = static_cast<float>(scaled);
  }
  // u: perpendicular to the bond towards the reference direction; w = l × u.
  const Vec3 u_axis = rigu_perpendicular(l);
  const Vec3 w_axis = vec_cross(l, u_axis);
  if (std::fabs(forward_scattering(A, a1) - forward_scattering(A, a2)) <= kMaxRiguF0Difference) {
    restrain_mixed_component(pass, a1, a2, l, l, u, d1, d2, rigu_sigma[0], kClassRigu, kw::kRigu, kRiguLabels[0]);
  }
  restrain_mixed_component(pass, a1, a2, l, w_axis, u, d1, d2, rigu_sigma[1], kClassRigu, kw::kRigu, kRiguLabels[1]);
  restrain_mixed_component(pass, a1, a2, l, u_axis, u, d1, d2, rigu_sigma[2], kClassRigu, kw::kRigu, kRiguLabels[2]);
}

// [KMAPRS: code 59]
void apply_similarity_record(RestraintPass& pass, RestraintRecordView record, float, float) {
  WorkArray& A = pass.A;
  const PairRestraintView rec(A, record.base());
  if (!pair_of_atoms(rec, kSimu)) return;
  // A negative sigma word counts as its magnitude.
  const float sigma = std::max(std::fabs(rec.sigma()), kMinRestraintSigma);
  const Word a1 = rec.first(), a2 = rec.second();
  std::array<Tensor, 2> u = {displacement_tensor(A, a1), displacement_tensor(A, a2)};
  std::array<DisplacementDerivatives, 2> d = {displacement_derivatives(A, a1), displacement_derivatives(A, a2)};
  const std::array<bool, 2> anisotropic = {ConstAtomView(A, a1).anisotropic(), ConstAtomView(A, a2).anisotropic()};
  DerivativeList list(pass);
  if (!anisotropic[0] && !anisotropic[1]) {
    Coefficients c{};
    c[0] = 1.0;
    const auto observed = static_cast<float>(u[0][0] - u[1][0]);
    if (!pass.final_pass) add_difference_derivatives(list, c, d[0], d[1]);
    if (pass.final_pass) {
      for (Word p : {a1, a2}) record_residue_maximum(A, p, kResidueGroupSimuMax, std::fabs(observed));
    }
    RestraintLabel label(kSimuIso);
    if (listed_as_disagreeable(pass, observed, sigma)) {
      label.add_atom(a1, A);
      label.add_atom(a2, A);
    }
    finish_restraint(pass, {.observed = observed, .sigma = sigma, .class_word = kClassSimu, .code = kw::kSimu,
        .label = label.text(), .m = list.count()});
    return;
  }
  for (std::size_t a = 0; a < 2; ++a)
    if (!anisotropic[a]) expand_isotropic(A, u[a], d[a]);
  for (int k = 0; k < kU; ++k) {
    const std::size_t s = u_slot(k);
    const auto e = static_cast<float>(u[0][static_cast<std::size_t>(k)] - u[1][static_cast<std::size_t>(k)]);
    list.clear();
    if (d[0].parameter[s] != 0) list.append(d[0].parameter[s], d[0].coefficient[s]);
    if (d[1].parameter[s] != 0) list.append(d[1].parameter[s], -d[1].coefficient[s]);
    finish_component(pass, list, e, sigma, ComponentFamily::kSimu, kSimuLabels[static_cast<std::size_t>(k)], {a1, a2});
  }
}

// [KMAPRS: code 60]
void apply_isotropy_record(RestraintPass& pass, RestraintRecordView record, float, float sigma) {
  WorkArray& A = pass.A;
  const AtomListRestraintView rec(A, record.base());
  DerivativeList list(pass);
  for (Word i = 1; i <= rec.atom_count(); ++i) {
    const Word atom = trunc_toward_zero(rec.atom_word(i));
    const Word one[] = {atom};
    if (!positions_resolved(one, kIsor) || !is_atom_record(atom, run_state)) continue;
    if (!ConstAtomView(A, atom).anisotropic()) continue;
    const Tensor u = displacement_tensor(A, atom);
    const double ueq = equivalent_u(A, u);
    const DisplacementDerivatives d = displacement_derivatives(A, atom);
    for (int c = 0; c < kU; ++c) {
      // The isotropic tensor of the same Ueq: U11 = U22 = U33 = Ueq, the others Ueq times the
      // cross factors.
      const double f = ConstCellWords(A).recip_cross_factor(c);
      const auto e = static_cast<float>(f * ueq - u[static_cast<std::size_t>(c)]);
      std::array<float, kU> value{};
      for (int k = 0; k < kU; ++k)
        value[static_cast<std::size_t>(k)] =
            static_cast<float>(d.coefficient[u_slot(k)] * A.real(kUeqFactors + k) * f);
      value[static_cast<std::size_t>(c)] -= d.coefficient[u_slot(c)];
      list.clear();
      for (int k = 0; k < kU; ++k) {
        const std::int32_t parameter = d.parameter[u_slot(k)];
        if (parameter == 0 || std::fabs(value[static_cast<std::size_t>(k)]) < kSparseDropLimit) continue;
        list.append(parameter, value[static_cast<std::size_t>(k)]);
      }
      finish_component(pass, list, e, sigma, ComponentFamily::kIsor, kIsorLabels[static_cast<std::size_t>(c)], {atom});
    }
  }
}

}  // namespace kramol
