// Structure-factor column kernels against structure factors summed directly in double precision
// over the atom images (positions R·x + t, displacement tensors R·β·Rᵀ), against the analytic
// one-atom values, and the elementary functions against the C library in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "structure_factors/sf_kernels.hpp"

namespace kramol {
namespace {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;
// Long enough for every word the fixtures write: the two scattering-type records, the atom area
// ending at 400, the free-variable base at 431 and the LAUE table that LaueFixture starts at 432.
constexpr Word kArrayLength = 600;
constexpr Word kSfacBase = 301;  // the one scattering-type record of the fixtures
// Second scattering-type record: SetUp puts the heavy coefficients here and the light ones at
// kSfacBase, and each Atom must pair its Gaussians pointer with the matching record.
constexpr Word kSfacBase2 = 317;

// ---------------------------------------------------------------------------------------------
// Elementary functions.

// The difference is taken in double: near the smallest normal floats the ulp is a denormal float,
// which a thread left in flush-to-zero mode by an earlier test would turn into 0.
double ulp_of(float v) {
  // Measured upward from |v|, so the sign of v does not matter; for v = 1.0f the result is 2^-23,
  // about 1.19e-7.
  const float a = std::fabs(v);
  return static_cast<double>(std::nextafter(a, INFINITY)) - static_cast<double>(a);
}

// Phases up to 10^4 rad: a dense sweep plus the floats next to multiples of π/2, where the
// reduction cancels most.
std::vector<float> phase_sweep() {
  // 4,000,001 evenly spaced phases from about −10000.07 to +10000.07 rad, then three floats at
  // each of the 12,801 multiples kπ/2 for k = −6400..6400.
  std::vector<float> xs;
  for (int i = -2000000; i <= 2000000; ++i) xs.push_back(static_cast<float>(i) * 0.005000037f);
  for (int k = -6400; k <= 6400; ++k) {
    // k·π/2 is formed in double and rounded once to float; the two nextafter neighbours bracket
    // that rounded value, giving 38,403 extra phases.
    const float near = static_cast<float>(k * kPi / 2.0);
    xs.push_back(near);
    xs.push_back(std::nextafter(near, INFINITY));
    xs.push_back(std::nextafter(near, -INFINITY));
  }
  return xs;
}

TEST(SfMath, SincosStaysWithinTwoUlpForPhasesUpToTenThousandRadians) {
  // Only the single worst error over the whole sweep is checked, for sine and cosine together.
  double worst_ulps = 0.0;
  for (float x : phase_sweep()) {
    float s = 0.0f, c = 0.0f;
    sfmath::sincos(x, s, c);
    // Widening a float to double is exact, so the reference is the true sine and cosine of the
    // very float the kernel saw and carries no reduction error of its own.
    const double xd = x;
    const double es = std::sin(xd), ec = std::cos(xd);
    // Errors in units of the last place of the true value (at least that of 2^-126).
    const double us = std::fabs(s - es) / std::max(ulp_of(static_cast<float>(es)), 1e-45);
    const double uc = std::fabs(c - ec) / std::max(ulp_of(static_cast<float>(ec)), 1e-45);
    worst_ulps = std::max({worst_ulps, us, uc});
  }
  EXPECT_LT(worst_ulps, 2.0);
}

// The single-precision reduction: within two units in the last place for the phases of the
// refinement (up to 10^4 rad, and next to multiples of π/2), and within a few 10^-8 absolutely up
// to 10^6 rad.
TEST(SfMath, SincosWithSinglePrecisionReductionStaysWithinTwoUlp) {
  // Two sweeps: the ulp-relative check over phase_sweep, then an absolute-error check over a far
  // wider range.
  double worst_ulps = 0.0, worst_absolute = 0.0;
  for (float x : phase_sweep()) {
    float s = 0.0f, c = 0.0f;
    sfmath::sincos_single_reduction(x, s, c);
    const double es = std::sin(static_cast<double>(x)), ec = std::cos(static_cast<double>(x));
    const double us = std::fabs(s - es) / std::max(ulp_of(static_cast<float>(es)), 1e-45);
    const double uc = std::fabs(c - ec) / std::max(ulp_of(static_cast<float>(ec)), 1e-45);
    worst_ulps = std::max({worst_ulps, us, uc});
  }
  // 2,000,001 phases spaced about one radian apart, reaching roughly ±1.0000037e6 rad; here only
  // the absolute difference from the double-precision reference is kept.
  for (int i = -1000000; i <= 1000000; ++i) {
    const float x = static_cast<float>(i) * 1.0000037f;
    float s = 0.0f, c = 0.0f;
    sfmath::sincos_single_reduction(x, s, c);
    worst_absolute = std::max({worst_absolute, std::fabs(s - std::sin(static_cast<double>(x))),
                               std::fabs(c - std::cos(static_cast<double>(x)))});
  }
  EXPECT_LT(worst_ulps, 2.0);
  EXPECT_LT(worst_absolute, 1.2e-7);
}

TEST(SfMath, ExpStaysWithinTwoUlpAndUnderflowsToZero) {
  double worst_ulps = 0.0;
  // Steps of 1e-4 from −87.0 to 1.0, 880,001 points; exp(−87) ≈ 1.6e-38 is still a normal float,
  // so the expected value never drops to zero and the ulp divisor needs no floor.
  for (int i = -870000; i <= 10000; ++i) {
    const float x = static_cast<float>(i) * 1.0e-4f;
    const double expected = std::exp(static_cast<double>(x));
    const float got = sfmath::exp(x);
    worst_ulps = std::max(worst_ulps, std::fabs(got - expected) / ulp_of(static_cast<float>(expected)));
  }
  EXPECT_LT(worst_ulps, 2.0);
  // exp(−100) ≈ 3.7e-44 would only be representable as a denormal; the test expects exactly 0 for
  // it and for a huge negative argument alike.
  EXPECT_EQ(sfmath::exp(-100.0f), 0.0f);
  EXPECT_EQ(sfmath::exp(-1.0e30f), 0.0f);
  EXPECT_FLOAT_EQ(sfmath::exp(0.0f), 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Fixtures: a cell, scattering types and atoms, and the reference sum.

struct Op {
  // Rotation in fractional coordinates; an image of x is r·x + t.
  std::array<std::array<double, 3>, 3> r;
  std::array<double, 3> t;
};

// Reduces to the unit cell with a 1e-9 allowance: wrap(1.5) = 0.5, wrap(−0.5) = 0.5, and
// 0.9999999999 maps to about −1e-10 instead of almost 1, so a translation rounded just below a
// lattice vector still lands near zero.
double wrap(double v) { return v - std::floor(v + 1e-9); }

// Result r = a.r·b.r and t = a.r·b.t + a.t, wrapped. Squaring the 2₁ screw (−1,1,−1 diagonal, t =
// (0, ½, ½)) gives t = (0, 1, 0), which wraps to the identity.
Op compose(const Op& a, const Op& b) {  // a after b
  Op c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) c.r[i][j] += a.r[i][k] * b.r[k][j];
    }
    c.t[i] = a.t[i];
    for (int k = 0; k < 3; ++k) c.t[i] += a.r[i][k] * b.t[k];
    c.t[i] = wrap(c.t[i]);
  }
  return c;
}

bool same_op(const Op& a, const Op& b) {
  for (int i = 0; i < 3; ++i) {
    // The 1e-7 added before wrapping and taken off after makes a difference just below a whole
    // lattice vector, e.g. −1e-8, come out as −1e-8 rather than almost 1, so it passes the 1e-6
    // test. Rotation entries are compared exactly; the fixtures use only 0 and ±1.
    if (std::fabs(wrap(a.t[i] - b.t[i] + 1e-7) - 1e-7) > 1e-6) return false;
    for (int j = 0; j < 3; ++j) {
      if (a.r[i][j] != b.r[i][j]) return false;
    }
  }
  return true;
}

// The group generated by `generators` (translations modulo the lattice).
std::vector<Op> close_group(const std::vector<Op>& generators) {
  // Breadth-first closure starting from the identity: each member in turn is multiplied on the
  // left by every generator and any new product is appended. The index loop re-reads group.size(),
  // so appended members are expanded too, and the loop ends once a full pass finds nothing new.
  // With no generators the result is {identity}, i.e. P1.
  Op identity{};
  for (int i = 0; i < 3; ++i) identity.r[i][i] = 1.0;
  std::vector<Op> group = {identity};
  for (std::size_t k = 0; k < group.size(); ++k) {
    for (const Op& g : generators) {
      const Op c = compose(g, group[k]);
      bool known = false;
      for (const Op& o : group) known = known || same_op(o, c);
      if (!known) group.push_back(c);
    }
  }
  return group;
}

// Shorthand so braced matrices and translations can be passed straight to close_group.
Op op(std::array<std::array<double, 3>, 3> r, std::array<double, 3> t) { return Op{r, t}; }

// Reciprocal axis lengths of a monoclinic (b unique) or orthogonal cell.
struct Cell {
  // Angles other than β are taken as 90°, so only monoclinic with b unique and orthogonal cells
  // are described.
  double a, b, c, beta_deg;
  std::array<double, 3> rlen() const {
    // a* = 1/(a sin β), b* = 1/b, c* = 1/(c sin β); for the cubic cell a* = 1/8.05.
    const double sb = std::sin(beta_deg * kPi / 180.0);
    return {1.0 / (a * sb), 1.0 / b, 1.0 / (c * sb)};
  }
  double cos_beta_star() const { return -std::cos(beta_deg * kPi / 180.0); }
  // (sin θ/λ)², i.e. |h*|²/4 with cos β* = −cos β in the h·l term; for kCubic, s2(1,0,0) =
  // 1/(4·64.8025) ≈ 0.003858.
  double s2(int h, int k, int l) const {
    const auto r = rlen();
    return (h * h * r[0] * r[0] + k * k * r[1] * r[1] + l * l * r[2] * r[2] +
            2.0 * h * l * r[0] * r[2] * cos_beta_star()) / 4.0;
  }
};

struct Gaussians {
  std::array<double, 8> ab;  // a1 b1 .. a4 b4
  double c, fp, fdp;
  // f0(s²) = c + Σ a_j·exp(−b_j s²), so at s² = 0 it is c plus the sum of the four a_j.
  double f0(double s2) const {
    double f = c;
    for (int j = 0; j < 4; ++j) f += ab[2 * j] * std::exp(-ab[2 * j + 1] * s2);
    return f;
  }
};

// Carbon-like and iron-like coefficients with dispersion.
const Gaussians kLight{{2.31, 20.84, 1.02, 10.21, 1.589, 0.569, 0.865, 51.65}, 0.2156, 0.0033, 0.0016};
const Gaussians kHeavy{{11.77, 4.761, 7.357, 0.307, 3.522, 15.35, 2.305, 76.88}, 1.037, 0.301, 0.845};

struct Atom {
  // type feeds the double-precision reference sum and sfac names the record the kernels read; both
  // must describe the same coefficients.
  const Gaussians* type;
  Word sfac;
  std::array<float, kAtomParamCount> p;  // x y z sof U11(Uiso) U22 U33 U23 U13 U12
  bool aniso;
};

class KernelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only atom_last and fvar_base are changed in run_state, and TearDown puts back just those
    // two.
    saved_ = run_state;
    A_.allocate(kArrayLength);
    run_state.atom_last = 400;
    run_state.fvar_base = 431;  // no wavelength tables: the free variables follow the atoms
    put_sfac(kSfacBase, kLight);
    put_sfac(kSfacBase2, kHeavy);
  }
  // Writes the coefficients in single precision. The constant word holds c + f′, so the kernels
  // get f′ through the constant, while f′ is also stored on its own for the LAUE fallback tests.
  void put_sfac(Word s, const Gaussians& g) {
    const SfacView type(A_, s);
    for (int j = 1; j <= 4; ++j) {
      type.gaussian_a(j) = static_cast<float>(g.ab[2 * j - 2]);
      type.gaussian_b(j) = static_cast<float>(g.ab[2 * j - 1]);
    }
    type.fp() = static_cast<float>(g.fp);
    type.fdp() = static_cast<float>(g.fdp);
    type.constant() = static_cast<float>(g.c + g.fp);
  }
  // With H = 2πh, the coefficient −a*²/2 times H² times U11 gives −2π²a*²h²U11, the diagonal term
  // of direct_sum's exponent. The cross words have no ½ because each index pair appears once;
  // words 3, 4, 5 pair with U23, U13, U12 in the atom's parameter order.
  void set_cell(const Cell& cell) {
    const auto r = cell.rlen();
    A_.real(kRecipMetric) = static_cast<float>(-r[0] * r[0] / 2);
    A_.real(kRecipMetric + 1) = static_cast<float>(-r[1] * r[1] / 2);
    A_.real(kRecipMetric + 2) = static_cast<float>(-r[2] * r[2] / 2);
    A_.real(kRecipMetric + 3) = static_cast<float>(-r[1] * r[2]);
    A_.real(kRecipMetric + 4) = static_cast<float>(-r[0] * r[2]);
    A_.real(kRecipMetric + 5) = static_cast<float>(-r[0] * r[1]);
  }

  // A and B of every reflection by the kernels, as the block worker sums them in a refinement
  // pass (final = false) or, for the final pass, with the Friedel opposites in am, bm.
  void kernel_sum(const std::vector<std::array<int, 3>>& hkl, const Cell& cell, const std::vector<Op>& listed,
                  const std::vector<Atom>& atoms, float nu, float multiplicity, bool final_pass,
                  std::vector<float>& a, std::vector<float>& b, std::vector<float>& am, std::vector<float>& bm) {
    const int n = static_cast<int>(hkl.size());
    // The lattice multiplicity is read from A_ by form_factors (see the zero-angle test), so it is
    // set here before any kernel runs.
    A_.real(kLattMultiplicity) = multiplicity;
    A_.real(kNoncentroFlag) = nu;
    set_cell(cell);
    std::vector<std::int32_t> h(n), k(n), l(n);
    // Every reflection gets the same wavelength; with the free variables directly after the atoms
    // no LAUE table is consulted, so λ does not change f′ or f″ here.
    std::vector<float> s2(n), lam(n, 0.71073f), H(n), K(n), L(n), Hp(n), Kp(n), Lp(n), t(n), T(n), fa(n), fb(n);
    std::vector<float> c0(n), c1(n), c2(n), c3(n);
    for (int i = 0; i < n; ++i) {
      h[i] = hkl[i][0];
      k[i] = hkl[i][1];
      l[i] = hkl[i][2];
      s2[i] = static_cast<float>(cell.s2(h[i], k[i], l[i]));
    }
    // The kernels add into a, b, am and bm over every atom and operator, so these columns start at
    // zero.
    a.assign(n, 0.0f);
    b.assign(n, 0.0f);
    am.assign(n, 0.0f);
    bm.assign(n, 0.0f);
    for (const Atom& atom : atoms) {
      // Form factors and the isotropic displacement factor depend only on s² and the atom, so they
      // are computed once per atom outside the operator loop; the anisotropic factor needs the
      // transformed indices and is recomputed for each operator.
      form_factors(fa.data(), fb.data(), s2.data(), lam.data(), atom.sfac, n, A_);
      two_pi_indices(H.data(), K.data(), L.data(), h.data(), k.data(), l.data(), n);
      if (!atom.aniso) isotropic_displacement_factors(T.data(), s2.data(), atom.p.data(), n);
      for (const Op& o : listed) {
        // Operator packing: rotation rows in words 0..8 and translation in 9..11, in the
        // kSymopWords layout the kernels read.
        std::array<float, kSymopWords> R{};
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) R[3 * i + j] = static_cast<float>(o.r[i][j]);
          R[9 + i] = static_cast<float>(o.t[i]);
        }
        transformed_indices(Hp.data(), Kp.data(), Lp.data(), t.data(), H.data(), K.data(), L.data(), R.data(), n);
        if (atom.aniso) anisotropic_displacement_factors(T.data(), Hp.data(), Kp.data(), Lp.data(), A_, atom.p.data(), n);
        // The final-pass kernel also fills am, bm with the Friedel opposites. The refinement-pass
        // kernel fills the derivative columns c0..c3, which this helper never reads.
        if (final_pass) {
          final_phase_terms(a.data(), b.data(), am.data(), bm.data(), Hp.data(), Kp.data(), Lp.data(), t.data(), T.data(),
                 fa.data(), fb.data(), atom.p.data(), nu, n);
        } else {
          phase_terms(a.data(), b.data(), c0.data(), c1.data(), c2.data(), c3.data(), Hp.data(), Kp.data(), Lp.data(),
                 t.data(), T.data(), fa.data(), fb.data(), atom.p.data(), nu, n);
        }
      }
    }
  }

  // The conjugate-gradient kernels over a chunk: A and B summed by atom_structure_factor and, with
  // the chain factors ca, cb, each atom's derivatives by atom_gradients (grad[atom][k][i]).
  void fused_sum(const std::vector<std::array<int, 3>>& hkl, const Cell& cell, const std::vector<Op>& listed,
                 const std::vector<Atom>& atoms, float nu, float multiplicity, const std::vector<float>& ca,
                 const std::vector<float>& cb, std::vector<float>& a, std::vector<float>& b,
                 std::vector<std::array<std::vector<float>, 10>>& grad) {
    const int n = static_cast<int>(hkl.size());
    // Columns the fused kernels touch are sized to whole tiles, while every kernel is still passed
    // the true count n.
    const int padded = fused_column_length(n);  // the fused kernels run whole tiles
    A_.real(kLattMultiplicity) = multiplicity;
    set_cell(cell);
    std::vector<std::int32_t> h(n), k(n), l(n);
    std::vector<float> s2(padded), lam(padded, 0.71073f), H(n), K(n), L(n), fa(padded), fb(padded), P(padded),
        Q(padded);
    for (int i = 0; i < n; ++i) {
      h[i] = hkl[i][0], k[i] = hkl[i][1], l[i] = hkl[i][2];
      s2[i] = static_cast<float>(cell.s2(h[i], k[i], l[i]));
    }
    two_pi_indices(H.data(), K.data(), L.data(), h.data(), k.data(), l.data(), n);
    // For each operator, four columns of `padded` floats (H′, K′, L′, phase shift) lie back to
    // back; operator o starts 4·padded·o floats in, so with two operators and padded = 16 the
    // second starts at 64.
    std::vector<float> indices(4 * static_cast<std::size_t>(padded) * listed.size());
    for (std::size_t o = 0; o < listed.size(); ++o) {
      std::array<float, kSymopWords> R{};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) R[3 * i + j] = static_cast<float>(listed[o].r[i][j]);
        R[9 + i] = static_cast<float>(listed[o].t[i]);
      }
      float* base = indices.data() + 4 * padded * o;
      transformed_indices(base, base + padded, base + 2 * padded, base + 3 * padded, H.data(), K.data(), L.data(),
                          R.data(), n);
    }
    // Base pointer, operator count and column stride: atom_structure_factor and atom_gradients run
    // every operator from this one block.
    const OperatorColumns ops{indices.data(), static_cast<int>(listed.size()), padded};
    a.assign(padded, 0.0f);
    b.assign(padded, 0.0f);
    for (const Atom& atom : atoms) {
      form_factors(fa.data(), fb.data(), s2.data(), lam.data(), atom.sfac, n, A_);
      // Isotropic and anisotropic atoms go through the same call; atom_scatterer reads the atom's
      // words and the aniso flag, and the displacement factor is evaluated inside the fused
      // kernel.
      atom_structure_factor(a.data(), b.data(), ops, atom_scatterer(A_, atom.p.data(), atom.aniso), s2.data(),
                            fa.data(), fb.data(), nu, n);
    }
    grad.assign(atoms.size(), {});
    for (std::size_t j = 0; j < atoms.size(); ++j) {
      const Atom& atom = atoms[j];
      // Form factors are recomputed per atom because fa, fb were last left holding the final
      // atom's values by the summing loop above.
      form_factors(fa.data(), fb.data(), s2.data(), lam.data(), atom.sfac, n, A_);
      // P and Q combine the chain factors ca, cb with the atom's form factors and ν;
      // atom_gradients turns them into this atom's derivatives of G = ca·Re F + cb·Im F.
      chain_products(P.data(), Q.data(), ca.data(), cb.data(), fa.data(), fb.data(), nu, n);
      float* g[10];
      // All ten columns are zeroed, so for an isotropic atom columns 5..9 are allocated even
      // though the test reads only the first five.
      for (int c = 0; c < 10; ++c) {
        grad[j][c].assign(padded, 0.0f);
        g[c] = grad[j][c].data();
      }
      atom_gradients(g, ops, atom_scatterer(A_, atom.p.data(), atom.aniso), P.data(), Q.data(), s2.data(), n);
    }
  }

  void TearDown() override {
    run_state.atom_last = saved_.atom_last;
    run_state.fvar_base = saved_.fvar_base;
  }

  WorkArray A_;
  RunState saved_;
};

