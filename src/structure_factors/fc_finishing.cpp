// Finishing of a chunk of calculated intensities: corrections, weights, agreement sums and the
// weighted quantities of the observation equations (finish_untwinned_fc2 untwinned, finish_twinned_fc2 twinned).
#include "structure_factors/fc_finishing.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/cell_geometry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/reflection_records.hpp"
#include "core/run_services.hpp"
#include "core/run_state.hpp"
#include "instructions/number_fields.hpp"
#include "structure_factors/sf_kernels.hpp"

namespace kramol {

namespace {

constexpr float kHalf = 0.5f;
// kTwinN at or below this: the twin fraction of a member is its component number.
constexpr float kTwinFractionIsComponent = -990.0f;

// The weighting loop shared by finish_untwinned_fc2 and finish_twinned_fc2: divides Fo² and σ by the batch scale held in
// `obs`, forms the weight and the sums, and leaves r = √w in `obs` for the caller's scaling.
void weigh_chunk(const FinishingColumns& c, const CorrectionTerms& t, ThreadPassSums& sums) {
  double w_fo4 = 0.0, w_fo2_fc2 = 0.0, w_fc4 = 0.0, w_fc2 = 0.0;
  std::int64_t zeroed_count = 0;
  for (int i = 0; i < c.m; ++i) {
    const float sb = c.obs[i];
    const float fo2 = c.fo2[i] / sb;
    c.fo2[i] = fo2;
    c.sigma[i] = c.sigma[i] / sb;
    bool zeroed = false;
    const float w = reflection_weight(t, fo2, c.sigma[i], c.fc2[i], c.s2[i], zeroed);
    zeroed_count += zeroed ? 1 : 0;
    const double wd = w, fo2d = fo2, fc2d = c.fc2[i];
    w_fo4 += wd * fo2d * fo2d;
    w_fo2_fc2 += wd * fo2d * fc2d;
    w_fc4 += wd * fc2d * fc2d;
    w_fc2 += wd * fc2d;
    c.obs[i] = std::sqrt(w);
  }
  sums.n_data += c.m;
  sums.sum_w_fo4 += w_fo4;
  sums.sum_w_fo2_fc2 += w_fo2_fc2;
  sums.sum_w_fc4 += w_fc4;
  sums.sum_w_fc2 += w_fc2;
  sums.zero_weight_denominators += zeroed_count;
}

}  // namespace

// Batch scale of batch b: BASF value b − 1 for 1 < b ≤ number of values + 1, else 1. A value of
// exactly 0 would make the observation infinite and is taken as 1.
float batch_scale(const WorkArray& A, std::int32_t batch) {
  const RunState& rs = run_state;
  const Word b = std::abs(static_cast<Word>(batch));
  if (b <= 1 || b - 1 > basf_value_count(rs)) return 1.0f;
  const float s = ConstBasfList(A, rs)[b - 1];
  return s != 0.0f ? s : 1.0f;
}

CorrectionTerms read_correction_terms(const WorkArray& A, const AuxRecord& aux) {
  CorrectionTerms t;
  t.ansc = nint(aux(kAnscNparam)) != 0;
  for (int j = 0; j < kAnscParamCount; ++j) t.ansc_coeff[j] = aux(kAnscParams + j) * cell_line_recip_metric(aux, j);
  const bool g_given = exti_given(A);
  const bool swat_u_given = swat_given(A);
  t.extinction = g_given && !swat_u_given;
  t.solvent = g_given && swat_u_given;
  t.g = A.real(kExtiSwatG);
  t.swat_u = A.real(kSwatU);
  t.wa = A.real(kWghtParams);
  t.wb = A.real(kWghtParams + 1);
  t.wc = A.real(kWghtParams + 2);
  t.wd = A.real(kWghtParams + 3);
  t.we = A.real(kWghtParams + 4);
  t.wf = A.real(kWghtF);
  t.q_constant = A.real(kWghtQConstant);
  t.q_exponential = A.real(kWghtQExponential);
  t.scale = A.real(kOverallScale);
  // On the unit scale P is built from Fo² alone.
  if (std::fabs(t.scale - 1.0f) < kUnitScaleTolerance) t.wf = 1.0f;
  return t;
}

float ansc_factor(const CorrectionTerms& c, float H, float K, float L) {
  const float* u = c.ansc_coeff;
  return std::exp(kAnscExponentFactor *
                  (u[0] * H * H + u[1] * K * K + u[2] * L * L + u[3] * K * L + u[4] * H * L + u[5] * H * K));
}

ExtinctionTerm extinction_term(const CorrectionTerms& c, float fc2, float s2, float lambda) {
  const float lam = std::fabs(lambda);
  const float x = s2 * lam * lam;  // sin²θ
  const float half_sin_2theta = std::max(kExtinctionMinimumSin, std::sqrt(std::fabs(x * (1.0f - x))));
  const float t = kExtinctionTFactor * lam * lam * lam * fc2 / half_sin_2theta;
  const float q = 1.0f + c.g * t;
  ExtinctionTerm e;
  if (!(q >= kExtinctionMinimumQ)) {
    // Floored: the corrected Fc² no longer depends on g, and Fc²/√q scales as Fc².
    e.sqrt_q = std::sqrt(kExtinctionMinimumQ);
    e.floored = true;
    return e;
  }
  e.sqrt_q = std::sqrt(q);
  e.g_deriv = -(kHalf * t * fc2) / q;
  e.factor = 1.0f - kHalf * c.g * t / q;
  return e;
}

SolventTerm solvent_term(const CorrectionTerms& c, float fc2, float s2) {
  // Capped like the atoms' displacement factors, so that a negative U cannot overflow.
  const float e = std::exp(std::min(kDisplacementExponentCap, -kEightPiSquared * c.swat_u * s2));
  SolventTerm s;
  s.g_deriv = kSwatGRowFactor * e * (c.g * e - 1.0f) * fc2;
  s.u_deriv = -kSwatURowFactor * c.g * s2 * s.g_deriv;
  s.amplitude = 1.0f - c.g * e;
  s.factor = s.amplitude * s.amplitude;
  return s;
}

float weight_numerator(const CorrectionTerms& c, float s2) { return c.q_constant + c.q_exponential * std::exp(c.wc * s2); }

namespace {

[[noreturn]] void refuse_weight_exponent() {
  fatal_error(std::string(kMsgNumberOutOfRangeInInstruction) + "WGHT: " + run_state.wght_c_written);
}

}  // namespace

void check_weight_numerators(const WorkArray& A, const AuxRecord& aux, float s2_min, float s2_max) {
  if (s2_max <= 0.0f) return;
  const CorrectionTerms terms = read_correction_terms(A, aux);
  for (const float s2 : {s2_min, s2_max}) {
    const float q = weight_numerator(terms, s2);
    if (!(std::isfinite(q) && q > 0.0f)) refuse_weight_exponent();
  }
}

void check_weighted_sums(const WorkArray& A) {
  if (!(A.real(kWghtQExponential) > 0.0f)) return;  // c > 0
  for (const Word sum : {kSumWFo4, kSumWFo2Fc2, kSumWFc4, kSumWFc2}) {
    if (!std::isfinite(A.real(sum))) refuse_weight_exponent();
  }
}

float reflection_weight(const CorrectionTerms& c, float fo2, float sigma, float fc2, float s2, bool& zeroed) {
  const float k = c.scale;
  const float p = std::max(0.0f, c.wf * fo2 / k) + (1.0f - c.wf) * fc2;
  const float sk = sigma / k;
  const float ap = c.wa * p;
  const float denominator = sk * sk + c.wd + ap * ap + c.we * std::sqrt(s2) + c.wb * p;
  const float numerator = weight_numerator(c, s2);
  // A zero denominator (all WGHT terms and σ zero) would give an infinite weight.
  const float w = numerator / denominator;
  zeroed = !(denominator > 0.0f) || !std::isfinite(w) || w < 0.0f;
  return zeroed ? 0.0f : w;
}

namespace {

// The finishing shared by both forms. A correction factor f of Fc² reaches the derivatives of A and
// B through the chain rule: untwinned data carry it in A and B themselves, twinned data (whose A
// and B belong to several components) in the chain column.
void finish_chunk(const FinishingColumns& c, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums,
                  bool twinned) {
  const int m = c.m;
  if (m <= 0) return;
  const CorrectionTerms t = read_correction_terms(A, aux);
  auto scale_chain = [&](int i, float f) {
    if (twinned) {
      c.chain[i] *= f;
    } else {
      c.a[i] *= f;
      c.b[i] *= f;
    }
  };
  for (int i = 0; i < m; ++i) {
    c.obs[i] = 1.0f;
    if (twinned) {
      c.chain[i] = 1.0f;
    } else {
      c.fc2[i] = c.a[i] * c.a[i] + c.b[i] * c.b[i];
    }
    c.g_deriv[i] = 0.0f;
    c.u_deriv[i] = 0.0f;
    c.fc2_base[i] = c.fc2[i];
  }
  // Batch scales; twinned data take none: their BASF values are the twin fractions.
  if (!twinned && basf_value_count(run_state) > 0 && nint(A.real(kTwinN)) == 0 && c.batch != nullptr) {
    for (int i = 0; i < m; ++i) c.obs[i] = batch_scale(A, c.batch[i]);
  }
  if (t.ansc) {
    // The factor e of e·|F|² carries into d(e|F|²)/dA = 2e·A: A and B take e itself.
    for (int i = 0; i < m; ++i) {
      const float e = ansc_factor(t, c.h2pi[i], c.k2pi[i], c.l2pi[i]);
      c.fc2[i] *= e;
      c.fc2_base[i] *= e;
      scale_chain(i, e);
    }
  }
  if (t.extinction) {
    for (int i = 0; i < m; ++i) {
      const ExtinctionTerm x = extinction_term(t, c.fc2[i], c.s2[i], c.lambda[i]);
      c.fo2[i] *= x.sqrt_q;
      c.sigma[i] *= x.sqrt_q;
      c.g_deriv[i] = x.g_deriv;
      scale_chain(i, x.factor);
      c.fc2_base[i] *= x.factor;
      sums.extinction_floored += x.floored ? 1 : 0;
    }
  }
  if (t.solvent) {
    for (int i = 0; i < m; ++i) {
      const SolventTerm s = solvent_term(t, c.fc2[i], c.s2[i]);
      c.g_deriv[i] = s.g_deriv;
      c.u_deriv[i] = s.u_deriv;
      scale_chain(i, s.factor);
      c.fc2[i] *= s.factor;
      c.fc2_base[i] *= s.factor;
    }
  }
  weigh_chunk(c, t, sums);
  for (int i = 0; i < m; ++i) {
    const float r = c.obs[i];
    scale_chain(i, 2.0f * r);
    c.g_deriv[i] *= r;
    c.u_deriv[i] *= r;
    c.obs[i] = r * c.fo2[i];
    c.row1[i] = r * c.fc2[i];
    // Weighted like row 1, so that rows built on it are weighted derivatives as all the others.
    c.fc2_base[i] *= r;
  }
}

}  // namespace

void finish_untwinned_fc2(const FinishingColumns& c, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums) {
  finish_chunk(c, A, aux, sums, false);
}

void finish_twinned_fc2(const FinishingColumns& c, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums) {
  finish_chunk(c, A, aux, sums, true);
}

void fill_batch_scale_rows(const DerivativeRows& rows, Word fvar_count, const std::int32_t* batch, const float* row1,
                           const WorkArray& A, int m) {
  const Word values = basf_value_count(run_state);
  if (values == 0) return;
  for (int i = 0; i < m; ++i) {
    const Word b = std::abs(static_cast<Word>(batch[i]));
    if (b <= 1 || b > values + 1) continue;
    rows.row(fvar_count + b - 1)[i] = row1[i] / batch_scale(A, batch[i]);
  }
}

void fill_ansc_rows(const DerivativeRows& rows, Word first_param, const float* base, const float* H, const float* K,
                    const float* L, const AuxRecord& aux, int m) {
  const auto row = [&](float word) { return rows.row(first_param + nint(word) - 1); };
  const float g11 = cell_line_recip_metric(aux, 0), g22 = cell_line_recip_metric(aux, 1);
  const float g33 = cell_line_recip_metric(aux, 2), g23 = cell_line_recip_metric(aux, 3);
  const float g13 = cell_line_recip_metric(aux, 4), g12 = cell_line_recip_metric(aux, 5);
  float* r11 = rows.row(first_param);
  // Term j (U11, U22, U33, U23, U13, U12) feeds the ANSC parameter in map word kAnscParamMap + j - 1;
  // U11 is parameter 1.
  const auto map = [&aux](int j) { return aux(kAnscParamMap + j - 1); };
  // A term that follows no parameter (map word 0) adds nothing, rather than into the row before.
  const bool u22 = map(2) > kHalf, u33 = map(3) > kHalf;
  const bool u23 = map(4) > kHalf, u13 = map(5) > kHalf, u12 = map(6) > kHalf;
  // U12 = U11/2 (the hexagonal pattern, U12 equal to term 1) enters the hk term at half weight.
  const float hk_factor = nint(aux(kAnscEqualsMap + 5)) == 1 ? kHalf : 1.0f;
  for (int i = 0; i < m; ++i) {
    const float c = kAnscRowFactor * base[i];
    const float h = H[i], k = K[i], l = L[i];
    r11[i] = g11 * h * h * c;
    if (u22) row(map(2))[i] += g22 * k * k * c;
    if (u33) row(map(3))[i] += g33 * l * l * c;
    if (u23) row(map(4))[i] += g23 * k * l * c;
    if (u13) row(map(5))[i] += g13 * h * l * c;
    if (u12) row(map(6))[i] += g12 * h * k * c * hk_factor;
  }
}

int tds_parameter_count(const AuxRecord& aux) { return static_cast<int>(nint(aux(kTdsNparam))); }

void fill_tds_rows(const DerivativeRows& rows, Word first_param, int count, float resolution, const float* base,
                   const float* s2, int m) {
  const float inverse_d = 1.0f / std::max(kTdsMinimumResolution, resolution);
  for (int i = 0; i < m; ++i) {
    const float x = kTdsArgumentFactor * std::max(0.0f, inverse_d - 2.0f * std::sqrt(s2[i]));
    float power = base[i];
    for (int j = 1; j <= count; ++j) {
      power *= x;
      rows.row(first_param + j - 1)[i] = power;
    }
  }
}

float twin_fraction(int component, const WorkArray& A) {
  const float twin_n = A.real(kTwinN);
  if (twin_n <= kTwinFractionIsComponent) return static_cast<float>(component);
  const std::int64_t n = std::abs(nint(twin_n));
  float fraction = n > 0 ? 1.0f / static_cast<float>(n) : 1.0f;
  const Word values = basf_value_count(run_state);
  if (values > 0) {
    if (component == 1) fraction = A.real(kTwinFrac1);
    else if (component >= 2 && component - 1 <= values) fraction = ConstBasfList(A, run_state)[component - 1];
  }
  return fraction;
}

void add_twin_basf_terms(const DerivativeRows& rows, Word fvar_count, Word basf_count, int component, float f2,
                         int j) {
  if (basf_count <= 0) return;
  // Fraction 1 is 1 − ΣBASF: every BASF value takes −|F1|² from it.
  if (component == 1) {
    for (Word k = 1; k <= basf_count; ++k) rows.row(fvar_count + k)[j] += -kHalf * f2;
  } else if (component >= 2 && component - 1 <= basf_count) {
    rows.row(fvar_count + component - 1)[j] += kHalf * f2;
  }
}

}  // namespace kramol
