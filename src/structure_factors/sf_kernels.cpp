// Column kernels of the structure-factor sum: indices, form factors, displacement factors, operator
// indices and the phase kernels of the refinement and final passes.
//
// This file is compiled without automatic contraction (-ffp-contract=off): every fused
// multiply-add is written out with sfmath::fmadd, so a reflection gets the same operations, and the
// same bits, wherever it falls in a chunk (vector body or tail of a loop, at any vector width). They
// stand where contraction of scalar code puts them (in a sum of products the first product is
// fused), so builds for AVX2 and AVX-512 machines with FMA give the same bits.
#include "structure_factors/sf_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

using sfmath::fmadd;

// Words of P, the ten parameter words of an atom record.
constexpr int kPx = 0, kPy = 1, kPz = 2, kPSof = 3, kPU11 = 4, kPU22 = 5, kPU33 = 6, kPU23 = 7, kPU13 = 8, kPU12 = 9;
// The form factor is the sum of four terms a·exp(−b·s²) plus a constant.
constexpr int kGaussianTerms = 4;

// f' and f'' of one wavelength, interpolated in a LAUE table at `table` (A(table) = start of its
// last entry; entries of λ, f', f'' from A(table + 1), λ ascending). False when λ lies outside
// the table by more than the tolerance.
bool interpolate_laue_table(const WorkArray& A, Word table, float lambda, float& fp, float& fdp) {
  const Word first = table + 1;
  // A(table) holds the word index of the last entry, so first..last spans the whole table.
  const Word last = decode_int(A.real(table));
  auto entry = [&A](Word e) { return ConstLaueEntryView(A, e); };
  // Outside the tolerance fp and fdp are left as they were. A λ just outside the table but within
  // the tolerance goes on and gives v below 0 or above 1, so the end line is extended.
  if (lambda - kLaueWavelengthTolerance > entry(last).wavelength() ||
      entry(first).wavelength() > lambda + kLaueWavelengthTolerance) {
    return false;
  }
  Word lo = first, hi = last;
  while (hi >= lo + 4) {
    // mid is the midpoint rounded down to an entry boundary, so it always falls on a λ word.
    const Word mid = lo + kLaueEntryWords * ((hi - lo) / (2 * kLaueEntryWords));
    const float at_mid = entry(mid).wavelength();
    // When λ equals the λ at mid, both bounds move to mid. The loop then ends with lo == hi, and
    // the next line sets v = 0.
    if (at_mid >= lambda) hi = mid;
    if (lambda >= at_mid) lo = mid;
  }
  const float lam_lo = entry(lo).wavelength(), lam_hi = entry(hi).wavelength();
  // Example: λ = 0.75 between entries at 0.7 (f' = 0.1) and 0.8 (f' = 0.3) gives v = 0.5 and f' =
  // 0.3·0.5 + 0.1·0.5 = 0.2.
  const float v = hi != lo ? (lambda - lam_lo) / (lam_hi - lam_lo) : 0.0f;
  fp = fmadd(entry(hi).fp(), v, entry(lo).fp() * (1.0f - v));
  fdp = fmadd(entry(hi).fdp(), v, entry(lo).fdp() * (1.0f - v));
  return true;
}

}  // namespace

void two_pi_indices(float* __restrict H, float* __restrict K, float* __restrict L, const std::int32_t* __restrict h,
             const std::int32_t* __restrict k, const std::int32_t* __restrict l, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    // h = 3 becomes 3·2π ≈ 18.85. Every later phase is formed from these scaled values, so the
    // phases are in radians.
    H[i] = kTwoPi * static_cast<float>(h[i]);
    K[i] = kTwoPi * static_cast<float>(k[i]);
    L[i] = kTwoPi * static_cast<float>(l[i]);
  }
}

