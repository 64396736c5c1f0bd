// Cell quantities derived at the end of the reflection input (see the header).
#include "reflections/cell_quantities.hpp"

#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/reflection_records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

// The degree-to-radian factor the cycles are written for.
constexpr double kRadiansPerDegree = 0.0174533;

constexpr int kMetricTerms = 3;  // h², k², l² (and their cross terms kl, hl, hk)

}  // namespace

void derive_cell_quantities(WorkArray& A) {
  // The BASF values are the fractions of components 2, 3, ...; the first twin takes the rest.
  double frac1 = 1.0;
  for (float basf : ConstBasfList(A, run_state)) frac1 -= basf;
  A.real(kTwinFrac1) = static_cast<float>(frac1);

  // G1..G3 = lambda²a*²/4, ..., so q·G gives -a*²/2 and q·r the products -b*c*, -a*c*, -a*b*;
  // G4..G6 over r are then the cosines of alpha*, beta*, gamma*.
  const double lambda = A.real(kWavelength);
  const double q = -2.0 / (lambda * lambda);
  double g[2 * kMetricTerms];
  const CellWords cell(A);
  for (int k = 0; k < 2 * kMetricTerms; ++k) g[k] = cell.recip_metric(k);
  const double r[kMetricTerms] = {2.0 * std::sqrt(g[1] * g[2]), 2.0 * std::sqrt(g[0] * g[2]),
                                  2.0 * std::sqrt(g[0] * g[1])};
  for (int k = 0; k < kMetricTerms; ++k) {
    cell.recip_cosine(k) = static_cast<float>(g[kMetricTerms + k] / r[k]);
    cell.recip_metric(k) = static_cast<float>(q * g[k]);
    cell.recip_metric(kMetricTerms + k) = static_cast<float>(q * r[k]);
  }

  // Ueq = sum of these factors times U11, U22, U33, U23, U13, U12 (Uij on the reciprocal axes):
  // a third of the trace of U in Cartesian form.
  const double alpha = cell.angle(0) * kRadiansPerDegree;
  const double beta = cell.angle(1) * kRadiansPerDegree;
  const double gamma = cell.angle(2) * kRadiansPerDegree;
  const double ca = std::cos(alpha), cb = std::cos(beta), cg = std::cos(gamma);
  const double sa = std::sin(alpha), sb = std::sin(beta), sg = std::sin(gamma);
  const double d = 1.0 / (3.0 * (1.0 + 2.0 * ca * cb * cg - ca * ca - cb * cb - cg * cg));
  const double ueq[6] = {d * sa * sa,           d * sb * sb,           d * sg * sg,
                         2.0 * d * ca * sb * sg, 2.0 * d * cb * sa * sg, 2.0 * d * cg * sa * sb};
  for (int k = 0; k < 6; ++k) A.real(kUeqFactors + k) = static_cast<float>(ueq[k]);

  // Inverse of the upper-triangular orthogonalisation matrix, by back substitution.
  double o[6];
  for (int k = 0; k < 6; ++k) o[k] = cell.orth(k);
  const double inv[6] = {1.0 / o[0],
                         -o[1] / (o[0] * o[3]),
                         (o[1] * o[4] / o[3] - o[2]) / (o[0] * o[5]),
                         1.0 / o[3],
                         -o[4] / (o[3] * o[5]),
                         1.0 / o[5]};
  for (int k = 0; k < 6; ++k) {
    cell.inv_orth(k) = static_cast<float>(inv[k]);
    run_state.inv_orth_matrix[static_cast<std::size_t>(k)] = static_cast<float>(inv[k]);
  }
}

}  // namespace kramol