// F(h) summed over every image of every atom (all operators, inversion images included).
Complex direct_sum(const std::array<int, 3>& hkl, const Cell& cell, const std::vector<Op>& images,
                   const std::vector<Atom>& atoms) {
  const auto rl = cell.rlen();
  const double s2 = cell.s2(hkl[0], hkl[1], hkl[2]);
  Complex f_total = 0.0;
  for (const Atom& atom : atoms) {
    // Complex form factor f0 + f′ + i·f″, in double from the same coefficients the kernels have in
    // float.
    const Complex f(atom.type->f0(s2) + atom.type->fp, atom.type->fdp);
    const auto& p = atom.p;
    // β_ij = 2π² a*_i a*_j U_ij (U as stored), the isotropic case as 8π²U s².
    std::array<std::array<double, 3>, 3> beta{};
    // idx maps a tensor position to the storage order U11 U22 U33 U23 U13 U12: (0,1) → 5 is U12,
    // (1,2) → 3 is U23.
    const double u[6] = {p[4], p[5], p[6], p[7], p[8], p[9]};
    const int idx[3][3] = {{0, 5, 4}, {5, 1, 3}, {4, 3, 2}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) beta[i][j] = 2.0 * kPi * kPi * rl[i] * rl[j] * u[idx[i][j]];
    }
    for (const Op& o : images) {
      double phase = 0.0, exponent = 0.0;
      for (int i = 0; i < 3; ++i) {
        // Image coordinate x′_i = t_i + Σ_j r_ij x_j, and the phase is 2π·h·x′.
        double xi = o.t[i];
        for (int j = 0; j < 3; ++j) xi += o.r[i][j] * p[j];
        phase += 2.0 * kPi * hkl[i] * xi;
      }
      if (atom.aniso) {
        // hᵀ·R·β·Rᵀ·h with g = Rᵀh.
        std::array<double, 3> g{};
        // g_j = Σ_i r_ij h_i, i.e. g = Rᵀh, so gᵀβg equals hᵀ·R·β·Rᵀ·h.
        for (int j = 0; j < 3; ++j) {
          for (int i = 0; i < 3; ++i) g[j] += o.r[i][j] * hkl[i];
        }
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) exponent -= g[i] * beta[i][j] * g[j];
        }
      } else {
        // The isotropic exponent does not depend on the operator, since |R h*| = |h*| for the
        // crystallographic rotations used here.
        exponent = -8.0 * kPi * kPi * p[4] * s2;
      }
      // Each image adds f·occupancy·T·e^{iφ}. No lattice multiplicity enters: where the kernels
      // are given multiplicity 2 and ν = 0, the reference instead receives the inversion images
      // through with_inversion.
      f_total += f * static_cast<double>(p[3]) * std::exp(exponent) * std::polar(1.0, phase);
    }
  }
  return f_total;
}