void form_factors(float* __restrict fa, float* __restrict fb, const float* __restrict s2, const float* __restrict lambda,
            Word S, int n, const WorkArray& A) {
  // Both fa and fb are scaled by u, the absolute value of the lattice multiplicity word.
  const float u = std::fabs(A.real(kLattMultiplicity));
  const ConstSfacView type(A, S);
  float a[kGaussianTerms], b[kGaussianTerms];
  for (int j = 0; j < kGaussianTerms; ++j) {
    a[j] = type.gaussian_a(j + 1);
    b[j] = type.gaussian_b(j + 1);
  }
  const float c_plus_fp = type.constant();
  const float fp = type.fp();
  const float fdp_u = u * type.fdp();
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float s = s2[i];
    // The first product stands alone and the other three are fused, the order the file's kernels
    // keep.
    float sum = a[0] * sfmath::exp(-b[0] * s);
    sum = fmadd(a[1], sfmath::exp(-b[1] * s), sum);
    sum = fmadd(a[2], sfmath::exp(-b[2] * s), sum);
    sum = fmadd(a[3], sfmath::exp(-b[3] * s), sum);
    fa[i] = u * (sum + c_plus_fp);
    // Before any table lookup, fb is the same for every reflection: u·f'' of the type.
    fb[i] = fdp_u;
  }

  // Data of several wavelengths: LAUE tables lie between the atom list and the free variables,
  // and the type's mass word then points at its table.
  const RunState& rs = run_state;
  // When the atom list reaches the free variables there is no room for LAUE tables, so the
  // single-wavelength values stand.
  if (rs.atom_last + kAtomWords > rs.fvar_base) return;
  const Word table = decode_int(type.mass());
  if (table <= 0 || table >= A.length()) return;
  const Word last = decode_int(A.real(table));
  // A table pointer or last-entry word outside A also leaves the single-wavelength values
  // unchanged.
  if (last <= table || !record_inside(A, last, kLaueEntryWords)) return;
  for (int i = 0; i < n; ++i) {
    float table_fp = 0.0f, table_fdp = 0.0f;
    // |λ| is looked up. A reflection whose λ lies outside the table keeps the type's f' and f''.
    if (!interpolate_laue_table(A, table, std::fabs(lambda[i]), table_fp, table_fdp)) continue;
    // Adding u·(table f' − type f') replaces the type's f', already inside fa, with the tabulated
    // one.
    fa[i] = fmadd(u, table_fp - fp, fa[i]);
    // fb is replaced, not increased.
    fb[i] = u * table_fdp;
  }
}

void isotropic_displacement_factors(float* __restrict T, const float* __restrict s2, const float* __restrict P, int n) {
  const float sof = P[kPSof];
  // Example: U = 0.05 and s² = 0.25 give −8π²·0.05·0.25 ≈ −0.987, so T ≈ 0.373·sof. The cap bounds
  // the exponent for a negative U.
  const float coefficient = -kEightPiSquared * P[kPU11];
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    T[i] = sof * sfmath::exp(std::min(kDisplacementExponentCap, coefficient * s2[i]));
  }
}

void anisotropic_displacement_factors(float* __restrict T, const float* __restrict Hp, const float* __restrict Kp, const float* __restrict Lp,
            const WorkArray& A, const float* __restrict P, int n) {
  const float sof = P[kPSof];
  const ConstCellWords cell(A);
  // Each coefficient is the reciprocal-metric word times the matching U, in the order 11, 22, 33,
  // 23, 13, 12.
  const float c11 = cell.recip_metric(0) * P[kPU11];
  const float c22 = cell.recip_metric(1) * P[kPU22];
  const float c33 = cell.recip_metric(2) * P[kPU33];
  const float c23 = cell.recip_metric(3) * P[kPU23];
  const float c13 = cell.recip_metric(4) * P[kPU13];
  const float c12 = cell.recip_metric(5) * P[kPU12];
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float h = Hp[i], k = Kp[i], l = Lp[i];
    // The indices are the 2π-scaled transformed ones, so the quadratic form takes the scaling with
    // them.
    float e = fmadd(c11 * h, h, c22 * k * k);
    e = fmadd(c33 * l, l, e);
    e = fmadd(c23 * k, l, e);
    e = fmadd(c13 * h, l, e);
    e = fmadd(c12 * h, k, e);
    T[i] = sof * sfmath::exp(std::min(kDisplacementExponentCap, e));
  }
}

