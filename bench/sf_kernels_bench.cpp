// Cost of the structure-factor sum per (reflection, atom, operator): the kernel sequence of the
// block worker for one chunk, for isotropic and anisotropic atoms, with and without the derivative
// accumulators, and the final-pass kernel with Friedel opposites. Counters: ns_per_term (seconds
// per reflection-atom-operator term, shown with SI prefix) and GFLOPs from the cost model
// (anisotropic with derivatives 115 flops, isotropic with derivatives 60, without derivatives
// 67 and 48, final pass 69 and 50; the exp and sin/cos not counted as flops). The hoisted variants
// transform the indices once per chunk and operator instead of once per atom; the fused one also
// forms the six displacement accumulators in one pass. The conjugate-gradient pair sums A and B and
// then every atom's derivatives with the fused kernels of that pass.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"
#include "structure_factors/sf_kernels.hpp"
#include "structure_factors/vector_kernels.hpp"

namespace {

using namespace kramol;

constexpr int kAtoms = 16;
constexpr int kOperators = 4;  // P2_1/c: two listed operators would be half the work
constexpr Word kSfac = 301;

enum class Work { kSum, kDerivatives, kFinal };

struct ChunkBench {
  int m;
  WorkArray A{600};
  std::vector<std::int32_t> h, k, l;
  std::vector<float> s2, lambda;
  std::vector<std::vector<float>> col;  // chunk columns 0..15 and 20 accumulators
  std::vector<std::array<float, kSymopWords>> ops;
  std::vector<std::array<float, kAtomParamCount>> atoms;

  explicit ChunkBench(int m_) : m(m_), h(m), k(m), l(m), s2(m), lambda(m, 0.71073f), col(36, std::vector<float>(m)) {
    run_state.atom_last = 400;
    run_state.fvar_base = 431;
    A.real(kLattMultiplicity) = 2.0f;
    const float rm[6] = {-0.0061f, -0.0049f, -0.0041f, -0.0089f, -0.0101f, -0.0109f};
    for (int j = 0; j < 6; ++j) A.real(kRecipMetric + j) = rm[j];
    const float ab[8] = {2.31f, 20.84f, 1.02f, 10.21f, 1.589f, 0.569f, 0.865f, 51.65f};
    const SfacView type(A, kSfac);
    for (int j = 1; j <= 4; ++j) {
      type.gaussian_a(j) = ab[2 * j - 2];
      type.gaussian_b(j) = ab[2 * j - 1];
    }
    type.constant() = 0.2156f;
    for (int i = 0; i < m; ++i) {
      h[i] = (i * 7) % 31 - 15, k[i] = (i * 3) % 23 - 11, l[i] = (i * 5) % 41 - 20;
      s2[i] = 0.0025f * (h[i] * h[i] + k[i] * k[i] + l[i] * l[i]) / 4.0f;
    }
    const float rot[kOperators][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {-1, 0, 0, 0, 1, 0, 0, 0, -1},
                                      {0, 1, 0, 1, 0, 0, 0, 0, -1}, {0, -1, 0, -1, 0, 0, 0, 0, 1}};
    for (int o = 0; o < kOperators; ++o) {
      std::array<float, kSymopWords> r{};
      for (int j = 0; j < 9; ++j) r[j] = rot[o][j];
      r[9] = 0.5f * (o & 1), r[10] = 0.5f * (o >> 1), r[11] = 0.5f;
      ops.push_back(r);
    }
    for (int a = 0; a < kAtoms; ++a) {
      const float f = static_cast<float>(a);
      atoms.push_back({0.03f * f + 0.01f, 0.71f - 0.02f * f, 0.05f * f + 0.2f, 1.0f, 0.02f + 0.001f * f, 0.025f,
                       0.03f, 0.002f, -0.003f, 0.001f});
    }
  }

  float* c(int j) { return col[static_cast<std::size_t>(j)].data(); }

