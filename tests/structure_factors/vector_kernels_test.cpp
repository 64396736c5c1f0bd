// Elementwise column kernels against their formulas evaluated element by element, for lengths that
// are and are not multiples of the vector width, for n = 0, and in place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "structure_factors/vector_kernels.hpp"

namespace kramol {
namespace {

// A negative scale with a fractional part, so the expected values also check the sign and the
// exact factor each scaled kernel applies.
constexpr float kS = -1.75f;

struct Columns {
  std::vector<float> a, b, c, d, e;
  // Each column gets its own pattern so no two inputs coincide at any index. At n = 3, a is 0.5,
  // 0.75, 1.0 and e is 1, 0.5, 1/3.
  explicit Columns(int n) : a(n), b(n), c(n), d(n), e(n) {
    for (int i = 0; i < n; ++i) {
      a[i] = 0.5f + 0.25f * i;
      b[i] = -1.0f + 0.125f * i;
      c[i] = 2.0f - 0.375f * i;
      d[i] = 0.0625f * i * i - 3.0f;
      e[i] = 1.0f / (1.0f + i);
    }
  }
};

// Pairs a kernel call on the columns with the scalar formula it must match at every index. Only a
// and b are expected to change.
struct Case {
  std::string name;
  std::function<void(Columns&, int)> kernel;
  // Expected a(i), b(i) from the inputs at i.
  std::function<void(float a, float b, float c, float d, float e, float& ea, float& eb)> formula;
};

// A function-local static, built once on the first call and shared by every test.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"axpy_pair", [](Columns& x, int n) { axpy_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), kS, n); },
       [](float a, float b, float c, float d, float, float& ea, float& eb) { ea = a + kS * c, eb = b + kS * d; }},
      {"multiply_add_pair", [](Columns& x, int n) { multiply_add_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), x.e.data(), n); },
       [](float a, float b, float c, float d, float e, float& ea, float& eb) { ea = a + c * d, eb = b + c * e; }},
      {"multiply_pair", [](Columns& x, int n) { multiply_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), x.e.data(), n); },
       [](float, float, float c, float d, float e, float& ea, float& eb) { ea = c * d, eb = c * e; }},
      {"scaled_multiply_add_pair",
       [](Columns& x, int n) { scaled_multiply_add_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), x.e.data(), kS, n); },
       [](float a, float b, float c, float d, float e, float& ea, float& eb) {
         // The scale multiplies c before d and e.
         ea = a + kS * c * d, eb = b + kS * c * e;
       }},
      {"multiply_columns", [](Columns& x, int n) { multiply_columns(x.a.data(), x.c.data(), x.d.data(), n); },
       [](float, float b, float c, float d, float, float& ea, float& eb) { ea = c * d, eb = b; }},
      {"scale_pair", [](Columns& x, int n) { scale_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), kS, n); },
       [](float, float, float c, float d, float, float& ea, float& eb) { ea = kS * c, eb = kS * d; }},
      {"scaled_multiply_pair",
       [](Columns& x, int n) { scaled_multiply_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), x.e.data(), kS, n); },
       [](float, float, float c, float d, float e, float& ea, float& eb) { ea = d * (kS * c), eb = e * (kS * c); }},
      {"add_pair", [](Columns& x, int n) { add_pair(x.a.data(), x.b.data(), x.c.data(), x.d.data(), n); },
       [](float a, float b, float c, float d, float, float& ea, float& eb) { ea = a + c, eb = b + d; }},
      // x = a, y = b, z = c, w = d: a = c·a + d·b.
      {"apply_chain_factors", [](Columns& x, int n) { apply_chain_factors(x.a.data(), x.b.data(), x.c.data(), x.d.data(), n); },
       [](float a, float b, float c, float d, float, float& ea, float& eb) { ea = c * a + d * b, eb = b; }},
  };
  return all;
}

// The lengths 4, 8 and 16 are multiples of common vector widths. The others leave a remainder for
// any scalar tail loop, and 33 runs one past 32.
TEST(VectorKernels, EveryElementFollowsTheFormulaWhateverTheLength) {
  for (const Case& k : cases()) {
    for (int n : {1, 3, 4, 7, 8, 13, 16, 33}) {
      Columns x(n);
      // The kernels overwrite a and b, so the formula reads the untouched copy to get the original
      // inputs.
      const Columns before = x;
      k.kernel(x, n);
      for (int i = 0; i < n; ++i) {
        float ea = 0, eb = 0;
        k.formula(before.a[i], before.b[i], before.c[i], before.d[i], before.e[i], ea, eb);
        // EXPECT_FLOAT_EQ allows a difference of up to four units in the last place. A vector path
        // that rounds a product or sum differently still passes.
        EXPECT_FLOAT_EQ(x.a[i], ea) << k.name << " n=" << n << " i=" << i;
        EXPECT_FLOAT_EQ(x.b[i], eb) << k.name << " n=" << n << " i=" << i;
      }
      // c, d and e are only read, so they must match bit for bit, with no tolerance.
      EXPECT_EQ(x.c, before.c) << k.name;
      EXPECT_EQ(x.d, before.d) << k.name;
      EXPECT_EQ(x.e, before.e) << k.name;
    }
  }
}

TEST(VectorKernels, ZeroLengthLeavesEveryColumnUnchanged) {
  for (const Case& k : cases()) {
    // The columns hold eight elements while n is 0. Any write past the length check would change a
    // or b.
    Columns x(8);
    const Columns before = x;
    k.kernel(x, 0);
    EXPECT_EQ(x.a, before.a) << k.name;
    EXPECT_EQ(x.b, before.b) << k.name;
  }
}

TEST(VectorKernels, SquaresAndInPlaceScalingUseTheSameColumnTwice) {
  std::vector<float> a(11), b(11), c(11);
  for (int i = 0; i < 11; ++i) b[i] = 0.5f * i - 2.0f, c[i] = 1.0f + i;
  // Both factors are the same column b. At i = 0, b is -2, so a must be 4.
  multiply_columns(a.data(), b.data(), b.data(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_FLOAT_EQ(a[i], b[i] * b[i]);
  // Occupancy derivative in place: the contribution divided by sof.
  std::vector<float> x = b, y = c;
  // The outputs x and y are also the inputs, which checks that each element is read before it is
  // written.
  scale_pair(x.data(), y.data(), x.data(), y.data(), 0.25f, 11);
  for (int i = 0; i < 11; ++i) {
    EXPECT_FLOAT_EQ(x[i], 0.25f * b[i]);
    EXPECT_FLOAT_EQ(y[i], 0.25f * c[i]);
  }
}

}  // namespace
}  // namespace kramol