void transformed_indices(float* __restrict Hp, float* __restrict Kp, float* __restrict Lp, float* __restrict t,
            const float* __restrict H, const float* __restrict K, const float* __restrict L, const float* __restrict R,
            int n) {
  // H' takes R[0], R[3] and R[6], so each of H', K', L' uses one group of every third element of
  // R.
  const float r1 = R[0], r2 = R[1], r3 = R[2], r4 = R[3], r5 = R[4], r6 = R[5], r7 = R[6], r8 = R[7], r9 = R[8];
  const float t1 = R[9], t2 = R[10], t3 = R[11];
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float h = H[i], k = K[i], l = L[i];
    Hp[i] = fmadd(r7, l, fmadd(r4, k, r1 * h));
    Kp[i] = fmadd(r8, l, fmadd(r5, k, r2 * h));
    Lp[i] = fmadd(r9, l, fmadd(r6, k, r3 * h));
    // The translation enters as a phase shift. Example: with t1 = 0.5 and h = 1 (H = 2π), t = π.
    t[i] = fmadd(t3, l, fmadd(t2, k, t1 * h));
  }
}

void phase_terms(float* __restrict A, float* __restrict B, float* __restrict C0, float* __restrict C1,
            float* __restrict C2, float* __restrict C3, const float* __restrict Hp, const float* __restrict Kp,
            const float* __restrict Lp, const float* __restrict t, const float* __restrict T,
            const float* __restrict f, const float* __restrict fdp, const float* __restrict P, float nu, int n) {
  const float x = P[kPx], y = P[kPy], z = P[kPz];
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    // phi = H'x + K'y + L'z + t, with the same fused order as atom_phase.
    const float phi = fmadd(Lp[i], z, fmadd(Hp[i], x, Kp[i] * y)) + t[i];
    float s, c;
    sfmath::sincos(phi, s, c);
    const float w = T[i], fa = f[i], fd = fdp[i];
    const float nu_fa = nu * fa, nu_fd = nu * fd;
    // Example: with ν = 1 and f'' = 0, c0 = w·f·cos φ and c1 = w·f·sin φ.
    const float c0 = w * fmadd(fa, c, -(nu_fd * s));
    const float c1 = w * fmadd(nu_fa, s, fd * c);
    C0[i] = c0;
    C1[i] = c1;
    // C2 and C3 are the derivatives of c0 and c1 with respect to φ, kept for the position
    // derivatives.
    C2[i] = -w * fmadd(fa, s, nu_fd * c);
    C3[i] = w * fmadd(nu_fa, c, -(fd * s));
    A[i] += c0;
    B[i] += c1;
  }
}

void final_phase_terms(float* __restrict Ap, float* __restrict Bp, float* __restrict Am, float* __restrict Bm,
            const float* __restrict Hp, const float* __restrict Kp, const float* __restrict Lp,
            const float* __restrict t, const float* __restrict T, const float* __restrict f,
            const float* __restrict fdp, const float* __restrict P, float nu, int n) {
  const float x = P[kPx], y = P[kPy], z = P[kPz];
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float phi = fmadd(Lp[i], z, fmadd(Hp[i], x, Kp[i] * y)) + t[i];
    float s, c;
    sfmath::sincos(phi, s, c);
    const float w = T[i], fa = f[i], fd = fdp[i];
    const float nu_fa = nu * fa, nu_fd = nu * fd;
    Ap[i] = fmadd(w, fmadd(fa, c, -(nu_fd * s)), Ap[i]);
    Bp[i] = fmadd(w, fmadd(nu_fa, s, fd * c), Bp[i]);
    // Am and Bm are Ap and Bp with ν negated. They are fused into the running sums, where
    // phase_terms adds with +=.
    Am[i] = fmadd(w, fmadd(fa, c, nu_fd * s), Am[i]);
    Bm[i] = fmadd(w, fmadd(-nu_fa, s, fd * c), Bm[i]);
  }
}