  // Operator indices and phase shifts of every operator, computed once per chunk.
  std::vector<std::vector<float>> op_cache;
  void fill_op_cache() {
    op_cache.assign(4 * ops.size(), std::vector<float>(static_cast<std::size_t>(m)));
    two_pi_indices(c(13), c(14), c(15), h.data(), k.data(), l.data(), m);
    for (std::size_t o = 0; o < ops.size(); ++o) {
      transformed_indices(op_cache[4 * o].data(), op_cache[4 * o + 1].data(), op_cache[4 * o + 2].data(), op_cache[4 * o + 3].data(),
             c(13), c(14), c(15), ops[o].data(), m);
    }
  }

  // The same with the index transformation hoisted out of the atom loop (derivatives included).
  void run_hoisted(bool aniso, bool fused = false) {
    form_factors(c(16), c(17), s2.data(), lambda.data(), kSfac, m, A);
    fill_op_cache();
    for (const auto& p : atoms) {
      if (!aniso) isotropic_displacement_factors(c(8), s2.data(), p.data(), m);
      for (std::size_t o = 0; o < ops.size(); ++o) {
        float* hp = op_cache[4 * o].data();
        float* kp = op_cache[4 * o + 1].data();
        float* lp = op_cache[4 * o + 2].data();
        float* t = op_cache[4 * o + 3].data();
        if (aniso) anisotropic_displacement_factors(c(8), hp, kp, lp, A, p.data(), m);
        phase_terms(c(4), c(5), c(0), c(1), c(2), c(3), hp, kp, lp, t, c(8), c(16), c(17), p.data(), 1.0f, m);
        multiply_add_pair(c(18), c(19), hp, c(2), c(3), m);
        multiply_add_pair(c(20), c(21), kp, c(2), c(3), m);
        multiply_add_pair(c(22), c(23), lp, c(2), c(3), m);
        if (aniso && fused) {
          float* acc_a[6];
          float* acc_b[6];
          float coeff[6];
          for (int j = 0; j < 6; ++j) acc_a[j] = c(24 + 2 * j), acc_b[j] = c(25 + 2 * j), coeff[j] = A.real(kRecipMetric + j);
          accumulate_aniso_derivatives(acc_a, acc_b, coeff, hp, kp, lp, c(0), c(1), m);
        } else if (aniso) {
          const float* a[6] = {hp, kp, lp, kp, hp, hp};
          const float* b[6] = {hp, kp, lp, lp, lp, kp};
          for (int j = 0; j < 6; ++j) {
            multiply_columns(c(12), a[j], b[j], m);
            scaled_multiply_add_pair(c(24 + 2 * j), c(25 + 2 * j), c(12), c(0), c(1), A.real(kRecipMetric + j), m);
          }
        }
      }
      add_pair(c(6), c(7), c(4), c(5), m);
    }
  }

  // The conjugate-gradient pair of a chunk: A and B of every atom (atom_structure_factor), then,
  // with chain factors, every atom's derivatives (atom_gradients), the operator columns formed once.
  void run_fused(bool aniso) {
    form_factors(c(16), c(17), s2.data(), lambda.data(), kSfac, m, A);
    two_pi_indices(c(13), c(14), c(15), h.data(), k.data(), l.data(), m);
    const int stride = fused_column_length(m);  // the chunk lengths here are whole tiles
    fused_ops.assign(4 * ops.size() * static_cast<std::size_t>(stride), 0.0f);
    for (std::size_t o = 0; o < ops.size(); ++o) {
      float* base = fused_ops.data() + 4 * o * static_cast<std::size_t>(stride);
      transformed_indices(base, base + stride, base + 2 * stride, base + 3 * stride, c(13), c(14), c(15),
                          ops[o].data(), m);
    }
    const OperatorColumns columns{fused_ops.data(), static_cast<int>(ops.size()), stride};
    for (const auto& p : atoms) {
      atom_structure_factor(c(6), c(7), columns, atom_scatterer(A, p.data(), aniso), s2.data(), c(16), c(17), 1.0f, m);
    }
    chain_products(c(0), c(1), c(6), c(7), c(16), c(17), 1.0f, m);
    float* g[10];
    for (int j = 0; j < 10; ++j) g[j] = c(18 + j);
    for (const auto& p : atoms) atom_gradients(g, columns, atom_scatterer(A, p.data(), aniso), c(0), c(1), s2.data(), m);
  }
  std::vector<float> fused_ops;