std::vector<Op> with_inversion(const std::vector<Op>& ops) {
  // Appends (−R, −t) for each operator, doubling the list (the two P2₁/c operators become four).
  // Translations stay unwrapped, which changes phases only by multiples of 2π.
  std::vector<Op> all = ops;
  for (Op o : ops) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) o.r[i][j] = -o.r[i][j];
      o.t[i] = -o.t[i];
    }
    all.push_back(o);
  }
  return all;
}

// Thirteen reflections; (1,0,0), (5,0,−3) and (0,0,8) are the h0l ones, which P2₁ makes centric.
const std::vector<std::array<int, 3>> kReflections = {{1, 0, 0}, {0, 2, 1}, {3, -2, 5}, {-4, 1, 2}, {2, 2, -7},
                                                      {5, 0, -3}, {-1, -6, 4}, {7, 3, 1}, {0, 0, 8}, {-9, 5, -2},
                                                      {12, -7, 11}, {1, 1, 1}, {-3, 4, 0}};
const Cell kMonoclinic{7.31, 9.14, 11.22, 104.5};
const Cell kCubic{8.05, 8.05, 8.05, 90.0};

void expect_matches(const std::vector<float>& a, const std::vector<float>& b, const std::vector<Complex>& ref,
                    double tolerance) {
  for (std::size_t i = 0; i < ref.size(); ++i) {
    // The tolerance is absolute for |F| ≤ 1 and relative to |F| above that, so weak and strong
    // reflections are both held to a sensible bound.
    const double scale = std::max(1.0, std::abs(ref[i]));
    EXPECT_NEAR(a[i], ref[i].real(), tolerance * scale) << "reflection " << i;
    EXPECT_NEAR(b[i], ref[i].imag(), tolerance * scale) << "reflection " << i;
  }
}

