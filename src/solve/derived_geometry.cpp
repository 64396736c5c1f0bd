// Derived geometry with standard uncertainties: every quantity of the table records is evaluated
// from Cartesian coordinates; its derivatives by the fractional coordinates of its atoms are taken
// numerically, carried through the constraint chain rule onto the least-squares parameters and
// combined with the inverse normal matrix; the cell part comes from perturbing the cell parameters
// that the lattice ties together.
#include "solve/derived_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/afix_codes.hpp"
#include "core/cell_geometry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/vec3.hpp"
#include "core/layout/restraint_records.hpp"
#include "solve/linear_function_su.hpp"
#include "structure_factors/atom_derivatives.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

// Table record codes.
constexpr int kBondCode = 47;
constexpr int kConfCode = 52;
constexpr int kRtabCode = 53;
constexpr int kMplaCode = 54;

// Numerical derivatives: coordinates move by 1/4096 of the cell edge, cell parameters by 1/16 of
// their s.u. (so 16 (f - f0) is the change of f over one s.u.).
constexpr double kCoordinateStep = 1.0 / 4096.0;
constexpr double kCellStepFraction = 1.0 / 16.0;
constexpr float kMinCellSu = 1.0e-6f;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// An s.u. below the threshold of its kind is stored only when at least two of the atoms are not
// riding (their s.u. would otherwise be that of the riding constraint, not of the structure).
constexpr float kDistanceThreshold = 0.001f;
constexpr float kAngleThreshold = 0.05f;
constexpr float kPlaneThreshold = -1.0f;  // any s.u. of a plane is stored
constexpr std::int64_t kRidingAfixN = 3;  // AFIX n from here on constrains the position

// Fixed coordinates: special-position codes (above 1e7) and codes of magnitude 10 +- 5.
constexpr float kSpecialPositionCode = 1.0e7f;
constexpr float kFixedCode = 10.0f;
constexpr float kFixedCodeReach = 5.0f;

// A deviation from a plane takes the atom's chain-rule terms from this size on.
constexpr float kMinDeviationTerm = 1.0e-4f;
// Atan2 of two arguments this small (coincident atoms) gives the cosine term as the angle.
constexpr double kCoincident = 1.0e-10;
// Angles reduce to -179.995 <= v < 180.005, so a torsion of exactly 180 stays +180.
constexpr double kTurnOffset = 540.005, kHalfTurnOffset = 180.005, kLowestBaseAngle = -179.995;
// Squarings of the inertia tensor that leave the projector onto the plane normal.
constexpr int kPlaneSquarings = 8;
constexpr std::size_t kMinPlaneAtoms = 3;
// At most six stored operators with a threefold along [111]: rhombohedral axes.
constexpr Word kRhombohedralMaxOperators = 6;
constexpr float kMixingElement = 0.5f;
constexpr float kStartRatio = 9.0e9f;

// RTAB names that select a special quantity.
constexpr std::string_view kHydrogenBondAngle = "4DHA";
constexpr std::string_view kHydrogenBondDonorH = "1DHA";
constexpr std::string_view kHydrogenBondHAcceptor = "2DHA";
constexpr std::string_view kCentroidDistance = "D2CG";
// Words of the HTAB records that receive the hydrogen: 4DHA and 1DHA word 8, 2DHA word 7.
constexpr Word kHtabHydrogenWord = kRtabAtoms + 1;
constexpr Word kHtabLeadingHydrogenWord = kRtabAtoms;

// Angle of atan2(y, x) in degrees, reduced to one turn.
double reduced_degrees(double y, double x) {
  const double phi = std::fabs(y) + std::fabs(x) < kCoincident ? x : std::atan2(y, x) * kDegreesPerRadian;
  return std::fmod(phi + kTurnOffset, 360.0) - kHalfTurnOffset;
}

// The orthogonalisation of a cell given by its six parameters (the cell part of the s.u.s varies
// them): X = O11 x + O12 y + O13 z, Y = O22 y + O23 z, Z = O33 z.
using Orthogonalisation = UpperTriangular<double>;
Orthogonalisation orthogonalise(const std::array<double, 6>& cell) {
  const double ca = std::cos(cell[3] * kRadiansPerDegree), cb = std::cos(cell[4] * kRadiansPerDegree);
  const double cg = std::cos(cell[5] * kRadiansPerDegree), sg = std::sin(cell[5] * kRadiansPerDegree);
  const double v = std::sqrt(std::max(0.0, 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg));
  return {{cell[0], cell[1] * cg, cell[2] * cb, cell[1] * sg, cell[2] * (ca - cb * cg) / sg, cell[2] * v / sg}};
}

