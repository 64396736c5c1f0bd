// Derived geometry of the table records: values from hand geometry, parameter s.u.s against the
// analytic propagation of a hand-built inverse through the coordinate chain rule, the cell part
// with the lattice ties, the torsion wrap, planes, chiral volumes and the HTAB hydrogen search.
#include "solve/derived_geometry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/vec3.hpp"
#include "restraints/restraint_list.hpp"
#include "structure_factors/atom_derivatives.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

using Vec = Vec3;

constexpr Word kALength = 6000;
constexpr Word kFvarBase = 3000;
constexpr Word kRestraintBase = 3500;
constexpr Word kConnectivityBase = 4500;
constexpr double kDegrees = 57.29577951308232;
constexpr float kTestEsdScale = 1.3f;

struct Atom {
  std::string name;
  Vec x;
  bool hydrogen = false;
  bool fixed = false;  // coordinates fixed (codes 10 + x)
  float afix = 0.0f;
};

// A small model in A: one cell, the identity operator (others added by the test), types C and H,
// atoms numbered by the pass numbering, a restraint list of table records and an inverse in B.
class DerivedGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    run_state = RunState{};
    run_state.string_references.reset();
    ws.a_length = kALength;
    ws.A.allocate(kALength);
    SymopView identity(ws.A, kFirstSymop);
    for (int i = 1; i <= 3; ++i) identity.rotation(i, i) = 1.0f;
    run_state.symop_last = kFirstSymop;
    set_cell({9.0, 10.0, 11.0, 80.0, 95.0, 105.0}, {0, 0, 0, 0, 0, 0});
    ws.A.real(kLsCycles) = 1.1f;
    ws.A.real(kEsdScale) = kTestEsdScale;
    ws.A.real(kExtiSwatG) = kExtiNotGiven;
    ws.A.real(kSwatU) = kNotGivenNegative;
  }

  void set_cell(std::array<double, 6> cell, std::array<double, 6> su) {
    for (int i = 0; i < 6; ++i) {
      ws.A.real(kCellParams + i) = static_cast<float>(cell[static_cast<std::size_t>(i)]);
      ws.A.real(kCellSu + i) = static_cast<float>(su[static_cast<std::size_t>(i)]);
    }
    const double r = 1.0 / kDegrees;
    const double ca = std::cos(cell[3] * r), cb = std::cos(cell[4] * r), cg = std::cos(cell[5] * r);
    const double sg = std::sin(cell[5] * r);
    const double v = std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
    o_ = {cell[0], cell[1] * cg, cell[2] * cb, cell[1] * sg, cell[2] * (ca - cb * cg) / sg, cell[2] * v / sg};
    for (int k = 0; k < 6; ++k) ws.A.real(kOrthMatrix + k) = static_cast<float>(o_[static_cast<std::size_t>(k)]);
  }

  // A further symmetry operator (rotation by rows, no translation).
  void add_operator(const std::array<float, 9>& r) {
    run_state.symop_last += kSymopWords;
    SymopView op(ws.A, run_state.symop_last);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) op.rotation(i, j) = r[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
  }

  Vec cartesian(const Vec& f) const {
    return {o_[0] * f[0] + o_[1] * f[1] + o_[2] * f[2], o_[3] * f[1] + o_[4] * f[2], o_[5] * f[2]};
  }
  // d f / d(fractional) from d f / d(Cartesian): the transpose of the orthogonalisation.
  Vec to_fractional_gradient(const Vec& g) const {
    return {o_[0] * g[0], o_[1] * g[0] + o_[3] * g[1], o_[2] * g[0] + o_[4] * g[1] + o_[5] * g[2]};
  }

  // Writes the scattering types and atoms after the operators and numbers the pass.
  void build(const std::vector<Atom>& atoms) {
    RunState& rs = run_state;
    WorkArray& A = ws.A;
    MutableLattView lattice(A, first_lattice_entry(rs));
    lattice.sign() = 1.0f;
    for (int i = 1; i <= 3; ++i) lattice.stored(i) = kLattTranslationOffset;
    rs.latt_last = first_lattice_entry(rs);
    const Word carbon = first_sfac_record(rs), hydrogen = carbon + kSfacWords;
    SfacView(A, carbon).label_ref() = intern_name("C");
    SfacView(A, hydrogen).label_ref() = intern_name("H");
    rs.sfac_last = hydrogen;
    rs.first_h_sfac = static_cast<int>(hydrogen);
    rs.xray_h_sfac = static_cast<int>(hydrogen);
    atoms_ = atoms;
    rs.atom_last = pointer(static_cast<int>(atoms.size()));
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const Atom& a = atoms[i];
      AtomView atom(A, pointer(static_cast<int>(i) + 1));
      atom.name_ref() = intern_name(a.name);
      atom.sfac_word() = static_cast<float>(a.hydrogen ? hydrogen : carbon) + kIntegerFraction;
      atom.afix_word() = a.afix;
      for (int k = 1; k <= 3; ++k) {
        const float x = static_cast<float>(a.x[static_cast<std::size_t>(k - 1)]);
        atom.code(k) = a.fixed ? 10.0f + x : x;
        atom.coordinate(k) = x;
      }
      atom.code(4) = 11.0f;
      atom.value(4) = 1.0f;
      atom.code(5) = 10.05f;
      atom.u(1) = 0.05f;
      set_atom_refine(A, atom.base(), {0, true, true});
    }
    rs.fvar_base = kFvarBase;
    rs.fvar_last = kFvarBase + 1;
    A.real(kFvarBase + 1) = 1.0f;
    rs.symequiv_last = rs.fvar_last;
    AuxRecord aux;
    n_ = number_pass_parameters(A, aux, 1, 1000).n;
    rs.restr_base = kRestraintBase;
    next_record_ = kRestraintBase + 1;
  }

  Word pointer(int i) const { return first_atom_record(run_state) + kAtomWords * (i - 1); }

  // Appends a restraint record; returns its first word.
  Word record(int code, const std::vector<float>& body) {
    RestraintRecordView r(ws.A, next_record_);
    r.word(kRestrType) = restraint_type_word(code);
    r.word(kRestrLength) = static_cast<float>(body.size()) + kRestrHeaderWords + kIntegerFraction;
    for (std::size_t k = 0; k < body.size(); ++k) r.word(kRestrBody + static_cast<Word>(k)) = body[k];
    next_record_ = r.next();
    ws.A.real(next_record_) = 0.0f;  // ends the list
    return r.base();
  }
  float atom_word(int i) const { return static_cast<float>(pointer(i)) + kIntegerFraction; }

  // A symmetric, diagonally dominant inverse in B (so positive definite), element (i, j) = v(i, j).
  void load_inverse() {
    ws.b_length = n_ * (n_ + 3) / 2 + 10;
    ws.B.allocate(ws.b_length, 1);
    v_.assign(static_cast<std::size_t>(n_ * n_), 0.0);
    for (Word i = 1; i <= n_; ++i) {
      for (Word j = i; j <= n_; ++j) {
        const double e = i == j ? 1.0e-6 * (1.0 + 0.1 * static_cast<double>(i)) : 3.0e-8 * std::sin(1.0 + static_cast<double>(i * j));
        const float stored = static_cast<float>(e);
        ws.B.real(ls_matrix_word(n_, i, j)) = stored;
        v_[static_cast<std::size_t>((i - 1) * n_ + (j - 1))] = stored;
        v_[static_cast<std::size_t>((j - 1) * n_ + (i - 1))] = stored;
      }
    }
  }

  // s.u. of a quantity with Cartesian gradients g (one per atom) through the chain rule.
  double analytic_su(const std::vector<int>& atoms, const std::vector<Vec>& cartesian_gradients) const {
    std::vector<double> c(static_cast<std::size_t>(n_ + 1), 0.0);
    for (std::size_t k = 0; k < atoms.size(); ++k) {
      const Vec g = to_fractional_gradient(cartesian_gradients[k]);
      const CoordinateDerivatives d = coordinate_derivatives(ws.A, pointer(atoms[k]));
      for (int axis = 0; axis < 3; ++axis) {
        const SparseDerivatives& list = d.axis(axis);
        for (int t = 0; t < list.n; ++t)
          c[static_cast<std::size_t>(list.parameter[static_cast<std::size_t>(t)])] +=
              g[static_cast<std::size_t>(axis)] * list.coefficient[static_cast<std::size_t>(t)];
      }
    }
    double s = 0.0;
    for (Word i = 1; i <= n_; ++i)
      for (Word j = 1; j <= n_; ++j)
        s += c[static_cast<std::size_t>(i)] * c[static_cast<std::size_t>(j)] * v_[static_cast<std::size_t>((i - 1) * n_ + (j - 1))];
    return std::sqrt(s) * kTestEsdScale;
  }

  Vec cart(int i) const { return cartesian(atoms_[static_cast<std::size_t>(i - 1)].x); }
  float word(Word record, Word k) { return RestraintRecordView(ws.A, record).word(k); }

  Workspace ws;
  std::array<double, 6> o_{};
  std::vector<Atom> atoms_;
  std::vector<double> v_;
  Word n_ = 0;
  Word next_record_ = 0;
};

