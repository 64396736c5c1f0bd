// Cost of adding restraint equations: 10,000 restraints of m derivatives (a distance between two
// refined atoms is m = 6; a FLAT of eight atoms m = 24) into the packed full matrix of n = 1,000
// parameters (m(m + 1)/2 updates each) or the conjugate-gradient row store (2m + 1 words each),
// with the scan for repeated parameter numbers. Counter: restraints per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "restraints/restraint_equations.hpp"
#include "solve/conjugate_gradients.hpp"

namespace kramol {
namespace {

constexpr Word kParams = 1000;
constexpr int kRestraints = 10000;

struct Lists {
  std::vector<float> values;
  std::vector<std::int32_t> numbers;
};

Lists make_lists(int m) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::int32_t> atom(0, static_cast<std::int32_t>(kParams / 3) - 1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Lists l;
  for (int r = 0; r < kRestraints; ++r) {
    for (int a = 0; a < m / 3; ++a) {
      const std::int32_t first = 3 * atom(gen) + 1;
      for (int c = 0; c < 3; ++c) {
        l.values.push_back(d(gen));
        l.numbers.push_back(first + c);
      }
    }
  }
  return l;
}

void BM_restraints(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0));
  const bool cgls = state.range(1) != 0;
  const Lists l = make_lists(m);
  const Word store = restraint_row_store_word(kParams);
  const Word b_length = cgls ? store + static_cast<Word>(kRestraints) * (2 * m + 1) + 1 : kParams * (kParams + 3) / 2;
  ColumnArray B;
  B.allocate(b_length, 1);
  for (auto _ : state) {
    Word row_next = cgls ? store : 0;
    for (int r = 0; r < kRestraints; ++r) {
      const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(m);
      add_restraint_equation(std::span<const float>(l.values.data() + at, static_cast<std::size_t>(m)),
           std::span<const std::int32_t>(l.numbers.data() + at, static_cast<std::size_t>(m)), 2.0f, 0.01f, kParams,
           row_next, b_length, B);
    }
    benchmark::DoNotOptimize(B.real(1));
  }
  state.counters["restraints/s"] =
      benchmark::Counter(static_cast<double>(kRestraints), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_restraints)->ArgsProduct({{6, 24}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kramol