enum class Kind { kDistance, kCentroidDistance, kAngle, kTorsion, kChiralVolume, kPlane };

bool angular(Kind k) { return k == Kind::kAngle || k == Kind::kTorsion; }

// One evaluation: its atoms (pointers as stored), the record and the number of its first value
// word there (the s.u. word follows each value word; a plane's four coefficient pairs follow one
// another) and the storage threshold.
struct Quantity {
  Kind kind;
  std::vector<Word> atoms;
  Word record;
  Word value_word;
  float threshold;
  std::size_t defining = 0;  // planes: the atoms that define the plane
};

// The cell perturbation steps of a tie: the parameters (0..5 = a, b, c, alpha, beta, gamma) varied
// together; the first one's s.u. opens the step.
std::vector<std::vector<int>> cell_steps(CellTie tie) {
  switch (tie) {
    case CellTie::kAEqualsB: return {{0, 1}, {2}};
    case CellTie::kCubic: return {{0, 1, 2}};
    case CellTie::kRhombohedral: return {{0, 1, 2}, {3, 4, 5}};
    case CellTie::kNone: break;
  }
  return {{0}, {1}, {2}, {3}, {4}, {5}};
}

class GeometryStage {
 public:
  GeometryStage(Workspace& ws, Word n)
      : A_(ws.A), B_(ws.B), n_(n) {
    with_su_ = A_.real(kLsCycles) > 0.5f && n >= 1;
    esd_scale_ = A_.real(kEsdScale);
    const ConstCellWords cell(A_);
    for (int i = 0; i < 6; ++i) {
      cell_[static_cast<std::size_t>(i)] = cell.parameter(i);
      cell_su_[static_cast<std::size_t>(i)] = cell.parameter_su(i);
    }
    base_ = orthogonalise(cell_);
    steps_ = cell_steps(cell_tie(A_));
  }

  void run() {
    A_.real(kFlatDevSumsq) = 0.0f;
    A_.real(kFlatAtomCount) = 0.0f;
    const RunState& rs = run_state;
    if (rs.restr_base <= 0 || rs.restr_base >= A_.length()) return;
    for (Word p = rs.restr_base + 1; p + 1 <= A_.length();) {
      RestraintRecordView record(A_, p);
      const Word length = record.length();
      if (record.type_word() == 0.0f || length <= 0 || p + length > A_.length() + 1) break;
      switch (record.code()) {
        case kBondCode: bond_record(record); break;
        case kConfCode: conf_record(record); break;
        case kRtabCode: rtab_record(record); break;
        case kMplaCode: plane_record(record); break;
        default: break;
      }
      p += length;
    }
  }

 private:
  // --- Records. ---

  // Neighbour k of the central atom: its pointer, the distance and s.u., then the angles with the
  // earlier neighbours and their s.u.s (2k + 1 words).
  void bond_record(RestraintRecordView& r) {
    const Word centre = r.atom(kBondCentre);
    std::vector<Word> neighbours;
    Word entry = kBondCentre + 1;
    for (Word k = 1; entry + 2 * k <= r.length(); entry += 2 * k + 1, ++k) {
      const Word neighbour = r.atom(entry);
      evaluate({Kind::kDistance, {centre, neighbour}, r.base(), entry + 1, kDistanceThreshold});
      for (std::size_t m = 0; m < neighbours.size(); ++m) {
        evaluate({Kind::kAngle, {centre, neighbour, neighbours[m]}, r.base(), entry + 3 + 2 * static_cast<Word>(m),
                  kAngleThreshold});
      }
      neighbours.push_back(neighbour);
    }
  }

  // A chain of atoms: the torsion angle of every window of four, after the window's last atom.
  void conf_record(RestraintRecordView& r) {
    std::vector<Word> window{r.atom(kConfAtoms), r.atom(kConfAtoms + 1), r.atom(kConfAtoms + 2)};
    for (Word triple = kConfAtoms + 3; triple + 2 <= r.length(); triple += 3) {
      window.push_back(r.atom(triple));
      evaluate({Kind::kTorsion, window, r.base(), triple + 1, kAngleThreshold});
      window.erase(window.begin());
    }
  }

