// Shift application of a least-squares cycle: every parameter's shift moves the model exactly as
// the chain rules of the pass say it should (so the numbering and the shifts agree), the limits
// of the atom parameters, tied and special-position parameters, riding and rigid groups, the
// overall parameters, the symmetry copies and the lower bound on displacement parameters.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "constraints/special_position_codes.hpp"
#include "core/name_references.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/atom_derivatives.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "solve/atom_shifts.hpp"
#include "solve/overall_shifts.hpp"
#include "solve/shift_listing.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

constexpr Word kALength = 6000;
constexpr Word kBLength = 20000;
constexpr Word kSfacCarbon = 301;
constexpr Word kSfacHydrogen = kSfacCarbon + kSfacWords;
constexpr Word kFirstAtom = kSfacHydrogen + kSfacWords;
constexpr Word kFvarBase = 3000;
constexpr Word kConnectivityBase = 4000;

struct AtomSpec {
  bool hydrogen = false;
  float afix = 0.0f;
  std::array<float, 3> xyz{0.1f, 0.2f, 0.3f};
  float sof = 11.0f;
  std::vector<float> u{0.05f};  // one code: isotropic; six: anisotropic
  int exyz = 0;                 // 1-based index of the atom whose position this one shares
  std::vector<int> bonds;       // 1-based neighbours, in list order
};

// A triclinic model in a small A, numbered by the pass numbering.
class ShiftModel {
 public:
  explicit ShiftModel(std::vector<float> fv = {1.0f, 0.4f, 0.97f}) : fv_(std::move(fv)) {
    run_state = RunState{};
    A.allocate(kALength);
    B.allocate(kBLength, 1);
    const double a = 10, b = 11, c = 12, pi = std::acos(-1.0);
    const double ca = std::cos(80 * pi / 180), cb = std::cos(100 * pi / 180), cg = std::cos(95 * pi / 180);
    const double sg = std::sin(95 * pi / 180);
    const double v = std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
    const double m[6] = {a, b * cg, c * cb, b * sg, c * (ca - cb * cg) / sg, c * v / sg};
    const double inv[6] = {1 / m[0], -m[1] / (m[0] * m[3]), (m[1] * m[4] - m[2] * m[3]) / (m[0] * m[3] * m[5]),
                           1 / m[3], -m[4] / (m[3] * m[5]), 1 / m[5]};
    for (int k = 0; k < 6; ++k) {
      A.real(kOrthMatrix + k) = static_cast<float>(m[k]);
      A.real(kInvOrthMatrix + k) = static_cast<float>(inv[k]);
      run_state.inv_orth_matrix[static_cast<std::size_t>(k)] = static_cast<float>(inv[k]);
    }
    A.real(kCellParams) = 10.0f;
    A.real(kCellParams + 1) = 11.0f;
    A.real(kCellParams + 2) = 12.0f;
    for (int k = 0; k < 3; ++k) A.real(kUeqFactors + k) = 1.0f / 3.0f;
    A.real(kExtiSwatG) = -9.0e9f;
    A.real(kSwatU) = kNotGivenNegative;
    A.real(kEsdScale) = 1.0f;
    A.real(kDefsParam5Work) = 1.0f;
    A.real(kXnpdWork) = -0.001f;
    A.real(kOverallScaleCopy) = 4.0f;
    A.real(kPrevOverallScale) = 4.0f;
    A.real(kOverallScale) = 4.0f;
    // Metric a², b², c², 2bc cos(alpha), 2ac cos(beta), 2ab cos(gamma).
    const double metric[6] = {a * a, b * b, c * c, 2 * b * c * ca, 2 * a * c * cb, 2 * a * b * cg};
    for (int k = 0; k < 6; ++k) A.real(kCellMetric + k) = static_cast<float>(metric[k]);
  }

  int add(const AtomSpec& s) {
    specs_.push_back(s);
    return static_cast<int>(specs_.size());
  }
  Word pointer(int i) const { return kFirstAtom + kAtomWords * (i - 1); }