// Analytic gradients (Cartesian) of a distance, an angle at atom 1 (degrees) and a torsion angle.
std::vector<Vec> distance_gradient(const Vec& x1, const Vec& x2) {
  const Vec u = vec_scale(vec_sub(x2, x1), 1.0 / vec_length(vec_sub(x2, x1)));
  return {vec_scale(u, -1.0), u};
}
std::vector<Vec> angle_gradient(const Vec& x1, const Vec& x2, const Vec& x3) {
  const Vec u = vec_sub(x2, x1), w = vec_sub(x3, x1);
  const double lu = vec_length(u), lw = vec_length(w), c = vec_dot(u, w) / (lu * lw), s = std::sqrt(1 - c * c);
  const Vec g2 = vec_scale(vec_sub(vec_scale(w, 1.0 / (lu * lw)), vec_scale(u, c / (lu * lu))), -kDegrees / s);
  const Vec g3 = vec_scale(vec_sub(vec_scale(u, 1.0 / (lu * lw)), vec_scale(w, c / (lw * lw))), -kDegrees / s);
  return {vec_scale(vec_add(g2, g3), -1.0), g2, g3};
}
std::vector<Vec> torsion_gradient(const Vec& p1, const Vec& p2, const Vec& p3, const Vec& p4) {
  const Vec b1 = vec_sub(p2, p1), b2 = vec_sub(p3, p2), b3 = vec_sub(p4, p3);
  const Vec m = vec_cross(b1, b2), n = vec_cross(b2, b3);
  const double l2 = vec_dot(b2, b2), lb2 = std::sqrt(l2);
  const Vec g1 = vec_scale(m, -kDegrees * lb2 / vec_dot(m, m));
  const Vec g4 = vec_scale(n, kDegrees * lb2 / vec_dot(n, n));
  const double f1 = vec_dot(b1, b2) / l2, f3 = vec_dot(b3, b2) / l2;
  const Vec g2 = vec_sub(vec_scale(g4, f3), vec_scale(g1, 1.0 + f1));
  const Vec g3 = vec_sub(vec_scale(g1, f1), vec_scale(g4, 1.0 + f3));
  return {g1, g2, g3, g4};
}
// IUPAC torsion angle in degrees (positive for a clockwise turn seen along 2 -> 3).
double torsion_degrees(const Vec& p1, const Vec& p2, const Vec& p3, const Vec& p4) {
  const Vec b1 = vec_sub(p2, p1), b2 = vec_sub(p3, p2), b3 = vec_sub(p4, p3);
  const Vec m = vec_cross(b1, b2), n = vec_cross(b2, b3);
  return std::atan2(vec_dot(vec_cross(m, n), b2) / vec_length(b2), vec_dot(m, n)) * kDegrees;
}