  void rtab_record(RestraintRecordView& r) {
    const std::string name = trim_right(reference_text(r.word(kRtabLabel)));
    std::vector<Word> atoms;
    for (Word k = kRtabAtoms; k <= r.length(); ++k) atoms.push_back(r.atom(k));
    const Word record = r.base(), value = kRtabResult;
    const std::size_t k = atoms.size();
    if (name == kHydrogenBondAngle) {
      if (k >= 3 && place_bond_hydrogen(r)) {
        evaluate({Kind::kAngle, {r.atom(kRtabAtoms + 1), r.atom(kRtabAtoms), r.atom(kRtabAtoms + 2)}, record,
                  value, kAngleThreshold});
      }
      return;
    }
    if (name == kCentroidDistance) {
      // The centroid of nothing has no distance.
      if (k >= 2) evaluate({Kind::kCentroidDistance, atoms, record, value, kDistanceThreshold});
      return;
    }
    if (k == 1) {
      std::vector<Word> chiral = chiral_atoms(atoms[0]);
      if (!chiral.empty()) evaluate({Kind::kChiralVolume, chiral, record, value, kDistanceThreshold});
    } else if (k == 2) {
      evaluate({Kind::kDistance, atoms, record, value, kDistanceThreshold});
    } else if (k == 3) {
      evaluate({Kind::kAngle, {atoms[1], atoms[0], atoms[2]}, record, value, kAngleThreshold});
    } else if (k == 4) {
      evaluate({Kind::kTorsion, atoms, record, value, kAngleThreshold});
    } else if (k > 4) {
      evaluate({Kind::kAngle, {atoms[0], atoms[1], atoms[2]}, record, value, kAngleThreshold});
    }
  }

  void plane_record(RestraintRecordView& r) {
    const std::int64_t na = nint(r.word(kMplaCount));
    // Triples (atom, deviation, s.u.): the word numbers of their atoms.
    std::vector<Word> triples;
    for (Word t = kMplaAtoms; t + 2 <= r.length(); t += 3) triples.push_back(t);
    const std::size_t defining = std::min<std::size_t>(static_cast<std::size_t>(std::abs(na)), triples.size());
    // Fewer than three atoms define no plane.
    if (defining < kMinPlaneAtoms) return;
    Quantity plane{Kind::kPlane, {}, r.base(), kMplaResults, kPlaneThreshold, defining};
    for (Word t : triples) plane.atoms.push_back(r.atom(t));
    if (!evaluate(plane)) return;

    const float a = r.word(kMplaResults), b = r.word(kMplaResults + 2);
    const float c = r.word(kMplaResults + 4), d = r.word(kMplaResults + 6);
    const bool flat = na <= 0;
    for (std::size_t i = 0; i < triples.size(); ++i) {
      const Word atom = plane.atoms[i];
      const Vec3 x = fractional(atom);
      const double deviation = a * x[0] + b * x[1] + c * x[2] - d;
      r.word(triples[i] + 1) = static_cast<float>(deviation);
      if (flat) {
        A_.real(kFlatDevSumsq) += static_cast<float>(deviation * deviation);
        A_.real(kFlatAtomCount) += 1.0f;
      } else if (with_su_) {
        deviation_su(atom, x, {a, b, c}, r.word(triples[i] + 2));
      }
    }
  }

  // The s.u. of an atom's deviation: the plane's uncertainty through its four coefficient vectors,
  // and the atom's own through its chain-rule terms, over one compact parameter list.
  void deviation_su(Word atom, const Vec3& x, const std::array<float, 3>& normal, float& stored) {
    std::vector<double>& v = vectors_[4];
    v.assign(compact_.size(), 0.0);
    for (std::size_t j = 0; j < compact_.size(); ++j) {
      v[j] = x[0] * vectors_[0][j] + x[1] * vectors_[1][j] + x[2] * vectors_[2][j] - vectors_[3][j];
    }
    const CoordinateDerivatives d = coordinate_derivatives(A_, atom);
    for (int axis = 0; axis < 3; ++axis) {
      const SparseDerivatives& list = d.axis(axis);
      for (int k = 0; k < list.n; ++k) {
        const float coefficient = list.coefficient[static_cast<std::size_t>(k)];
        if (std::fabs(coefficient) < kMinDeviationTerm) continue;
        const std::size_t j = slot(list.parameter[static_cast<std::size_t>(k)]);
        v[j] += normal[static_cast<std::size_t>(axis)] * coefficient;
      }
    }
    const float s = compact_.empty() ? -1.0f : su_of(v);
    stored = std::max(stored, s);
  }

