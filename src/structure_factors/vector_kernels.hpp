// Elementwise column kernels of the block worker: they add atom contributions, derivative terms
// and chain-rule products over a chunk of reflections, mostly for an A and a B column at once
// with a shared operand. Columns hold n reals (element i belongs to the i-th reflection);
// nothing is done for n <= 0.
//
// Cost model: 2 to 4 flops per element and column pair, bound by the loads and stores of the
// columns. Each loop is vectorised; an output column may be the same array as one of its inputs
// (elementwise in place), but no two columns may overlap at an offset.
#pragma once

namespace kramol {

// a += s·c; b += s·d [KMAXPY2]
void axpy_pair(float* a, float* b, const float* c, const float* d, float s, int n);
// a += c·d; b += c·e [KMMAD2]
void multiply_add_pair(float* a, float* b, const float* c, const float* d, const float* e, int n);
// a = c·d; b = c·e [KMMUL2]
void multiply_pair(float* a, float* b, const float* c, const float* d, const float* e, int n);
// a += s·c·d; b += s·c·e [KMSMA2]
void scaled_multiply_add_pair(float* a, float* b, const float* c, const float* d, const float* e, float s, int n);
// a = b·c (b and c may be the same column, giving squares) [KMVMUL]
void multiply_columns(float* a, const float* b, const float* c, int n);
// a = s·c; b = s·d [KMSCL2]
void scale_pair(float* a, float* b, const float* c, const float* d, float s, int n);
// a = d·(s·c); b = e·(s·c) [KMSMU2]
void scaled_multiply_pair(float* a, float* b, const float* c, const float* d, const float* e, float s, int n);
// a += c; b += d [KMADD2]
void add_pair(float* a, float* b, const float* c, const float* d, int n);
// x = z·x + w·y (the chain-rule factors z, w of A and B applied to a parameter's rows x, y) [KMVLIN]
void apply_chain_factors(float* x, const float* y, const float* z, const float* w, int n);

}  // namespace kramol
