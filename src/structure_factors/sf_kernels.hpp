// Column kernels of the structure-factor sum: 2π-scaled indices, form factors of one scattering
// type, isotropic and anisotropic displacement factors, the indices and phase shift of one symmetry
// operator, and the contribution of one atom under one operator to A and B of a chunk of reflections;
// for conjugate-gradient passes, fused kernels that take one atom under every operator at once.
//
// Every kernel is one loop over the n reflections of a chunk held as structure-of-arrays columns
// (element i of every column belongs to the i-th reflection; pointers address element 1). Output
// columns are overwritten, except the A/B sums of phase_terms and final_phase_terms, which are added into.
// P is the atom's parameter block: its kAtomParamCount values x, y, z, sof, U11 (Uiso), U22, U33,
// U23, U13, U12 (AtomView::values()).
//
// Cost model per (reflection, atom, operator): transformed_indices 20 flops; anisotropic_displacement_factors 19 flops + one exp;
// phase_terms 28 flops + one sin/cos; final_phase_terms 30 flops + one sin/cos; with the coordinate (12) and
// anisotropic displacement (36) accumulators of the block worker an anisotropic atom costs about
// 115 flops + one exp + one sin/cos, an isotropic one 60 + one sin/cos, since it pays isotropic_displacement_factors
// (3 flops + one exp) once per atom instead of anisotropic_displacement_factors per operator. The sin/cos is reduced in
// double precision, so phases of any size met in practice (|phi| up to 10^4 rad and beyond) keep
// single-precision accuracy; the exp is a polynomial one that vectorises. The fused kernels reduce
// in single precision with fused multiply-adds, as accurate up to 6·10^6 rad.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/layout/records.hpp"
#include "core/physical_constants.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr float kDisplacementExponentCap = 1.0f;  // exp(min(1, E)) for non-positive-definite U

// A wavelength this far outside a LAUE table keeps the scattering type's own f' and f''.
inline constexpr float kLaueWavelengthTolerance = 0.0001f;

// Elementary functions for the vectorised kernels. Both are branch-free and inline so that the
// compiler can vectorise the loops that call them.
namespace sfmath {

// a·b + c. Where the machine has fused multiply-adds this is one, rounded once; otherwise a product
// and a sum. The kernels spell out every contraction with it and are compiled without automatic
// contraction (-ffp-contract=off), so each element of a chunk goes through the same operations
// whether it falls in the vector body of a loop or in its tail.
template <typename Real>
inline Real fmadd(Real a, Real b, Real c) {
#ifdef __FMA__
  return std::fma(a, b, c);
#else
  return a * b + c;
#endif
}

// sin and cos of x = r + quadrant·π/2 from the reduced argument r (|r| ≤ π/4, a little more at the
// rounding of the quadrant) by minimax polynomials in single precision.
inline void sincos_of_reduced(float r, std::int32_t quadrant, float& s, float& c) {
  const float z = r * r;
  const float sp = fmadd(r * z, fmadd(z, fmadd(z, -1.9515295891e-4f, 8.3321608736e-3f), -1.6666654611e-1f), r);
  const float cq = fmadd(z, fmadd(z, 2.443315711809948e-5f, -1.388731625493765e-3f), 4.166664568298827e-2f);
  const float cp = fmadd(z * z, cq, fmadd(-0.5f, z, 1.0f));
  const bool odd = (quadrant & 1) != 0;
  const float s0 = odd ? cp : sp;
  const float c0 = odd ? sp : cp;
  s = (quadrant & 2) != 0 ? -s0 : s0;
  c = ((quadrant + 1) & 2) != 0 ? -c0 : c0;
}

// sin and cos of a single-precision angle. The argument is reduced to [-π/4, π/4] in double
// precision (x - k·π/2 with π/2 in two parts, k·hi exact for |k| < 2^23), then evaluated by minimax
// polynomials in single precision; the error stays within about one unit in the last place for
// every |x| below 10^7.
inline void sincos(float x, float& s, float& c) {
  constexpr double kTwoOverPi = 0.63661977236758134308;
  constexpr double kPiOver2Hi = 1.570796325802803;     // π/2 cut to 30 bits: k·hi is exact
  constexpr double kPiOver2Lo = 9.920935796805404e-10;  // π/2 - hi
  constexpr double kRoundMagic = 6755399441055744.0;    // 1.5·2^52: adding it rounds to an integer
  const double xd = static_cast<double>(x);
  const double kd = fmadd(xd, kTwoOverPi, kRoundMagic) - kRoundMagic;
  const double rd = fmadd(-kd, kPiOver2Lo, fmadd(-kd, kPiOver2Hi, xd));
  sincos_of_reduced(static_cast<float>(rd), static_cast<std::int32_t>(kd), s, c);
}

// sin and cos of a single-precision angle, the argument reduced in single precision: with fused
// multiply-adds x - k·π/2 is formed with π/2 in three parts, the first product exact, so the
// reduced argument is within about one unit in the last place for |k| < 2^22 (|x| up to about
// 6·10^6). The phases of the conjugate-gradient sums use it; without fused multiply-adds it is the
// double-precision reduction of sincos.
inline void sincos_single_reduction(float x, float& s, float& c) {
#ifdef __FMA__
  constexpr float kTwoOverPi = 0.636619772f;
  constexpr float kPiOver2A = 1.57079637f;         // π/2 to 24 bits
  constexpr float kPiOver2B = -4.37113883e-8f;      // π/2 - A to 24 bits
  constexpr float kPiOver2C = -1.71512451e-15f;     // π/2 - A - B
  constexpr float kRoundMagic = 12582912.0f;        // 1.5·2^23: adding it rounds to an integer
  const float k = fmadd(x, kTwoOverPi, kRoundMagic) - kRoundMagic;
  const float r = fmadd(-k, kPiOver2C, fmadd(-k, kPiOver2B, fmadd(-k, kPiOver2A, x)));
  sincos_of_reduced(r, static_cast<std::int32_t>(k), s, c);
#else
  sincos(x, s, c);
#endif
}

// exp(x) in single precision for x ≤ 88 (the kernels cap their exponents at 1); results below
// the normal range are returned as 0, as flush-to-zero would leave them.
inline float exp(float x) {
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kLn2Hi = 0.693359375f;      // ln 2 in two parts: n·hi is exact
  constexpr float kLn2Lo = -2.12194440e-4f;
  constexpr float kLowest = -87.33f;          // exp(-87.33) ≈ 1.2e-38, the smallest normal float
  constexpr float kRoundMagic = 12582912.0f;  // 1.5·2^23: adding it rounds to an integer
  const float xc = x < kLowest ? kLowest : x;
  const float n = fmadd(xc, kLog2e, kRoundMagic) - kRoundMagic;
  const float r = fmadd(-n, kLn2Lo, fmadd(-n, kLn2Hi, xc));
  float p = fmadd(1.9875691500e-4f, r, 1.3981999507e-3f);
  p = fmadd(p, r, 8.3334519073e-3f);
  p = fmadd(p, r, 4.1665795894e-2f);
  p = fmadd(p, r, 1.6666665459e-1f);
  p = fmadd(p, r, 5.0000001201e-1f);
  const float y = fmadd(p, r * r, r) + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return x < kLowest ? 0.0f : y * scale;
}

}  // namespace sfmath