  // --- Atoms of special records. ---

  // HTAB: the hydrogen atom between donor D (word 7) and acceptor A (word 9) that lies nearest the
  // line D...A on the donor's side; written into the 4DHA record and the two records after it.
  bool place_bond_hydrogen(RestraintRecordView& r) {
    const RunState& rs = run_state;
    const Word donor = r.atom(kRtabAtoms), acceptor = r.atom(kRtabAtoms + 2);
    if (!real_atom(donor)) return false;
    const int donor_part = ConstAtomView(A_, donor).part();
    const bool acceptor_copy = acceptor > rs.atom_last;
    const Word acceptor_atom = source_atom(acceptor);
    if (acceptor_atom == 0 || parts_exclude_bond(donor_part, ConstAtomView(A_, acceptor_atom).part(), acceptor_copy ? 1 : 0))
      return false;
    const Vec3 xd = base_.times(fractional(donor)), xa = base_.times(fractional(acceptor));
    float best_ratio = kStartRatio;
    Word hydrogen = 0;
    for (const ConstAtomView q : atom_records(std::as_const(A_), rs)) {
      if (!AtomClasses(rs).first_hydrogen_type(q.sfac_record()) || parts_exclude_bond(q.part(), donor_part, 0)) continue;
      const Vec3 xq = base_.times(fractional(q.base()));
      const Vec3 u = vec_sub(xq, xd), v = vec_sub(xq, xa);
      const double uu = vec_dot(u, u);
      if (uu > vec_dot(v, v) || uu <= 0.0) continue;
      const float ratio = static_cast<float>(vec_dot(u, v) / uu);
      if (ratio <= best_ratio) {
        best_ratio = ratio;
        hydrogen = q.base();
      }
    }
    if (hydrogen == 0) return false;
    const float word = encode_int(hydrogen);
    r.word(kHtabHydrogenWord) = word;
    // The D-H and H...A records follow; only records of those names take the hydrogen.
    RestraintRecordView donor_h(A_, r.next());
    if (rtab_named(donor_h, kHydrogenBondDonorH)) {
      donor_h.word(kHtabHydrogenWord) = word;
      RestraintRecordView h_acceptor(A_, donor_h.next());
      if (rtab_named(h_acceptor, kHydrogenBondHAcceptor)) h_acceptor.word(kHtabLeadingHydrogenWord) = word;
    }
    return true;
  }

  bool rtab_named(RestraintRecordView& r, std::string_view name) {
    if (r.base() < 1 || r.base() + kRtabLabel > A_.length()) return false;
    return r.type_word() != 0.0f && r.code() == kRtabCode && trim_right(reference_text(r.word(kRtabLabel))) == name;
  }

  // Chiral volume at C: C and its three bonded non-hydrogen atoms of the same PART, in the order
  // of their names; empty unless C is an atom of the asymmetric unit with exactly three such.
  std::vector<Word> chiral_atoms(Word centre) {
    if (!real_atom(centre)) return {};
    const ConstAtomView c(A_, centre);
    const Word list = trunc_toward_zero(c.word(kAtomConnListWord));
    if (list <= 0) return {};
    const std::int64_t part = trunc_toward_zero(std::fabs(c.part_word()));
    std::vector<Word> accepted;
    for (Word k = list + 1; k <= A_.length(); ++k) {
      const float entry = A_.real(k);
      const Word neighbour = trunc_toward_zero(std::fabs(entry));
      // A symmetry copy is judged by the atom it was generated from.
      const Word atom = source_atom(neighbour);
      if (atom != 0) {
        const ConstAtomView a(A_, atom);
        const std::string type = trim_right(reference_text(ConstSfacView(A_, a.sfac_record()).label_ref()));
        if (trunc_toward_zero(std::fabs(a.part_word())) == part && type != "H" && type != "D") accepted.push_back(neighbour);
      }
      if (entry < 0.0f) break;
    }
    if (accepted.size() != 3) return {};
    std::stable_sort(accepted.begin(), accepted.end(), [&](Word x, Word y) {
      return reference_text(ConstAtomView(A_, x).name_ref()) < reference_text(ConstAtomView(A_, y).name_ref());
    });
    accepted.insert(accepted.begin(), centre);
    return accepted;
  }

