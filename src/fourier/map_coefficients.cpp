// Map coefficients and the Sim weighting.
#include "fourier/map_coefficients.hpp"

#include <algorithm>
#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"

namespace kramol {

namespace {

constexpr double kBinOffset = 1.0001;
constexpr int kLastLowerBin = 10;
constexpr double kTiny = 1.0e-8;
constexpr double kFc2Floor = 1.0e-4;
constexpr int kSharpeningReferenceBin = 4;
constexpr double kCentricLimit = 12.0;  // tanh(X/2) is 1 to single precision beyond
// Below this share of the cell's scattering missing from the model, m is 1 (X would overflow).
constexpr double kNothingMissing = 1.0e-6;

// f² summed over the cell contents of UNIT and over the atoms of the model (per cell), at
// (sin theta/lambda)² s.
struct ScatteringPower {
  double unit = 0.0, model = 0.0;
};
ScatteringPower scattering_power(const WorkArray& A, double s) {
  ScatteringPower power;
  for (ConstSfacView t : sfac_records(A, run_state)) {
    double f = t.constant();
    for (int g = 1; g <= 4; ++g) f += t.gaussian_a(g) * std::exp(-t.gaussian_b(g) * s);
    power.unit += f * f * t.unit_count();
    power.model += f * f * t.atom_count();
  }
  return power;
}

}  // namespace

BinPosition bin_position(double s2, double shell_bin_factor) {
  const double x = s2 * shell_bin_factor + kBinOffset;
  BinPosition p;
  p.bin = std::clamp(static_cast<int>(x), 1, kLastLowerBin);
  p.frac = x - p.bin;
  return p;
}

double figure_of_merit(double x, bool centric) {
  if (centric) {
    if (x > kCentricLimit) return 1.0;
    const double e = std::exp(x);
    return (e - 1.0) / (e + 1.0);
  }
  return std::min(((0.0106 * x - 0.1304) * x + 0.5658) * x, x / (x + 0.56));
}

MapCoefficients::MapCoefficients(int fmap_code, WorkArray& A, const AuxRecord& aux, const IndexSymmetry& symmetry,
                                 Word basf_last, double shell_bin_factor)
    : fmap_code_(fmap_code), A_(A), aux_(aux), symmetry_(symmetry), basf_last_(basf_last),
      shell_bin_factor_(shell_bin_factor) {}

void MapCoefficients::clear_bins() {
  for (Word k = 1; k <= kBinWords; ++k) A_.real(basf_last_ + k) = 0.0f;
}

double MapCoefficients::bin_value(Word table, int j) const { return A_.real(resolution_bin_word(basf_last_, table, j)); }

double MapCoefficients::interpolated(Word table, const BinPosition& p) const {
  return (1.0 - p.frac) * bin_value(table, p.bin) + p.frac * bin_value(table, p.bin + 1);
}

void MapCoefficients::add_to_bins(const Hkl& unique, double s2, double intensity, double fc_a, double fc_b,
                                  double fc2) {
  const double eps = symmetry_.statistical_weight(unique);
  const double f2 = (fc_a * fc_a + fc_b * fc_b) / eps;
  const double ic = intensity * f2 / std::max(fc2, kFc2Floor);
  const BinPosition p = bin_position(s2, shell_bin_factor_);
  const double weight[2] = {1.0 - p.frac, p.frac};
  for (int n = 0; n < 2; ++n) {
    const int j = p.bin + n;
    A_.real(resolution_bin_word(basf_last_, kBinIntensityTable, j)) += static_cast<float>(weight[n] * ic);
    A_.real(resolution_bin_word(basf_last_, kBinWeightTable, j)) += static_cast<float>(weight[n]);
    A_.real(resolution_bin_word(basf_last_, kBinCalculatedTable, j)) += static_cast<float>(weight[n] * f2);
  }
}

void MapCoefficients::finish_bins() {
  for (int j = 1; j <= kResolutionBins; ++j) {
    float& s1 = A_.real(resolution_bin_word(basf_last_, kBinIntensityTable, j));
    float& n = A_.real(resolution_bin_word(basf_last_, kBinWeightTable, j));
    float& s3 = A_.real(resolution_bin_word(basf_last_, kBinCalculatedTable, j));
    const double q1 = n / std::max(static_cast<double>(s1), kTiny);
    const ScatteringPower power = scattering_power(A_, (j - 1) / shell_bin_factor_);
    const double q3 = n / std::max(static_cast<double>(s3), kTiny);
    const double d2 = power.model * q3 / (std::max(q1, kTiny) * std::max(power.unit, power.model));
    s1 = static_cast<float>(q1);
    n = static_cast<float>(q3);
    s3 = static_cast<float>(d2);
  }
}

double MapCoefficients::resolution_s2(const Hkl& h) const {
  // The metric of the CELL line gives sin²theta; the bins are laid out in (sin theta/lambda)².
  std::array<double, 6> metric{};
  for (int k = 0; k < 6; ++k) metric[static_cast<std::size_t>(k)] = cell_line_recip_metric(aux_, k);
  const double sin2_theta = metric[0] * h[0] * h[0] + metric[1] * h[1] * h[1] + metric[2] * h[2] * h[2] +
                            metric[3] * h[1] * h[2] + metric[4] * h[0] * h[2] + metric[5] * h[0] * h[1];
  const double wavelength = A_.real(kWavelength);
  return wavelength > 0.0 ? sin2_theta / (wavelength * wavelength) : sin2_theta;
}

double MapCoefficients::coefficient(const Hkl& unique, double fo2, double sigma, double fc_a, double fc_b) const {
  const double fo = std::sqrt(std::max(0.0, fo2));
  const double fc2 = fc_a * fc_a + fc_b * fc_b;
  const double fc = std::sqrt(fc2);
  double delta = fo - fc;
  switch (fmap_code_) {
    case kMapObserved:
      delta = fo;
      break;
    case kMapTwoFoFc:
      delta = fo + (fo - fc);
      break;
    case kMapSim:
    case kMapSimSharpened: {
      const double s2 = resolution_s2(unique);
      const BinPosition p = bin_position(s2, shell_bin_factor_);
      const double q1 = interpolated(kBinIntensityTable, p);
      const double q3 = interpolated(kBinWeightTable, p);
      const double d = std::sqrt(std::max(0.0, interpolated(kBinCalculatedTable, p)));
      const double eps = symmetry_.statistical_weight(unique);
      // Eo Ec, and sigma_A² taken as the share of the cell's scattering the model holds, the same
      // estimate that D = sigma_A sqrt(<Ic/eps>/<|Fc|²/eps>) rests on: X = 2 sigma_A Eo Ec /
      // (1 - sigma_A²), so that m tends to 1 as the model becomes complete and mFo - DFc to the
      // difference map.
      const double e_product = fo * fc * std::sqrt(std::max(0.0, q1 * q3)) / eps;
      const ScatteringPower power = scattering_power(A_, s2);
      const double sigma_a2 = power.model > 0.0 ? power.model / std::max(power.unit, power.model) : 0.0;
      const double missing = 1.0 - sigma_a2;
      const double m = missing > kNothingMissing
                           ? figure_of_merit(2.0 * std::sqrt(sigma_a2) * e_product / missing, symmetry_.centric(unique))
                           : 1.0;
      delta = m * fo - d * fc;
      if (fmap_code_ == kMapSimSharpened) {
        // An empty reference bin leaves the terms unsharpened.
        const double q1_reference = bin_value(kBinIntensityTable, kSharpeningReferenceBin);
        if (q1_reference > 0.0) delta *= std::pow(std::max(0.0, q1 / q1_reference), 0.25);
      }
      break;
    }
    default:
      break;
  }
  const double denominator = fc2 * fc2 + 4.0 * sigma * sigma;
  // A term with neither a calculated amplitude nor an uncertainty carries no phase: it is 0.
  if (!(denominator > 0.0)) return 0.0;
  return delta * fc * fc2 / denominator;
}

}  // namespace kramol