  Word prepare() {
    RunState& rs = run_state;
    rs.sfac_last = kSfacHydrogen;
    rs.first_h_sfac = static_cast<int>(kSfacHydrogen);
    rs.atom_last = pointer(static_cast<int>(specs_.size()));
    rs.fvar_base = kFvarBase;
    rs.fvar_last = kFvarBase + static_cast<Word>(fv_.size());
    rs.symequiv_last = rs.fvar_last;
    rs.restr_end = rs.basf_last = kFvarBase + 100;
    for (std::size_t m = 0; m < fv_.size(); ++m) A.real(kFvarBase + 1 + static_cast<Word>(m)) = fv_[m];
    Word list = kConnectivityBase;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      const AtomSpec& s = specs_[i];
      const Word q = pointer(static_cast<int>(i) + 1);
      AtomView atom(A, q);
      atom.word(kAtomResiNumberRef) = intern_name("");
      const float sfac = static_cast<float>(s.hydrogen ? kSfacHydrogen : kSfacCarbon) + kIntegerFraction;
      atom.word(kAtomSfacWord) = s.u.size() == 6 ? -sfac : sfac;
      atom.word(kAtomAfixWord) = s.afix;
      for (int k = 0; k < 3; ++k) atom.code(k + 1) = s.xyz[static_cast<std::size_t>(k)];
      atom.code(4) = s.sof;
      for (std::size_t k = 0; k < s.u.size(); ++k) atom.code(5 + static_cast<int>(k)) = s.u[k];
      atom.word(kAtomPartWord) = 0.0f;
      atom.word(kAtomEadpWord) = 0.001f;
      set_atom_refine(A, q, {s.exyz ? pointer(s.exyz) : 0, true, true});
      atom.word(kAtomConnListWord) = s.bonds.empty() ? 0.0f : static_cast<float>(list);
      for (std::size_t k = 0; k < s.bonds.size(); ++k) {
        const float p = static_cast<float>(pointer(s.bonds[k]));
        A.real(++list) = k + 1 == s.bonds.size() ? -p : p;
      }
    }
    AuxRecord aux;
    const PassNumbering numbering = number_pass_parameters(A, aux, 1, 1000);
    rs.ls_param_count = numbering.n;
    rs.exti_param_number = numbering.exti_param_number;
    return numbering.n;
  }

  // A symmetry copy of atom i by the inversion through the origin.
  void add_inverted_copy(int i) {
    const SymequivView image(A, first_symequiv_record(run_state));
    image.source_atom_word() = static_cast<float>(pointer(i)) + kIntegerFraction;
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 3; ++c) image.rotation(r, c) = r == c ? -1.0f : 0.0f;
      image.translation(r) = 0.0f;
    }
    run_state.symequiv_last = image.base();
  }

  // Applies the shifts B(1..n) (conjugate-gradient mode unless full_matrix).
  void apply(Word n, bool full_matrix = false) {
    AuxRecord aux;
    apply(n, aux, full_matrix);
  }
  void apply(Word n, AuxRecord& aux, bool full_matrix, ShiftListing* listing = nullptr) {
    run_state.ls_b_free = n * (n + 5) / 2 + 1;
    if (listing != nullptr) listing->begin();
    const LsParameterList list = apply_overall_shifts(A, B, aux, n, full_matrix, kBLength, listing);
    apply_atom_shifts(A, B, n, full_matrix, list, listing);
    if (listing != nullptr) listing->finish(list, 100);
  }

  float value(int i, Word w) const { return ConstAtomView(A, pointer(i)).word(w); }
  void name(int i, std::string_view text) { AtomView(A, pointer(i)).name_ref() = intern_name(text); }

  WorkArray A;
  ColumnArray B;

 private:
  std::vector<float> fv_;
  std::vector<AtomSpec> specs_;
};