TEST_F(KernelFixture, SingleIsotropicAtomInP1IsTheAnalyticStructureFactor) {
  // Atom words: x y z, occupancy 0.75, Uiso 0.025, and zero anisotropic words.
  const Atom atom{&kHeavy, kSfacBase2, {0.1234f, 0.3456f, 0.7891f, 0.75f, 0.025f, 0, 0, 0, 0, 0}, false};
  std::vector<float> a, b, am, bm;
  // close_group({}) gives just the identity, and ν = 1 with multiplicity 1 means no inversion
  // image is added, so F is the single term built below.
  kernel_sum(kReflections, kCubic, close_group({}), {atom}, 1.0f, 1.0f, false, a, b, am, bm);
  std::vector<Complex> ref;
  for (const auto& hkl : kReflections) {
    const double s2 = kCubic.s2(hkl[0], hkl[1], hkl[2]);
    const double phase = 2 * kPi * (hkl[0] * 0.1234 + hkl[1] * 0.3456 + hkl[2] * 0.7891);
    const double t = 0.75 * std::exp(-8 * kPi * kPi * 0.025 * s2);
    ref.push_back(Complex(kHeavy.f0(s2) + kHeavy.fp, kHeavy.fdp) * t * std::polar(1.0, phase));
  }
  expect_matches(a, b, ref, 2e-5);
}

TEST_F(KernelFixture, SingleAtomInPMinus1HasRealPhaseFactorTwiceCosine) {
  // One listed operator, both lattice signs in the multiplicity, ν = 0: F = 2(f + if'')T·cos φ.
  const Atom atom{&kHeavy, kSfacBase2, {0.2111f, 0.0432f, 0.4567f, 1.0f, 0.031f, 0, 0, 0, 0, 0}, false};
  std::vector<float> a, b, am, bm;
  // The only image supplied is the identity; multiplicity 2 with ν = 0 leaves the kernel to add
  // the centrosymmetric partner, which turns e^{iφ} into 2 cos φ.
  kernel_sum(kReflections, kCubic, close_group({}), {atom}, 0.0f, 2.0f, false, a, b, am, bm);
  for (std::size_t i = 0; i < kReflections.size(); ++i) {
    const auto& hkl = kReflections[i];
    const double s2 = kCubic.s2(hkl[0], hkl[1], hkl[2]);
    const double cphi = std::cos(2 * kPi * (hkl[0] * 0.2111 + hkl[1] * 0.0432 + hkl[2] * 0.4567));
    const double t = std::exp(-8 * kPi * kPi * 0.031 * s2);
    const double amplitude = 2 * (kHeavy.f0(s2) + kHeavy.fp) * t;
    // The B tolerance is scaled by the full amplitude rather than by B, which is small because f″
    // is much less than f.
    EXPECT_NEAR(a[i], amplitude * cphi, 2e-5 * amplitude);
    EXPECT_NEAR(b[i], 2 * kHeavy.fdp * t * cphi, 2e-5 * amplitude);
  }
}

TEST_F(KernelFixture, AnisotropicAtomUnderEveryOperatorOfP21cMatchesTheDirectSum) {
  // The P2₁/c closure: the 2₁ screw with t = (0, ½, ½) and the identity; inversion comes from
  // multiplicity 2 and ν = 0.
  const std::vector<Op> listed = close_group({op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0.5})});
  ASSERT_EQ(listed.size(), 2u);
  const std::vector<Atom> atoms = {
      {&kHeavy, kSfacBase2, {0.1371f, 0.2633f, 0.0812f, 1.0f, 0.021f, 0.034f, 0.027f, 0.006f, 0.011f, -0.004f}, true},
      {&kLight, kSfacBase, {0.4120f, 0.1134f, 0.3377f, 0.5f, 0.045f, 0, 0, 0, 0, 0}, false}};
  std::vector<float> a, b, am, bm;
  kernel_sum(kReflections, kMonoclinic, listed, atoms, 0.0f, 2.0f, false, a, b, am, bm);
  std::vector<Complex> ref;
  // The reference runs over four images: the two listed operators and their inverses.
  for (const auto& hkl : kReflections) ref.push_back(direct_sum(hkl, kMonoclinic, with_inversion(listed), atoms));
  expect_matches(a, b, ref, 2e-5);
}

TEST_F(KernelFixture, AnisotropicAtomUnderEveryOperatorOfP213MatchesTheDirectSum) {
  // Three generators close to the 12 operators the ASSERT below expects; the group is
  // non-centrosymmetric, hence ν = 1 and multiplicity 1.
  const std::vector<Op> listed = close_group({op({{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}}, {0, 0, 0}),
                                              op({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, {0.5, 0, 0.5}),
                                              op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0.5})});
  ASSERT_EQ(listed.size(), 12u);
  const std::vector<Atom> atoms = {
      {&kHeavy, kSfacBase2, {0.0712f, 0.1963f, 0.3318f, 1.0f, 0.019f, 0.025f, 0.031f, -0.005f, 0.007f, 0.003f}, true}};
  std::vector<float> a, b, am, bm;
  kernel_sum(kReflections, kCubic, listed, atoms, 1.0f, 1.0f, false, a, b, am, bm);
  std::vector<Complex> ref;
  for (const auto& hkl : kReflections) ref.push_back(direct_sum(hkl, kCubic, listed, atoms));
  expect_matches(a, b, ref, 2e-5);
}

TEST_F(KernelFixture, DispersionSeparatesFriedelOppositesInANoncentrosymmetricGroup) {
  const std::vector<Op> listed = close_group({op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0})});  // P2_1
  const std::vector<Atom> atoms = {
      {&kHeavy, kSfacBase2, {0.1371f, 0.25f, 0.0812f, 1.0f, 0.021f, 0, 0, 0, 0, 0}, false},
      {&kLight, kSfacBase, {0.4120f, 0.1134f, 0.3377f, 1.0f, 0.035f, 0, 0, 0, 0, 0}, false},
      {&kLight, kSfacBase, {0.7320f, 0.4081f, 0.1507f, 1.0f, 0.035f, 0, 0, 0, 0, 0}, false}};
  std::vector<float> a, b, am, bm;
  // final_pass = true so am, bm are filled; they are checked against the reference at −h and
  // against a refinement-pass run on the negated indices.
  kernel_sum(kReflections, kMonoclinic, listed, atoms, 1.0f, 1.0f, true, a, b, am, bm);
  // The Friedel opposites of the final-pass kernel equal the refinement-pass kernel at −h.
  std::vector<std::array<int, 3>> minus;
  for (const auto& hkl : kReflections) minus.push_back({-hkl[0], -hkl[1], -hkl[2]});
  std::vector<float> a2, b2, am2, bm2;
  kernel_sum(minus, kMonoclinic, listed, atoms, 1.0f, 1.0f, false, a2, b2, am2, bm2);
  int bijvoet_differences = 0;
  for (std::size_t i = 0; i < kReflections.size(); ++i) {
    const Complex plus = direct_sum(kReflections[i], kMonoclinic, listed, atoms);
    const Complex opposite = direct_sum(minus[i], kMonoclinic, listed, atoms);
    const double scale = std::max(1.0, std::abs(plus));
    EXPECT_NEAR(a[i], plus.real(), 2e-5 * scale);
    EXPECT_NEAR(b[i], plus.imag(), 2e-5 * scale);
    EXPECT_NEAR(am[i], opposite.real(), 2e-5 * scale);
    EXPECT_NEAR(bm[i], opposite.imag(), 2e-5 * scale);
    EXPECT_NEAR(am[i], a2[i], 2e-5 * scale);
    EXPECT_NEAR(bm[i], b2[i], 2e-5 * scale);
    // Counted as a Bijvoet difference when |F(h)| and |F(−h)| differ by more than 1e-3 of the
    // scale.
    const double diff = std::fabs(std::hypot(a[i], b[i]) - std::hypot(am[i], bm[i]));
    if (diff > 1e-3 * scale) ++bijvoet_differences;
  }
  // The h0l reflections of P2_1 are centric; the others show |F(h)| ≠ |F(−h)|.
  EXPECT_GE(bijvoet_differences, 8);
}

