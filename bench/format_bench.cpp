// Cost of formatting listing lines: one atom-table style line of seven fields.
#include <benchmark/benchmark.h>

#include "core/format.hpp"

static void format_atom_line(benchmark::State& state) {
  float x = 0.123456f;
  for (auto _ : state) {
    auto line = kramol::format_line("(A6,I4,3F11.5,F10.5,F11.5)", "C12", 1, x, 0.5f, -0.25f, 11.0f, 0.0345f);
    benchmark::DoNotOptimize(line);
    x += 1e-6f;
  }
}
BENCHMARK(format_atom_line);
