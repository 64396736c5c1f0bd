// Elementwise column kernels of the block worker. `omp simd` states that the iterations are
// independent, which holds also when an output column is one of the inputs; every input element
// is read before the outputs of its iteration are written.
#include "structure_factors/vector_kernels.hpp"

namespace kramol {

void axpy_pair(float* a, float* b, const float* c, const float* d, float s, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float ci = c[i], di = d[i];
    a[i] += s * ci;
    b[i] += s * di;
  }
}

void multiply_add_pair(float* a, float* b, const float* c, const float* d, const float* e, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float ci = c[i], di = d[i], ei = e[i];
    a[i] += ci * di;
    b[i] += ci * ei;
  }
}

void multiply_pair(float* a, float* b, const float* c, const float* d, const float* e, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float ci = c[i], di = d[i], ei = e[i];
    a[i] = ci * di;
    b[i] = ci * ei;
  }
}

void scaled_multiply_add_pair(float* a, float* b, const float* c, const float* d, const float* e, float s, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float sc = s * c[i];
    const float di = d[i], ei = e[i];
    a[i] += sc * di;
    b[i] += sc * ei;
  }
}

void multiply_columns(float* a, const float* b, const float* c, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) a[i] = b[i] * c[i];
}

void scale_pair(float* a, float* b, const float* c, const float* d, float s, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float ci = c[i], di = d[i];
    a[i] = s * ci;
    b[i] = s * di;
  }
}

void scaled_multiply_pair(float* a, float* b, const float* c, const float* d, const float* e, float s, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float sc = s * c[i];
    const float di = d[i], ei = e[i];
    a[i] = di * sc;
    b[i] = ei * sc;
  }
}

void add_pair(float* a, float* b, const float* c, const float* d, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) {
    const float ci = c[i], di = d[i];
    a[i] += ci;
    b[i] += di;
  }
}

void apply_chain_factors(float* x, const float* y, const float* z, const float* w, int n) {
#pragma omp simd
  for (int i = 0; i < n; ++i) x[i] = z[i] * x[i] + w[i] * y[i];
}

}  // namespace kramol
