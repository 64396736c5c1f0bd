// Kernels of the difference-density pass before the first cycle, each one loop over a block of
// reflections held as columns: the contribution of one atom under one operator to the calculated
// structure factor, the model intensities with the scale sums and the Fourier coefficients of a
// block, and the Fo and Fc syntheses at one trial point.
//
// Indices are 2π-scaled and, for the atom and the point kernels, already transformed by the
// operator, whose phase shift 2π h·t comes with them. Cost model per (reflection, atom, operator):
// 12 flops and one sin/cos for the atom; per (reflection, point, operator): 10 flops and one
// sin/cos; per reflection for the block finishing: about 25 flops and one square root.
#pragma once

#include <cstdint>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// One atom at fractional xyz under one operator: φ = H'x + K'y + L'z + t, c = T cos φ,
// s = T ν sin φ (ν = 1 for a non-centrosymmetric structure, 0 otherwise); A += f c - f'' s,
// B += f s + f'' c. [KMADDAT]
void add_atom_to_structure_factors(float* A, float* B, const float* Hp, const float* Kp, const float* Lp,
                                   const float* shift, const float* T, const float* f, const float* fdp,
                                   const float xyz[3], float nu, int n);

// A density_probe_entry: the Fo and Fc synthesis sums, then the fractional x, y, z of the point.
inline constexpr int kProbeFoSum = 0;
inline constexpr int kProbeFcSum = 1;
inline constexpr int kProbeX = 2;
inline constexpr int kProbeWords = 5;

// Adds Σ (A1 cos φ + B1 sin φ) to the Fo sum and Σ (A2 cos φ + B2 sin φ) to the Fc sum of the
// probe entry, φ = H'x + K'y + L'z + t at the entry's point. [KMRHO]
void add_syntheses_at_point(float* probe, const float* Hp, const float* Kp, const float* Lp, const float* shift,
                            const float* A2, const float* B2, const float* A1, const float* B1, int n);

// Σ w I², Σ w I C and Σ w C² of the pass (I observed, C model intensity).
struct ScaleSums {
  double oo = 0.0;
  double oc = 0.0;
  double cc = 0.0;
};

// The columns of one block for finish_density_block, n reflections each.
struct DensityBlock {
  float* a = nullptr;          // A of Fc in; times the coefficient weight out
  float* b = nullptr;          // B of Fc in; times the coefficient weight out
  float* c1 = nullptr;         // Fo-synthesis coefficients out (scratch for |Fc|² first)
  float* c2 = nullptr;
  float* w = nullptr;          // model intensity out
  float* fo2 = nullptr;        // Fo², σ, s² and λ: moved with the twin compaction
  float* sigma = nullptr;
  float* s2 = nullptr;
  float* lambda = nullptr;
  std::int32_t* batch = nullptr;
  std::int32_t* h = nullptr;   // integer indices, moved with the twin compaction
  std::int32_t* k = nullptr;
  std::int32_t* l = nullptr;
  int n = 0;                   // reduced to the number of observations for twinned data
};

// Model intensities C of the observed reflections (batch scales, twin sums, anisotropic scaling,
// extinction or solvent correction), the scale sums with w = 1/((a C)² + σ²), and the Fourier
// coefficients: with ρ = √(I / C) and m = I² / (4 s'² + I²), A and B become m A and m B, C1 and C2
// ρ m A and ρ m B. Extinction raises the observation as the refinement does: I = Fo² √q / s_b,
// s' = σ √q / s_b. [KMOSFD]
void finish_density_block(ScaleSums& sums, DensityBlock& block, const WorkArray& A, const AuxRecord& aux);

}  // namespace kramol
