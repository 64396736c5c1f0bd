// Cell geometry: fractional <-> Cartesian conversions and metric distances against a triclinic
// cell worked out in the test from its six parameters.
#include "core/cell_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kramol {
namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// a = 7, b = 9, c = 11 Å, alpha = 80, beta = 95, gamma = 105 degrees, stored as CELL stores it:
// a along X, b in the XY plane.
class TriclinicCell : public ::testing::Test {
 protected:
  void SetUp() override {
    const double a = 7.0, b = 9.0, c = 11.0;
    const double ca = std::cos(80.0 * kDegree), cb = std::cos(95.0 * kDegree), cg = std::cos(105.0 * kDegree);
    const double sg = std::sin(105.0 * kDegree);
    const double cz = c * std::sqrt(1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg) / sg;
    axes_ = {{{a, 0.0, 0.0}, {b * cg, b * sg, 0.0}, {c * cb, c * (ca - cb * cg) / sg, cz}}};
    const double orth[6] = {a, b * cg, c * cb, b * sg, c * (ca - cb * cg) / sg, cz};
    const double metric[6] = {a * a, b * b, c * c, 2.0 * b * c * ca, 2.0 * a * c * cb, 2.0 * a * b * cg};
    for (int k = 0; k < 6; ++k) {
      A_.real(kOrthMatrix + k) = static_cast<float>(orth[k]);
      A_.real(kCellMetric + k) = static_cast<float>(metric[k]);
    }
  }
  // x a + y b + z c from the cell axes.
  Cartesian expected(const Fractional& f) const {
    Cartesian r{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) r[j] += f[i] * axes_[i][j];
    return r;
  }
  Mat3 axes_{};
  WorkArray A_{kParamBlockWithIdentity};
};

TEST_F(TriclinicCell, positions_convert_both_ways_through_the_cell_axes) {
  for (const Fractional f : {Fractional{0.1, -0.3, 0.7}, Fractional{1.0, 0.0, 0.0}, Fractional{-0.25, 0.5, 1.5}}) {
    const Cartesian c = to_cartesian(A_, f);
    const Cartesian want = expected(f);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(c[i], want[i], 2e-5) << i;
    const Fractional back = to_fractional(A_, c);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], f[i], 1e-12) << i;
    const CartesianF single = to_cartesian(A_, static_cast<float>(f[0]), static_cast<float>(f[1]),
                                           static_cast<float>(f[2]));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(single[i], want[i], 2e-5) << i;
  }
}

TEST_F(TriclinicCell, metric_distances_equal_cartesian_lengths) {
  const Fractional d{0.2, -0.45, 0.3};
  const double want = vec_dot(expected(d), expected(d));
  EXPECT_NEAR(metric_length_sq(A_, d), want, 1e-4);
  EXPECT_NEAR(metric_distance_sq(A_, 0.2f, -0.45f, 0.3f), want, 1e-4);
}

// A plane h x + k y + l z = d has the Cartesian normal n with O^T n = (h, k, l); O^T takes it back.
TEST_F(TriclinicCell, plane_normals_go_through_the_transposed_matrix) {
  const UpperTriangular<double> o = orthogonalisation(A_);
  const Vec3 hkl{1.0, -2.0, 3.0};
  const Vec3 n = o.solve_transposed(hkl);
  // Every in-plane difference (h x = d on the three axes' intercepts) is perpendicular to n.
  const Cartesian p = expected({1.0 / hkl[0], 0.0, 0.0}), q = expected({0.0, 1.0 / hkl[1], 0.0}),
                  r = expected({0.0, 0.0, 1.0 / hkl[2]});
  EXPECT_NEAR(vec_dot(n, vec_sub(q, p)), 0.0, 1e-5);
  EXPECT_NEAR(vec_dot(n, vec_sub(r, p)), 0.0, 1e-5);
  const Vec3 again = o.transposed_times(n);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(again[i], hkl[i], 1e-12) << i;
}

}  // namespace
}  // namespace kramol