  bool real_atom(Word p) const { return p >= first_atom_record(run_state) && p <= run_state.atom_last; }

  // The atom of the asymmetric unit behind a pointer (0 when it names none).
  Word source_atom(Word p) const {
    if (real_atom(p)) return p;
    if (p <= run_state.atom_last || p > run_state.symequiv_last) return 0;
    const Word source = ConstSymequivView(A_, p).source_atom();
    return real_atom(source) ? source : 0;
  }

  // The atom whose parameters fix a position: the source of a symmetry copy, the EXYZ master.
  Word position_owner(Word p) const {
    const Word atom = source_atom(p);
    if (atom == 0) return 0;
    const Word master = atom_refine(A_, atom).exyz_master;
    return real_atom(master) ? master : atom;
  }

  // A pointer to an atom or symmetry-equivalent record that lies inside A.
  bool record_in_array(Word p) const { return p >= 1 && p + kSymequivWords <= A_.length() + 1; }

  // Fractional coordinates of an atom or of a symmetry-equivalent position.
  Vec3 fractional(Word p) const {
    if (!record_in_array(p)) return {0.0, 0.0, 0.0};
    if (p > run_state.atom_last) {
      const ConstSymequivView e(A_, p);
      return {e.x(), e.y(), e.z()};
    }
    const ConstAtomView a(A_, p);
    return {a.x(), a.y(), a.z()};
  }

  // --- One quantity. ---

  // Values of the quantity (one, or a plane's four) from the Cartesian coordinates.
  bool value_of(const Quantity& q, const std::vector<Vec3>& x, std::array<double, 4>& v, const Vec3* reference) const {
    switch (q.kind) {
      case Kind::kDistance: v[0] = vec_length(vec_sub(x[1], x[0])); return true;
      case Kind::kCentroidDistance: {
        Vec3 sum{0.0, 0.0, 0.0};
        for (std::size_t k = 1; k < x.size(); ++k)
          for (int i = 0; i < 3; ++i) sum[static_cast<std::size_t>(i)] += x[k][static_cast<std::size_t>(i)] - x[0][static_cast<std::size_t>(i)];
        v[0] = vec_length(sum) / static_cast<double>(x.size() - 1);
        return true;
      }
      case Kind::kAngle: {
        const Vec3 u = vec_sub(x[1], x[0]), w = vec_sub(x[2], x[0]);
        v[0] = reduced_degrees(vec_length(vec_cross(u, w)), vec_dot(u, w));
        return true;
      }
      case Kind::kTorsion: {
        const Vec3 u1 = vec_sub(x[0], x[2]), u2 = vec_sub(x[1], x[2]), u4 = vec_sub(x[3], x[2]);
        const Vec3 n1 = vec_cross(u1, u2), n2 = vec_cross(u4, u2), s = vec_cross(n2, n1);
        const double sigma = vec_dot(u2, s) < 0.0 ? -1.0 : 1.0;
        v[0] = reduced_degrees(sigma * vec_length(s), vec_dot(n1, n2));
        return true;
      }
      case Kind::kChiralVolume: {
        const Vec3 w1 = vec_sub(x[1], x[0]), w2 = vec_sub(x[2], x[0]), w3 = vec_sub(x[3], x[0]);
        v[0] = vec_dot(w1, vec_cross(w2, w3));
        return true;
      }
      case Kind::kPlane: return plane_fit(q, x, v, reference);
    }
    return false;
  }

