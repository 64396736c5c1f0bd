// The compiler options of the wide structure-factor kernels: this file is compiled with them (see
// tests/CMakeLists.txt), and short copies of constant matrices into A must arrive intact. GCC 12
// builds a wrong constant vector for some such copies when it vectorises straight-line code for
// AVX-512 (the twin law below arrived as 0 1 0 1 0 1 0 1 -1).
#include <gtest/gtest.h>

#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {
namespace {

constexpr Word kBase = 40;

// Each copy is a function of its own with the matrix as a local constant, as in the program.
__attribute__((noinline)) void copy_twin_law(WorkArray& a, Word base) {
  const float law[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) a.real(base + i) = law[i];
}
__attribute__((noinline)) void copy_inversion(WorkArray& a, Word base) {
  const float law[9] = {-1, 0, 0, 0, -1, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) a.real(base + i) = law[i];
}
__attribute__((noinline)) void copy_operator(WorkArray& a, Word base) {
  const float op[12] = {0, -1, 0, 1, -1, 0, 0, 0, 1, 0, 0, 0.5f};
  for (int i = 0; i < 12; ++i) a.real(base + i) = op[i];
}
__attribute__((noinline)) void copy_displacement_pattern(WorkArray& a, Word base) {
  const float u[6] = {1, 1, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) a.real(base + i) = u[i];
}
__attribute__((noinline)) void copy_seventeen(WorkArray& a, Word base) {
  const float v[17] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 2, 2, 2, 2, -1};
  for (int i = 0; i < 17; ++i) a.real(base + i) = v[i];
}

TEST(KernelCompilation, short_constant_copies_into_A_arrive_intact) {
  struct Case {
    const char* what;
    void (*copy)(WorkArray&, Word);
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"twin law", copy_twin_law, {0, 1, 0, 1, 0, 0, 0, 0, -1}},
      {"inversion", copy_inversion, {-1, 0, 0, 0, -1, 0, 0, 0, -1}},
      {"symmetry operator", copy_operator, {0, -1, 0, 1, -1, 0, 0, 0, 1, 0, 0, 0.5f}},
      {"displacement pattern", copy_displacement_pattern, {1, 1, 1, 0, 0, 0}},
      {"seventeen words", copy_seventeen, {0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 2, 2, 2, 2, -1}},
  };
  for (const Case& c : cases) {
    // Start at every alignment within a vector, and check the words on either side too.
    for (Word offset = 0; offset < 16; ++offset) {
      WorkArray a(128);
      for (Word w = 1; w <= 128; ++w) a.real(w) = 7.0f;
      const Word base = kBase + offset;
      c.copy(a, base);
      EXPECT_EQ(a.real(base - 1), 7.0f) << c.what;
      for (std::size_t i = 0; i < c.expected.size(); ++i)
        EXPECT_EQ(a.real(base + static_cast<Word>(i)), c.expected[i]) << c.what << ", word " << i << ", offset " << offset;
      EXPECT_EQ(a.real(base + static_cast<Word>(c.expected.size())), 7.0f) << c.what;
    }
  }
}

}  // namespace
}  // namespace kramol