// The model that exercises every kind of parameter: a free anisotropic atom with a riding H, a
// special-position atom with free-variable ties, a methyl group, an EXYZ pair and a rigid group.
void build_full_model(ShiftModel& m) {
  AtomSpec c1;
  c1.xyz = {0.11f, 0.23f, 0.31f};
  c1.u = {0.03f, 0.035f, 0.04f, 0.002f, -0.003f, 0.004f};
  c1.bonds = {2, 4};
  m.add(c1);                                                       // 1 C1
  AtomSpec h1{true, 43.0f, {0.05f, 0.3f, 0.3f}, 11.0f, {-1.2f}, 0, {1}};
  m.add(h1);                                                       // 2 H1 riding on C1
  AtomSpec c2;
  c2.xyz = {0.37f, encode_linked_coordinate(1.0, 0, 0.0), encode_fixed_coordinate(0.25)};
  c2.sof = 21.0f;
  c2.u = {-31.0f};
  m.add(c2);                                                       // 3 C2: y = x, z = 1/4
  AtomSpec c3;
  c3.xyz = {0.21f, 0.33f, 0.36f};
  c3.bonds = {1, 5, 6, 7};
  m.add(c3);                                                       // 4 C3
  m.add({true, 137.0f, {0.25f, 0.40f, 0.40f}, 11.0f, {-1.5f}, 0, {4}});  // 5..7 methyl H
  m.add({true, 137.0f, {0.17f, 0.40f, 0.41f}, 11.0f, {-1.5f}, 0, {4}});
  m.add({true, 137.0f, {0.22f, 0.30f, 0.45f}, 11.0f, {-1.5f}, 0, {4}});
  AtomSpec o1;
  o1.xyz = {0.6f, 0.1f, 0.7f};
  m.add(o1);                                                       // 8 O1
  AtomSpec o2;
  o2.exyz = 8;
  o2.sof = 0.5f;
  m.add(o2);                                                       // 9 O2 shares O1's position
  AtomSpec head;
  head.afix = 69.0f;
  head.xyz = {0.7f, 0.6f, 0.2f};
  m.add(head);                                                     // 10 rigid head
  AtomSpec member;
  member.afix = 65.0f;
  member.xyz = {0.78f, 0.62f, 0.25f};
  m.add(member);                                                   // 11, 12 members
  member.xyz = {0.66f, 0.71f, 0.18f};
  m.add(member);
}

// Every single shift moves every atom by the derivatives of the pass to first order: the shift
// application follows the numbering parameter by parameter.
TEST(ShiftApplication, each_parameter_moves_the_atoms_as_its_derivatives_say) {
  ShiftModel probe;
  build_full_model(probe);
  const Word n = probe.prepare();
  ASSERT_GT(n, 30);
  constexpr double kStep = 1.0e-4;
  for (Word k = 2; k <= n; ++k) {
    ShiftModel m;
    build_full_model(m);
    ASSERT_EQ(m.prepare(), n);
    const int atoms = 12;
    std::vector<CoordinateDerivatives> dx(atoms);
    std::vector<DisplacementDerivatives> du(atoms);
    std::vector<std::array<float, 10>> before(atoms);
    for (int i = 1; i <= atoms; ++i) {
      dx[static_cast<std::size_t>(i - 1)] = coordinate_derivatives(m.A, m.pointer(i));
      du[static_cast<std::size_t>(i - 1)] = displacement_derivatives(m.A, m.pointer(i));
      for (Word j = 0; j < 10; ++j) before[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j)] = m.value(i, kAtomParamValues + j);
    }
    m.B.real(k) = static_cast<float>(kStep);
    m.apply(n);
    // The next pass decodes the values from the codes, as the driver does.
    AuxRecord aux;
    number_pass_parameters(m.A, aux, 1, 1000);
    for (int i = 1; i <= atoms; ++i) {
      const std::size_t a = static_cast<std::size_t>(i - 1);
      for (int axis = 0; axis < 3; ++axis) {
        const double expected = kStep * dx[a].axis(axis).of(static_cast<std::int32_t>(k));
        const double moved = m.value(i, kAtomX + axis) - before[a][static_cast<std::size_t>(axis)];
        EXPECT_NEAR(moved, expected, 3.0e-7) << "parameter " << k << " atom " << i << " axis " << axis;
      }
      for (int t = 0; t < du[a].count; ++t) {
        if (du[a].parameter[static_cast<std::size_t>(t)] != static_cast<std::int32_t>(k)) continue;
        // (free-variable codes decode in single precision about 5 + FV)
        const double expected = kStep * du[a].coefficient[static_cast<std::size_t>(t)];
        const double moved = m.value(i, kAtomSof + t) - before[a][static_cast<std::size_t>(3 + t)];
        EXPECT_NEAR(moved, expected, 5.0e-7) << "parameter " << k << " atom " << i << " position " << t;
      }
    }
  }
}