  // Best plane through the defining atoms: the eigenvector of the largest moment of inertia, found
  // by squaring the inertia tensor; returns a, b, c, d of a x + b y + c z = d in fractional
  // coordinates with (a, b, c) the unit normal in the crystal axes.
  bool plane_fit(const Quantity& q, const std::vector<Vec3>& x, std::array<double, 4>& v, const Vec3* reference) const {
    const double count = static_cast<double>(q.defining);
    Vec3 s{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < q.defining; ++k)
      for (std::size_t i = 0; i < 3; ++i) s[i] += x[k][i];
    std::array<std::array<double, 3>, 3> m{};
    for (std::size_t k = 0; k < q.defining; ++k) {
      const double p = x[k][0] - s[0] / count, r = x[k][1] - s[1] / count, t = x[k][2] - s[2] / count;
      m[0][0] += r * r + t * t;
      m[1][1] += p * p + t * t;
      m[2][2] += p * p + r * r;
      m[0][1] -= p * r;
      m[0][2] -= p * t;
      m[1][2] -= r * t;
    }
    m[1][0] = m[0][1];
    m[2][0] = m[0][2];
    m[2][1] = m[1][2];
    for (int pass = 0; pass < kPlaneSquarings; ++pass) {
      std::array<std::array<double, 3>, 3> mm{};
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
          for (std::size_t k = 0; k < 3; ++k) mm[i][j] += m[i][k] * m[k][j];
      const double trace = mm[0][0] + mm[1][1] + mm[2][2];
      // Atoms on one point have no plane.
      if (!(trace > 0.0) || !std::isfinite(trace)) return false;
      for (auto& row : mm)
        for (double& e : row) e /= trace;
      m = mm;
    }
    std::size_t column = 0;
    for (std::size_t j = 1; j < 3; ++j)
      if (m[j][j] >= m[column][column]) column = j;
    Vec3 e{m[0][column], m[1][column], m[2][column]};
    const double length = vec_length(e);
    if (!(length > 0.0)) return false;
    for (double& c : e) c /= length;
    // A perturbed fit keeps the side of the base normal, so its differences stay small.
    if (reference != nullptr && vec_dot(e, *reference) < 0.0)
      for (double& c : e) c = -c;
    const Vec3 coefficients = orth_.transposed_times(e);
    v = {coefficients[0], coefficients[1], coefficients[2], vec_dot(e, s) / count};
    normal_ = e;
    return true;
  }

  // Evaluates one quantity: its values, and with s.u.s the cell part and the parameter part.
  // Returns false when the atoms give no value.
  bool evaluate(const Quantity& q) {
    const std::size_t atoms = q.atoms.size();
    for (Word p : q.atoms)
      if (!record_in_array(p)) return false;
    const std::size_t count = q.kind == Kind::kPlane ? 4 : 1;
    std::vector<Vec3> frac(atoms), cart(atoms);
    for (std::size_t i = 0; i < atoms; ++i) frac[i] = fractional(q.atoms[i]);
    orth_ = base_;
    for (std::size_t i = 0; i < atoms; ++i) cart[i] = orth_.times(frac[i]);
    std::array<double, 4> f0{};
    if (!value_of(q, cart, f0, nullptr)) return false;
    const Vec3 base_normal = normal_;
    if (angular(q.kind) && f0[0] < kLowestBaseAngle) f0[0] += 360.0;
    RestraintRecordView record(A_, q.record);
    for (std::size_t v = 0; v < count; ++v) record.word(q.value_word + 2 * static_cast<Word>(v)) = static_cast<float>(f0[v]);
    if (!with_su_) return true;

    auto perturbed = [&](std::array<double, 4>& f) {
      if (!value_of(q, cart, f, &base_normal)) f = f0;
      if (angular(q.kind)) {
        if (std::fabs(f[0] - 360.0 - f0[0]) < 1.0) f[0] -= 360.0;
        if (std::fabs(f[0] + 360.0 - f0[0]) < 1.0) f[0] += 360.0;
      }
    };

    double cell_variance = 0.0;
    if (q.kind != Kind::kPlane) {
      for (const std::vector<int>& step : steps_) {
        if (cell_su_[static_cast<std::size_t>(step.front())] < kMinCellSu) continue;
        std::array<double, 6> cell = cell_;
        for (int k : step) cell[static_cast<std::size_t>(k)] += cell_su_[static_cast<std::size_t>(k)] * kCellStepFraction;
        orth_ = orthogonalise(cell);
        for (std::size_t i = 0; i < atoms; ++i) cart[i] = orth_.times(frac[i]);
        std::array<double, 4> f{};
        perturbed(f);
        const double change = (f[0] - f0[0]) / kCellStepFraction;
        cell_variance += change * change;
      }
      orth_ = base_;
      for (std::size_t i = 0; i < atoms; ++i) cart[i] = orth_.times(frac[i]);
    }

    compact_.clear();
    for (auto& v : vectors_) v.clear();
    CoordinateDerivatives d;
    for (std::size_t i = 0; i < atoms; ++i) {
      std::array<std::array<double, 4>, 3> g{};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const double saved = frac[i][axis];
        std::array<double, 4> f{};
        frac[i][axis] = saved + kCoordinateStep;
        cart[i] = orth_.times(frac[i]);
        perturbed(f);
        for (std::size_t v = 0; v < count; ++v) g[axis][v] = (f[v] - f0[v]) / kCoordinateStep;
        if (q.kind != Kind::kPlane) {
          // The steeper of the two one-sided differences.
          frac[i][axis] = saved - kCoordinateStep;
          cart[i] = orth_.times(frac[i]);
          perturbed(f);
          const double backward = (f0[0] - f[0]) / kCoordinateStep;
          if (std::fabs(backward) > std::fabs(g[axis][0])) g[axis][0] = backward;
        }
        frac[i][axis] = saved;
        cart[i] = orth_.times(frac[i]);
      }
      d = coordinate_derivatives(A_, q.atoms[i]);
      for (int axis = 0; axis < 3; ++axis) {
        const SparseDerivatives& list = d.axis(axis);
        for (int k = 0; k < list.n; ++k) {
          const std::size_t j = slot(list.parameter[static_cast<std::size_t>(k)]);
          const double coefficient = list.coefficient[static_cast<std::size_t>(k)];
          for (std::size_t v = 0; v < count; ++v) vectors_[v][j] += g[static_cast<std::size_t>(axis)][v] * coefficient;
        }
      }
    }

