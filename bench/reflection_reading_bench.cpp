// Cost of reading reflection records: decoding one fixed-column record, and reading a file of
// 100,000 HKLF 4 records through the unit layer to observations (items per second = records).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "reflections/reflection_reading.hpp"

namespace {

constexpr int kRecords = 100000;

void decode_record(benchmark::State& state) {
  // Uses the same column widths as the lines read_file writes: three indices of four characters,
  // two reals of eight and a batch of four.
  const std::string line = " -14  11  21 3048.59 145.914  10";
  kramol::ReflectionRecord r;
  for (auto _ : state) {
    // Sinking both the return value and the filled record keeps the decoding from being optimised
    // away.
    benchmark::DoNotOptimize(kramol::decode_reflection_record(line, r));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(decode_record);

void read_file(benchmark::State& state) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "kramol_reading_bench.hkl";
  {
    std::ofstream out(path);
    // A line takes 32 characters plus the newline and the terminator, so 48 leaves room.
    char line[48];
    for (int i = 0; i < kRecords; ++i) {
      // The indices cycle with periods 29, 23 and 25; for example, i = 0 gives -14 -11 1 0.00
      // 0.500 1.
      std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.3f%4d\n", i % 29 - 14, i % 23 - 11, i % 25 + 1,
                    0.01 * i, 0.5 + 0.001 * (i % 100), 1 + i % 10);
      out << line;
    }
  }
  kramol::WorkArray A(kramol::kParamBlockWithIdentity);
  kramol::ReadingSettings s;
  s.code = 4;
  s.wavelength = 0.71073f;
  double sum = 0.0;
  for (auto _ : state) {
    // The unit is reopened on each iteration so that every read starts from the first record.
    kramol::units().open_existing(kramol::kUnitHkl, path.string());
    kramol::read_reflection_records(kramol::kUnitHkl, s, A, [&sum](const kramol::Observation& o) { sum += o.fo2; });
    kramol::units().close(kramol::kUnitHkl);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::filesystem::remove(path);
}
BENCHMARK(read_file)->Unit(benchmark::kMillisecond);

}  // namespace
