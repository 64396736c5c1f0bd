// Block kernels of the difference-density pass: structure-factor sum, model intensities with the
// scale sums and Fourier coefficients, and the two syntheses at a trial point.
#include "constraints/density_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/physical_constants.hpp"
#include "core/run_state.hpp"
#include "structure_factors/fc_finishing.hpp"
#include "structure_factors/sf_kernels.hpp"

namespace kramol {

namespace {

// Keeps ρ = √(I / C) finite for a reflection without calculated intensity.
constexpr float kMinModelIntensity = 1.0e-8f;

// Untwinned data are not compacted; twinned data become one entry per observation: the run of
// members with a non-positive batch number closed by the member with a positive one. The entry
// keeps the closing member's indices and data and sums fraction × |Fc|² over the run (c1).
void compact_twin_observations(DensityBlock& blk, const WorkArray& A) {
  int out = 0;
  float sum = 0.0f;
  for (int i = 0; i < blk.n; ++i) {
    sum += twin_fraction(std::abs(blk.batch[i]), A) * blk.c1[i];
    if (blk.batch[i] <= 0) continue;
    blk.h[out] = blk.h[i];
    blk.k[out] = blk.k[i];
    blk.l[out] = blk.l[i];
    blk.fo2[out] = blk.fo2[i];
    blk.sigma[out] = blk.sigma[i];
    blk.s2[out] = blk.s2[i];
    blk.lambda[out] = blk.lambda[i];
    blk.a[out] = blk.a[i];
    blk.b[out] = blk.b[i];
    blk.batch[out] = blk.batch[i];
    blk.w[out] = 1.0f;
    blk.c1[out] = sum;
    sum = 0.0f;
    ++out;
  }
  // An unfinished run at the end of the block is no observation.
  blk.n = out;
}

}  // namespace

void add_atom_to_structure_factors(float* __restrict A, float* __restrict B, const float* __restrict Hp,
                                   const float* __restrict Kp, const float* __restrict Lp,
                                   const float* __restrict shift, const float* __restrict T,
                                   const float* __restrict f, const float* __restrict fdp, const float xyz[3],
                                   float nu, int n) {
  const float x = xyz[0], y = xyz[1], z = xyz[2];
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    float s, c;
    sfmath::sincos(Hp[i] * x + Kp[i] * y + Lp[i] * z + shift[i], s, c);
    c *= T[i];
    s *= T[i] * nu;
    A[i] += f[i] * c - fdp[i] * s;
    B[i] += f[i] * s + fdp[i] * c;
  }
}

void add_syntheses_at_point(float* probe, const float* __restrict Hp, const float* __restrict Kp,
                            const float* __restrict Lp, const float* __restrict shift, const float* __restrict A2,
                            const float* __restrict B2, const float* __restrict A1, const float* __restrict B1,
                            int n) {
  const float x = probe[kProbeX], y = probe[kProbeX + 1], z = probe[kProbeX + 2];
  // Sums of many terms of both signs: accumulated in double.
  double fo = 0.0, fc = 0.0;
#pragma omp simd reduction(+ : fo, fc)
  for (int i = 0; i < n; ++i) {
    float s, c;
    sfmath::sincos(Hp[i] * x + Kp[i] * y + Lp[i] * z + shift[i], s, c);
    fo += static_cast<double>(A1[i] * c + B1[i] * s);
    fc += static_cast<double>(A2[i] * c + B2[i] * s);
  }
  probe[kProbeFoSum] += static_cast<float>(fo);
  probe[kProbeFcSum] += static_cast<float>(fc);
}

void finish_density_block(ScaleSums& sums, DensityBlock& blk, const WorkArray& A, const AuxRecord& aux) {
  for (int i = 0; i < blk.n; ++i) {
    blk.w[i] = 1.0f;
    blk.c1[i] = blk.a[i] * blk.a[i] + blk.b[i] * blk.b[i];
  }
  const bool twinned = nint(A.real(kTwinN)) != 0;
  if (twinned) {
    compact_twin_observations(blk, A);
  } else if (run_state.basf_last > run_state.restr_end) {
    for (int i = 0; i < blk.n; ++i) blk.w[i] = batch_scale(A, blk.batch[i]);
  }
  const CorrectionTerms terms = read_correction_terms(A, aux);
  if (terms.ansc) {
    // From the integer indices, which the twin compaction has kept in step with the intensities.
    for (int i = 0; i < blk.n; ++i) {
      const float e = ansc_factor(terms, kTwoPi * static_cast<float>(blk.h[i]), kTwoPi * static_cast<float>(blk.k[i]),
                                  kTwoPi * static_cast<float>(blk.l[i]));
      const float root = std::sqrt(e);
      blk.c1[i] *= e;
      blk.a[i] *= root;
      blk.b[i] *= root;
    }
  }
  const float wght_a = A.real(kWghtParams);
  for (int i = 0; i < blk.n; ++i) {
    const float batch = blk.w[i];
    float model = blk.c1[i];
    float raise = 1.0f;  // √q of the extinction correction, applied to the observation
    if (terms.extinction) {
      raise = extinction_term(terms, model, blk.s2[i], blk.lambda[i]).sqrt_q;
    } else if (terms.solvent) {
      const float s2 = std::max(blk.s2[i], A.real(kSwatS2Floor));
      const float e = std::exp(std::min(kDisplacementExponentCap, -kEightPiSquared * terms.swat_u * s2));
      const float amplitude = terms.g * e - 1.0f;
      model *= amplitude * amplitude;
    }
    const float obs = std::max(blk.fo2[i] * raise / batch, 0.0f);
    const float obs_sigma = blk.sigma[i] * raise / batch;
    const float aw = wght_a * model;
    const float denominator = aw * aw + blk.sigma[i] * blk.sigma[i];
    const double w = denominator > 0.0f ? 1.0 / static_cast<double>(denominator) : 0.0;
    sums.oo += w * obs * obs;
    sums.oc += w * obs * model;
    sums.cc += w * model * model;
    const float ratio = std::sqrt(obs / (model + kMinModelIntensity));
    // Weak observations are damped; an observation of zero with zero σ gets no weight.
    const float spread = 4.0f * obs_sigma * obs_sigma + obs * obs;
    const float m = spread > 0.0f ? obs * obs / spread : 0.0f;
    blk.a[i] *= m;
    blk.b[i] *= m;
    blk.c1[i] = ratio * blk.a[i];
    blk.c2[i] = ratio * blk.b[i];
    blk.w[i] = model;
  }
}

}  // namespace kramol
