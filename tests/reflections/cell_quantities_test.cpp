// Cell quantities for the passes: checked against the reciprocal cell, the orthogonalisation and
// the Ueq definition computed here from the textbook formulas in double precision.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "reflections/cell_quantities.hpp"

namespace kramol {
namespace {

constexpr Word kArrayLength = 400;
constexpr Word kBasfListEnd = 300;  // restr_end of the fixture: the BASF values follow

struct Cell {
  double lambda, a, b, c, alpha, beta, gamma;  // A, degrees
};

// The direct and reciprocal cells and the orthogonalisation (a along X, b in the XY plane).
struct Textbook {
  std::array<double, 3> len, cosine, sine;         // a, b, c; cos and sin of alpha, beta, gamma
  std::array<double, 3> rlen, rcos;                // a*, b*, c*; cos alpha*, beta*, gamma*
  std::array<double, 6> orth;                      // upper triangle by rows
  explicit Textbook(const Cell& c) {
    const double rad = std::numbers::pi / 180.0;
    len = {c.a, c.b, c.c};
    const std::array<double, 3> ang = {c.alpha * rad, c.beta * rad, c.gamma * rad};
    for (int i = 0; i < 3; ++i) {
      cosine[i] = std::cos(ang[i]);
      sine[i] = std::sin(ang[i]);
    }
    const auto [ca, cb, cg] = cosine;
    const double volume = c.a * c.b * c.c * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
    rlen = {c.b * c.c * sine[0] / volume, c.a * c.c * sine[1] / volume, c.a * c.b * sine[2] / volume};
    rcos = {(cb * cg - ca) / (sine[1] * sine[2]), (ca * cg - cb) / (sine[0] * sine[2]),
            (ca * cb - cg) / (sine[0] * sine[1])};
    // a = (a, 0, 0), b = (b cos gamma, b sin gamma, 0), c = (c cos beta, c_y, c_z): c_y follows from
    // b.c = bc cos alpha, and c_z = 1/c* because c* is perpendicular to a and b with c.c* = 1.
    const double cz = 1.0 / rlen[2];
    const double cy = (c.c * ca - c.c * cb * cg) / sine[2];
    orth = {c.a, c.b * cg, c.c * cb, c.b * sine[2], cy, cz};
  }
  // sin²theta coefficients of h², k², l², kl, hl, hk at the wavelength.
  std::array<double, 6> resolution_metric(double lambda) const {
    const double f = lambda * lambda / 4.0;
    return {f * rlen[0] * rlen[0], f * rlen[1] * rlen[1], f * rlen[2] * rlen[2],
            2 * f * rlen[1] * rlen[2] * rcos[0], 2 * f * rlen[0] * rlen[2] * rcos[1],
            2 * f * rlen[0] * rlen[1] * rcos[2]};
  }
};

WorkArray cell_words(const Cell& c, const Textbook& t) {
  WorkArray A(kArrayLength);
  A.real(kWavelength) = static_cast<float>(c.lambda);
  const double cell[6] = {c.a, c.b, c.c, c.alpha, c.beta, c.gamma};
  for (int k = 0; k < 6; ++k) A.real(kCellParams + k) = static_cast<float>(cell[k]);
  const auto g = t.resolution_metric(c.lambda);
  for (int k = 0; k < 6; ++k) A.real(kRecipMetric + k) = static_cast<float>(g[static_cast<std::size_t>(k)]);
  for (int k = 0; k < 6; ++k) A.real(kOrthMatrix + k) = static_cast<float>(t.orth[static_cast<std::size_t>(k)]);
  run_state.restr_end = kBasfListEnd;
  run_state.basf_last = kBasfListEnd;
  return A;
}

void expect_close(float got, double expected, const char* what, int k) {
  EXPECT_NEAR(got, expected, 3e-6 * std::fabs(expected) + 1e-7) << what << " " << k;
}

struct CellCase {
  const char* name;
  Cell cell;
};

TEST(CellQuantities, MonoclinicAndTriclinicCellsAgreeWithTextbookFormulas) {
  const CellCase cases[] = {
      {"monoclinic", {0.71073, 7.512, 9.234, 11.305, 90.0, 104.53, 90.0}},
      {"triclinic", {1.54184, 6.107, 7.913, 8.402, 81.31, 77.18, 68.94}},
  };
  for (const CellCase& cc : cases) {
    const Textbook t(cc.cell);
    WorkArray A = cell_words(cc.cell, t);
    derive_cell_quantities(A);

    // Exponent factors of the anisotropic displacement factor.
    const auto& r = t.rlen;
    const double factors[6] = {-r[0] * r[0] / 2, -r[1] * r[1] / 2, -r[2] * r[2] / 2,
                               -r[1] * r[2],     -r[0] * r[2],     -r[0] * r[1]};
    for (int k = 0; k < 6; ++k) expect_close(A.real(kRecipMetric + k), factors[k], cc.name, k);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(A.real(kRecipCosines + k), t.rcos[static_cast<std::size_t>(k)], 2e-6) << cc.name << k;
      EXPECT_EQ(A.real(kRecipCrossFactors + k), 0.0f) << cc.name << k;
    }

    // Ueq = (1/3) sum_ij Uij a*_i a*_j (a_i . a_j): the factor of U11 is a*²a²/3, of U23
    // 2 b*c* (b.c)/3 = 2 b*c* bc cos alpha / 3, ...
    const auto& a = t.len;
    const auto& co = t.cosine;
    const double ueq[6] = {r[0] * r[0] * a[0] * a[0] / 3,
                           r[1] * r[1] * a[1] * a[1] / 3,
                           r[2] * r[2] * a[2] * a[2] / 3,
                           2 * r[1] * r[2] * a[1] * a[2] * co[0] / 3,
                           2 * r[0] * r[2] * a[0] * a[2] * co[1] / 3,
                           2 * r[0] * r[1] * a[0] * a[1] * co[2] / 3};
    double isotropic = 0;  // an isotropic U = 1 has Uii = 1 and Uij = cos of the reciprocal angle
    const double u_iso[6] = {1, 1, 1, t.rcos[0], t.rcos[1], t.rcos[2]};
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR(A.real(kUeqFactors + k), ueq[k], 2e-6) << cc.name << " ueq " << k;
      isotropic += A.real(kUeqFactors + k) * u_iso[k];
    }
    EXPECT_NEAR(isotropic, 1.0, 1e-5) << cc.name;