  // One chunk: every atom under every operator, as the block worker sequences the kernels.
  void run(bool aniso, Work work) {
    form_factors(c(16), c(17), s2.data(), lambda.data(), kSfac, m, A);
    for (const auto& p : atoms) {
      two_pi_indices(c(13), c(14), c(15), h.data(), k.data(), l.data(), m);
      if (!aniso) isotropic_displacement_factors(c(8), s2.data(), p.data(), m);
      for (const auto& r : ops) {
        transformed_indices(c(9), c(10), c(11), c(12), c(13), c(14), c(15), r.data(), m);
        if (aniso) anisotropic_displacement_factors(c(8), c(9), c(10), c(11), A, p.data(), m);
        if (work == Work::kFinal) {
          final_phase_terms(c(6), c(7), c(4), c(5), c(9), c(10), c(11), c(12), c(8), c(16), c(17), p.data(), 1.0f, m);
          continue;
        }
        phase_terms(c(4), c(5), c(0), c(1), c(2), c(3), c(9), c(10), c(11), c(12), c(8), c(16), c(17), p.data(), 1.0f, m);
        if (work != Work::kDerivatives) continue;
        multiply_add_pair(c(18), c(19), c(9), c(2), c(3), m);
        multiply_add_pair(c(20), c(21), c(10), c(2), c(3), m);
        multiply_add_pair(c(22), c(23), c(11), c(2), c(3), m);
        if (aniso) {
          const int a[6] = {9, 10, 11, 10, 9, 9}, b[6] = {9, 10, 11, 11, 11, 10};
          for (int j = 0; j < 6; ++j) {
            multiply_columns(c(12), c(a[j]), c(b[j]), m);
            scaled_multiply_add_pair(c(24 + 2 * j), c(25 + 2 * j), c(12), c(0), c(1), A.real(kRecipMetric + j), m);
          }
        }
      }
      add_pair(c(6), c(7), c(4), c(5), m);
    }
  }
};

double flops_per_term(bool aniso, Work work) {
  switch (work) {
    case Work::kDerivatives: return aniso ? 115.0 : 60.0;
    case Work::kSum: return aniso ? 67.0 : 48.0;
    case Work::kFinal: return aniso ? 69.0 : 50.0;
  }
  return 0.0;
}

void structure_factor_chunk(benchmark::State& state, bool aniso, Work work) {
  ChunkBench bench(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bench.run(aniso, work);
    benchmark::DoNotOptimize(bench.col[6].data());
    benchmark::ClobberMemory();
  }
  const double terms = static_cast<double>(bench.m) * kAtoms * kOperators;
  state.counters["ns_per_term"] =
      benchmark::Counter(terms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["GFLOPs"] =
      benchmark::Counter(terms * flops_per_term(aniso, work) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void structure_factor_chunk_hoisted(benchmark::State& state, bool aniso, bool fused = false) {
  ChunkBench bench(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bench.run_hoisted(aniso, fused);
    benchmark::DoNotOptimize(bench.col[6].data());
    benchmark::ClobberMemory();
  }
  const double terms = static_cast<double>(bench.m) * kAtoms * kOperators;
  state.counters["ns_per_term"] =
      benchmark::Counter(terms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Flops as counted for the unhoisted sequence, so that the rates compare directly.
  state.counters["GFLOPs"] = benchmark::Counter(terms * flops_per_term(aniso, Work::kDerivatives) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Flops per term of the fused pair (two flops a fused multiply-add; the argument reduction and the
// sin/cos polynomials counted, 26 flops, unlike in the column kernels above): structure factor 34,
// derivatives 45, and for an anisotropic atom 2 × 19 (the displacement factor, exp not counted) and
// 28 (weights and Uij terms) more.
void structure_factor_chunk_fused(benchmark::State& state, bool aniso) {
  ChunkBench bench(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    bench.run_fused(aniso);
    benchmark::DoNotOptimize(bench.col[18].data());
    benchmark::ClobberMemory();
  }
  const double terms = static_cast<double>(bench.m) * kAtoms * kOperators;
  state.counters["ns_per_term"] =
      benchmark::Counter(terms, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["GFLOPs"] = benchmark::Counter(terms * (aniso ? 145.0 : 79.0) * 1e-9,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
void iso_conjugate_gradient_pair(benchmark::State& s) { structure_factor_chunk_fused(s, false); }
void aniso_conjugate_gradient_pair(benchmark::State& s) { structure_factor_chunk_fused(s, true); }

void iso_derivatives_hoisted(benchmark::State& s) { structure_factor_chunk_hoisted(s, false); }
void aniso_derivatives_hoisted(benchmark::State& s) { structure_factor_chunk_hoisted(s, true); }
void aniso_derivatives_hoisted_fused(benchmark::State& s) { structure_factor_chunk_hoisted(s, true, true); }

void iso_sum(benchmark::State& s) { structure_factor_chunk(s, false, Work::kSum); }
void iso_derivatives(benchmark::State& s) { structure_factor_chunk(s, false, Work::kDerivatives); }
void aniso_sum(benchmark::State& s) { structure_factor_chunk(s, true, Work::kSum); }
void aniso_derivatives(benchmark::State& s) { structure_factor_chunk(s, true, Work::kDerivatives); }
void iso_final_pass(benchmark::State& s) { structure_factor_chunk(s, false, Work::kFinal); }
void aniso_final_pass(benchmark::State& s) { structure_factor_chunk(s, true, Work::kFinal); }

BENCHMARK(iso_sum)->Arg(128)->Arg(512);
BENCHMARK(iso_derivatives)->Arg(128)->Arg(512);
BENCHMARK(aniso_sum)->Arg(128)->Arg(512);
BENCHMARK(aniso_derivatives)->Arg(128)->Arg(512);
BENCHMARK(iso_derivatives_hoisted)->Arg(128)->Arg(512);
BENCHMARK(aniso_derivatives_hoisted)->Arg(128)->Arg(512);
BENCHMARK(aniso_derivatives_hoisted_fused)->Arg(128)->Arg(512);
BENCHMARK(iso_conjugate_gradient_pair)->Arg(128)->Arg(512)->Arg(2048);
BENCHMARK(aniso_conjugate_gradient_pair)->Arg(128)->Arg(512);
BENCHMARK(iso_final_pass)->Arg(512);
BENCHMARK(aniso_final_pass)->Arg(512);

// The elementary functions alone, against the C library.
void sincos_vectorised(benchmark::State& state) {
  std::vector<float> x(1024), s(1024), c(1024);
  for (int i = 0; i < 1024; ++i) x[i] = 9.7f * static_cast<float>(i) - 5000.0f;
  for (auto _ : state) {
#pragma omp simd
    for (int i = 0; i < 1024; ++i) sfmath::sincos(x[i], s[i], c[i]);
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
void sincos_libm(benchmark::State& state) {
  std::vector<float> x(1024), s(1024), c(1024);
  for (int i = 0; i < 1024; ++i) x[i] = 9.7f * static_cast<float>(i) - 5000.0f;
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) s[i] = std::sin(x[i]), c[i] = std::cos(x[i]);
    benchmark::DoNotOptimize(s.data());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
void exp_vectorised(benchmark::State& state) {
  std::vector<float> x(1024), y(1024);
  for (int i = 0; i < 1024; ++i) x[i] = -0.05f * static_cast<float>(i);
  for (auto _ : state) {
#pragma omp simd
    for (int i = 0; i < 1024; ++i) y[i] = sfmath::exp(x[i]);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
void exp_libm(benchmark::State& state) {
  std::vector<float> x(1024), y(1024);
  for (int i = 0; i < 1024; ++i) x[i] = -0.05f * static_cast<float>(i);
  for (auto _ : state) {
    for (int i = 0; i < 1024; ++i) y[i] = std::exp(x[i]);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(sincos_vectorised);
BENCHMARK(sincos_libm);
BENCHMARK(exp_vectorised);
BENCHMARK(exp_libm);

}  // namespace
