// Chain rules of coordinate_derivatives and displacement_derivatives against finite differences: every refined parameter of a small
// model is shifted by +h and -h through the model rules (free variables, own parameters,
// special-position relations, shared positions and displacements, riding, rotating and rigid
// groups with their size, distance and torsion parameters), the coordinates, occupancies and
// displacement parameters are recomputed in double, and the central difference is compared with
// the coefficient of that parameter in the atom's lists.
#include "structure_factors/atom_derivatives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <string>
#include <vector>

#include "instructions/reader_harness.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

using Vec = std::array<double, 3>;

constexpr Word kALength = 8000;
constexpr Word kSfacCarbon = 301;
constexpr Word kSfacHydrogen = kSfacCarbon + kSfacWords;
constexpr Word kFirstAtom = kSfacHydrogen + kSfacWords;
constexpr Word kFvarBase = 3000;
constexpr Word kEquivalentBase = 3100;
constexpr Word kConnectivityBase = 4000;
constexpr double kStep = 1.0e-4;  // finite-difference shift of a parameter
constexpr double kTolerance = 2.0e-5;

Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec vadd(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec scale(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Special-position codes in the form the constraint set-up writes: value = t/48 + K x (own value
// `reference`): 1e7·q + 1e6·p + 1e5·(t/48) with K = q/2 - 2.5.
float special_code(int reference, double factor, double constant) {
  const double q = 2.0 * (factor + 2.5);
  return static_cast<float>(1.0e7 * q + 1.0e6 * reference + 1.0e5 * constant);
}
constexpr float kZeroCode = 5.0e7f;

struct AtomSpec {
  bool hydrogen = false;
  float afix = 0.0f;  // AFIX mn
  int part = 0;
  std::array<float, 3> xyz{0.1f, 0.2f, 0.3f};  // coordinate codes
  float sof = 11.0f;
  std::vector<float> u{0.05f};  // one code: isotropic; six: anisotropic
  int exyz = 0;                 // 1-based index of the atom whose position this one shares
  int eadp = 0;                 // ... whose displacement parameters this one shares
  float eadp_fraction = 0.001f;
  bool coordinates = true;      // refined in the pass
  bool displacements = true;
};

struct Equivalent {
  int atom;
  std::array<double, 9> r;
  Vec t;
};

struct Snapshot {
  std::vector<std::array<double, 10>> atoms;
  std::vector<Vec> equivalents;
};

int afix_digit(float afix) { return static_cast<int>(std::fmod(std::fabs(afix), 10.0f)); }
bool riding_digit(int n) { return n == 3 || n == 4 || n == 7 || n == 8; }
bool riding_uiso(double c) { return std::fabs(c + 2.75) <= 2.25; }

// A model in a small A: cell, two scattering types (C, H), the atoms, the free variables,
// symmetry-equivalent records and connectivity lists; numbered by the pass numbering.
class Model {
 public:
  explicit Model(std::vector<float> fv = {1.0f, 0.4f, 0.7f, 0.25f}) : A(own_), fv_(std::move(fv)) {
    run_state = RunState{};
    own_.allocate(kALength);
    // Triclinic cell 10, 11, 12 A, 80, 100, 95 degrees: every term of the matrices is used.
    const double a = 10, b = 11, c = 12, pi = std::acos(-1.0);
    const double ca = std::cos(80 * pi / 180), cb = std::cos(100 * pi / 180), cg = std::cos(95 * pi / 180);
    const double sg = std::sin(95 * pi / 180);
    const double v = std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
    const double m[6] = {a, b * cg, c * cb, b * sg, c * (ca - cb * cg) / sg, c * v / sg};
    for (int k = 0; k < 6; ++k) A.real(kOrthMatrix + k) = static_cast<float>(m[k]);
    for (int k = 0; k < 6; ++k) m_[k] = A.real(kOrthMatrix + k);
    invert();
    for (int k = 0; k < 3; ++k) A.real(kUeqFactors + k) = 1.0f / 3.0f;
    A.real(kExtiSwatG) = -9.0e9f;
    A.real(kSwatU) = kNotGivenNegative;
  }

  // A model read elsewhere and numbered by the pass: the atoms, bonds and symmetry copies as
  // they stand in A (the inverse matrix is formed here, as the reflection input would).
  explicit Model(WorkArray& external) : A(external) {
    const RunState& rs = run_state;
    first_atom_ = first_atom_record(rs);
    for (int k = 0; k < 6; ++k) m_[k] = A.real(kOrthMatrix + k);
    invert();
    for (Word m = 1; m <= free_variable_count(rs); ++m) fv_.push_back(A.real(free_variable_word(m, rs)));
    for (const AtomView atom : atom_records(A, rs)) {
      const Word q = atom.base();
      AtomSpec sp;
      sp.hydrogen = atom.sfac_record() == rs.first_h_sfac;
      sp.afix = atom.word(kAtomAfixWord);
      sp.part = static_cast<int>(nint(atom.word(kAtomPartWord)));
      sp.u.assign(atom.anisotropic() ? 6 : 1, atom.code(5));
      const AtomRefine r = atom_refine(A, q);
      sp.exyz = r.exyz_master ? index_of(r.exyz_master) : 0;
      sp.coordinates = r.coordinates;
      sp.displacements = r.displacements;
      const double e = std::fabs(atom.word(kAtomEadpWord));
      sp.eadp = std::trunc(e) >= 1 ? index_of(static_cast<Word>(std::trunc(e))) : 0;
      sp.eadp_fraction = static_cast<float>(e - std::trunc(e));
      specs_.push_back(sp);
      bonds_.emplace_back();
      const Word start = static_cast<Word>(atom.word(kAtomConnListWord));
      for (Word k = start + 1; start > 0; ++k) {
        bonds_.back().push_back(static_cast<Word>(std::fabs(A.real(k))));
        if (A.real(k) < 0) break;
      }
    }
    for (const SymequivView copy : symequiv_records(A, rs)) {
      Equivalent e{index_of(copy.source_atom()), {}, {}};
      for (int k = 0; k < 9; ++k) e.r[static_cast<std::size_t>(k)] = copy.rotation(k / 3 + 1, k % 3 + 1);
      for (int k = 0; k < 3; ++k) e.t[static_cast<std::size_t>(k)] = copy.translation(k + 1);
      equivalents_.push_back(e);
      external_equivalents_.push_back(copy.base());
    }
  }
  void set_parameter_count(Word n) { n_ = n; }

  int add(const AtomSpec& s) {
    specs_.push_back(s);
    bonds_.emplace_back();
    return static_cast<int>(specs_.size());
  }
  // Appends `to` to the connectivity list of `from` (in call order).
  void bond(int from, int to) { bonds_[static_cast<std::size_t>(from - 1)].push_back(pointer(to)); }
  void bonds(int from, std::initializer_list<int> to) {
    for (int t : to) bond(from, t);
  }
  int add_equivalent(int atom, const std::array<double, 9>& r, const Vec& t) {
    equivalents_.push_back({atom, r, t});
    return static_cast<int>(equivalents_.size());
  }

  Word pointer(int i) const { return first_atom_ + kAtomWords * (i - 1); }
  int index_of(Word p) const { return static_cast<int>((p - first_atom_) / kAtomWords) + 1; }
  Word equivalent_pointer(int e) const {
    if (!external_equivalents_.empty()) return external_equivalents_[static_cast<std::size_t>(e - 1)];
    return kEquivalentBase + kSymequivWords * (e - 1);
  }
  int atom_count() const { return static_cast<int>(specs_.size()); }
  int equivalent_count() const { return static_cast<int>(equivalents_.size()); }

  // Writes the records and runs the numbering of a pass; returns the number of parameters.
  Word prepare() {
    RunState& rs = run_state;
    rs.sfac_last = kSfacHydrogen;
    rs.first_h_sfac = static_cast<int>(kSfacHydrogen);
    rs.atom_last = pointer(atom_count());
    rs.fvar_base = kFvarBase;
    rs.fvar_last = kFvarBase + static_cast<Word>(fv_.size());
    for (std::size_t m = 0; m < fv_.size(); ++m) A.real(kFvarBase + 1 + static_cast<Word>(m)) = fv_[m];
    Word list = kConnectivityBase;
    for (int i = 1; i <= atom_count(); ++i) {
      const AtomSpec& s = specs_[static_cast<std::size_t>(i - 1)];
      AtomView atom(A, pointer(i));
      const float sfac = static_cast<float>(s.hydrogen ? kSfacHydrogen : kSfacCarbon) + kIntegerFraction;
      atom.word(kAtomSfacWord) = s.u.size() == 6 ? -sfac : sfac;
      atom.word(kAtomAfixWord) = s.afix;
      for (int k = 0; k < 3; ++k) atom.code(k + 1) = s.xyz[static_cast<std::size_t>(k)];
      atom.code(4) = s.sof;
      for (std::size_t k = 0; k < s.u.size(); ++k) atom.code(5 + static_cast<int>(k)) = s.u[k];
      atom.word(kAtomPartWord) = static_cast<float>(s.part) * kPartFactor;
      atom.word(kAtomEadpWord) = static_cast<float>(s.eadp ? pointer(s.eadp) : 0) + s.eadp_fraction;
      set_atom_refine(A, pointer(i), {s.exyz ? pointer(s.exyz) : 0, s.coordinates, s.displacements});
      const std::vector<Word>& n = bonds_[static_cast<std::size_t>(i - 1)];
      atom.word(kAtomConnListWord) = n.empty() ? 0.0f : static_cast<float>(list);
      for (std::size_t k = 0; k < n.size(); ++k) {
        const float p = static_cast<float>(n[k]);
        A.real(++list) = k + 1 == n.size() ? -p : p;
      }
    }
    AuxRecord aux;
    const PassNumbering numbering = number_pass_parameters(A, aux, 1, 1000);
    for (int e = 1; e <= equivalent_count(); ++e) {
      const Equivalent& q = equivalents_[static_cast<std::size_t>(e - 1)];
      const SymequivView copy(A, equivalent_pointer(e));
      copy.source_atom_word() = static_cast<float>(pointer(q.atom)) + kIntegerFraction;
      const Vec x = position(pointer(q.atom));
      for (int i = 0; i < 3; ++i) {
        double v = q.t[static_cast<std::size_t>(i)];
        for (int j = 0; j < 3; ++j) {
          copy.rotation(i + 1, j + 1) = static_cast<float>(q.r[static_cast<std::size_t>(3 * i + j)]);
          v += q.r[static_cast<std::size_t>(3 * i + j)] * x[static_cast<std::size_t>(j)];
        }
        copy.coordinate(i + 1) = static_cast<float>(v);
      }
    }
    rs.symequiv_last = equivalent_count() ? equivalent_pointer(equivalent_count()) : rs.fvar_last;
    n_ = numbering.n;
    return n_;
  }

  Word parameter_count() const { return n_; }
  Word fv_count() const { return static_cast<Word>(fv_.size()); }

  // The model after parameter k has been shifted by h, by the shift rules of a cycle.
  Snapshot evaluate(Word k, double h) const {
    auto delta = [&](Word j) { return j == k ? h : 0.0; };
    std::vector<double> fv(fv_.size() + 1);
    for (std::size_t m = 1; m <= fv_.size(); ++m) fv[m] = fv_[m - 1] + delta(static_cast<Word>(m));
    Snapshot s;
    s.atoms.resize(specs_.size());
    Word num = fv_count();
    Vec h_pos{}, g_shift{}, t_shift{}, origin{};
    double size = 0, rot[3] = {0, 0, 0}, dist = 0, tors = 0;
    int h_setter = 0;
    bool previous_riding = false;
    int previous_part = 0;
    for (int i = 1; i <= atom_count(); ++i) {
      const AtomSpec& sp = specs_[static_cast<std::size_t>(i - 1)];
      const Word q = pointer(i);
      std::array<double, 10>& v = s.atoms[static_cast<std::size_t>(i - 1)];
      for (int j = 0; j < 10; ++j) v[static_cast<std::size_t>(j)] = ConstAtomView(A, q).value(j + 1);
      const Vec old{v[0], v[1], v[2]};
      const int n = afix_digit(sp.afix);
      const bool aniso = sp.u.size() == 6;
      const int nvalues = aniso ? 10 : 5;
      const bool riding = riding_digit(n) && sp.coordinates;
      const bool continues = riding && previous_riding && sp.part == previous_part;
      previous_riding = riding;
      previous_part = sp.part;
      // Group parameters, before the atom's own ones.
      if (sp.exyz == 0 && n != 1 && sp.coordinates) {
        if (n == 9 || n == 6) {
          size = n == 9 ? delta(++num) : 0.0;
          for (double& r : rot) r = delta(++num);
        } else if (riding && !continues) {
          if (n == 4) dist = 10 * delta(++num);
          if (n == 7) tors = 10 * delta(++num);
          if (n == 8) {
            tors = 10 * delta(++num);
            dist = 10 * delta(++num);
          }
        }
      }
      // Own parameters: the range the numbering gives them numbers in.
      int first = (!sp.coordinates || sp.exyz) ? 4 : 1;
      int last = aniso ? 10 : (riding_uiso(sp.u[0]) ? 4 : 5);
      if (!sp.displacements) last = 3;
      if (sp.eadp) last = std::min(last, 4);
      if (n == 2) last = 3;
      if (n != 0 && n != 2 && n != 6 && n != 9) first = 4;
      if (n == 1) last = 0;
      std::array<Word, 11> number{};
      for (int j = first; j <= last; ++j)
        if (std::fabs(code(q, j)) < 5 && !(j == 5 && !aniso && riding_uiso(code(q, j)))) number[static_cast<std::size_t>(j)] = ++num;
      for (int j = first; j <= std::min(last, nvalues); ++j) {
        double& value = v[static_cast<std::size_t>(j - 1)];
        const double c = code(q, j);
        if (c >= 1.0e6) {
          const int p = static_cast<int>(std::trunc(c * 1e-6 + 0.5)) % 10;
          const double kq = std::trunc(c * 1e-7 + 0.05);
          const double t = std::trunc((c * 1e-5 - 10.0 * p - 100.0 * kq) * 48.1);
          value = t / 48 + (p == 0 ? 0.0 : (0.5 * kq - 2.5) * v[static_cast<std::size_t>(p - 1)]);
        } else if (std::fabs(c) < 5) {
          if (number[static_cast<std::size_t>(j)]) value = c + delta(number[static_cast<std::size_t>(j)]);
        } else {
          const Word m = static_cast<Word>(std::trunc((std::fabs(c) + 5) * 0.1));
          if (m >= 2) {
            const double p = c + 5 >= 0 ? std::fmod(c + 5, 10.0) - 5 : std::fmod(c + 5, 10.0) + 5;
            value = c > 0 ? p * fv[static_cast<std::size_t>(m)] : -p * (1 - fv[static_cast<std::size_t>(m)]);
          }
        }
      }
      if (sp.eadp && sp.eadp_fraction <= 0.1f)
        for (int j = 5; j <= nvalues; ++j)
          v[static_cast<std::size_t>(j - 1)] = s.atoms[static_cast<std::size_t>(sp.eadp - 1)][static_cast<std::size_t>(j - 1)];
      // Position.
      Vec pos = old;
      const Vec decoded{v[0], v[1], v[2]};
      if (sp.exyz) {
        const auto& master = s.atoms[static_cast<std::size_t>(sp.exyz - 1)];
        pos = {master[0], master[1], master[2]};
      } else if (!sp.coordinates) {
        pos = old;
      } else if (n == 1) {
        h_pos = old;
        g_shift = {0, 0, 0};
        h_setter = i;
      } else if (n < 3) {
        pos = decoded;
        g_shift = sub(decoded, old);
        h_pos = pos;
        h_setter = i;
      } else if (n == 6 || n == 9) {
        t_shift = sub(decoded, old);
        origin = decoded;
        pos = decoded;
        g_shift = t_shift;
        h_pos = pos;
        h_setter = i;
      } else if (n == 5) {
        pos = rigid(old, t_shift, origin, size, rot);
        g_shift = sub(pos, old);
        h_pos = pos;
        h_setter = i;
      } else {
        const bool on_member = afix_digit(specs_[static_cast<std::size_t>(h_setter - 1)].afix) == 5;
        pos = on_member ? rigid(old, t_shift, origin, size, rot) : vadd(old, g_shift);
        if (n == 4 || n == 8) pos = vadd(h_pos, scale(sub(pos, h_pos), 1 + dist));
        if (n == 7 || n == 8) pos = torsion(pos, h_pos, axis_atom(h_setter, s, i), tors);
      }
      v[0] = pos[0];
      v[1] = pos[1];
      v[2] = pos[2];
    }
    for (const Equivalent& e : equivalents_) {
      const auto& x = s.atoms[static_cast<std::size_t>(e.atom - 1)];
      Vec y = e.t;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) y[static_cast<std::size_t>(i)] += e.r[static_cast<std::size_t>(3 * i + j)] * x[static_cast<std::size_t>(j)];
      s.equivalents.push_back(y);
    }
    return s;
  }

  WorkArray own_;
  WorkArray& A;

 private:
  void invert() {
    inv_[0] = 1 / m_[0];
    inv_[1] = -m_[1] / (m_[0] * m_[3]);
    inv_[2] = (m_[1] * m_[4] - m_[2] * m_[3]) / (m_[0] * m_[3] * m_[5]);
    inv_[3] = 1 / m_[3];
    inv_[4] = -m_[4] / (m_[3] * m_[5]);
    inv_[5] = 1 / m_[5];
    for (int k = 0; k < 6; ++k) {
      A.real(kInvOrthMatrix + k) = static_cast<float>(inv_[k]);
      run_state.inv_orth_matrix[static_cast<std::size_t>(k)] = static_cast<float>(inv_[k]);
    }
  }

  double code(Word q, int j) const { return ConstAtomView(A, q).code(j); }
  // Position of an atom or of a symmetry copy (after the atom list).
  Vec position(Word q) const {
    if (q > run_state.atom_last) {
      const ConstSymequivView copy(A, q);
      return {copy.x(), copy.y(), copy.z()};
    }
    const ConstAtomView atom(A, q);
    return {atom.x(), atom.y(), atom.z()};
  }
  Vec cart(const Vec& f) const {
    return {m_[0] * f[0] + m_[1] * f[1] + m_[2] * f[2], m_[3] * f[1] + m_[4] * f[2], m_[5] * f[2]};
  }
  Vec frac(const Vec& c) const {
    return {inv_[0] * c[0] + inv_[1] * c[1] + inv_[2] * c[2], inv_[3] * c[1] + inv_[4] * c[2], inv_[5] * c[2]};
  }

  // Rigid-group transform: translation of the head, size about it, then turns about the
  // Cartesian x, y and z axes.
  Vec rigid(const Vec& p, const Vec& t, const Vec& o, double size, const double* rot) const {
    const Vec x2 = vadd(o, scale(sub(vadd(p, t), o), 1 + size));
    Vec d = cart(sub(x2, o));
    double c = std::cos(rot[0]), s = std::sin(rot[0]);
    d = {d[0], c * d[1] - s * d[2], s * d[1] + c * d[2]};
    c = std::cos(rot[1]), s = std::sin(rot[1]);
    d = {c * d[0] + s * d[2], d[1], c * d[2] - s * d[0]};
    c = std::cos(rot[2]), s = std::sin(rot[2]);
    d = {c * d[0] - s * d[1], s * d[0] + c * d[1], d[2]};
    return vadd(o, frac(d));
  }

  // Current position of the first neighbour of atom `setter` that is not a hydrogen.
  std::optional<Vec> axis_atom(int setter, const Snapshot& s, int current) const {
    for (const Word p : bonds_[static_cast<std::size_t>(setter - 1)]) {
      if (p > run_state.atom_last) {  // a symmetry copy: its parent's type, its own position
        const int source = index_of(ConstSymequivView(A, p).source_atom());
        if (specs_[static_cast<std::size_t>(source - 1)].hydrogen) continue;
        return position(p);
      }
      const int n = index_of(p);
      if (specs_[static_cast<std::size_t>(n - 1)].hydrogen) continue;
      if (n < current) {
        const auto& a = s.atoms[static_cast<std::size_t>(n - 1)];
        return Vec{a[0], a[1], a[2]};
      }
      return position(pointer(n));
    }
    return std::nullopt;
  }

  // Turn about the bond from h to a by the arc length tors (A) at the atom's distance from it.
  Vec torsion(const Vec& p, const Vec& h, const std::optional<Vec>& a, double tors) const {
    if (!a) return p;
    const Vec u = cart(sub(p, h)), v = cart(sub(*a, h));
    const Vec foot = scale(v, dot(u, v) / dot(v, v));
    const Vec w = sub(u, foot);
    const double r = std::sqrt(dot(w, w));
    const Vec nv = cross(u, v);
    const double ln = std::sqrt(dot(nv, nv));
    if (ln < 0.01 || r < 0.01) return p;
    const double phi = tors / r;
    const Vec turned = vadd(vadd(foot, scale(w, std::cos(phi))), scale(nv, std::sin(phi) * r / ln));
    return vadd(h, frac(turned));
  }

  std::vector<float> fv_;
  std::vector<AtomSpec> specs_;
  std::vector<std::vector<Word>> bonds_;  // connectivity lists: atom or symmetry-copy pointers
  std::vector<Word> external_equivalents_;
  Word first_atom_ = kFirstAtom;
  std::vector<Equivalent> equivalents_;
  double m_[6] = {}, inv_[6] = {};
  Word n_ = 0;
};

void expect_list_in_range(const SparseDerivatives& s, Word n, const std::string& what) {
  for (int k = 0; k < s.n; ++k) {
    EXPECT_GE(s.parameter[static_cast<std::size_t>(k)], 1) << what;
    EXPECT_LE(s.parameter[static_cast<std::size_t>(k)], n) << what;
  }
}

// Every coefficient of every atom and symmetry copy against the central difference of every
// parameter (absent entries count as 0).
void expect_chain_rules_match_finite_differences(Model& model, bool numbered = false) {
  const Word n = numbered ? model.parameter_count() : model.prepare();
  ASSERT_GT(n, model.fv_count());
  std::vector<CoordinateDerivatives> dx(static_cast<std::size_t>(model.atom_count()));
  std::vector<DisplacementDerivatives> du(static_cast<std::size_t>(model.atom_count()));
  std::vector<CoordinateDerivatives> dq(static_cast<std::size_t>(model.equivalent_count()));
  for (int i = 1; i <= model.atom_count(); ++i) {
    dx[static_cast<std::size_t>(i - 1)] = coordinate_derivatives(model.A, model.pointer(i));
    du[static_cast<std::size_t>(i - 1)] = displacement_derivatives(model.A, model.pointer(i));
    for (int a = 0; a < 3; ++a) expect_list_in_range(dx[static_cast<std::size_t>(i - 1)].axis(a), n, "atom " + std::to_string(i));
  }
  for (int e = 1; e <= model.equivalent_count(); ++e) {
    dq[static_cast<std::size_t>(e - 1)] = coordinate_derivatives(model.A, model.equivalent_pointer(e));
  }

  for (Word k = 1; k <= n; ++k) {
    const Snapshot plus = model.evaluate(k, kStep), minus = model.evaluate(k, -kStep);
    auto fd = [&](double p, double m) { return (p - m) / (2 * kStep); };
    for (int i = 1; i <= model.atom_count(); ++i) {
      const auto& p = plus.atoms[static_cast<std::size_t>(i - 1)];
      const auto& m = minus.atoms[static_cast<std::size_t>(i - 1)];
      for (int a = 0; a < 3; ++a) {
        const double want = fd(p[static_cast<std::size_t>(a)], m[static_cast<std::size_t>(a)]);
        EXPECT_NEAR(dx[static_cast<std::size_t>(i - 1)].axis(a).of(static_cast<std::int32_t>(k)), want,
                    kTolerance * (1 + std::fabs(want)))
            << "atom " << i << " coordinate " << a + 1 << " parameter " << k;
      }
      const DisplacementDerivatives& u = du[static_cast<std::size_t>(i - 1)];
      for (int pos = 1; pos <= kDisplacementPositions; ++pos) {
        const auto j = static_cast<std::size_t>(pos - 1);
        const double got = u.parameter[j] == static_cast<std::int32_t>(k) ? u.coefficient[j] : 0.0;
        const double want = fd(p[j + 3], m[j + 3]);
        EXPECT_NEAR(got, want, kTolerance * (1 + std::fabs(want))) << "atom " << i << " position " << pos << " parameter " << k;
      }
    }
    for (int e = 1; e <= model.equivalent_count(); ++e) {
      for (int a = 0; a < 3; ++a) {
        const auto ia = static_cast<std::size_t>(a);
        const double want = fd(plus.equivalents[static_cast<std::size_t>(e - 1)][ia], minus.equivalents[static_cast<std::size_t>(e - 1)][ia]);
        EXPECT_NEAR(dq[static_cast<std::size_t>(e - 1)].axis(a).of(static_cast<std::int32_t>(k)), want,
                    kTolerance * (1 + std::fabs(want)))
            << "equivalent " << e << " coordinate " << a + 1 << " parameter " << k;
      }
    }
  }
}

AtomSpec at(float x, float y, float z) {
  AtomSpec s;
  s.xyz = {x, y, z};
  return s;
}
AtomSpec hydrogen(float afix, float x, float y, float z, float u = -1.2f) {
  AtomSpec s = at(x, y, z);
  s.hydrogen = true;
  s.afix = afix;
  s.u = {u};
  return s;
}
AtomSpec aniso(AtomSpec s, std::vector<float> u = {0.04f, 0.05f, 0.06f, 0.004f, 0.003f, 0.002f}) {
  s.u = std::move(u);
  return s;
}

TEST(AtomDerivatives, free_variables_and_own_parameters_match_finite_differences) {
  Model m;
  m.add(at(0.1f, 0.2f, 0.3f));
  AtomSpec tied = at(10.15f, 0.25f, 20.5f);  // x fixed, y free, z = 0.5 FV(2)
  tied.sof = 21.0f;                          // FV(2)
  tied.u = {30.08f};                         // 0.08 FV(3)
  m.add(tied);
  AtomSpec complement = at(-20.5f, 31.0f, -41.0f);  // 0.5 (1 - FV(2)), FV(3), 1 - FV(4)
  complement.sof = -21.0f;
  complement.u = {-30.05f};  // 0.05 (1 - FV(3)) in the Uiso place
  m.add(complement);
  AtomSpec free_sof = aniso(at(0.4f, 0.45f, 0.5f), {0.04f, 0.05f, 31.0f, -20.01f, 0.003f, 10.002f});
  free_sof.sof = 0.9f;
  m.add(free_sof);
  AtomSpec no_xyz = at(0.6f, 0.1f, 21.0f);  // a pass that refines displacement parameters only
  no_xyz.coordinates = false;
  m.add(no_xyz);
  AtomSpec no_u = at(0.7f, 0.2f, 0.1f);
  no_u.displacements = false;
  no_u.sof = 31.0f;
  m.add(no_u);
  expect_chain_rules_match_finite_differences(m);
}

TEST(AtomDerivatives, special_position_relations_match_finite_differences) {
  Model m;
  // x, x, x on a threefold axis along the body diagonal.
  m.add(aniso(at(0.1f, special_code(1, 1.0, 0.0), special_code(1, 1.0, 0.0)),
              {0.05f, special_code(5, 1.0, 0), special_code(5, 1.0, 0), 0.01f, special_code(8, 1.0, 0),
               special_code(8, 1.0, 0)}));
  // Twofold axis along b: x = 0, z = 1/4, U23 = U12 = 0.
  m.add(aniso(at(special_code(0, 0.0, 0.0), 0.2f, special_code(0, 0.0, 0.25)),
              {0.04f, 0.05f, 0.06f, kZeroCode, 0.01f, kZeroCode}));
  // y = 0.5 x + 1/4, z = y; hexagonal U: U22 = U11, U12 = 0.5 U11, U13 = U23 = 0.
  const int c3 = m.add(aniso(at(0.3f, special_code(1, 0.5, 0.25), special_code(2, 1.0, 0.0)),
                             {0.04f, special_code(5, 1.0, 0), 0.06f, kZeroCode, kZeroCode, special_code(5, 0.5, 0)}));
  // A hydrogen riding on the special-position atom follows its relations.
  m.add(at(0.5f, 0.5f, 0.5f));
  const int h = m.add(hydrogen(43.0f, 0.36f, 0.42f, 0.35f));
  m.bonds(c3, {h, 4});
  expect_chain_rules_match_finite_differences(m);
}

TEST(AtomDerivatives, riding_and_rotating_groups_match_finite_differences) {
  Model m;
  const int c1 = m.add(aniso(at(0.20f, 0.30f, 0.40f)));
  const int c2 = m.add(at(0.32f, 0.36f, 0.46f));
  AtomSpec h2a_spec = hydrogen(137.0f, 0.40f, 0.30f, 0.50f);
  h2a_spec.sof = 0.9f;  // an own parameter between the group parameter and the next riders
  const int h2a = m.add(h2a_spec);
  const int h2b = m.add(hydrogen(137.0f, 0.36f, 0.44f, 0.42f));
  const int h2c = m.add(hydrogen(137.0f, 0.30f, 0.40f, 0.56f, -1.5f));
  m.bonds(c2, {h2a, c1, h2b, h2c});  // the torsion axis skips the hydrogen listed first
  m.bonds(c1, {c2});
  const int c3 = m.add(at(0.10f, 0.25f, 0.32f));
  const int h3 = m.add(hydrogen(44.0f, 0.05f, 0.18f, 0.30f));
  m.bonds(c3, {c1, h3});
  const int o4 = m.add(at(0.12f, 0.40f, 0.45f));
  const int h4 = m.add(hydrogen(88.0f, 0.06f, 0.46f, 0.47f));
  m.bonds(o4, {c1, h4});
  // A methyl whose carbon has no non-hydrogen neighbour: no torsion axis.
  const int c5 = m.add(at(0.60f, 0.60f, 0.60f));
  const int h5a = m.add(hydrogen(137.0f, 0.66f, 0.62f, 0.66f));
  const int h5b = m.add(hydrogen(137.0f, 0.55f, 0.68f, 0.62f));
  m.bonds(c5, {h5a, h5b});
  // Two disordered methyl hydrogens in different PARTs: each rotates on its own parameter.
  const int c7 = m.add(at(0.80f, 0.20f, 0.10f));
  AtomSpec h7a = hydrogen(137.0f, 0.86f, 0.22f, 0.16f);
  h7a.part = 1;
  AtomSpec h7b = hydrogen(137.0f, 0.75f, 0.28f, 0.12f);
  h7b.part = 2;
  m.add(h7a);
  m.add(h7b);
  m.bonds(c7, {c1});
  // AFIX 1 (fixed) atom with a rider, and an AFIX 2 atom (coordinates only).
  AtomSpec fixed = at(0.5f, 0.1f, 0.8f);
  fixed.afix = 1.0f;
  m.add(fixed);
  m.add(hydrogen(33.0f, 0.56f, 0.12f, 0.82f));
  AtomSpec afix2 = at(0.45f, 0.9f, 0.9f);
  afix2.afix = 2.0f;
  m.add(afix2);
  m.add(hydrogen(33.0f, 0.40f, 0.95f, 0.92f));
  expect_chain_rules_match_finite_differences(m);

  // The methyl on C5 has a torsion parameter but no axis: its hydrogens carry only C5's terms.
  const CoordinateDerivatives d = coordinate_derivatives(m.A, m.pointer(h5b));
  const CoordinateDerivatives pivot = coordinate_derivatives(m.A, m.pointer(c5));
  for (int a = 0; a < 3; ++a) EXPECT_EQ(d.axis(a).n, pivot.axis(a).n);
}

AtomSpec with_afix(AtomSpec s, float afix) {
  s.afix = afix;
  return s;
}

// A group on an AFIX 66 pivot with a hydrogen riding on a member (distance parameter), then a
// group on an AFIX 69 pivot (size parameter) with riding and rotating hydrogens on its members.
void add_rigid_groups(Model& m) {
  m.add(with_afix(at(0.30f, 0.30f, 0.30f), 66.0f));
  m.add(with_afix(at(0.42f, 0.31f, 0.33f), 65.0f));
  const int c13 = m.add(with_afix(at(0.47f, 0.42f, 0.36f), 65.0f));
  const int h13 = m.add(hydrogen(44.0f, 0.56f, 0.43f, 0.38f));
  m.add(with_afix(at(0.40f, 0.52f, 0.37f), 65.0f));
  m.add(with_afix(at(0.28f, 0.50f, 0.33f), 65.0f));
  m.bonds(c13, {h13});
  m.add(with_afix(aniso(at(0.70f, 0.20f, 0.60f)), 69.0f));
  const int c22 = m.add(with_afix(at(0.80f, 0.24f, 0.66f), 95.0f));
  m.add(hydrogen(33.0f, 0.86f, 0.20f, 0.70f));
  const int c23 = m.add(with_afix(at(0.76f, 0.34f, 0.70f), 95.0f));
  const int h23a = m.add(hydrogen(137.0f, 0.70f, 0.40f, 0.66f));
  const int h23b = m.add(hydrogen(137.0f, 0.83f, 0.38f, 0.72f));
  const int h23c = m.add(hydrogen(137.0f, 0.74f, 0.33f, 0.79f));
  m.bonds(c23, {h23a, c22, h23b, h23c});
}

TEST(AtomDerivatives, rigid_groups_with_size_and_riders_match_finite_differences) {
  Model m;
  add_rigid_groups(m);
  expect_chain_rules_match_finite_differences(m);
}

TEST(AtomDerivatives, symmetry_copies_match_finite_differences) {
  Model m;
  const int c1 = m.add(aniso(at(0.20f, 0.30f, 0.40f)));
  AtomSpec c2s = at(0.32f, 0.36f, 20.5f);
  c2s.sof = 21.0f;
  const int c2 = m.add(c2s);
  const int h2a = m.add(hydrogen(137.0f, 0.40f, 0.30f, 0.50f));
  const int h2b = m.add(hydrogen(137.0f, 0.36f, 0.44f, 0.42f));
  m.bonds(c2, {c1, h2a, h2b});
  add_rigid_groups(m);
  const std::array<double, 9> twofold_b{-1, 0, 0, 0, 1, 0, 0, 0, -1};
  const std::array<double, 9> threefold_c{0, -1, 0, 1, -1, 0, 0, 0, 1};
  m.add_equivalent(c1, twofold_b, {0.0, 0.0, 0.5});
  m.add_equivalent(c2, threefold_c, {1.0, 0.0, 0.0});
  m.add_equivalent(h2b, threefold_c, {0.0, 1.0, 0.0});
  // Atoms of add_rigid_groups, numbered from h2b + 1: a member of the AFIX 66 group, the
  // hydrogen riding on a member of the sized group and a rotating hydrogen on another member.
  m.add_equivalent(h2b + 2, twofold_b, {1.0, 0.0, 0.5});
  m.add_equivalent(h2b + 9, threefold_c, {0.0, 0.0, 1.0});
  m.add_equivalent(h2b + 11, twofold_b, {0.0, 0.0, 0.0});
  expect_chain_rules_match_finite_differences(m);

  // A twofold axis along b reverses the signs of the x and z lists of the generating atom.
  const CoordinateDerivatives atom = coordinate_derivatives(m.A, m.pointer(c1));
  const CoordinateDerivatives copy = coordinate_derivatives(m.A, m.equivalent_pointer(1));
  ASSERT_EQ(copy.x.n, atom.x.n);
  ASSERT_EQ(copy.z.n, atom.z.n);
  for (int k = 0; k < atom.x.n; ++k) EXPECT_FLOAT_EQ(copy.x.of(atom.x.parameter[k]), -atom.x.coefficient[k]);
  for (int k = 0; k < atom.y.n; ++k) EXPECT_FLOAT_EQ(copy.y.of(atom.y.parameter[k]), atom.y.coefficient[k]);
  for (int k = 0; k < atom.z.n; ++k) EXPECT_FLOAT_EQ(copy.z.of(atom.z.parameter[k]), -atom.z.coefficient[k]);
}

TEST(AtomDerivatives, shared_positions_and_displacements_match_finite_differences) {
  Model m;
  AtomSpec master = aniso(at(0.20f, 0.30f, 0.40f));
  master.sof = 0.8f;
  const int c1 = m.add(master);
  AtomSpec shares_xyz = aniso(at(0.20f, 0.30f, 0.40f));
  shares_xyz.exyz = c1;
  shares_xyz.sof = 0.6f;
  m.add(shares_xyz);
  AtomSpec shares_u = aniso(at(0.5f, 0.1f, 0.2f));
  shares_u.eadp = c1;
  shares_u.sof = 21.0f;
  m.add(shares_u);
  const int c4 = m.add(at(0.6f, 0.6f, 0.1f));
  AtomSpec shares_uiso = at(0.7f, 0.6f, 0.2f);
  shares_uiso.eadp = c4;
  m.add(shares_uiso);
  expect_chain_rules_match_finite_differences(m);
}


// The same check on a model read from instruction text, set up, connected by build_connectivity and numbered
// by the pass: real AFIX groups, connectivity lists (with a bond to a symmetry copy across the
// inversion centre) and free-variable codes as the reader stores them.
TEST(AtomDerivatives, model_read_from_instructions_matches_finite_differences) {
  testing::ReaderHarness h;
  const std::string ins = std::string(testing::kModelHeader) +
                          "L.S. 4\nFVAR 1.0 0.6 0.3\n"
                          "C1 1 0.10 0.20 0.30 11 0.04 0.05 0.06 0.004 0.003 0.002\n"
                          "O1 3 0.12 0.32 0.32 21 -30.05\n"
                          "C2 1 0.25 0.20 0.30 11 0.05\n"
                          "AFIX 137\nH2A 2 0.30 0.28 0.30 11 -1.5\nH2B 2 0.30 0.15 0.37 11 -1.5\n"
                          "H2C 2 0.30 0.15 0.23 11 -1.5\nAFIX 0\n"
                          "C3 1 0.05 0.10 0.25 11 0.05\n"
                          "AFIX 44\nH3 2 0.00 0.05 0.20 11 -1.2\nAFIX 0\n"
                          "O5 3 0.05 0.02 0.03 31 0.05\n"
                          "AFIX 147\nH5 2 0.12 0.05 0.05 11 -1.5\nAFIX 0\n"
                          "AFIX 69\nC11 1 0.739 0.6 0.6 11 0.05\nC12 1 0.6695 0.7095 0.6 11 0.05\n"
                          "C13 1 0.5305 0.7095 0.6 11 0.05\nC14 1 0.461 0.6 0.6 11 0.05\n"
                          "C15 1 0.5305 0.4905 0.6 11 0.05\nC16 1 0.6695 0.4905 0.6 11 0.05\nAFIX 0\n"
                          "HKLF 4\nEND\n";
  ASSERT_TRUE(testing::read_cleanly(h, ins));
  h.setup();
  h.run_connectivity();
  h.run_restraint_setup();
  WorkArray& A = h.work_array();
  RunState& rs = run_state;
  rs.basf_last = rs.restr_end;  // no BASF list, as the reflection input leaves it
  for (Word k = 0; k < 6; ++k) A.real(kUeqFactors + k) = k < 3 ? 1.0f / 3.0f : 0.0f;
  rs.cycle_counter = 1;
  select_pass_parameters(A, 1, false);
  link_exyz_eadp(A);
  const PassNumbering numbering = number_pass_parameters(A, h.aux_record(), 1, anisotropy_delay(A));
  Model m(A);
  m.set_parameter_count(numbering.n);
  ASSERT_GE(m.equivalent_count(), 1);
  expect_chain_rules_match_finite_differences(m, true);
}

// ------------------------------------------------------------------------------------------
// The list shapes of the common cases.

TEST(AtomDerivatives, fixed_coordinates_give_empty_lists_and_a_free_x_one_entry) {
  Model m;
  m.add(at(10.1f, 10.2f, 10.3f));
  const int free_x = m.add(at(0.4f, 10.2f, 10.3f));
  m.prepare();
  CoordinateDerivatives d = coordinate_derivatives(m.A, m.pointer(1));
  EXPECT_EQ(d.x.n + d.y.n + d.z.n, 0);
  d = coordinate_derivatives(m.A, m.pointer(free_x));
  ASSERT_EQ(d.x.n, 1);
  EXPECT_EQ(d.y.n + d.z.n, 0);
  EXPECT_EQ(d.x.parameter[0], atom_param_base(m.A, m.pointer(free_x)).last_group_number + 1);
  EXPECT_EQ(d.x.coefficient[0], 1.0f);
}

TEST(AtomDerivatives, riding_hydrogen_gets_exactly_the_pivot_terms) {
  Model m;
  const int c = m.add(at(0.3f, 21.0f, special_code(1, 1.0, 0.0)));
  const int h = m.add(hydrogen(33.0f, 0.35f, 0.45f, 0.3f));
  m.prepare();
  const CoordinateDerivatives dc = coordinate_derivatives(m.A, m.pointer(c));
  const CoordinateDerivatives dh = coordinate_derivatives(m.A, m.pointer(h));
  for (int a = 0; a < 3; ++a) {
    ASSERT_EQ(dh.axis(a).n, dc.axis(a).n);
    for (int k = 0; k < dc.axis(a).n; ++k) {
      EXPECT_EQ(dh.axis(a).parameter[k], dc.axis(a).parameter[k]);
      EXPECT_EQ(dh.axis(a).coefficient[k], dc.axis(a).coefficient[k]);
    }
  }
}

TEST(AtomDerivatives, rigid_member_gets_three_rotations_in_x_and_y_and_two_in_z) {
  Model m;
  m.add(with_afix(at(10.3f, 10.3f, 10.3f), 66.0f));  // pivot with fixed coordinates
  const int member = m.add(with_afix(at(0.42f, 0.31f, 0.33f), 65.0f));
  m.prepare();
  const CoordinateDerivatives d = coordinate_derivatives(m.A, m.pointer(member));
  EXPECT_EQ(d.x.n, 3);
  EXPECT_EQ(d.y.n, 3);
  EXPECT_EQ(d.z.n, 2);
}

TEST(AtomDerivatives, isotropic_atom_gives_sof_and_uiso_positions) {
  struct Case {
    float sof;
    float uiso;
    std::int32_t sof_param;  // relative to the atom's first own number after x, y, z
    std::int32_t u_param;
  };
  // Free sof and Uiso; fixed sof; sof on FV(2); a Uiso riding on the atom before.
  const Case cases[] = {{0.9f, 0.05f, 1, 2}, {11.0f, 0.05f, 0, 1}, {21.0f, 0.05f, -2, 1}, {0.9f, -1.2f, 1, 0}};
  for (const Case& c : cases) {
    Model m;
    m.add(at(0.1f, 0.1f, 0.1f));
    AtomSpec s = at(0.2f, 0.2f, 0.2f);
    s.sof = c.sof;
    s.u = {c.uiso};
    const int q = m.add(s);
    m.prepare();
    const DisplacementDerivatives d = displacement_derivatives(m.A, m.pointer(q));
    const std::int32_t first = static_cast<std::int32_t>(atom_param_base(m.A, m.pointer(q)).last_group_number) + 3;
    auto expected = [&](std::int32_t rel) { return rel > 0 ? first + rel : (rel < 0 ? -rel : 0); };
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(d.parameter[0], expected(c.sof_param)) << c.sof;
    EXPECT_EQ(d.parameter[1], expected(c.u_param)) << c.uiso;
    for (int k = 2; k < kDisplacementPositions; ++k) EXPECT_EQ(d.parameter[static_cast<std::size_t>(k)], 0);
  }
}

TEST(AtomDerivatives, eadp_master_with_riding_uiso_gives_a_parameter_only_when_flagged) {
  for (const float fraction : {0.001f, 0.2f}) {
    Model m;
    m.add(at(0.1f, 0.1f, 0.1f));
    const int master = m.add(hydrogen(0.0f, 0.2f, 0.2f, 0.2f, -1.5f));
    AtomSpec s = at(0.3f, 0.3f, 0.3f);
    s.eadp = master;
    s.eadp_fraction = fraction;
    const int q = m.add(s);
    m.prepare();
    const DisplacementDerivatives d = displacement_derivatives(m.A, m.pointer(q));
    if (fraction < 0.1f) {
      EXPECT_EQ(d.parameter[1], 0);
    } else {
      // The master's next number after its x, y, z (its sof is fixed).
      EXPECT_EQ(d.parameter[1], static_cast<std::int32_t>(atom_param_base(m.A, m.pointer(master)).last_group_number) + 4);
      EXPECT_FLOAT_EQ(d.coefficient[1], 1.5f);
    }
    EXPECT_EQ(d.count, 2);
  }
}

TEST(AtomDerivatives, bad_pointers_and_link_cycles_give_empty_lists) {
  Model m;
  const int a = m.add(at(0.1f, 0.2f, 0.3f));
  const int b = m.add(hydrogen(33.0f, 0.15f, 0.25f, 0.3f));
  m.prepare();
  for (const Word p : {Word{0}, Word{5}, kALength, kALength + 100}) {
    const CoordinateDerivatives d = coordinate_derivatives(m.A, p);
    const DisplacementDerivatives u = displacement_derivatives(m.A, p);
    EXPECT_EQ(d.x.n + d.y.n + d.z.n, 0);
    EXPECT_EQ(u.count, 0);
  }
  // Two atoms linked to each other (a corrupted link word) end after a bounded walk.
  PassAtomWords& wa = run_state.pass_atom_words[static_cast<std::size_t>(a - 1)];
  wa.link_atom = m.pointer(b);
  wa.link_kind = 1;
  const CoordinateDerivatives d = coordinate_derivatives(m.A, m.pointer(b));
  EXPECT_LE(d.x.n, kMaxCoordinateTerms);
}

}  // namespace
}  // namespace kramol
