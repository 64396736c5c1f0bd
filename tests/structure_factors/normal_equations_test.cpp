// Normal-equation accumulation: right-hand side, packed matrix (or CG diagonal) and calculated
// vector of random weighted derivative rows against sums formed independently in double.
#include "structure_factors/normal_equations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

// A thread column: the least-squares storage in words 1..S, then the chunk of derivative rows
// (parameter-major, stride m) and the observation column.
struct Chunked {
  Word n, m;
  bool cgls;
  Word store, d, o;
  std::vector<float> column;
  Chunked(Word n_, Word m_, bool cgls_) : n(n_), m(m_), cgls(cgls_) {
    store = ls_store_size_for(n, cgls);
    d = store + 1;
    o = d + n * m;
    column.assign(static_cast<std::size_t>(o + m), 0.0f);
  }
  float& C(Word k) { return column[static_cast<std::size_t>(k - 1)]; }
  Word vector_base() const { return store - n + 1; }
  // The first `count` reflections of the chunk.
  NormalEquationChunk rows(Word count) const {
    return {.parameters = n, .reflections = count, .derivative_rows = d, .row_stride = m, .observed = o,
            .calc_vector = vector_base()};
  }
  // Derivative rows and observations uniform in [-1, 1).
  void fill_chunk(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (Word k = d; k < o + m; ++k) C(k) = u(rng);
  }
};

struct Case {
  Word n;
  Word m;       // reflections per chunk
  int chunks;
  bool cgls;
};

class AccumulationTest : public ::testing::TestWithParam<Case> {};

