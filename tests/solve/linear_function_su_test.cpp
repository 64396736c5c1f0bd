// Standard uncertainty of a linear function from the packed inverse, and the time of day.
#include "solve/linear_function_su.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/run_services.hpp"
#include "solve/normal_solution.hpp"

namespace kramol {
namespace {

// V = [[4, 1, 0.5], [1, 9, -2], [0.5, -2, 16]] packed into B for n = 3.
class LinearFunctionSu : public ::testing::Test {
 protected:
  // Only the entries with i ≤ j are written, because ls_matrix_word maps (i, j) and (j, i) to the
  // same packed word; the largest word used for n = 3 lies well inside the 20 allocated.
  void SetUp() override {
    B.allocate(20, 1);
    const double v[3][3] = {{4, 1, 0.5}, {1, 9, -2}, {0.5, -2, 16}};
    for (Word i = 1; i <= 3; ++i)
      for (Word j = i; j <= 3; ++j) B.real(ls_matrix_word(3, i, j)) = static_cast<float>(v[i - 1][j - 1]);
  }
  // Every call uses parameter count 3 and the packed V held in B.
  float su(const std::vector<float>& c, const std::vector<std::int32_t>& q, float scale = 1.0f) {
    return linear_function_su(c, q, scale, 3, B);
  }
  ColumnArray B;
};

TEST_F(LinearFunctionSu, quadratic_form_over_the_refined_terms) {
  struct Case {
    const char* what;
    std::vector<float> c;
    std::vector<std::int32_t> q;
    float scale;
    double expected;
  };
  // Each expected value is scale × sqrt(cᵀVc) over the counted terms: for the difference, 4 + 16 −
  // 2 × 0.5 = 19; for parameter 2 twice, (1 + 1)² × 9 = 36, giving 6.
  const Case cases[] = {
      {"own s.u. of parameter 2", {1}, {2}, 1.5f, 3.0 * 1.5},
      {"difference of parameters 1 and 3", {1, -1}, {1, 3}, 1.0f, std::sqrt(4 + 16 - 2 * 0.5)},
      {"order of the pair does not matter", {-1, 1}, {3, 1}, 1.0f, std::sqrt(4 + 16 - 2 * 0.5)},
      {"weighted sum", {2, 0.5f}, {2, 3}, 1.0f, std::sqrt(4 * 9 + 0.25 * 16 + 2 * 2 * 0.5 * -2)},
      {"same parameter twice uses the diagonal", {1, 1}, {2, 2}, 1.0f, 6.0},
      {"unrefined term and its pairs are ignored", {1, 7}, {1, 0}, 1.0f, 2.0},
      {"negative number is not refined", {3}, {-2}, 1.0f, 0.0},
      {"number beyond n is not a parameter", {1, 1}, {1, 4}, 1.0f, 2.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(su(c.c, c.q, c.scale), c.expected, 1e-5) << c.what;
}

// Coefficients pair with numbers only up to the shorter list, so an extra entry in either list is
// dropped: both calls reduce to sqrt(V11) = 2.
TEST_F(LinearFunctionSu, only_terms_in_both_lists_count_and_no_term_gives_zero) {
  EXPECT_NEAR(su({1, 1}, {1}), 2.0, 1e-6);
  EXPECT_NEAR(su({1}, {1, 3}), 2.0, 1e-6);
  EXPECT_EQ(su({}, {}), 0.0f);
}

// A diagonal of −1e-8 gives sqrt(1e-8) = 1e-4 rather than zero or NaN.
TEST_F(LinearFunctionSu, rounding_below_zero_gives_the_root_of_the_magnitude) {
  B.real(ls_matrix_word(3, 3, 3)) = -1.0e-8f;
  EXPECT_NEAR(su({1}, {3}), 1.0e-4, 1e-9);
}

TEST(TimeOfDay, every_field_keeps_its_leading_zero) {
  struct Case {
    int h, m, s;
    const char* text;
  };
  for (const Case& c : {Case{0, 0, 5, "00:00:05"}, Case{9, 5, 30, "09:05:30"}, Case{23, 59, 59, "23:59:59"}}) {
    // The injected source returns a fixed reading, so time_of_day must pad each field to two
    // digits.
    set_clock_source([c] {
      ClockReading r;
      r.hour = c.h;
      r.minute = c.m;
      r.second = c.s;
      return r;
    });
    EXPECT_EQ(time_of_day(), c.text);
  }
  // Removes the injected clock so the fixed reading does not carry over into later tests.
  set_clock_source(nullptr);
}

}  // namespace
}  // namespace kramol