TEST(ShiftApplication, tied_special_and_riding_parameters_follow_their_references) {
  ShiftModel m;
  build_full_model(m);
  const Word n = m.prepare();
  const Word x_c2 = atom_param_base(m.A, m.pointer(3)).last_group_number + 1;
  m.B.real(2) = 0.1f;  // FV(2): 0.4 -> 0.5
  m.B.real(3) = -0.01f;  // FV(3): 0.97 -> 0.96
  m.B.real(x_c2) = 0.02f;
  const float riding_code = m.value(2, kAtomCodeU11);
  m.apply(n);
  EXPECT_FLOAT_EQ(m.value(3, kAtomX), 0.39f);
  EXPECT_FLOAT_EQ(m.value(3, kAtomY), m.value(3, kAtomX));  // y = x after the shift of x
  EXPECT_FLOAT_EQ(m.value(3, kAtomZ), 12.0f / 48.0f);
  EXPECT_FLOAT_EQ(m.value(3, kAtomSof), 0.5f);               // code 21 = 1 x FV(2)
  EXPECT_NEAR(m.value(3, kAtomU11), 0.04f, 1e-6f);          // code -31 = 1 - FV(3)
  EXPECT_FLOAT_EQ(m.value(3, kAtomCodeSof), 21.0f);          // the code words stay
  EXPECT_FLOAT_EQ(m.value(2, kAtomCodeU11), riding_code);    // riding Uiso: no parameter, no change
}

struct LimitCase {
  const char* what;
  int slot;     // 1..10: x y z sof U11 .. U12
  float code;
  float shift;
  float result;
};

TEST(ShiftApplication, free_parameters_are_held_within_their_limits) {
  const LimitCase cases[] = {
      {"coordinate", 1, 3.99f, 0.05f, 4.0f},
      {"U11", 5, 1.95f, 0.2f, 2.0f},
      {"U23", 8, -0.3f, -0.2f, -0.4f},
      {"sof above DEFS 5", 4, 0.9f, 0.3f, 1.0f},
  };
  for (const LimitCase& c : cases) {
    ShiftModel m({1.0f});
    AtomSpec s;
    s.u = {0.05f, 0.05f, 0.05f, 0.0f, 0.0f, 0.0f};
    s.sof = 0.5f;
    m.add(s);
    const Word n = m.prepare();
    AtomView(m.A, m.pointer(1)).code(c.slot) = c.code;
    const Word k = atom_param_base(m.A, m.pointer(1)).last_group_number + c.slot;
    m.B.real(k) = c.shift;
    m.A.real(kXnpdWork) = -9.0f;  // no lower bound here
    m.apply(n);
    EXPECT_FLOAT_EQ(ConstAtomView(m.A, m.pointer(1)).code(c.slot), c.result) << c.what;
  }
}

