// Compiler probe: code patterns that a compiler has been seen to get wrong under some optimisation
// and tuning flags. The configure step compiles and runs it with each candidate set of flags and
// keeps the first set that gives the right answers; the test suite runs it again, compiled with
// the flags the build chose for the general code and for each kernel file.
//
// Exit status 0 when every pattern is right; otherwise each wrong result is printed and the exit
// status is 1. Define KRAMOL_PROBE_UNFUSED when the flags include -ffp-contract=off: a product
// and a sum must then be rounded separately everywhere.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int failures = 0;

void report(const char* what, int detail, float got, float expected) {
  std::printf("%s (%d): got %.9g, expected %.9g\n", what, detail, static_cast<double>(got),
              static_cast<double>(expected));
  ++failures;
}

// A 1-based array of 4-byte cells, as the program's work arrays are.
union Cell {
  float real;
  int integer;
};
struct Cells {
  Cell* cells;
  float& real(long k) { return cells[k - 1].real; }
};

// Short copies of a local constant matrix into the array, each in a function of its own. GCC 12,
// tuned for recent server processors, builds the constant vector of such a loop wrong (a twin law
// 0 1 0 1 0 0 0 0 -1 arrived as 0 1 0 1 0 1 0 1 -1).
constexpr long kFixedBase = 1011;  // a fixed record word, as a layout constant is
__attribute__((noinline)) void copy_twin_law_fixed(Cells& a) {
  const float law[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) a.real(kFixedBase + i) = law[i];
}
__attribute__((noinline)) void copy_twin_law(Cells& a, long base) {
  const float law[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) a.real(base + i) = law[i];
}
__attribute__((noinline)) void copy_inversion(Cells& a, long base) {
  const float law[9] = {-1, 0, 0, 0, -1, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) a.real(base + i) = law[i];
}
__attribute__((noinline)) void copy_operator(Cells& a, long base) {
  const float op[12] = {0, -1, 0, 1, -1, 0, 0, 0, 1, 0, 0, 0.5f};
  for (int i = 0; i < 12; ++i) a.real(base + i) = op[i];
}
__attribute__((noinline)) void copy_displacement_pattern(Cells& a, long base) {
  const float u[6] = {1, 1, 1, 0, 0, 0};
  for (int i = 0; i < 6; ++i) a.real(base + i) = u[i];
}
__attribute__((noinline)) void copy_seventeen(Cells& a, long base) {
  const float v[17] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 2, 2, 2, 2, -1};
  for (int i = 0; i < 17; ++i) a.real(base + i) = v[i];
}

void check_constant_copies() {
  struct Case {
    const char* what;
    void (*copy)(Cells&, long);
    int length;
    float expected[17];
  };
  static const Case cases[] = {
      {"twin law", copy_twin_law, 9, {0, 1, 0, 1, 0, 0, 0, 0, -1}},
      {"inversion", copy_inversion, 9, {-1, 0, 0, 0, -1, 0, 0, 0, -1}},
      {"symmetry operator", copy_operator, 12, {0, -1, 0, 1, -1, 0, 0, 0, 1, 0, 0, 0.5f}},
      {"displacement pattern", copy_displacement_pattern, 6, {1, 1, 1, 0, 0, 0}},
      {"seventeen words", copy_seventeen, 17, {0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 2, 2, 2, 2, -1}},
  };
  constexpr long kWords = 2048;
  constexpr float kUntouched = 7.0f;
  Cells a{static_cast<Cell*>(std::calloc(kWords, sizeof(Cell)))};
  if (a.cells == nullptr) std::exit(2);
  auto fill = [&a] {
    for (long w = 1; w <= kWords; ++w) a.real(w) = kUntouched;
  };
  for (const Case& c : cases) {
    // Every alignment within a 64-byte vector, and the words on either side.
    for (long offset = 0; offset < 16; ++offset) {
      fill();
      const long base = 40 + offset;
      c.copy(a, base);
      if (a.real(base - 1) != kUntouched) report(c.what, -1, a.real(base - 1), kUntouched);
      for (int i = 0; i < c.length; ++i)
        if (a.real(base + i) != c.expected[i]) report(c.what, i, a.real(base + i), c.expected[i]);
      if (a.real(base + c.length) != kUntouched) report(c.what, c.length, a.real(base + c.length), kUntouched);
    }
  }
  fill();
  copy_twin_law_fixed(a);
  for (int i = 0; i < 9; ++i)
    if (a.real(kFixedBase + i) != cases[0].expected[i]) report("twin law at a fixed word", i, a.real(kFixedBase + i), cases[0].expected[i]);
  std::free(a.cells);
}

// A sum of products over a column: every element has the same inputs, so every element must get
// the same bits, whether it falls in the vector body of the loop or in its tail.
__attribute__((noinline)) void multiply_add_column(float* y, const float* x, const float* m, const float* c, int n) {
  for (int i = 0; i < n; ++i) y[i] = x[i] * m[i] + c[i];
}
__attribute__((noinline)) void multiply_add_column_simd(float* y, const float* x, const float* m, const float* c, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) y[i] = x[i] * m[i] + c[i];
}

void check_contraction() {
  // (1 + 2^-12)^2 - 1: a fused multiply-add keeps the 2^-24 that a rounded product drops.
  volatile float factor = 1.0f + 1.0f / 4096.0f;
  volatile float minus_one = -1.0f;
  constexpr int kLength = 67;  // a vector body of any width and a tail
  float x[kLength], m[kLength], c[kLength], y[kLength];
  for (int i = 0; i < kLength; ++i) {
    x[i] = factor;
    m[i] = factor;
    c[i] = minus_one;
  }
  volatile float product = factor * factor;  // rounded on its own
  const float unfused = product + minus_one;
  using Kernel = void (*)(float*, const float*, const float*, const float*, int);
  const Kernel kernels[] = {multiply_add_column, multiply_add_column_simd};
  for (const Kernel kernel : kernels) {
    for (int n = 1; n <= kLength; n += 11) {
      std::memset(y, 0, sizeof y);
      kernel(y, x, m, c, n);
      for (int i = 1; i < n; ++i)
        if (std::memcmp(&y[i], &y[0], sizeof(float)) != 0) report("multiply-add differs along a column", i, y[i], y[0]);
#ifdef KRAMOL_PROBE_UNFUSED
      for (int i = 0; i < n; ++i)
        if (y[i] != unfused) report("multiply-add fused without contraction", i, y[i], unfused);
#else
      (void)unfused;
#endif
    }
  }
}

}  // namespace

int main() {
  check_constant_copies();
  check_contraction();
  return failures == 0 ? 0 : 1;
}