// H = 2π·h, K = 2π·k, L = 2π·l. [KMTWOPI]
void two_pi_indices(float* H, float* K, float* L, const std::int32_t* h, const std::int32_t* k, const std::int32_t* l, int n);

// Form factors of the scattering type whose record starts at word S of A, for reflections with
// s² = (sin θ/λ)² and wavelength λ: fa = u·(Σ a_j exp(-b_j s²) + c + f'), fb = u·f'',
// u = |kLattMultiplicity|
// the lattice multiplicity. With data of several wavelengths (LAUE tables between the atom list and
// the free variables) f' and f'' are interpolated in the type's wavelength table. [KMFFAC]
void form_factors(float* fa, float* fb, const float* s2, const float* lambda, Word S, int n, const WorkArray& A);

// Isotropic displacement factor times occupancy: T = sof·exp(min(1, -8π²·Uiso·s²)). [KMTISO]
void isotropic_displacement_factors(float* T, const float* s2, const float* P, int n);

// Anisotropic displacement factor times occupancy from the transformed 2π-scaled indices:
// T = sof·exp(min(1, Σ g_j·U_j·(index product j))), g_1..g_6 the exponent coefficients of the
// kRecipMetric words. [KMTANI]
void anisotropic_displacement_factors(float* T, const float* Hp, const float* Kp, const float* Lp, const WorkArray& A, const float* P, int n);

// Indices and phase shift under the operator R (12 words: rotation by rows, translation):
// H' = R1 H + R4 K + R7 L, K' = R2 H + R5 K + R8 L, L' = R3 H + R6 K + R9 L, t = R10 H + R11 K + R12 L.
// [KMSYMH]
void transformed_indices(float* Hp, float* Kp, float* Lp, float* t, const float* H, const float* K, const float* L,
            const float* R, int n);

// One atom under one operator, refinement pass. With φ = H'x + K'y + L'z + t and ν = 1 for a
// non-centrosymmetric structure (0 otherwise): C0, C1 = the contribution to A and B, C2, C3 = their
// derivatives with respect to φ; A += C0, B += C1. [KMPHAS]
void phase_terms(float* A, float* B, float* C0, float* C1, float* C2, float* C3, const float* Hp, const float* Kp,
            const float* Lp, const float* t, const float* T, const float* f, const float* fdp, const float* P, float nu,
            int n);

// One atom under one operator, final pass: the contribution to A and B of h (Ap, Bp) and of its
// Friedel opposite -h (Am, Bm), whose phase is reversed while f'' keeps its sign. [KMPHAN]
void final_phase_terms(float* Ap, float* Bp, float* Am, float* Bm, const float* Hp, const float* Kp, const float* Lp,
            const float* t, const float* T, const float* f, const float* fdp, const float* P, float nu, int n);