TEST_F(DerivedGeometry, distance_angle_and_torsion_sus_follow_the_inverse_through_the_chain_rule) {
  build({{"C1", {0.10, 0.20, 0.30}}, {"C2", {0.25, 0.22, 0.33}}, {"C3", {0.08, 0.35, 0.28}}, {"C4", {0.31, 0.33, 0.41}}});
  load_inverse();
  const Word bond = record(47, {atom_word(1), atom_word(2), 0, -1, atom_word(3), 0, -1, 0, -1});
  const Word conf = record(52, {1.9f, 170.0f, atom_word(3), atom_word(1), atom_word(2), atom_word(4), 0, -1});
  compute_derived_geometry(ws, n_);

  const Vec x1 = cart(1), x2 = cart(2), x3 = cart(3), x4 = cart(4);
  struct Expected {
    Word record;
    Word value_word;  // word number in the record; the s.u. follows
    double value;
    double su;
  };
  const Expected cases[] = {
      {bond, 5, vec_length(vec_sub(x2, x1)), analytic_su({1, 2}, distance_gradient(x1, x2))},
      {bond, 8, vec_length(vec_sub(x3, x1)), analytic_su({1, 3}, distance_gradient(x1, x3))},
      {bond, 10, std::acos(vec_dot(vec_sub(x2, x1), vec_sub(x3, x1)) / (vec_length(vec_sub(x2, x1)) * vec_length(vec_sub(x3, x1)))) * kDegrees,
       analytic_su({1, 3, 2}, angle_gradient(x1, x3, x2))},
      {conf, 9, torsion_degrees(x3, x1, x2, x4), analytic_su({3, 1, 2, 4}, torsion_gradient(x3, x1, x2, x4))},
  };
  for (const Expected& e : cases) {
    EXPECT_NEAR(word(e.record, e.value_word), e.value, 1.0e-4 * std::max(1.0, std::fabs(e.value))) << e.value_word;
    EXPECT_NEAR(word(e.record, e.value_word + 1), e.su, 0.01 * e.su) << e.value_word;
    EXPECT_GT(e.su, 0.0);
  }
}