    int free_atoms = 0;
    bool all_fixed = true;
    for (Word p : q.atoms) {
      const Word owner = position_owner(p);
      if (owner == 0) {
        all_fixed = false;
        continue;
      }
      const ConstAtomView a(A_, owner);
      if (afix_n(a.afix_word()) < kRidingAfixN) ++free_atoms;
      for (int i = 1; i <= 3; ++i) {
        const float code = a.code(i);
        all_fixed = all_fixed && (code > kSpecialPositionCode || std::fabs(std::fabs(code) - kFixedCode) <= kFixedCodeReach);
      }
    }
    for (std::size_t v = 0; v < count; ++v) {
      float& stored = record.word(q.value_word + 2 * static_cast<Word>(v) + 1);
      if (!compact_.empty()) {
        const double s = su_of(vectors_[v]);
        if (s > q.threshold || free_atoms > 1) stored = std::max(stored, static_cast<float>(std::sqrt(s * s + cell_variance)));
      } else if (all_fixed) {
        stored = std::max(stored, static_cast<float>(std::sqrt(cell_variance)));
      }
    }
    return true;
  }

  // Position of parameter p in the compact list, appended (with zero vector elements) when new.
  std::size_t slot(std::int32_t p) {
    const auto at = std::find(compact_.begin(), compact_.end(), p);
    if (at != compact_.end()) return static_cast<std::size_t>(at - compact_.begin());
    compact_.push_back(p);
    for (auto& v : vectors_) v.resize(compact_.size(), 0.0);
    return compact_.size() - 1;
  }

  float su_of(const std::vector<double>& vector) const {
    std::vector<float> coefficients(vector.begin(), vector.end());
    return linear_function_su(coefficients, compact_, esd_scale_, n_, B_);
  }

  WorkArray& A_;
  const ColumnArray& B_;
  Word n_;
  bool with_su_ = false;
  float esd_scale_ = 1.0f;
  std::array<double, 6> cell_{};
  std::array<double, 6> cell_su_{};
  Orthogonalisation base_{};
  Orthogonalisation orth_{};
  std::vector<std::vector<int>> steps_;
  mutable Vec3 normal_{0.0, 0.0, 0.0};
  // The compact parameter list and the derivative vectors over it: one per value (four for a
  // plane) and a fifth for a deviation from a plane.
  std::vector<std::int32_t> compact_;
  std::array<std::vector<double>, 5> vectors_;
};

}  // namespace

CellTie cell_tie(const WorkArray& A) {
  int flag = 0;
  for (const ConstSymopView op : symop_records(A, run_state)) {
    if (std::fabs(op.rotation(1, 2)) > kMixingElement && flag != 2) flag = 1;
    if (std::fabs(op.rotation(1, 3)) > kMixingElement) flag = 2;
  }
  if (flag == 2 && symop_count(run_state.symop_last) <= kRhombohedralMaxOperators) return CellTie::kRhombohedral;
  if (flag == 2) return CellTie::kCubic;
  return flag == 1 ? CellTie::kAEqualsB : CellTie::kNone;
}

void compute_derived_geometry(Workspace& ws, Word n) { GeometryStage(ws, n).run(); }

}  // namespace kramol