// The fused kernels of the conjugate-gradient pass: A and B against the direct sum, and every
// derivative of an atom against central differences of the direct sum chained as the finishing
// chains it, G = a·Re F + b·Im F (a, b the chain factors of the reflection), in a centrosymmetric
// and a non-centrosymmetric group with dispersion, for isotropic and anisotropic atoms.
struct FusedCase {
  const char* name;
  std::vector<Op> listed;
  // The reference's full image list: for the centrosymmetric case it includes the inversion images
  // the kernels produce through multiplicity 2.
  std::vector<Op> images;  // every image the direct sum adds
  float nu;
  float multiplicity;
  Cell cell;
};

std::vector<FusedCase> fused_cases() {
  const std::vector<Op> p21c = close_group({op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0.5})});
  const std::vector<Op> p21 = close_group({op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0})});
  const std::vector<Op> p212121 = close_group({op({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, {0.5, 0, 0.5}),
                                               op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0.5})});
  // P2₁/c with ν = 0 and multiplicity 2; P2₁ and P2₁2₁2₁ (four operators) with ν = 1, multiplicity
  // 1 and images equal to the listed operators.
  return {{"P21c", p21c, with_inversion(p21c), 0.0f, 2.0f, kMonoclinic},
          {"P21", p21, p21, 1.0f, 1.0f, kMonoclinic},
          {"P212121", p212121, p212121, 1.0f, 1.0f, Cell{9.31, 11.02, 13.57, 90.0}}};
}

TEST_F(KernelFixture, FusedKernelsMatchTheDirectSumAndItsDerivatives) {
  // The heavy atom's occupancy is 0.9 rather than 1, so the occupancy derivative check below
  // really divides by a non-unit value.
  std::vector<Atom> atoms = {
      {&kHeavy, kSfacBase2, {0.1371f, 0.2633f, 0.0812f, 0.9f, 0.021f, 0.034f, 0.027f, 0.006f, 0.011f, -0.004f}, true},
      {&kLight, kSfacBase, {0.4120f, 0.1134f, 0.3377f, 0.5f, 0.045f, 0, 0, 0, 0, 0}, false}};
  const int n = static_cast<int>(kReflections.size());
  std::vector<float> ca(n), cb(n);
  // Chain factors cycle with i mod 4 and i mod 3 so neighbouring reflections weigh A and B
  // differently; for i = 5, ca = 0.35 and cb = −0.06.
  for (int i = 0; i < n; ++i) ca[i] = 0.3f + 0.05f * static_cast<float>(i % 4), cb[i] = -0.2f + 0.07f * static_cast<float>(i % 3);
  for (const FusedCase& fc : fused_cases()) {
    std::vector<float> a, b;
    std::vector<std::array<std::vector<float>, 10>> grad;
    fused_sum(kReflections, fc.cell, fc.listed, atoms, fc.nu, fc.multiplicity, ca, cb, a, b, grad);
    std::vector<Complex> ref;
    for (const auto& hkl : kReflections) ref.push_back(direct_sum(hkl, fc.cell, fc.images, atoms));
    expect_matches(a, b, ref, 2e-5);

    // Derivatives: x, y, z, sof, then Uiso or U11 .. U12 (parameter words 0..9 of the atom).
    for (std::size_t j = 0; j < atoms.size(); ++j) {
      // An isotropic atom has five checked words (x, y, z, sof, Uiso); an anisotropic one ten.
      const int last = atoms[j].aniso ? 10 : 5;
      for (int w = 0; w < last; ++w) {
        // Step 1e-4 for coordinates and 1e-3 for occupancy and U, applied to the float word on
        // each side.
        const double step = w < 3 ? 1e-4 : 1e-3;
        float& word = atoms[j].p[static_cast<std::size_t>(w)];
        const float original = word;
        auto chained = [&](int i) {
          const Complex f = direct_sum(kReflections[static_cast<std::size_t>(i)], fc.cell, fc.images, atoms);
          return ca[i] * f.real() + cb[i] * f.imag();
        };
        std::vector<double> up(n), down(n);
        word = original + static_cast<float>(step);
        // The shifted word is read back after the float store, so the quotient divides by the step
        // actually taken after rounding, not by the nominal 2·step.
        const double w_up = word;
        for (int i = 0; i < n; ++i) up[i] = chained(i);
        word = original - static_cast<float>(step);
        const double w_down = word;
        for (int i = 0; i < n; ++i) down[i] = chained(i);
        word = original;
        double scale = 0.0;
        // Scale is the largest difference quotient over all reflections for this word, making the
        // tolerance relative to the biggest derivative in the column.
        for (int i = 0; i < n; ++i) scale = std::max(scale, std::fabs(up[i] - down[i]) / (w_up - w_down));
        for (int i = 0; i < n; ++i) {
          const double want = (up[i] - down[i]) / (w_up - w_down);
          // The occupancy column is compared after division by the atom's occupancy (0.9 or 0.5
          // here) to match the derivative with respect to the occupancy word.
          const double got = w == 3 ? grad[j][3][i] / original : grad[j][static_cast<std::size_t>(w)][i];
          EXPECT_NEAR(got, want, 3e-4 * scale + 1e-6) << fc.name << " atom " << j << " word " << w << " reflection " << i;
        }
      }
    }
  }
}

TEST_F(KernelFixture, CentrosymmetricStructureWithoutDispersionHasNoBPart) {
  // Only f″ of the light type is cleared; the constant word still holds c + f′.
  SfacView(A_, kSfacBase).fdp() = 0.0f;
  const Atom atom{&kLight, kSfacBase, {0.21f, 0.37f, 0.11f, 1.0f, 0.02f, 0.03f, 0.025f, 0.004f, 0.002f, 0.001f}, true};
  std::vector<float> a, b, am, bm;
  const std::vector<Op> listed = close_group({op({{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0, 0.5, 0.5})});
  // Multiplicity 2 and ν = 0 below make this P2₁/c with its inversion images supplied by the
  // kernel.
  A_.real(kLattMultiplicity) = 2.0f;
  set_cell(kMonoclinic);
  const int n = static_cast<int>(kReflections.size());
  // λ = 1.0 differs from the other tests, but with no LAUE table it has no effect on f′ or f″.
  std::vector<float> H(n), K(n), L(n), Hp(n), Kp(n), Lp(n), t(n), T(n), fa(n), fb(n), s2(n), lam(n, 1.0f);
  std::vector<float> c0(n), c1(n), c2(n), c3(n);
  std::vector<std::int32_t> h(n), k(n), l(n);
  for (int i = 0; i < n; ++i) {
    h[i] = kReflections[i][0], k[i] = kReflections[i][1], l[i] = kReflections[i][2];
    s2[i] = static_cast<float>(kMonoclinic.s2(h[i], k[i], l[i]));
  }
  a.assign(n, 0.0f);
  b.assign(n, 0.0f);
  form_factors(fa.data(), fb.data(), s2.data(), lam.data(), kSfacBase, n, A_);
  two_pi_indices(H.data(), K.data(), L.data(), h.data(), k.data(), l.data(), n);
  for (const Op& o : listed) {
    std::array<float, kSymopWords> R{};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) R[3 * i + j] = static_cast<float>(o.r[i][j]);
      R[9 + i] = static_cast<float>(o.t[i]);
    }
    transformed_indices(Hp.data(), Kp.data(), Lp.data(), t.data(), H.data(), K.data(), L.data(), R.data(), n);
    anisotropic_displacement_factors(T.data(), Hp.data(), Kp.data(), Lp.data(), A_, atom.p.data(), n);
    phase_terms(a.data(), b.data(), c0.data(), c1.data(), c2.data(), c3.data(), Hp.data(), Kp.data(), Lp.data(), t.data(),
           T.data(), fa.data(), fb.data(), atom.p.data(), 0.0f, n);
    for (int i = 0; i < n; ++i) {
      // Exact zeros are expected, not small values: with ν = 0 and f″ = 0 these derivative columns
      // must come out as exactly 0.0f.
      EXPECT_EQ(c1[i], 0.0f);
      EXPECT_EQ(c3[i], 0.0f);
    }
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(b[i], 0.0f);
}