TEST_F(DerivedGeometry, a_tetragonal_cell_varies_a_and_b_together) {
  // Fixed atoms: the s.u. of the bond is the cell part alone. A bond along [110] changes by
  // d sa/a when a and b move together, and by d sa/(a sqrt 2) when they move independently.
  const double d = std::sqrt(2.0);
  const double sa = 0.002;
  for (const bool tetragonal : {true, false}) {
    SetUp();
    set_cell({10.0, 10.0, 12.0, 90.0, 90.0, 90.0}, {sa, sa, 0.003, 0, 0, 0});
    if (tetragonal) add_operator({0, -1, 0, 1, 0, 0, 0, 0, 1});  // -y, x, z
    EXPECT_EQ(cell_tie(ws.A), tetragonal ? CellTie::kAEqualsB : CellTie::kNone);
    build({{"C1", {0.1, 0.1, 0.1}, false, true}, {"C2", {0.2, 0.2, 0.1}, false, true}});
    n_ = 1;
    load_inverse();
    const Word bond = record(47, {atom_word(1), atom_word(2), 0, -1});
    compute_derived_geometry(ws, 1);
    EXPECT_NEAR(word(bond, 5), d, 1.0e-5);
    const double expected = tetragonal ? d * sa / 10.0 : d * sa / (10.0 * std::sqrt(2.0));
    EXPECT_NEAR(word(bond, 6), expected, 0.01 * expected) << (tetragonal ? "tetragonal" : "triclinic");
  }
}