TEST(ShiftApplication, overall_scale_free_variables_and_exti) {
  ShiftModel m({1.0f, 0.4f});
  m.add(AtomSpec{});
  m.A.real(kExtiSwatG) = 0.01f;
  const Word n = m.prepare();
  constexpr Word kSuBlock = 5000;
  AtomView(m.A, m.pointer(1)).word(kAtomSuBlock) = encode_int(kSuBlock);
  const Word ke = run_state.exti_param_number;
  ASSERT_EQ(ke, 3);  // OSF, FVAR 2, EXTI, then the atom
  m.B.real(1) = -0.7f;  // k never drops below half its value
  m.B.real(2) = 0.05f;
  m.B.real(ke) = -0.5f;  // EXTI never negative
  for (Word k = 1; k <= n; ++k) m.B.real(ls_matrix_word(n, k, k)) = 1.0e-4f;
  m.apply(n, true);
  EXPECT_FLOAT_EQ(m.A.real(kOverallScale), 2.0f);
  EXPECT_FLOAT_EQ(m.B.real(1), std::sqrt(2.0f) - 2.0f);  // listed as the shift of sqrt(k)
  EXPECT_FLOAT_EQ(m.A.real(kFvarBase + 2), 0.45f);
  EXPECT_FLOAT_EQ(m.A.real(kExtiSwatG), 0.0f);
  EXPECT_FLOAT_EQ(m.A.real(kExtiSwatGSu), 0.01f);
  // The parameter list names every parameter: OSF, FVAR 2, the atom's own, EXTI.
  const Word base = n * (n + 5) / 2 + 1;
  EXPECT_FLOAT_EQ(m.B.real(base), kTypeOsf);
  EXPECT_FLOAT_EQ(m.B.real(base + 1), kTypeFvar);
  EXPECT_FLOAT_EQ(m.B.real(base + n + 1), -2.1f);
  EXPECT_FLOAT_EQ(m.B.real(base + 3), 1.0f);  // x of the atom
  EXPECT_FLOAT_EQ(m.B.real(base + n + 3), static_cast<float>(m.pointer(1)));
  EXPECT_FLOAT_EQ(m.B.real(base + ke - 1), kTypeExti);
  EXPECT_EQ(run_state.ls_b_free, base + 2 * n);
  // s.u.s of the atom: x (V = 1e-4), a x + b y + c z, Uiso; the fixed sof has none.
  const SuBlockView su(m.A, kSuBlock);
  EXPECT_FLOAT_EQ(su.coordinate(1), 0.01f);
  EXPECT_NEAR(su.length(false), std::sqrt((100.0 + 121.0 + 144.0) * 1.0e-4), 1e-6);
  EXPECT_FLOAT_EQ(su.u(1), 0.01f);  // Uiso
  EXPECT_FLOAT_EQ(su.sof(), 0.0f);
}

TEST(ShiftApplication, swat_basf_and_anisotropic_scale) {
  ShiftModel m({1.0f});
  m.add(AtomSpec{});
  m.A.real(kExtiSwatG) = 0.8f;
  m.A.real(kSwatU) = 2.0f;
  AuxRecord aux;
  aux(kAnscNparam) = 2.0f;
  aux(kAnscParamMap) = 1.0f;      // U11 follows ANSC 1
  aux(kAnscParamMap + 1) = 1.0f;  // U22 follows ANSC 1 ...
  aux(kAnscParamMap + 2) = 2.0f;  // U33 follows ANSC 2
  aux(kAnscEqualsMap + 5) = 1.0f;  // U12 = U11 / 2
  const Word n0 = m.prepare();
  // Rebuild the numbering with one BASF and the ANSC block.
  run_state.basf_last = run_state.restr_end + 1;
  m.A.real(run_state.restr_end + 1) = 12.0f;
  const PassNumbering numbering = number_pass_parameters(m.A, aux, 1, 1000);
  const Word n = numbering.n;
  run_state.ls_param_count = n;
  run_state.exti_param_number = numbering.exti_param_number;
  ASSERT_EQ(n, n0 + 3);
  // OSF 1, BASF 2, ANSC 3 and 4, SWAT g 5, SWAT U 6.
  m.B.real(2) = 0.5f;
  m.B.real(3) = 0.01f;
  m.B.real(4) = 0.02f;
  m.B.real(5) = 0.001f;
  m.B.real(6) = -0.01f;
  m.apply(n, aux, false);
  EXPECT_FLOAT_EQ(m.A.real(run_state.restr_end + 1), 9.999f);  // 12 + 12 x 0.5, limited
  EXPECT_FLOAT_EQ(aux(kAnscParams), 0.01f);
  EXPECT_FLOAT_EQ(aux(kAnscParams + 1), 0.01f);
  EXPECT_FLOAT_EQ(aux(kAnscParams + 2), 0.02f);
  EXPECT_FLOAT_EQ(aux(kAnscParams + 5), 0.005f);
  EXPECT_FLOAT_EQ(m.A.real(kExtiSwatG), 0.85f);
  EXPECT_FLOAT_EQ(m.A.real(kExtiSwatGSu), 0.0f);
  EXPECT_FLOAT_EQ(m.A.real(kSwatU), 0.0f);
}