// Displacement terms of the partial structure (ABIN with a displacement free variable of value U):
// factor = exp(min(1, -8π²·U·s²)), capped like the atoms' so that a negative U cannot overflow,
// and dlog = -8π²·s², the derivative of its logarithm with respect to U.
void partial_structure_displacement(float* factor, float* dlog, const float* s2, float U, int n);

// The anisotropic displacement accumulators of one atom under one operator in one pass over the
// chunk, equivalent to the six (multiply_columns, scaled_multiply_add_pair) pairs of the block worker: for each term j with
// `coeff[j]` the kRecipMetric word j (from 0) and index product q_j (h'h', k'k', l'l', k'l', h'l', h'k'),
// acc_a[j] += coeff[j]·q_j·C0 and acc_b[j] += coeff[j]·q_j·C1. A term whose accumulator pointers
// are null (no refined parameter) is skipped. 30 flops per reflection for all six terms.
void accumulate_aniso_derivatives(float* const acc_a[6], float* const acc_b[6], const float coeff[6],
                                  const float* Hp, const float* Kp, const float* Lp, const float* C0,
                                  const float* C1, int n);

// The fused kernels below work on tiles of this many reflections and run the last tile of a
// chunk at full width: every column they read or write holds n rounded up to a whole tile (the
// results in the padding mean nothing; the operator columns' padding must hold finite values).
inline constexpr int kFusedTileLanes = 32;
inline int fused_column_length(int n) { return (n + kFusedTileLanes - 1) / kFusedTileLanes * kFusedTileLanes; }

// The operator columns of a chunk as the block worker keeps them: operator o (from 0) has H', K',
// L' and the phase shift t (transformed_indices) at first + 4·o·stride + {0, 1, 2, 3}·stride.
struct OperatorColumns {
  const float* first = nullptr;
  int operators = 0;
  int stride = 0;  // at least fused_column_length(n) for the fused kernels
};

// One atom as the fused kernels of the conjugate-gradient pass read it.
struct AtomScatterer {
  float x = 0, y = 0, z = 0;
  float sof = 0;
  float minus_b = 0;           // isotropic: -8π²·Uiso, the exponent's factor of s²
  bool anisotropic = false;
  float exponent[6] = {};      // anisotropic: kRecipMetric word j times U_j, in the order U11 .. U12
  float metric[6] = {};        // the kRecipMetric words: the U_j derivatives of the exponent
};
AtomScatterer atom_scatterer(const WorkArray& A, const float* P, bool anisotropic);

// One atom under every listed operator in one pass over the chunk, the phase, its sine and cosine
// and the displacement factor held in registers:
// A += Σ_o T_o·(f cos φ_o − ν f'' sin φ_o), B += Σ_o T_o·(ν f sin φ_o + f'' cos φ_o), with T_o the
// isotropic factor of the reflection (s², as isotropic_displacement_factors forms it) or the
// anisotropic one of operator o. The argument of sin/cos is reduced in single precision. Cost per
// reflection and operator: 8 flops and one sin/cos (26 flops), and 21 flops and one exp more for an
// anisotropic atom.
void atom_structure_factor(float* A, float* B, const OperatorColumns& ops, const AtomScatterer& atom, const float* s2,
                           const float* f, const float* fdp, float nu, int n);

// The chain-rule products of one scattering type once the chunk is finished: with a, b the chain
// factors of A and B, P = a·f + b·f'' and Q = ν·(b·f − a·f''). The term of one atom and operator in
// the row of the weighted corrected Fc² is then d = T·(P cos φ + Q sin φ), its derivative with
// respect to the phase e = T·(Q cos φ − P sin φ).
void chain_products(float* P, float* Q, const float* a, const float* b, const float* f, const float* fdp, float nu,
                    int n);

// Derivatives of the weighted corrected Fc² with respect to one atom's own parameters, summed over
// every listed operator in one pass (chain_products P and Q of the atom's type): g[0], g[1], g[2] =
// Σ_o (H'_o, K'_o, L'_o)·e_o for x, y, z; g[3] = Σ_o d_o, the atom's share (divided by the
// occupancy: the occupancy derivative); isotropic g[4] = −8π² s²·g[3] for Uiso; anisotropic
// g[4 + j] = Σ_o metric_j·q_j·d_o for U11, U22, U33, U23, U13, U12 (q_j the index products as in
// accumulate_aniso_derivatives). g[5..9] are not written for an isotropic atom. Cost per reflection
// and operator: 19 flops and one sin/cos (26 flops), and for an anisotropic atom 19 flops and one
// exp more and 26 flops for the weights and the Uij terms.
void atom_gradients(float* const g[10], const OperatorColumns& ops, const AtomScatterer& atom, const float* P,
                    const float* Q, const float* s2, int n);

}  // namespace kramol