TEST_F(DerivedGeometry, cell_ties_follow_the_operators) {
  EXPECT_EQ(cell_tie(ws.A), CellTie::kNone);
  add_operator({0, 0, 1, 1, 0, 0, 0, 1, 0});  // z, x, y: a threefold along [111]
  add_operator({0, 1, 0, 0, 0, 1, 1, 0, 0});
  EXPECT_EQ(cell_tie(ws.A), CellTie::kRhombohedral);
  for (int k = 0; k < 4; ++k) add_operator({-1, 0, 0, 0, -1, 0, 0, 0, 1});
  EXPECT_EQ(cell_tie(ws.A), CellTie::kCubic);  // more than six operators
}

TEST_F(DerivedGeometry, a_torsion_of_180_degrees_is_stored_positive_with_its_ordinary_su) {
  set_cell({10.0, 10.0, 10.0, 90.0, 90.0, 90.0}, {0, 0, 0, 0, 0, 0});
  // Planar zigzag in the xy plane: trans about the middle bond.
  build({{"C1", {0.00, 0.10, 0.5}}, {"C2", {0.10, 0.00, 0.5}}, {"C3", {0.25, 0.00, 0.5}}, {"C4", {0.35, -0.10, 0.5}}});
  load_inverse();
  const Word conf = record(52, {1.9f, 170.0f, atom_word(1), atom_word(2), atom_word(3), atom_word(4), 0, -1});
  compute_derived_geometry(ws, n_);
  EXPECT_NEAR(word(conf, 9), 180.0, 1.0e-3);
  // Perturbed values are taken on the side of the stored one, so the s.u. is the ordinary one.
  const double expected = analytic_su({1, 2, 3, 4}, torsion_gradient(cart(1), cart(2), cart(3), cart(4)));
  EXPECT_NEAR(word(conf, 10), expected, 0.01 * expected);
}

TEST_F(DerivedGeometry, rtab_requests_give_distances_angles_at_the_middle_atom_and_torsions) {
  build({{"C1", {0.10, 0.20, 0.30}}, {"C2", {0.25, 0.22, 0.33}}, {"C3", {0.08, 0.35, 0.28}}, {"C4", {0.31, 0.33, 0.41}}});
  const float label = intern_name("ANG");
  const Word angle = record(53, {0, 0, -1, label, atom_word(2), atom_word(1), atom_word(3)});
  const Word centroid = record(53, {0, 0, -1, intern_name("D2CG"), atom_word(1), atom_word(2), atom_word(3)});
  const Word lone = record(53, {0, 7.0f, -1, intern_name("D2CG"), atom_word(1)});
  compute_derived_geometry(ws, 0);
  const Vec x1 = cart(1), x2 = cart(2), x3 = cart(3);
  const double at_c1 = std::acos(vec_dot(vec_sub(x2, x1), vec_sub(x3, x1)) / (vec_length(vec_sub(x2, x1)) * vec_length(vec_sub(x3, x1)))) * kDegrees;
  EXPECT_NEAR(word(angle, kRtabResult), at_c1, 1.0e-3);
  EXPECT_FLOAT_EQ(word(angle, kRtabResult + 1), -1.0f);  // no s.u. without an inverse
  const Vec centre = vec_scale(vec_add(vec_sub(x2, x1), vec_sub(x3, x1)), 0.5);
  EXPECT_NEAR(word(centroid, kRtabResult), vec_length(centre), 1.0e-5);
  EXPECT_FLOAT_EQ(word(lone, kRtabResult), 7.0f);  // one atom: no centroid, the word is left alone
}