    // The inverse times the orthogonalisation matrix is the unit matrix.
    const auto& o = t.orth;
    const double m[3][3] = {{o[0], o[1], o[2]}, {0, o[3], o[4]}, {0, 0, o[5]}};
    const double inv[3][3] = {{A.real(kInvOrthMatrix), A.real(kInvOrthMatrix + 1), A.real(kInvOrthMatrix + 2)},
                              {0, A.real(kInvOrthMatrix + 3), A.real(kInvOrthMatrix + 4)},
                              {0, 0, A.real(kInvOrthMatrix + 5)}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double p = 0;
        for (int q = 0; q < 3; ++q) p += inv[i][q] * m[q][j];
        EXPECT_NEAR(p, i == j ? 1.0 : 0.0, 2e-6) << cc.name << " " << i << j;
      }
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(run_state.inv_orth_matrix[static_cast<std::size_t>(k)], A.real(kInvOrthMatrix + k)) << cc.name;
    EXPECT_EQ(A.real(kTwinFrac1), 1.0f) << cc.name;
  }
}

// a = 10 A, lambda = 1 A: G1..G3 = 1/400 and a* = 0.1, so -a*²/2 = -0.005, -b*c* = -0.01; all
// angles 90 give Ueq = (U11 + U22 + U33)/3.
TEST(CellQuantities, CubicCellGivesHandValues) {
  WorkArray A(kArrayLength);
  A.real(kWavelength) = 1.0f;
  for (int k = 0; k < 3; ++k) {
    A.real(kCellParams + k) = 10.0f;
    A.real(kCellAngles + k) = 90.0f;
    A.real(kRecipMetric + k) = 0.0025f;
  }
  const float orth[6] = {10, 0, 0, 10, 0, 10};
  for (int k = 0; k < 6; ++k) A.real(kOrthMatrix + k) = orth[k];
  run_state.restr_end = kBasfListEnd;
  run_state.basf_last = kBasfListEnd;
  derive_cell_quantities(A);
  const float expected_metric[6] = {-0.005f, -0.005f, -0.005f, -0.01f, -0.01f, -0.01f};
  const float expected_ueq[6] = {1.0f / 3, 1.0f / 3, 1.0f / 3, 0, 0, 0};
  const float expected_inv[6] = {0.1f, 0, 0, 0.1f, 0, 0.1f};
  for (int k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ(A.real(kRecipMetric + k), expected_metric[k]) << k;
    EXPECT_NEAR(A.real(kUeqFactors + k), expected_ueq[k], 1e-6) << k;
    EXPECT_FLOAT_EQ(A.real(kInvOrthMatrix + k), expected_inv[k]) << k;
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(A.real(kRecipCosines + k), 0.0f) << k;
}

TEST(CellQuantities, FirstTwinFractionIsOneLessTheBasfValues) {
  struct BasfCase {
    std::vector<float> basf;
    float expected;
  };
  const BasfCase cases[] = {{{}, 1.0f}, {{0.25f}, 0.75f}, {{0.3f, 0.2f, 0.1f}, 0.4f}};
  for (const BasfCase& c : cases) {
    const Textbook t({0.71073, 10, 10, 10, 90, 90, 90});
    WorkArray A = cell_words({0.71073, 10, 10, 10, 90, 90, 90}, t);
    for (std::size_t i = 0; i < c.basf.size(); ++i) A.real(kBasfListEnd + 1 + static_cast<Word>(i)) = c.basf[i];
    run_state.basf_last = kBasfListEnd + static_cast<Word>(c.basf.size());
    derive_cell_quantities(A);
    EXPECT_NEAR(A.real(kTwinFrac1), c.expected, 1e-6) << c.basf.size();
  }
}

}  // namespace
}  // namespace kramol
