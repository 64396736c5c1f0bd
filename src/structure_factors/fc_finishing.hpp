// Finishing of a chunk of calculated intensities in a refinement pass: batch scales, anisotropic
// scaling (ANSC), extinction (EXTI) or solvent (SWAT) correction, the weight of every reflection,
// the agreement sums, and the weighted quantities that the chain rule and the normal equations use:
// √w·Fo², √w·Fc² (the overall-scale row), the EXTI/SWAT g and SWAT U rows and the chain-rule
// factors of A and B (finish_untwinned_fc2, untwinned data) or of the combined Fc² (finish_twinned_fc2, twinned data).
//
// The observation equation of a reflection is ρ·(Fo²/k − s_b·Fc²_corr), with
// Fc²_corr = e_ansc·(1 − g·e_swat)²·|F|² / √q (q = 1 + g·t the extinction term, applied to the
// observation as Fo²·√q) and ρ = √w·√q/s_b. Every row the finishing writes or prepares is
// ρ·∂(s_b·Fc²_corr)/∂p, apart from the scalings that the shift application expects: the SWAT g
// and U rows hold 50 and 1000 times, and the ANSC rows one half of, that derivative.
//
// Cost model per reflection: about 30 flops and one square root for the weight, one exp for each
// of ANSC and SWAT when they are used; negligible beside the structure-factor sum.
#pragma once

#include <cstdint>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "structure_factors/pass_sums.hpp"