void partial_structure_displacement(float* __restrict factor, float* __restrict dlog, const float* __restrict s2,
                                    float U, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float d = -kEightPiSquared * s2[i];
    // dlog is the derivative of the exponent d·U with respect to U, stored for the caller.
    dlog[i] = d;
    factor[i] = sfmath::exp(std::min(kDisplacementExponentCap, d * U));
  }
}

void accumulate_aniso_derivatives(float* const acc_a[6], float* const acc_b[6], const float coeff[6],
                                  const float* __restrict Hp, const float* __restrict Kp, const float* __restrict Lp,
                                  const float* __restrict C0, const float* __restrict C1, int n) {
  bool all_terms = true;
  // The single loop is used only when all six accumulator pairs are present. Otherwise the pairs
  // with a null member are skipped one by one.
  for (int j = 0; j < 6; ++j) all_terms = all_terms && acc_a[j] != nullptr && acc_b[j] != nullptr;
  if (all_terms) {
    float* __restrict a11 = acc_a[0];
    float* __restrict a22 = acc_a[1];
    float* __restrict a33 = acc_a[2];
    float* __restrict a23 = acc_a[3];
    float* __restrict a13 = acc_a[4];
    float* __restrict a12 = acc_a[5];
    float* __restrict b11 = acc_b[0];
    float* __restrict b22 = acc_b[1];
    float* __restrict b33 = acc_b[2];
    float* __restrict b23 = acc_b[3];
    float* __restrict b13 = acc_b[4];
    float* __restrict b12 = acc_b[5];
    const float g11 = coeff[0], g22 = coeff[1], g33 = coeff[2], g23 = coeff[3], g13 = coeff[4], g12 = coeff[5];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
      const float h = Hp[i], k = Kp[i], l = Lp[i], c0 = C0[i], c1 = C1[i];
      // Each term is coefficient·(index product), the same grouping as the per-term loop, so both
      // paths give the same bits.
      const float q11 = g11 * (h * h), q22 = g22 * (k * k), q33 = g33 * (l * l);
      const float q23 = g23 * (k * l), q13 = g13 * (h * l), q12 = g12 * (h * k);
      a11[i] = fmadd(q11, c0, a11[i]), b11[i] = fmadd(q11, c1, b11[i]);
      a22[i] = fmadd(q22, c0, a22[i]), b22[i] = fmadd(q22, c1, b22[i]);
      a33[i] = fmadd(q33, c0, a33[i]), b33[i] = fmadd(q33, c1, b33[i]);
      a23[i] = fmadd(q23, c0, a23[i]), b23[i] = fmadd(q23, c1, b23[i]);
      a13[i] = fmadd(q13, c0, a13[i]), b13[i] = fmadd(q13, c1, b13[i]);
      a12[i] = fmadd(q12, c0, a12[i]), b12[i] = fmadd(q12, c1, b12[i]);
    }
    return;
  }
  // Term j multiplies first[j] by second[j]: j = 3 (the 23 term) takes K'·L', and j = 5 takes
  // H'·K'.
  const float* first[6] = {Hp, Kp, Lp, Kp, Hp, Hp};
  const float* second[6] = {Hp, Kp, Lp, Lp, Lp, Kp};
  for (int j = 0; j < 6; ++j) {
    if (acc_a[j] == nullptr || acc_b[j] == nullptr) continue;
    float* __restrict a = acc_a[j];
    float* __restrict b = acc_b[j];
    const float* __restrict u = first[j];
    const float* __restrict v = second[j];
    const float g = coeff[j];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
      const float q = g * (u[i] * v[i]);
      a[i] = fmadd(q, C0[i], a[i]);
      b[i] = fmadd(q, C1[i], b[i]);
    }
  }
}