TEST(ShiftApplication, inversion_twin_reports_the_absolute_structure) {
  for (const bool full : {true, false}) {
    ShiftModel m({1.0f});
    m.add(AtomSpec{});
    m.A.real(kTwinN) = 2.2f;
    m.prepare();
    run_state.basf_last = run_state.restr_end + 1;
    m.A.real(run_state.restr_end + 1) = 0.3f;
    AuxRecord aux;
    const Word n = number_pass_parameters(m.A, aux, 1, 1000).n;
    run_state.ls_param_count = n;
    m.B.real(2) = 0.05f;
    for (Word k = 1; k <= n; ++k) m.B.real(ls_matrix_word(n, k, k)) = 4.0e-4f;
    m.apply(n, aux, full);
    EXPECT_FLOAT_EQ(m.A.real(kFlackX), 0.35f);
    EXPECT_FLOAT_EQ(m.A.real(kFlackSu), full ? 0.02f : 0.0f);
  }
}

TEST(ShiftApplication, symmetry_copies_follow_and_displacements_keep_their_lower_bound) {
  ShiftModel m({1.0f});
  AtomSpec iso;
  m.add(iso);
  AtomSpec aniso;
  aniso.u = {0.02f, 0.02f, 0.02f, 0.0f, 0.0f, 0.0f};
  m.add(aniso);
  AtomSpec special = aniso;
  special.u = {0.02f, 0.02f, 0.02f, kZeroUijCode, 0.0f, 0.0f};
  m.add(special);
  const Word n = m.prepare();
  m.add_inverted_copy(1);
  const Word b1 = atom_param_base(m.A, m.pointer(1)).last_group_number;
  const Word b2 = atom_param_base(m.A, m.pointer(2)).last_group_number;
  const Word b3 = atom_param_base(m.A, m.pointer(3)).last_group_number;
  m.B.real(b1 + 1) = 0.01f;
  m.B.real(b1 + 4) = -0.1f;  // Uiso 0.05 -> -0.05, raised to XNPD (sof 11 is fixed)
  m.B.real(b2 + 5) = -0.05f;  // U22 0.02 -> -0.03: one negative eigenvalue
  m.B.real(b3 + 4) = -0.05f;  // not touched: a special-position code among its U
  m.apply(n);
  EXPECT_FLOAT_EQ(ConstSymequivView(m.A, first_symequiv_record(run_state)).x(), -m.value(1, kAtomX));
  EXPECT_FLOAT_EQ(m.value(1, kAtomCodeU11), -0.001f);
  // The rebuilt tensor of atom 2 has its smallest principal value at the bound.
  double u22 = m.value(2, kAtomCodeU11 + 1);
  EXPECT_GT(u22, -0.0011);
  EXPECT_LT(u22, 0.0);
  EXPECT_NEAR(m.value(2, kAtomCodeU11), 0.02f, 1e-3f);
  EXPECT_FLOAT_EQ(m.value(3, kAtomCodeU11), -0.03f);
}