TEST_F(DerivedGeometry, chiral_volume_uses_the_three_bonded_non_hydrogen_atoms_in_name_order) {
  set_cell({10.0, 10.0, 10.0, 90.0, 90.0, 90.0}, {0, 0, 0, 0, 0, 0});
  build({{"C1", {0.50, 0.50, 0.50}},
         {"C4", {0.60, 0.50, 0.50}},
         {"C2", {0.50, 0.60, 0.50}},
         {"H1", {0.45, 0.45, 0.45}, true},
         {"C3", {0.50, 0.50, 0.60}}});
  // C1 bonded to C4, C2, H1 and C3 (the last entry negated).
  AtomView(ws.A, pointer(1)).word(kAtomConnListWord) = static_cast<float>(kConnectivityBase);
  for (int k = 2; k <= 5; ++k) ws.A.real(kConnectivityBase + (k - 1)) = (k == 5 ? -1.0f : 1.0f) * static_cast<float>(pointer(k));
  const Word chiral = record(53, {0, 0, -1, intern_name("CHI"), atom_word(1)});
  compute_derived_geometry(ws, 0);
  // Order C2, C3, C4: w1 = (0,1,0), w2 = (0,0,1), w3 = (1,0,0): w1 . (w2 x w3) = +1 A^3.
  EXPECT_NEAR(word(chiral, kRtabResult), 1.0, 1.0e-5);
}

TEST_F(DerivedGeometry, plane_coefficients_deviations_and_flat_sums) {
  set_cell({8.0, 9.0, 10.0, 90.0, 90.0, 90.0}, {0, 0, 0, 0, 0, 0});
  build({{"C1", {0.1, 0.1, 0.25}}, {"C2", {0.3, 0.1, 0.25}}, {"C3", {0.2, 0.3, 0.25}}, {"C4", {0.1, 0.3, 0.25}},
         {"C5", {0.2, 0.2, 0.40}}});
  load_inverse();
  std::vector<float> body{4.1f, 0, -1, 0, -1, 0, -1, 0, -1};
  for (int i = 1; i <= 5; ++i) body.insert(body.end(), {atom_word(i), 0, -1});
  const Word plane = record(54, body);
  std::vector<float> flat_body{-4.1f, 0, -1, 0, -1, 0, -1, 0, -1};
  for (int i = 1; i <= 5; ++i) flat_body.insert(flat_body.end(), {atom_word(i), 0, -1});
  const Word flat = record(54, flat_body);
  const Word short_plane = record(54, {2.1f, 0, -1, 0, -1, 0, -1, 5.0f, -1, atom_word(1), 0, -1, atom_word(2), 0, -1});
  compute_derived_geometry(ws, n_);

  // The plane z = 0.25: normal along c, a x + b y + c z = d with c = 10 A and d = 2.5 A.
  EXPECT_NEAR(std::fabs(word(plane, kMplaResults + 4)), 10.0, 1.0e-4);
  EXPECT_NEAR(word(plane, kMplaResults), 0.0, 1.0e-4);
  EXPECT_NEAR(word(plane, kMplaResults + 2), 0.0, 1.0e-4);
  EXPECT_NEAR(std::fabs(word(plane, kMplaResults + 6)), 2.5, 1.0e-4);
  for (int k = 0; k < 4; ++k) EXPECT_GE(word(plane, kMplaResults + 2 * k + 1), 0.0f);
  const Word extra = kMplaAtoms + 3 * 4;
  EXPECT_NEAR(std::fabs(word(plane, extra + 1)), 1.5, 1.0e-4);
  EXPECT_NEAR(word(plane, kMplaAtoms + 1), 0.0, 1.0e-4);
  // The further atom's deviation carries the plane's uncertainty besides that of its own z.
  const CoordinateDerivatives d = coordinate_derivatives(ws.A, pointer(5));
  ASSERT_EQ(d.z.n, 1);
  const Word z = d.z.parameter[0];
  const double own = std::sqrt(v_[static_cast<std::size_t>((z - 1) * n_ + (z - 1))]) * kTestEsdScale * 10.0;
  EXPECT_GT(word(plane, extra + 2), own * 1.01);
  EXPECT_GT(word(plane, kMplaAtoms + 2), 0.0f);
  // FLAT: every deviation goes into the sums and none gets an s.u.
  EXPECT_FLOAT_EQ(word(flat, extra + 2), -1.0f);
  EXPECT_FLOAT_EQ(ws.A.real(kFlatAtomCount), 5.0f);
  EXPECT_NEAR(ws.A.real(kFlatDevSumsq), 1.5 * 1.5, 1.0e-4);
  // Two atoms define no plane: the record keeps its words.
  EXPECT_FLOAT_EQ(word(short_plane, kMplaResults + 6), 5.0f);
}