namespace kramol {

inline constexpr float kAnscExponentFactor = 7.8956833f;   // 0.8π²
inline constexpr float kAnscRowFactor = 3.9478418f;        // 0.4π²: half the ANSC derivative
inline constexpr float kSwatGRowFactor = 100.0f;           // 50 x the plain g derivative 2e(ge-1)·Fc²
inline constexpr float kSwatURowFactor = 1579.1367f;       // 160π²: with the g row, 1000 x the plain U derivative
inline constexpr float kExtinctionTFactor = 0.0005f;       // t = 0.0005·λ³·Fc²/√(x(1-x)), x = sin²θ
inline constexpr float kUnitScaleTolerance = 0.00001f;     // |k - 1| below: WGHT f taken as 1
// A negative EXTI can drive 1 + g·t to zero or below on a strong reflection; the term is floored
// here (a tenfold enhancement at most) so that √q stays real.
inline constexpr float kExtinctionMinimumQ = 0.01f;
// sin 2θ/2 below this is taken as this (a reflection at 2θ = 180° would divide by zero).
inline constexpr float kExtinctionMinimumSin = 1.0e-6f;

inline constexpr float kTdsMinimumResolution = 0.01f;   // A, guards 1/d
inline constexpr float kTdsArgumentFactor = 10.0f;

// Correction and weighting terms of a pass, read once from A and the auxiliary record.
struct CorrectionTerms {
  bool ansc = false;
  float ansc_coeff[6] = {};  // 0.8π²·U_ij·G_ij for h², k², l², kl, hl, hk (of 2π-scaled indices)
  bool extinction = false;
  bool solvent = false;
  float g = 0.0f;            // EXTI x or SWAT g, kExtiSwatG
  float swat_u = 0.0f;       // kSwatU
  float wa = 0, wb = 0, wc = 0, wd = 0, we = 0, wf = 0;  // WGHT a..f
  float q_constant = 0, q_exponential = 0;               // kWghtQConstant, kWghtQExponential
  float scale = 1.0f;        // overall scale k, kOverallScale
};
CorrectionTerms read_correction_terms(const WorkArray& A, const AuxRecord& aux);

// exp(0.8π²·Σ U_ij·G_ij·(index products)) of the anisotropic scaling.
float ansc_factor(const CorrectionTerms& c, float H, float K, float L);

// Extinction of one reflection: √q to apply to Fo² and σ, the g derivative (in the √q frame) and
// the factor d(Fc²/√q)/dFc²·√q that multiplies the derivatives of Fc².
struct ExtinctionTerm {
  float sqrt_q = 1.0f;
  float g_deriv = 0.0f;
  float factor = 1.0f;
  bool floored = false;
};
ExtinctionTerm extinction_term(const CorrectionTerms& c, float fc2, float s2, float lambda);

// Solvent correction of one reflection: the factor (1 − g·e)² of Fc², and the g and U rows
// (50 and 1000 times the plain derivatives of the corrected Fc²).
struct SolventTerm {
  float amplitude = 1.0f;  // 1 - g·e, the factor of A and B (sign kept)
  float factor = 1.0f;     // its square, the factor of Fc²
  float g_deriv = 0.0f;
  float u_deriv = 0.0f;
};
SolventTerm solvent_term(const CorrectionTerms& c, float fc2, float s2);

// Batch scale of untwinned data: BASF value b - 1 for 1 < b <= number of values + 1, else 1; a
// value of exactly 0 is taken as 1, so that Fo² stays finite.
float batch_scale(const WorkArray& A, std::int32_t batch);

// The numerator q0 + q1·exp(c·s²) of the weight of a reflection at s² (below).
float weight_numerator(const CorrectionTerms& c, float s2);

// A WGHT c with which the weights cannot be formed is refused, as written, with
// "NUMBER OUT OF RANGE IN WGHT: c"; the data decide, so neither check can be made when c is read.
// Before the first pass: the numerator must be finite and positive over the data's |s²| range
// [s2_min, s2_max] (0 without data). It moves monotonically with s², so the ends decide: a large
// positive c overflows exp(c·s²) in single precision, and a negative c so small that exp(c·s²)
// rounds to 1 leaves a numerator of 0.
void check_weight_numerators(const WorkArray& A, const AuxRecord& aux, float s2_min, float s2_max);
// After the agreement sums of a pass are stored: with c > 0 weights just short of that overflow
// can still take Σ w·Fo⁴, Σ w·Fo²·Fc², Σ w·Fc⁴ or Σ w·Fc² beyond single precision, which would
// report wR2 and S as 0. (With c ≤ 0 the numerator is at most 1.)
void check_weighted_sums(const WorkArray& A);

// Weight w = (q0 + q1·exp(c·s²)) / ((σ/k)² + d + (a·P)² + e·√s² + b·P) with q0 = kWghtQConstant,
// q1 = kWghtQExponential and
// P = max(0, f·Fo²/k) + (1 − f)·Fc² (f = 1 when k = 1). A denominator that is not positive, or a
// weight that is not finite, gives 0 and sets `zeroed`.
float reflection_weight(const CorrectionTerms& c, float fo2, float sigma, float fc2, float s2, bool& zeroed);

// The chunk columns read and written by the finishing routines, m elements each (column numbers
// of the chunk layout of the block worker in brackets).
struct FinishingColumns {
  float* a = nullptr;         // [6] A in; chain-rule factor of A out (finish_untwinned_fc2)
  float* b = nullptr;         // [7] B in; chain-rule factor of B out (finish_untwinned_fc2)
  float* chain = nullptr;     // [9] chain-rule factor of the combined Fc² out (finish_twinned_fc2)
  float* u_deriv = nullptr;   // [10] SWAT U row out
  float* g_deriv = nullptr;   // [11] EXTI or SWAT g row out
  float* obs = nullptr;       // [12] batch scale while working, then √w·Fo²
  float* fc2_base = nullptr;  // [16] √w·Fc²·(extinction factor): base of the ANSC and TDS rows
  float* row1 = nullptr;      // first derivative row: √w·Fc², the overall-scale row
  float* fo2 = nullptr;       // Fo², corrected in place (extinction, batch scale)
  float* sigma = nullptr;     // σ, corrected in place
  float* fc2 = nullptr;       // Fc² out (finish_untwinned_fc2); combined Fc² in, corrected out (finish_twinned_fc2)
  const float* s2 = nullptr;  // (sin θ/λ)²
  const float* lambda = nullptr;
  const float* h2pi = nullptr;  // [13] 2π·h
  const float* k2pi = nullptr;  // [14] 2π·k
  const float* l2pi = nullptr;  // [15] 2π·l
  const std::int32_t* batch = nullptr;  // batch numbers (finish_untwinned_fc2)
  int m = 0;
};

// Untwinned chunk: afterwards row p = (chain factor of A)·dA/dp + (chain factor of B)·dB/dp is
// ρ·d(s_b·Fc²_corr)/dp. Batch scales come from the BASF list A(restr_end+1 .. basf_last) when the data
// are not twinned. The agreement sums go to `sums`. [KMFC]
void finish_untwinned_fc2(const FinishingColumns& c, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums);

// Twinned chunk of combined entries: afterwards row p = chain·(1/2)·d(Σ fraction·|F|²)/dp is
// ρ·dFc²_corr/dp. No batch scales. [KMTC]
void finish_twinned_fc2(const FinishingColumns& c, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums);

// The derivative rows of a chunk: row p (1-based) holds m values from first + (p−1)·stride.
struct DerivativeRows {
  float* first = nullptr;
  Word stride = 0;
  float* row(Word p) const { return first + (p - 1) * stride; }
};

// Batch-scale rows of untwinned data after finish_untwinned_fc2: for a reflection of batch b (1 < b ≤ number of
// BASF values + 1) the row of parameter `fvar_count` + b − 1 receives row 1 / s_b, the derivative
// of s_b·Fc²_corr with respect to s_b in the frame of the observation equation.
void fill_batch_scale_rows(const DerivativeRows& rows, Word fvar_count, const std::int32_t* batch, const float* row1,
                           const WorkArray& A, int m);

// ANSC rows after finish_untwinned_fc2 or finish_twinned_fc2: `base` is column 16 as they leave it, √w·Fc² times the extinction
// factor d(Fc²/√q)/dFc²·√q, so that a term scaling Fc² before the extinction gets its derivative
// (row 1 lacks that factor). ANSC row 1 (parameter `first_param`) = 0.4π²·G11·H²·base, the other
// terms added to the rows named by the constraint map from kAnscParamMap, the hk term halved when
// its equals-map word (kAnscEqualsMap + 5) is 1 (U12 = U11/2); a term that follows no parameter
// adds nothing.
void fill_ansc_rows(const DerivativeRows& rows, Word first_param, const float* base, const float* H, const float* K,
                    const float* L, const AuxRecord& aux, int m);

// Number of TDS parameters of the overall block: nint(kTdsNparam), the same count everywhere.
int tds_parameter_count(const AuxRecord& aux);

// TDS rows after finish_untwinned_fc2 or finish_twinned_fc2: with x = 10·max(0, 1/max(0.01, d) − 2·sinθ/λ), the row of
// parameter `first_param` + j − 1 (j = 1..count) receives base·x^j (`base` as for the ANSC rows).
// d is the resolution of the TDS model: the caller passes the value the TDS instruction stores
// for it (kTdsParams); the count in kTdsNparam is not a resolution.
void fill_tds_rows(const DerivativeRows& rows, Word first_param, int count, float resolution, const float* base,
                   const float* s2, int m);

// Twin fraction of component c (= |batch|): c itself when kTwinN ≤ −990; otherwise 1/|N|, or
// with BASF values kTwinFrac1 for c = 1 and BASF value c − 1 for c ≥ 2.
float twin_fraction(int component, const WorkArray& A);

// BASF rows of one twin member with intensity f2 = |F|² at combined entry j (before the chain
// factor of finish_twinned_fc2, which carries the 2): component 1 adds −f2/2 to every BASF row, component c ≥ 2
// adds f2/2 to the row of BASF value c − 1. The rows of the entry must be zero before its first
// member; the members may come in any order.
void add_twin_basf_terms(const DerivativeRows& rows, Word fvar_count, Word basf_count, int component, float f2,
                         int j);

}  // namespace kramol