TEST_F(KernelFixture, PhaseDerivativeColumnsAreTheDerivativesOfTheContribution) {
  // Hand-made transformed indices, already in 2π units (6.28 ≈ 2π·1), with T, f and f″ given
  // directly rather than computed by the other kernels.
  constexpr int n = 5;
  const float Hp[n] = {6.28f, -12.5f, 31.4f, 0.0f, 150.0f}, Kp[n] = {0, 6.28f, -18.8f, 62.8f, -90.0f};
  const float Lp[n] = {12.5f, 0, 6.28f, -31.4f, 40.0f}, T[n] = {0.9f, 0.8f, 0.7f, 0.6f, 0.5f};
  const float f[n] = {20.1f, 18.3f, 15.2f, 12.0f, 9.7f}, fdp[n] = {1.2f, 1.2f, 1.2f, 1.2f, 1.2f};
  // Only position and occupancy are set; the remaining parameter words are zero.
  const float P[kAtomParamCount] = {0.1f, 0.2f, 0.3f, 1.0f};
  for (float nu : {0.0f, 1.0f}) {
    float t0[n] = {}, t1[n], t2[n];
    const float h = 1e-2f;
    // Three runs with phase shift t = 0, +0.01 and −0.01 give a central difference in the shift.
    for (int i = 0; i < n; ++i) t1[i] = h, t2[i] = -h;
    float a[n] = {}, b[n] = {}, c0[n], c1[n], c2[n], c3[n], p0[n], p1[n], p2[n], p3[n], m0[n], m1[n], m2[n], m3[n];
    // a and b accumulate across the three calls and are never checked; only the derivative columns
    // are compared.
    phase_terms(a, b, c0, c1, c2, c3, Hp, Kp, Lp, t0, T, f, fdp, P, nu, n);
    phase_terms(a, b, p0, p1, p2, p3, Hp, Kp, Lp, t1, T, f, fdp, P, nu, n);
    phase_terms(a, b, m0, m1, m2, m3, Hp, Kp, Lp, t2, T, f, fdp, P, nu, n);
    for (int i = 0; i < n; ++i) {
      // c2 should be ∂c0/∂t and c3 should be ∂c1/∂t, each within 2e-3 of the form factor f.
      EXPECT_NEAR(c2[i], (p0[i] - m0[i]) / (2 * h), 2e-3 * f[i]);
      EXPECT_NEAR(c3[i], (p1[i] - m1[i]) / (2 * h), 2e-3 * f[i]);
    }
  }
}

// Every output of every kernel for the chunk of reflections `hkl` under a threefold screw axis, the
// columns starting `offset` elements into their storage so that the chunk meets the vector loops at
// each alignment. Result [j][i]: output column j at place i.
std::vector<std::vector<float>> kernel_outputs(WorkArray& A, const std::vector<std::array<int, 3>>& hkl, int offset) {
  // One index per output column: kAnisoAcc spans 12 columns (six A/B pairs), the isotropic
  // gradients 5 and the anisotropic ones 10, so kColumns = 56.
  enum { kH, kK, kL, kS2, kLambda, kFa, kFb, kTIso, kHp, kKp, kLp, kShift, kT, kA, kB, kC0, kC1, kC2, kC3,
         kAp, kBp, kAm, kBm, kPartialFactor, kPartialDlog, kAnisoAcc, kFusedA = kAnisoAcc + 12, kFusedB,
         kChainP, kChainQ, kIsoGradients, kAnisoGradients = kIsoGradients + 5, kColumns = kAnisoGradients + 10 };
  const int n = static_cast<int>(hkl.size());
  // Accumulated columns start non-zero, so that a fused and an unfused update differ.
  std::vector<std::vector<float>> store(kColumns, std::vector<float>(offset + fused_column_length(n), 0.37f));
  auto col = [&](int j) { return store[j].data() + offset; };
  std::vector<std::int32_t> h(offset + n), k(offset + n), l(offset + n);
  for (int i = 0; i < n; ++i) {
    h[offset + i] = hkl[i][0], k[offset + i] = hkl[i][1], l[offset + i] = hkl[i][2];
    col(kS2)[i] = static_cast<float>(kMonoclinic.s2(hkl[i][0], hkl[i][1], hkl[i][2]));
  }
  std::fill_n(col(kLambda), n, 0.71073f);
  const float P[kAtomParamCount] = {0.1234f, 0.3456f, 0.7891f, 0.75f, 0.021f, 0.034f, 0.027f, 0.004f, -0.006f, 0.003f};
  // Rotation rows (0,−1,0), (1,−1,0), (0,0,1) with translation (0, 0, ⅓); ⅓ is not exact in float,
  // so the phase shifts are not round numbers.
  const float R[kSymopWords] = {0, -1, 0, 1, -1, 0, 0, 0, 1, 0, 0, 1.0f / 3.0f};
  two_pi_indices(col(kH), col(kK), col(kL), h.data() + offset, k.data() + offset, l.data() + offset, n);
  form_factors(col(kFa), col(kFb), col(kS2), col(kLambda), kSfacBase2, n, A);
  isotropic_displacement_factors(col(kTIso), col(kS2), P, n);
  transformed_indices(col(kHp), col(kKp), col(kLp), col(kShift), col(kH), col(kK), col(kL), R, n);
  anisotropic_displacement_factors(col(kT), col(kHp), col(kKp), col(kLp), A, P, n);
  phase_terms(col(kA), col(kB), col(kC0), col(kC1), col(kC2), col(kC3), col(kHp), col(kKp), col(kLp), col(kShift),
              col(kT), col(kFa), col(kFb), P, 1.0f, n);
  final_phase_terms(col(kAp), col(kBp), col(kAm), col(kBm), col(kHp), col(kKp), col(kLp), col(kShift), col(kT),
                    col(kFa), col(kFb), P, 1.0f, n);
  partial_structure_displacement(col(kPartialFactor), col(kPartialDlog), col(kS2), 0.031f, n);
  float* acc_a[6];
  float* acc_b[6];
  float coeff[6];
  // Accumulator pair j takes reciprocal-metric word j as its coefficient, in the same order the
  // metric words pair with the U components.
  for (int j = 0; j < 6; ++j) {
    acc_a[j] = col(kAnisoAcc + 2 * j), acc_b[j] = col(kAnisoAcc + 2 * j + 1), coeff[j] = A.real(kRecipMetric + j);
  }
  accumulate_aniso_derivatives(acc_a, acc_b, coeff, col(kHp), col(kKp), col(kLp), col(kC0), col(kC1), n);
  // The fused kernels of the conjugate-gradient pass, the operator columns side by side.
  const int padded = fused_column_length(n);
  std::vector<float> operator_store(offset + 4 * static_cast<std::size_t>(padded));
  float* op_columns = operator_store.data() + offset;
  // The four consecutive columns kHp, kKp, kLp, kShift become one operator's block at stride
  // padded.
  for (int c = 0; c < 4; ++c) std::copy_n(col(kHp + c), n, op_columns + c * padded);
  const OperatorColumns ops{op_columns, 1, padded};
  const AtomScatterer iso = atom_scatterer(A, P, false), aniso = atom_scatterer(A, P, true);
  // Both scatterers add into the same kFusedA/kFusedB columns, which start at 0.37, so each output
  // is an accumulated update.
  atom_structure_factor(col(kFusedA), col(kFusedB), ops, iso, col(kS2), col(kFa), col(kFb), 1.0f, n);
  atom_structure_factor(col(kFusedA), col(kFusedB), ops, aniso, col(kS2), col(kFa), col(kFb), 1.0f, n);
  // c0 and c1 from phase_terms are reused as chain factors; any values work for a bit-for-bit
  // check.
  chain_products(col(kChainP), col(kChainQ), col(kC0), col(kC1), col(kFa), col(kFb), 1.0f, n);
  // Only five isotropic gradient columns exist; the other pointers stay null.
  float* g_iso[10] = {};
  float* g_aniso[10];
  for (int c = 0; c < 5; ++c) g_iso[c] = col(kIsoGradients + c);
  for (int c = 0; c < 10; ++c) g_aniso[c] = col(kAnisoGradients + c);
  atom_gradients(g_iso, ops, iso, col(kChainP), col(kChainQ), col(kS2), n);
  atom_gradients(g_aniso, ops, aniso, col(kChainP), col(kChainQ), col(kS2), n);
  std::vector<std::vector<float>> out;
  // Only the n real entries of each column are returned, without the offset prefix or the tile
  // padding.
  for (int j = 0; j < kColumns; ++j) out.emplace_back(col(j), col(j) + n);
  return out;
}

