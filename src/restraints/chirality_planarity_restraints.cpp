// Chiral-volume and planarity restraints of the restraint pass, both on the signed volume of the
// tetrahedron of four atoms: CHIV restrains the volume of a chiral centre with its bonded atoms to
// a target (0 for a centre that should be planar), FLAT the volume of every atom after the third
// with the first three to zero. Cost: four coordinate-derivative lists and one sparse update of
// at most 12 parameters per volume.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/free_variables.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/units.hpp"
#include "core/vec3.hpp"
#include "restraints/restraint_families.hpp"

namespace kramol {

namespace {

constexpr std::string_view kChiv = "CHIV";
constexpr std::string_view kFlat = "FLAT";
constexpr int kVolumeAtoms = 4;


// The fractional vectors are multiplied by the cell volume: the determinant of the
// orthogonalisation is that volume, so the triple product comes out in Å³ (not divided by 6).
struct TetrahedronVolume {
  double volume = 0.0;
  std::array<Vec3, kVolumeAtoms> gradient{};  // ∂V/∂x of atoms 1, 2, 3 and k
};

TetrahedronVolume tetrahedron_volume(double cell_volume, const Vec3& x1, const Vec3& x2, const Vec3& x3,
                                     const Vec3& xk) {
  const Vec3 u = vec_sub(x1, xk), v = vec_sub(x2, xk), w = vec_sub(x3, xk);
  const Vec3 vw = vec_cross(v, w), wu = vec_cross(w, u), uv = vec_cross(u, v);
  TetrahedronVolume t;
  t.volume = -cell_volume * vec_dot(u, vw);
  t.gradient[0] = vec_scale(vw, -cell_volume);
  t.gradient[1] = vec_scale(wu, -cell_volume);
  t.gradient[2] = vec_scale(uv, -cell_volume);
  t.gradient[3] = vec_scale({vw[0] + wu[0] + uv[0], vw[1] + wu[1] + uv[1], vw[2] + wu[2] + uv[2]}, cell_volume);
  return t;
}

// Volume of atoms 1, 2, 3 and k of `atoms`, with its derivative list outside the final pass.
double volume_with_derivatives(RestraintPass& pass, const std::vector<Word>& atoms, std::size_t k,
                               DerivativeList& list) {
  WorkArray& A = pass.A;
  const std::array<Word, kVolumeAtoms> four = {atoms[0], atoms[1], atoms[2], atoms[k]};
  std::array<Vec3, kVolumeAtoms> x{};
  for (std::size_t a = 0; a < four.size(); ++a) x[a] = fractional_position(A, four[a]);
  const TetrahedronVolume t = tetrahedron_volume(A.real(kCellVolume), x[0], x[1], x[2], x[3]);
  if (!pass.final_pass) {
    for (std::size_t a = 0; a < four.size(); ++a) list.add_position(A, four[a], t.gradient[a]);
  }
  return t.volume;
}

// CHIV target: the sign of V₀ + 5 selects r·FV(m) or r·(FV(m) - 1).
RestraintTarget chiral_target(const WorkArray& A, float code) {
  // A target code |V₀| = 10m + r with m >= 2 is r·FV(m), or r·(FV(m) - 1) for a negative code.
  const TargetCode c = decode_target_code(code);
  if (c.m <= 1) return {code, 0, 0.0f};
  return {c.r * (restraint_free_variable(A, c.m, kChiv) - 0.5f + c.sign_half), static_cast<std::int32_t>(c.m), -c.r};
}

}  // namespace

// [KMAPRS: code 56]
void apply_chiral_volume_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma) {
  WorkArray& A = pass.A;
  const ChiralVolumeRestraintView rec(A, record.base());
  std::vector<Word> atoms;
  for (Word i = 1; i <= rec.atom_count(); ++i) atoms.push_back(rec.atom_at(i));
  if (atoms.size() < kVolumeAtoms || !positions_resolved(atoms, kChiv)) return;
  const RestraintTarget t = chiral_target(A, target);
  DerivativeList list(pass);
  for (std::size_t k = kVolumeAtoms - 1; k < atoms.size(); ++k) {
    list.clear();
    if (!pass.final_pass && t.parameter != 0) list.append(t.parameter, t.derivative);
    const auto volume = static_cast<float>(volume_with_derivatives(pass, atoms, k, list));
    RestraintLabel label(kChiv);
    if (listed_as_disagreeable(pass, volume - t.value, sigma)) {
      for (Word p : atoms) label.add_atom(p, A);
    }
    finish_restraint(pass, {.observed = volume, .target = t.value, .sigma = sigma, .class_word = pass.record_class,
        .code = kw::kChiv, .label = label.text(), .m = list.count()});
  }
}

// [KMAPRS: code 55]
void apply_planarity_record(RestraintPass& pass, RestraintRecordView record, float, float sigma) {
  WorkArray& A = pass.A;
  const AtomListRestraintView rec(A, record.base());
  std::vector<Word> atoms;
  for (Word i = 1; i <= rec.atom_count(); ++i) atoms.push_back(trunc_toward_zero(rec.atom_word(i)));
  if (!positions_resolved(atoms, kFlat)) return;
  DerivativeList list(pass);
  LargestCandidate listed;
  std::size_t largest_k = 0;
  for (std::size_t k = kVolumeAtoms - 1; k < atoms.size(); ++k) {
    list.clear();
    const auto volume = static_cast<float>(volume_with_derivatives(pass, atoms, k, list));
    if (listed.offer(pass, volume, sigma)) largest_k = k;
    finish_restraint(pass, {.observed = volume, .sigma = sigma, .class_word = kClassFlat, .code = kw::kFlat,
        .m = list.count(), .listed_by_family = true});
  }
  if (!listed.found()) return;
  RestraintLabel label(kFlat);
  for (Word p : {atoms[0], atoms[1], atoms[2], atoms[largest_k]}) label.add_atom(p, A);
  listed.write(pass, label, sigma);
}

}  // namespace kramol