TEST_F(DerivedGeometry, hydrogen_bond_takes_the_hydrogen_between_donor_and_acceptor) {
  set_cell({10.0, 10.0, 10.0, 90.0, 90.0, 90.0}, {0, 0, 0, 0, 0, 0});
  build({{"O1", {0.10, 0.10, 0.10}},
         {"H9", {0.10, 0.12, 0.10}, true},    // off the line D...A
         {"H1", {0.19, 0.10, 0.10}, true},    // on the line, near the donor
         {"H2", {0.36, 0.10, 0.10}, true},    // nearer the acceptor: not a donor hydrogen
         {"O2", {0.38, 0.10, 0.10}}});
  const float d = atom_word(1), a = atom_word(5);
  const Word angle = record(53, {0, 0, -1, intern_name("4DHA"), d, a, a});
  const Word dh = record(53, {0, 0, -1, intern_name("1DHA"), d, a});
  const Word ha = record(53, {0, 0, -1, intern_name("2DHA"), d, a});
  const Word da = record(53, {0, 0, -1, intern_name("3DHA"), d, a});
  compute_derived_geometry(ws, 0);
  const float h = atom_word(3);
  EXPECT_EQ(word(angle, kRtabAtoms + 1), h);
  EXPECT_EQ(word(dh, kRtabAtoms + 1), h);
  EXPECT_EQ(word(ha, kRtabAtoms), h);
  EXPECT_NEAR(word(angle, kRtabResult), 180.0, 1.0e-3);
  EXPECT_NEAR(word(dh, kRtabResult), 0.9, 1.0e-5);
  EXPECT_NEAR(word(ha, kRtabResult), 1.9, 1.0e-5);
  EXPECT_NEAR(word(da, kRtabResult), 2.8, 1.0e-5);
}

TEST_F(DerivedGeometry, an_su_is_only_raised_and_atoms_left_out_of_the_pass_keep_theirs) {
  struct Case {
    bool fixed;       // coordinate codes fixed
    bool refined;     // coordinates refined in this pass
    float stored;     // s.u. word before
    bool raised;      // a new s.u. replaces it
  };
  const Case cases[] = {
      {true, true, -1.0f, true},     // fixed atoms: the cell part alone
      {true, true, 0.5f, false},     // ... which never lowers a larger stored s.u.
      {false, false, -1.0f, false},  // free atoms that this pass does not refine: left alone
  };
  for (const Case& c : cases) {
    SetUp();
    ws.A.real(kCellSu) = 0.01f;
    build({{"C1", {0.10, 0.20, 0.30}, false, c.fixed}, {"C2", {0.25, 0.22, 0.33}, false, c.fixed}});
    if (!c.refined) {
      for (int i = 1; i <= 2; ++i) set_atom_refine(ws.A, pointer(i), {0, false, true});
    }
    n_ = std::max<Word>(n_, 1);
    load_inverse();
    const Word bond = record(47, {atom_word(1), atom_word(2), 0, c.stored});
    compute_derived_geometry(ws, n_);
    const float su = word(bond, 6);
    if (c.raised) {
      EXPECT_GT(su, 0.0f);
      EXPECT_LT(su, 0.01f);
    } else {
      EXPECT_FLOAT_EQ(su, c.stored);
    }
  }
}

}  // namespace
}  // namespace kramol
