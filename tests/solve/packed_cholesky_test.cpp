// Blocked packed Cholesky factorisation and inversion: inverses of matrices whose inverse is known
// exactly, random normal matrices against a double-precision solution at orders on and off the
// block sizes, the failing column of a matrix that is not positive definite, and the same bits
// from one thread and from several.
#include "solve/packed_cholesky.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/panel_products.hpp"

namespace kramol {
namespace {

using Dense = std::vector<std::vector<double>>;

Word packed_index(Word n, Word i, Word j) {  // (i, j), i ≥ j, 0-based
  return j * n - j * (j - 1) / 2 + i - j;
}

std::vector<float> pack(const Dense& m) {
  const Word n = static_cast<Word>(m.size());
  std::vector<float> ap(static_cast<std::size_t>(n * (n + 1) / 2));
  for (Word j = 0; j < n; ++j)
    for (Word i = j; i < n; ++i) ap[static_cast<std::size_t>(packed_index(n, i, j))] = static_cast<float>(m[i][j]);
  return ap;
}

// A normal matrix DᵀD + I/10 of m random rows: well conditioned at every order used here.
Dense random_normal_matrix(Word n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Word m = n + 20;
  Dense d(static_cast<std::size_t>(m), std::vector<double>(static_cast<std::size_t>(n)));
  for (auto& row : d)
    for (auto& v : row) v = static_cast<float>(u(rng));
  Dense a(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(n), 0.0));
  for (Word i = 0; i < n; ++i)
    for (Word j = 0; j <= i; ++j) {
      double s = i == j ? 0.1 : 0.0;
      for (Word r = 0; r < m; ++r) s += d[r][i] * d[r][j];
      a[i][j] = a[j][i] = static_cast<float>(s);
    }
  return a;
}

// max |M·V - I| over all elements, V read from the packed inverse.
double identity_residual(const Dense& m, const std::vector<float>& v) {
  const Word n = static_cast<Word>(m.size());
  auto inv = [&](Word i, Word j) {
    return static_cast<double>(v[static_cast<std::size_t>(i >= j ? packed_index(n, i, j) : packed_index(n, j, i))]);
  };
  double worst = 0.0;
  for (Word i = 0; i < n; ++i)
    for (Word j = 0; j < n; ++j) {
      double s = 0.0;
      for (Word k = 0; k < n; ++k) s += m[i][k] * inv(k, j);
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

TEST(PackedCholesky, inverts_a_matrix_whose_inverse_is_known) {
  // M = [[4,2,0],[2,5,1],[0,1,3]]: M⁻¹ = [[14,-6,2],[-6,12,-4],[2,-4,16]] / 44 by cofactors, and
  // L = [[2,0,0],[1,2,0],[0,0.5,√2.75]].
  std::vector<float> ap = pack({{4, 2, 0}, {2, 5, 1}, {0, 1, 3}});
  ASSERT_EQ(factor_packed_cholesky(ap.data(), 3, 1), 0);
  const float factor[] = {2, 1, 0, 2, 0.5f, std::sqrt(2.75f)};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(ap[k], factor[k], 1e-6) << k;
  invert_packed_cholesky(ap.data(), 3, 1);
  const double inverse[] = {14, -6, 2, 12, -4, 16};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(ap[k], inverse[k] / 44.0, 1e-6) << k;
}

TEST(PackedCholesky, random_normal_matrices_on_and_off_the_block_edges) {
  // Orders inside one block, at its edge, just past it, and across several blocks and
  // contraction steps, each with one thread and with four.
  for (Word n : {1, 2, 7, 33, 127, 128, 129, 300, 530}) {
    const Dense m = random_normal_matrix(n, static_cast<unsigned>(n));
    for (int threads : {1, 4}) {
      std::vector<float> ap = pack(m);
      ASSERT_EQ(factor_packed_cholesky(ap.data(), n, threads), 0) << n;
      invert_packed_cholesky(ap.data(), n, threads);
      EXPECT_LT(identity_residual(m, ap), 2e-3) << "n = " << n << ", threads = " << threads;
    }
  }
}

TEST(PackedCholesky, the_same_bits_from_any_number_of_threads) {
  const Word n = 397;
  const Dense m = random_normal_matrix(n, 5u);
  std::vector<float> one = pack(m);
  std::vector<float> several = one;
  ASSERT_EQ(factor_packed_cholesky(one.data(), n, 1), 0);
  ASSERT_EQ(factor_packed_cholesky(several.data(), n, 3), 0);
  invert_packed_cholesky(one.data(), n, 1);
  invert_packed_cholesky(several.data(), n, 3);
  EXPECT_EQ(one, several);
}

TEST(PackedCholesky, every_tile_kernel_of_the_processor_inverts) {
  const Word n = 261;
  const Dense m = random_normal_matrix(n, 9u);
  const std::vector<TileShape> shapes = available_tile_shapes();
  for (const TileShape& shape : shapes) {
    ASSERT_TRUE(select_tile_kernel(shape.lanes));
    std::vector<float> ap = pack(m);
    ASSERT_EQ(factor_packed_cholesky(ap.data(), n, 2), 0);
    invert_packed_cholesky(ap.data(), n, 2);
    EXPECT_LT(identity_residual(m, ap), 2e-3) << "kernel of " << shape.lanes << " lanes";
  }
  ASSERT_TRUE(select_tile_kernel(shapes.front().lanes));
}

TEST(PackedCholesky, reports_the_first_column_whose_pivot_is_not_positive) {
  struct Case {
    Word n;
    Word bad_column;  // 1-based
    double value;     // the pivot there is made this far from positive
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case c : {Case{5, 1, -1.0}, Case{5, 4, 0.0}, Case{200, 150, -2.0}, Case{300, 299, 0.0}}) {
    // A diagonal matrix with one pivot that is not positive: the columns before it factorise.
    Dense m(static_cast<std::size_t>(c.n), std::vector<double>(static_cast<std::size_t>(c.n), 0.0));
    for (Word k = 0; k < c.n; ++k) m[k][k] = k + 1 == c.bad_column ? c.value : 4.0;
    std::vector<float> ap = pack(m);
    EXPECT_EQ(factor_packed_cholesky(ap.data(), c.n, 2), c.bad_column) << c.n;
  }
  // A NaN anywhere in a column's reduction makes its pivot fail too.
  std::vector<float> ap = pack({{4, 2, 0}, {2, 5, 1}, {0, 1, 3}});
  ap[1] = nan;  // element (2, 1)
  EXPECT_EQ(factor_packed_cholesky(ap.data(), 3, 1), 2);
}

#ifdef KRAMOL_TEST_LAPACK
extern "C" void spptrf_(const char* uplo, const int* n, float* ap, int* info);
extern "C" void spptri_(const char* uplo, const int* n, float* ap, int* info);

TEST(PackedCholesky, as_accurate_as_the_system_lapack) {
  // The same packed lower triangle through the system's single-precision factorisation and
  // inversion: the two inverses agree to single-precision rounding of the matrix's condition, and
  // ours leaves no larger a residual.
  for (Word n : {5, 129, 400}) {
    const Dense m = random_normal_matrix(n, static_cast<unsigned>(n) + 11u);
    std::vector<float> ours = pack(m);
    std::vector<float> theirs = ours;
    ASSERT_EQ(factor_packed_cholesky(ours.data(), n, 4), 0);
    invert_packed_cholesky(ours.data(), n, 4);
    const int order = static_cast<int>(n);
    int info = 0;
    spptrf_("L", &order, theirs.data(), &info);
    ASSERT_EQ(info, 0);
    spptri_("L", &order, theirs.data(), &info);
    ASSERT_EQ(info, 0);
    double largest = 0.0, difference = 0.0;
    for (std::size_t k = 0; k < ours.size(); ++k) {
      largest = std::max(largest, std::fabs(static_cast<double>(theirs[k])));
      difference = std::max(difference, std::fabs(static_cast<double>(ours[k]) - theirs[k]));
    }
    EXPECT_LT(difference, 1e-3 * largest) << "n = " << n;
    EXPECT_LT(identity_residual(m, ours), 2.0 * identity_residual(m, theirs) + 1e-5) << "n = " << n;
  }
}
#endif

TEST(PackedCholesky, small_orders_keep_one_thread) {
  EXPECT_EQ(solve_thread_count(50, 8), 1);
  EXPECT_EQ(solve_thread_count(2033, 8), 8);
  EXPECT_EQ(solve_thread_count(2033, 1), 1);
  EXPECT_GE(solve_thread_count(1, 0), 1);
}

}  // namespace
}  // namespace kramol