// A compiler may vectorise a loop into a body, a tail and an alignment peel, and contract products
// into fused multiply-adds differently in each: a reflection's contributions would then depend on
// its place in the chunk. Each of 96 reflections, at every place of chunks of several lengths, must
// give the bits it gives alone. (Rounding differences show for a few per cent of the values, hence
// the many reflections.)
TEST_F(KernelFixture, ReflectionGetsTheSameBitsAtEveryPlaceInTheChunk) {
  A_.real(kLattMultiplicity) = 2.0f;
  set_cell(kMonoclinic);
  std::vector<std::array<int, 3>> reflections;
  // h runs −6..6, k −8..8, l −11..11; for example r = 20 gives (1, 7, −9).
  for (int r = 0; r < 96; ++r) reflections.push_back({r % 13 - 6, (r * 5) % 17 - 8, (r * 7) % 23 - 11});
  std::vector<std::vector<float>> alone;  // [reflection][column]
  for (const auto& hkl : reflections) {
    alone.emplace_back();
    // The single-reflection chunk at offset 0 gives the reference bits for each of the 56 columns.
    for (const auto& column : kernel_outputs(A_, {hkl}, 0)) alone.back().push_back(column[0]);
  }
  const int count = static_cast<int>(reflections.size());
  // Lengths one below, at and one above multiples of 8 and 16, plus 2 and 65, so body, tail and
  // peel split each chunk differently.
  for (int n : {2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 65}) {
    // Rotating the list through the chunk brings every reflection to every place.
    for (int shift = 0; shift < count; ++shift) {
      std::vector<std::array<int, 3>> chunk;
      for (int i = 0; i < n; ++i) chunk.push_back(reflections[(i + shift) % count]);
      // Offsets 0..15 cycle with the shift, moving the chunk's start against the storage
      // alignment; 13 lengths × 96 shifts gives 1248 chunks.
      const int offset = shift % 16;
      const auto outputs = kernel_outputs(A_, chunk, offset);
      for (std::size_t j = 0; j < outputs.size(); ++j) {
        for (int i = 0; i < n; ++i) {
          const int r = (i + shift) % count;
          // Bit patterns are compared, so even +0 against −0 fails; ASSERT stops at the first
          // mismatch so one fault does not flood the output.
          ASSERT_EQ(std::bit_cast<std::uint32_t>(outputs[j][i]), std::bit_cast<std::uint32_t>(alone[r][j]))
              << "output column " << j << ", place " << i << " of " << n << ", offset " << offset << ", reflection "
              << reflections[r][0] << " " << reflections[r][1] << " " << reflections[r][2];
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Form factors, displacement factors, operators.

TEST_F(KernelFixture, FormFactorAtZeroAngleIsTheSumOfTheCoefficientsTimesTheMultiplicity) {
  // With magnitude 4, both fa and fb come out four times the single-atom values.
  A_.real(kLattMultiplicity) = -4.0f;  // only the magnitude counts
  const float s2[2] = {0.0f, 0.25f}, lam[2] = {0.71f, 0.71f};
  float fa[2], fb[2];
  form_factors(fa, fb, s2, lam, kSfacBase2, 2, A_);
  const auto& g = kHeavy;
  // At s² = 0, f0 is c plus the four a_j; f′ is added through the constant word.
  EXPECT_NEAR(fa[0], 4 * (g.ab[0] + g.ab[2] + g.ab[4] + g.ab[6] + g.c + g.fp), 1e-4);
  EXPECT_NEAR(fa[1], 4 * (g.f0(0.25) + g.fp), 1e-4);
  // fb is 4·f″ and does not depend on s².
  EXPECT_FLOAT_EQ(fb[0], 4 * 0.845f);
  EXPECT_FLOAT_EQ(fb[1], 4 * 0.845f);
}

// A LAUE table for the light type placed after the atoms, the free variables after it.
class LaueFixture : public KernelFixture {
 protected:
  void put_table(const std::vector<std::array<float, 3>>& entries) {
    // Table header word: it holds the encoded index of the last entry, and entries follow from the
    // next word at stride kLaueEntryWords.
    const Word table = 432;
    Word entry = table + 1;
    for (const auto& [lambda, fp, fdp] : entries) {
      const LaueEntryView view(A_, entry);
      view.wavelength() = lambda;
      view.fp() = fp;
      view.fdp() = fdp;
      entry += kLaueEntryWords;
    }
    A_.real(table) = encode_int(entry - kLaueEntryWords);  // the last entry
    // The light type's mass word points at the table; that is how form_factors finds it.
    SfacView(A_, kSfacBase).mass() = encode_int(table);
    // After the loop `entry` is one past the table, so the free variables start right after the
    // last entry rather than after the atoms.
    run_state.fvar_base = entry - 1;
    A_.real(kLattMultiplicity) = 2.0f;
  }
  // fa − u·f0 and fb/u at wavelength λ, i.e. the f' and f'' used.
  std::array<float, 2> dispersion_at(float lambda) {
    const float s2 = 0.1f;
    float fa = 0, fb = 0;
    form_factors(&fa, &fb, &s2, &lambda, kSfacBase, 1, A_);
    // Divides out multiplicity 2 and subtracts the exact f0 at s² = 0.1, leaving the f′ and f″
    // actually used.
    return {fa / 2.0f - static_cast<float>(kLight.f0(0.1)), fb / 2.0f};
  }
};

TEST_F(LaueFixture, WavelengthTableInterpolatesFPrimeAndFDoublePrime) {
  put_table({{0.50f, -0.10f, 0.20f}, {0.60f, -0.20f, 0.40f}, {0.70f, -0.40f, 0.60f}, {0.80f, -0.30f, 1.00f},
             {0.90f, 0.10f, 1.20f}, {1.00f, 0.30f, 1.50f}, {1.10f, 0.50f, 1.90f}});
  struct Case {
    float lambda, fp, fdp;
  };
  const Case cases[] = {
      {0.70f, -0.40f, 0.60f},    // a node
      {0.75f, -0.35f, 0.80f},    // halfway
      {-0.93f, 0.16f, 1.29f},    // the magnitude of λ is used
      {0.50f, -0.10f, 0.20f},    // the first node
      {1.10f, 0.50f, 1.90f},     // the last node
      {1.1005f, 0.0033f, 0.0016f},  // beyond the table by more than 0.0001: the type's own values
      {0.4f, 0.0033f, 0.0016f},
  };
  // Interpolation is linear between nodes: λ = −0.93 is taken as 0.93, 0.3 of the way from 0.90 to
  // 1.00, so f′ = 0.10 + 0.3·0.20 = 0.16 and f″ = 1.20 + 0.3·0.30 = 1.29.
  for (const Case& c : cases) {
    const auto got = dispersion_at(c.lambda);
    EXPECT_NEAR(got[0], c.fp, 2e-4) << c.lambda;
    EXPECT_NEAR(got[1], c.fdp, 2e-4) << c.lambda;
  }
}

TEST_F(LaueFixture, SingleEntryTableUsesItsEntryNearItsWavelength) {
  put_table({{0.71f, -0.25f, 0.77f}});
  // 0.71005 is within 1e-4 of the lone entry's 0.71, so the entry applies; 0.72 is not, and f″
  // falls back to the type's 0.0016.
  const auto got = dispersion_at(0.71005f);
  EXPECT_NEAR(got[0], -0.25f, 2e-4);
  EXPECT_NEAR(got[1], 0.77f, 2e-4);
  const auto away = dispersion_at(0.72f);
  EXPECT_NEAR(away[1], 0.0016f, 1e-6);
}

TEST_F(LaueFixture, TableIsIgnoredWhenTheFreeVariablesFollowTheAtoms) {
  put_table({{0.50f, -0.10f, 0.20f}, {1.00f, 0.30f, 1.50f}});
  // Moving the free-variable base back to directly after the atoms makes form_factors ignore the
  // table at 432, even though the mass word still points to it.
  run_state.fvar_base = run_state.atom_last + kAtomWords - 1;
  const auto got = dispersion_at(0.75f);
  EXPECT_NEAR(got[1], 0.0016f, 1e-6);
}

TEST(DisplacementFactor, IsCappedAtOccupancyTimesE) {
  constexpr int n = 4;
  const float s2[n] = {0.0f, 0.1f, 1.0f, 4.0f};
  // A negative Uiso makes exp(−8π²U s²) grow with s²: at s² = 0.1 the exponent is 8π²·2·0.1 ≈
  // 15.8, far above the cap of 0.5·e ≈ 1.359.
  const float P_iso[kAtomParamCount] = {0, 0, 0, 0.5f, -2.0f};  // negative Uiso
  float T[n];
  isotropic_displacement_factors(T, s2, P_iso, n);
  // At s² = 0 the factor is just the occupancy.
  EXPECT_FLOAT_EQ(T[0], 0.5f);
  for (int i = 1; i < n; ++i) {
    EXPECT_TRUE(std::isfinite(T[i]));
    EXPECT_NEAR(T[i], std::min(0.5 * std::exp(1.0), 0.5 * std::exp(8 * kPi * kPi * 2.0 * s2[i])), 1e-6);
  }
  WorkArray A(kArrayLength);
  // Small negative metric coefficients, with the non-positive-definite tensor below, make some
  // exponents positive.
  A.real(kRecipMetric) = A.real(kRecipMetric + 1) = A.real(kRecipMetric + 2) = -0.005f;
  A.real(kRecipMetric + 3) = A.real(kRecipMetric + 4) = A.real(kRecipMetric + 5) = -0.01f;
  const float P_bad[kAtomParamCount] = {0, 0, 0, 0.8f, 0.05f, -0.3f, 0.02f, 0.2f, 0.0f, 0.0f};  // not positive definite
  const float H[n] = {0, 62.8f, 314.0f, 31.4f}, K[n] = {0, 62.8f, 628.0f, 0}, L[n] = {0, 0, 31.4f, 3.14f};
  anisotropic_displacement_factors(T, H, K, L, A, P_bad, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(std::isfinite(T[i]));
    EXPECT_LE(T[i], 0.8f * static_cast<float>(std::exp(1.0)) * 1.000001f);
  }
  // The largest indices push the exponent past 1, so T[2] sits at the cap 0.8·e ≈ 2.175.
  EXPECT_NEAR(T[2], 0.8 * std::exp(1.0), 1e-5);
}

TEST(DisplacementFactor, PartialStructureFactorIsCappedLikeTheAtoms) {
  constexpr int n = 3;
  const float s2[n] = {0.0f, 0.05f, 2.0f};
  float factor[n], dlog[n];
  // factor = exp(−8π²U s²) and dlog = −8π²s², the derivative of ln(factor) with respect to U.
  partial_structure_displacement(factor, dlog, s2, 0.04f, n);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(factor[i], std::exp(-8 * kPi * kPi * 0.04 * s2[i]), 1e-6);
    EXPECT_NEAR(dlog[i], -8 * kPi * kPi * s2[i], 1e-4);
  }
  // With U = −3 and s² = 2 the exponent would be about 474; the factor is capped at e, with no
  // occupancy in front.
  partial_structure_displacement(factor, dlog, s2, -3.0f, n);
  EXPECT_FLOAT_EQ(factor[0], 1.0f);
  EXPECT_NEAR(factor[2], std::exp(1.0), 1e-5);
}

TEST(OperatorIndices, IdentityKeepsTheIndicesAndGivesNoPhaseShift) {
  const float R[kSymopWords] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  const std::int32_t h[3] = {1, -3, 7}, k[3] = {0, 4, -2}, l[3] = {5, 2, 9};
  float H[3], K[3], L[3], Hp[3], Kp[3], Lp[3], t[3];
  // two_pi_indices multiplies the integer indices by 2π, which the other kernels take as given.
  two_pi_indices(H, K, L, h, k, l, 3);
  transformed_indices(Hp, Kp, Lp, t, H, K, L, R, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(H[i], kTwoPi * h[i]);
    // Exact equality: the identity must pass indices through unchanged and give zero shift, with
    // no rounding.
    EXPECT_EQ(Hp[i], H[i]);
    EXPECT_EQ(Kp[i], K[i]);
    EXPECT_EQ(Lp[i], L[i]);
    EXPECT_EQ(t[i], 0.0f);
  }
}

TEST(AnisoAccumulators, FusedPassEqualsTheSixKernelPairs) {
  constexpr int n = 11;
  std::vector<float> Hp(n), Kp(n), Lp(n), C0(n), C1(n);
  for (int i = 0; i < n; ++i) {
    Hp[i] = 6.28f * (i - 5), Kp[i] = 3.14f * (7 - i), Lp[i] = 1.7f * i, C0[i] = 0.3f * i - 1.0f, C1[i] = 2.0f - 0.1f * i;
  }
  const float coeff[6] = {-0.005f, -0.004f, -0.006f, -0.009f, -0.002f, -0.0071f};
  // Index pairs HH, KK, LL, KL, HL, HK, in the order of the reciprocal-metric words and the U
  // components U11 U22 U33 U23 U13 U12.
  const float* first[6] = {Hp.data(), Kp.data(), Lp.data(), Kp.data(), Hp.data(), Hp.data()};
  const float* second[6] = {Hp.data(), Kp.data(), Lp.data(), Lp.data(), Lp.data(), Kp.data()};
  for (bool all_terms : {true, false}) {
    // Both accumulator sets start at 0.5 so the kernel is checked as adding to existing values.
    std::vector<std::vector<float>> fused(12, std::vector<float>(n, 0.5f)), pairs = fused;
    float* acc_a[6];
    float* acc_b[6];
    for (int j = 0; j < 6; ++j) {
      // With all_terms false only pairs 0, 2 and 4 are active; the others get null pointers, which
      // the kernel is expected to skip.
      const bool active = all_terms || j % 2 == 0;
      acc_a[j] = active ? fused[2 * j].data() : nullptr;
      acc_b[j] = active ? fused[2 * j + 1].data() : nullptr;
      if (!active) continue;
      std::vector<float> q(n);
      for (int i = 0; i < n; ++i) q[i] = first[j][i] * second[j][i];
      // One multiply-add for each term, as scalar code contracts it (fused where the machine has
      // FMA), whatever the optimisation level of this file.
      for (int i = 0; i < n; ++i) {
        pairs[2 * j][i] = sfmath::fmadd(coeff[j] * q[i], C0[i], pairs[2 * j][i]);
        pairs[2 * j + 1][i] = sfmath::fmadd(coeff[j] * q[i], C1[i], pairs[2 * j + 1][i]);
      }
    }
    accumulate_aniso_derivatives(acc_a, acc_b, coeff, Hp.data(), Kp.data(), Lp.data(), C0.data(), C1.data(), n);
    for (int j = 0; j < 12; ++j) {
      // EXPECT_FLOAT_EQ allows 4 ulp, so this checks agreement with the six separate updates, not
      // identical bits.
      for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(fused[j][i], pairs[j][i]) << j << " " << i;
    }
  }
}

}  // namespace
}  // namespace kramol