TEST_P(AccumulationTest, matches_double_sums_within_1e5_of_the_cauchy_schwarz_scale) {
  const Case tc = GetParam();
  Chunked ch(tc.n, tc.m, tc.cgls);
  std::mt19937 rng(12345u + static_cast<unsigned>(tc.n * 7 + tc.m));
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const Word n = tc.n;
  std::vector<double> exact(static_cast<std::size_t>(n * n), 0.0), rhs(n, 0.0), calc(n, 0.0);
  std::vector<double> y2(1, 0.0);
  double c2 = 0.0;
  // Sentinels after the storage must survive: the kernel writes words 1..S only.
  for (int chunk = 0; chunk < tc.chunks; ++chunk) {
    std::vector<float> D(static_cast<std::size_t>(n * tc.m)), y(static_cast<std::size_t>(tc.m));
    for (auto& v : D) v = u(rng);
    for (auto& v : y) v = 3.0f * u(rng);
    for (Word p = 0; p < n; ++p)
      for (Word i = 0; i < tc.m; ++i) ch.C(ch.d + p * tc.m + i) = D[static_cast<std::size_t>(p * tc.m + i)];
    for (Word i = 0; i < tc.m; ++i) ch.C(ch.o + i) = y[static_cast<std::size_t>(i)];
    accumulate_normal_equations(ch.rows(tc.m), tc.cgls ? -3.1f : 3.1f, ch.column.data(),
                                ch.column.data());
    for (Word i = 0; i < tc.m; ++i) {
      const double c = D[static_cast<std::size_t>(i)];
      y2[0] += static_cast<double>(y[i]) * y[i];
      c2 += c * c;
      for (Word p = 0; p < n; ++p) {
        const double dp = D[static_cast<std::size_t>(p * tc.m + i)];
        rhs[p] += y[i] * dp;
        calc[p] += c * dp;
        for (Word q = 0; q < n; ++q) exact[p * n + q] += dp * D[static_cast<std::size_t>(q * tc.m + i)];
      }
    }
  }
  auto diag = [&](Word p) { return exact[p * n + p]; };
  for (Word p = 0; p < n; ++p) {
    EXPECT_NEAR(ch.C(p + 1), rhs[p], 1e-5 * std::sqrt(y2[0] * diag(p))) << "rhs " << p + 1;
    EXPECT_NEAR(ch.C(ch.vector_base() + p), calc[p], 1e-5 * std::sqrt(c2 * diag(p))) << "calc " << p + 1;
  }
  if (tc.cgls) {
    for (Word p = 0; p < n; ++p) EXPECT_NEAR(ch.C(n + 1 + p), diag(p), 1e-5 * diag(p)) << "diagonal " << p + 1;
    return;
  }
  for (Word p = 1; p <= n; ++p)
    for (Word q = p; q <= n; ++q) {
      const double want = exact[(p - 1) * n + (q - 1)];
      EXPECT_NEAR(ch.C(ls_matrix_word(n, p, q)), want, 1e-5 * std::sqrt(diag(p - 1) * diag(q - 1)))
          << "(" << p << "," << q << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, AccumulationTest,
    ::testing::Values(Case{1, 8, 3, false},     // n = 1: the matrix is the single word C(2)
                      Case{3, 5, 2, false},     // chunks of 1..7 reflections: one masked group
                      Case{3, 1, 4, false},     // one reflection per chunk
                      Case{13, 16, 2, false},   // no masked group
                      Case{37, 700, 2, false},  // two reflection blocks of the kernel
                      Case{70, 129, 3, false},  // several tiles along both directions
                      Case{1000, 24, 1, false},  // a realistic order, off the tile sizes
                      Case{6, 2000, 25, false},  // 50,000 reflections added into single-precision words
                      Case{1, 3, 2, true}, Case{45, 200, 3, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return (info.param.cgls ? std::string("cgls_n") : std::string("full_n")) + std::to_string(info.param.n) + "_m" +
             std::to_string(info.param.m) + "_x" + std::to_string(info.param.chunks);
    });

TEST(Accumulation, every_kernel_of_the_processor_gives_the_same_sums) {
  // Random rows through each matrix kernel (AVX-512, AVX2, plain) against double sums.
  const Word n = 41, m = 300;
  Chunked base(n, m, false);
  base.fill_chunk(7u);
  std::vector<double> exact(static_cast<std::size_t>(n * n), 0.0);
  for (Word p = 0; p < n; ++p)
    for (Word q = 0; q < n; ++q)
      for (Word i = 0; i < m; ++i)
        exact[p * n + q] += static_cast<double>(base.C(base.d + p * m + i)) * base.C(base.d + q * m + i);
  const std::vector<int> widths = accumulation_kernel_widths();
  for (int width : widths) {
    ASSERT_TRUE(select_accumulation_kernel(width));
    Chunked ch = base;
    accumulate_normal_equations(ch.rows(m), 1.1f, ch.column.data(), ch.column.data());
    for (Word p = 1; p <= n; ++p)
      for (Word q = p; q <= n; ++q) {
        const double scale = std::sqrt(exact[(p - 1) * n + p - 1] * exact[(q - 1) * n + q - 1]);
        EXPECT_NEAR(ch.C(ls_matrix_word(n, p, q)), exact[(p - 1) * n + q - 1], 1e-5 * scale)
            << "kernel " << width << " (" << p << "," << q << ")";
      }
  }
  ASSERT_TRUE(select_accumulation_kernel(widths.front()));
}

TEST(Accumulation, conjugate_gradients_leave_the_words_after_the_diagonal_untouched) {
  // CGLS storage is 3n words; the packed-matrix words of a full-matrix layout would follow the
  // diagonal, so a marker there shows that no matrix was written.
  const Word n = 4, m = 9;
  Chunked ch(n, m, true);
  for (Word k = ch.d; k < ch.o + m; ++k) ch.C(k) = 0.5f;
  const float marker = -7.0f;
  ch.C(ch.vector_base()) = marker;  // the calculated vector starts here: it is added to, not replaced
  accumulate_normal_equations(ch.rows(m), -1.1f, ch.column.data(), ch.column.data());
  for (Word p = 1; p <= n; ++p) {
    EXPECT_FLOAT_EQ(ch.C(p), 0.5f * 0.5f * m);          // rhs
    EXPECT_FLOAT_EQ(ch.C(n + p), 0.25f * m);            // diagonal
  }
  EXPECT_FLOAT_EQ(ch.C(2 * n + 1), marker + 0.25f * m);
}

// The first chunk of a share stores its sums over a column that was never cleared: the same bits
// as adding them to zeros, in every word of the storage, for both forms of the equations.
TEST(Accumulation, a_stored_first_chunk_equals_one_added_to_zeros) {
  struct StoreCase {
    Word n, m;
    bool cgls;
  };
  for (const StoreCase tc : {StoreCase{1, 5, false}, StoreCase{37, 700, false}, StoreCase{45, 200, true}}) {
    Chunked zeros(tc.n, tc.m, tc.cgls);
    zeros.fill_chunk(99u);
    Chunked garbage = zeros;
    std::fill_n(garbage.column.begin(), garbage.store, std::numeric_limits<float>::quiet_NaN());
    const float cycles = tc.cgls ? -1.1f : 1.1f;
    accumulate_normal_equations(zeros.rows(tc.m), cycles, zeros.column.data(),
                                zeros.column.data(), ChunkSums::kAdd);
    accumulate_normal_equations(garbage.rows(tc.m), cycles,
                                garbage.column.data(), garbage.column.data(), ChunkSums::kStore);
    EXPECT_EQ(garbage.column, zeros.column) << "n = " << tc.n << ", m = " << tc.m << (tc.cgls ? ", cgls" : "");
  }
}

// Threads with no share left take tile pairs of a share that is accumulating: the triangle has the
// same bits as when the share sums every pair itself (a triangle large enough to be shared, three
// blocks of a long chunk, the first stored, then a chunk added).
TEST(Accumulation, tile_pairs_taken_by_helper_threads_give_the_same_bits) {
  const Word n = 750, m = 1500;
  Chunked alone(n, m, false);
  alone.fill_chunk(7u);
  Chunked helped = alone;
  for (const ChunkSums mode : {ChunkSums::kStore, ChunkSums::kAdd}) {
    accumulate_normal_equations(alone.rows(m), 1.1f, alone.column.data(),
                                alone.column.data(), mode);
  }
  TilePairSharing sharing(1);
  std::vector<std::thread> helpers;
  for (int h = 0; h < 3; ++h) helpers.emplace_back([&sharing] { sharing.help_until_all_done(1); });
  for (const ChunkSums mode : {ChunkSums::kStore, ChunkSums::kAdd}) {
    accumulate_normal_equations(helped.rows(m), 1.1f, helped.column.data(),
                                helped.column.data(), mode, sharing.share(1));
  }
  sharing.share_done();
  for (std::thread& t : helpers) t.join();
  EXPECT_EQ(helped.column, alone.column);
}

TEST(Accumulation, empty_chunk_changes_nothing) {
  Chunked ch(3, 8, false);
  accumulate_normal_equations(ch.rows(0), 1.1f, ch.column.data(), ch.column.data());
  for (Word k = 1; k <= ch.store; ++k) EXPECT_EQ(ch.C(k), 0.0f);
}

}  // namespace
}  // namespace kramol