AtomScatterer atom_scatterer(const WorkArray& A, const float* P, bool anisotropic) {
  AtomScatterer a;
  a.x = P[kPx];
  a.y = P[kPy];
  a.z = P[kPz];
  a.sof = P[kPSof];
  // The isotropic U is read from the U11 word.
  a.minus_b = -kEightPiSquared * P[kPU11];  // as isotropic_displacement_factors forms it
  a.anisotropic = anisotropic;
  const ConstCellWords cell(A);
  for (int j = 0; j < 6; ++j) {
    a.metric[j] = cell.recip_metric(j);
    // exponent[j] is metric·U in the order of anisotropic_displacement_factors, so
    // anisotropic_factor repeats those products exactly.
    a.exponent[j] = a.metric[j] * P[kPU11 + j];
  }
  return a;
}

namespace {

// The phase of the atom under an operator, H'x + K'y + L'z + t, as phase_terms forms it.
inline float atom_phase(const AtomScatterer& a, float h, float k, float l, float t) {
  // The fused order matches phase_terms, so a fused tile and the column kernels give the same
  // phase.
  return fmadd(l, a.z, fmadd(h, a.x, k * a.y)) + t;
}

// Lane j of the operator columns at `op` (columns `stride` apart): H', K', L' and the sine and
// cosine of the atom's phase.
[[gnu::always_inline]] inline void operator_lane(const float* __restrict op, std::size_t stride, int j,
                                                 const AtomScatterer& a, float& h, float& k, float& l, float& s,
                                                 float& c) {
  // Each operator has four columns, H', K', L' and t, each stride floats apart.
  h = op[j];
  k = op[stride + j];
  l = op[2 * stride + j];
  sfmath::sincos_single_reduction(atom_phase(a, h, k, l, op[3 * stride + j]), s, c);
}

// The isotropic displacement factor of one reflection, with the operations of
// isotropic_displacement_factors.
inline float isotropic_factor(const AtomScatterer& a, float s2) {
  // The same operations as isotropic_displacement_factors, applied to one reflection.
  return a.sof * sfmath::exp(std::min(kDisplacementExponentCap, a.minus_b * s2));
}

// The anisotropic displacement factor of one reflection under one operator, with the operations of
// anisotropic_displacement_factors.
inline float anisotropic_factor(const AtomScatterer& a, float h, float k, float l) {
  float e = fmadd(a.exponent[0] * h, h, a.exponent[1] * k * k);
  e = fmadd(a.exponent[2] * l, l, e);
  e = fmadd(a.exponent[3] * k, l, e);
  e = fmadd(a.exponent[4] * h, l, e);
  e = fmadd(a.exponent[5] * h, k, e);
  return a.sof * sfmath::exp(std::min(kDisplacementExponentCap, e));
}

// The fused kernels run over tiles of kTileLanes reflections: each accumulator of a tile is one
// or two vector registers while the operators are summed, and a tile reads the operator columns
// once.
constexpr int kTileLanes = kFusedTileLanes;

// Cos and sin are summed over all operators per lane. An anisotropic atom weights each operator by
// its own T. An isotropic T depends only on s², so it is applied once after the sum. The tile
// reads and writes lanes i0 to i0 + kTileLanes − 1 with no check against n.
template <bool kAnisotropic>
[[gnu::always_inline]] inline void structure_factor_tile(float* __restrict A, float* __restrict B,
                                                         const OperatorColumns& ops, const AtomScatterer& atom,
                                                         const float* __restrict s2, const float* __restrict f,
                                                         const float* __restrict fdp, float nu, int i0) {
  constexpr int lanes = kTileLanes;
  const std::size_t m = static_cast<std::size_t>(ops.stride);
  float sum_c[kTileLanes], sum_s[kTileLanes];
#pragma omp simd
  for (int j = 0; j < lanes; ++j) sum_c[j] = sum_s[j] = 0.0f;
  for (int o = 0; o < ops.operators; ++o) {
    // Operator o's four columns start 4·stride·o floats from ops.first, offset by the tile's first
    // lane.
    const float* __restrict op = ops.first + 4 * m * static_cast<std::size_t>(o) + i0;
#pragma omp simd
    for (int j = 0; j < lanes; ++j) {
      float h, k, l, s, c;
      operator_lane(op, m, j, atom, h, k, l, s, c);
      if constexpr (kAnisotropic) {
        const float w = anisotropic_factor(atom, h, k, l);
        sum_c[j] = fmadd(w, c, sum_c[j]);
        sum_s[j] = fmadd(w, s, sum_s[j]);
      } else {
        sum_c[j] += c;
        sum_s[j] += s;
      }
    }
  }
#pragma omp simd
  for (int j = 0; j < lanes; ++j) {
    const int i = i0 + j;
    // Here w = 1 for an anisotropic atom, because T already weights the sums.
    const float w = kAnisotropic ? 1.0f : isotropic_factor(atom, s2[i]);
    const float fa = f[i], fd = fdp[i];
    // A gains w·(f·Σcos − ν·f''·Σsin) and B gains w·(ν·f·Σsin + f''·Σcos). This is the sum of
    // phase_terms' c0 and c1 over the operators.
    A[i] = fmadd(w, fmadd(fa, sum_c[j], -(nu * fd * sum_s[j])), A[i]);
    B[i] = fmadd(w, fmadd(nu * fa, sum_s[j], fd * sum_c[j]), B[i]);
  }
}

template <bool kAnisotropic>
void atom_structure_factor_of(float* A, float* B, const OperatorColumns& ops, const AtomScatterer& atom,
                              const float* s2, const float* f, const float* fdp, float nu, int n) {
  // Because the step is kTileLanes, the last tile runs up to the next multiple of kTileLanes above
  // n. Every column must be at least that long.
  for (int i0 = 0; i0 < n; i0 += kTileLanes) structure_factor_tile<kAnisotropic>(A, B, ops, atom, s2, f, fdp, nu, i0);
}

// Per operator, d = P·cos + Q·sin and e = Q·cos − P·sin. The x, y, z sums weight e by H', K', L',
// and the occupancy sum collects d. An anisotropic atom also sums its six U terms as metric·(index
// product)·d, with T applied per operator.
template <bool kAnisotropic>
[[gnu::always_inline]] inline void gradient_tile(float* const g[10], const OperatorColumns& ops,
                                                 const AtomScatterer& atom, const float* __restrict P,
                                                 const float* __restrict Q, const float* __restrict s2, int i0) {
  constexpr int lanes = kTileLanes;
  const std::size_t m = static_cast<std::size_t>(ops.stride);
  const float m11 = atom.metric[0], m22 = atom.metric[1], m33 = atom.metric[2];
  const float m23 = atom.metric[3], m13 = atom.metric[4], m12 = atom.metric[5];
  // With 4 sums for an isotropic atom only g[0..4] are written. With 10 sums g[0..9] are written,
  // holding x, y, z, occupancy and then U11 to U12.
  constexpr int kSums = kAnisotropic ? 10 : 4;  // x, y, z, share, then U11 .. U12
  float sum[kSums][kTileLanes];
  for (int k = 0; k < kSums; ++k) {
#pragma omp simd
    for (int j = 0; j < lanes; ++j) sum[k][j] = 0.0f;
  }
  for (int o = 0; o < ops.operators; ++o) {
    const float* __restrict op = ops.first + 4 * m * static_cast<std::size_t>(o) + i0;
#pragma omp simd
    for (int j = 0; j < lanes; ++j) {
      float h, k, l, s, c;
      operator_lane(op, m, j, atom, h, k, l, s, c);
      const float p = P[i0 + j], r = Q[i0 + j];
      float d = fmadd(p, c, r * s);
      float e = fmadd(r, c, -(p * s));
      if constexpr (kAnisotropic) {
        const float w = anisotropic_factor(atom, h, k, l);
        d *= w;
        e *= w;
        sum[4][j] = fmadd(m11 * (h * h), d, sum[4][j]);
        sum[5][j] = fmadd(m22 * (k * k), d, sum[5][j]);
        sum[6][j] = fmadd(m33 * (l * l), d, sum[6][j]);
        sum[7][j] = fmadd(m23 * (k * l), d, sum[7][j]);
        sum[8][j] = fmadd(m13 * (h * l), d, sum[8][j]);
        sum[9][j] = fmadd(m12 * (h * k), d, sum[9][j]);
      }
      sum[0][j] = fmadd(h, e, sum[0][j]);
      sum[1][j] = fmadd(k, e, sum[1][j]);
      sum[2][j] = fmadd(l, e, sum[2][j]);
      sum[3][j] += d;
    }
  }
  if constexpr (kAnisotropic) {
    for (int k = 0; k < kSums; ++k) {
      float* __restrict out = g[k] + i0;
#pragma omp simd
      for (int j = 0; j < lanes; ++j) out[j] = sum[k][j];
    }
  } else {
    float* __restrict gx = g[0] + i0;
    float* __restrict gy = g[1] + i0;
    float* __restrict gz = g[2] + i0;
    float* __restrict gd = g[3] + i0;
    float* __restrict gu = g[4] + i0;
#pragma omp simd
    for (int j = 0; j < lanes; ++j) {
      const float w = isotropic_factor(atom, s2[i0 + j]);
      const float share = w * sum[3][j];
      gx[j] = w * sum[0][j];
      gy[j] = w * sum[1][j];
      gz[j] = w * sum[2][j];
      gd[j] = share;
      // The U derivative is −8π²·s² times the occupancy gradient, the same exponent factor as
      // isotropic_factor.
      gu[j] = (-kEightPiSquared * s2[i0 + j]) * share;
    }
  }
}

template <bool kAnisotropic>
void atom_gradients_of(float* const g[10], const OperatorColumns& ops, const AtomScatterer& atom, const float* P,
                       const float* Q, const float* s2, int n) {
  // The tiles run to the next multiple of kTileLanes above n, as in atom_structure_factor_of.
  for (int i0 = 0; i0 < n; i0 += kTileLanes) gradient_tile<kAnisotropic>(g, ops, atom, P, Q, s2, i0);
}

}  // namespace