// The X-H table of a methyl group whose distance is refined (AFIX 138): one row for the group's
// dist parameter, the bonds from the pivot to every hydrogen of the group; and the largest
// coordinate and displacement changes of the cycle.
TEST(ShiftApplication, listing_of_a_refined_methyl_group_and_the_largest_changes) {
  testing::ScratchDir dir;
  ShiftModel m({1.0f});
  m.add({false, 0.0f, {0.10f, 0.20f, 0.30f}, 11.0f, {0.05f}, 0, {2}});
  m.add({false, 0.0f, {0.21f, 0.33f, 0.36f}, 11.0f, {0.05f}, 0, {1, 3, 4, 5}});
  m.add({true, 138.0f, {0.25f, 0.40f, 0.40f}, 11.0f, {-1.5f}, 0, {2}});
  m.add({true, 138.0f, {0.17f, 0.40f, 0.41f}, 11.0f, {-1.5f}, 0, {2}});
  m.add({true, 138.0f, {0.22f, 0.30f, 0.45f}, 11.0f, {-1.5f}, 0, {2}});
  const Word n = m.prepare();
  const char* names[] = {"C0", "C1", "H1A", "H1B", "H1C"};
  for (int i = 1; i <= 5; ++i) m.name(i, names[i - 1]);
  units().close_all();
  ASSERT_TRUE(units().create(kUnitLst, (dir / "job.lst").string()));
  run_state.unit_lst = kUnitLst;
  std::string console;
  units().set_console([&](std::string_view text) { console.append(text); });
  m.A.real(kMoreLevel) = 1.0f;
  for (Word k = 1; k <= n; ++k) m.B.real(ls_matrix_word(n, k, k)) = 1.0e-4f;  // s.d. 0.01 each
  const Word c0 = atom_param_base(m.A, m.pointer(1)).last_group_number;
  m.B.real(c0 + 1) = 0.01f;    // x of C0: 0.1 A along a
  m.B.real(c0 + 4) = 0.002f;   // Uiso of C0 (sof 11 is fixed)
  ShiftListing listing(m.A, m.B, n, true, true);
  AuxRecord aux;
  m.apply(n, aux, true, &listing);
  units().close(kUnitLst);
  units().reset_console();
  const std::string lst = testing::read_file(dir / "job.lst");

  // C1-H1A from the Cartesian coordinates; the esd is 10 x s.d. of the relative distance change.
  const double pi = std::acos(-1.0);
  const double ca = std::cos(80 * pi / 180), cb = std::cos(100 * pi / 180), cg = std::cos(95 * pi / 180);
  const double d1 = 0.25 - 0.21, d2 = 0.40 - 0.33, d3 = 0.40 - 0.36;
  const double d = std::sqrt(100 * d1 * d1 + 121 * d2 * d2 + 144 * d3 * d3 + 2 * 11 * 12 * ca * d2 * d3 +
                             2 * 10 * 12 * cb * d1 * d3 + 2 * 10 * 11 * cg * d1 * d2);
  char row[128];
  std::snprintf(row, sizeof row, "%8.3f%8.3f%5d   %s", d, 0.1 * d, 138, "C1 - H1A   - H1B   - H1C");
  EXPECT_NE(lst.find("\n Constrained refinement of X-H distances\n\n Distance   esd   AFIX   Bond(s)\n\n" +
                     std::string(row) + "\n"),
            std::string::npos)
      << lst;
  const std::string changes = " Max. shift = 0.100 A for C0        Max. dU = 0.002 for C0";
  EXPECT_NE(lst.find("\n" + changes + "\n"), std::string::npos) << lst;
  EXPECT_NE(console.find(changes + "\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace kramol