void atom_structure_factor(float* A, float* B, const OperatorColumns& ops, const AtomScatterer& atom, const float* s2,
                           const float* f, const float* fdp, float nu, int n) {
  // The runtime flag picks a template, so the operator loop carries no branch on anisotropy.
  if (atom.anisotropic) {
    atom_structure_factor_of<true>(A, B, ops, atom, s2, f, fdp, nu, n);
  } else {
    atom_structure_factor_of<false>(A, B, ops, atom, s2, f, fdp, nu, n);
  }
}

void chain_products(float* __restrict P, float* __restrict Q, const float* __restrict a, const float* __restrict b,
                    const float* __restrict f, const float* __restrict fdp, float nu, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float fa = f[i], fd = fdp[i];
    // P = a·f + b·f'' and Q = ν·(b·f − a·f''). Example: with f'' = 0 and ν = 1, P = a·f and Q =
    // b·f.
    P[i] = fmadd(a[i], fa, b[i] * fd);
    Q[i] = nu * fmadd(b[i], fa, -(a[i] * fd));
  }
}

void atom_gradients(float* const g[10], const OperatorColumns& ops, const AtomScatterer& atom, const float* P,
                    const float* Q, const float* s2, int n) {
  // The dispatch picks the 10-sum or 4-sum tile, which sets how many gradient columns g must hold.
  if (atom.anisotropic) {
    atom_gradients_of<true>(g, ops, atom, P, Q, s2, n);
  } else {
    atom_gradients_of<false>(g, ops, atom, P, Q, s2, n);
  }
}

}  // namespace kramol
