// One conjugate-gradient cycle of the protein benchmark job (../shared/data/bench/protein: 5,000
// isotropic atoms in P2_1 2_1 2_1, 20,001 parameters, 105,751 reflections) run by the built
// program, at 1 thread, at every processor and at 8. Each iteration runs kramol on a copy of the
// job with CGLS 1 and with CGLS 3; a cycle takes half the difference of the two wall times (the
// set-up, the final pass and the maps cancel). Counters:
//   cycle_s       seconds of one cycle;
//   peak_MB       the largest resident set of the CGLS 3 run;
//   fma_fraction  the kernel work of a cycle against the FMA rate of as many threads, measured in
//                 the same run (fma_roof.hpp): 79 flops per reflection, atom and operator, the
//                 arithmetic of a structure-factor term (34) and of its derivatives with respect to
//                 x, y, z and Uiso (45), phases, argument reduction and sin/cos polynomials
//                 included, two flops a fused multiply-add (as sf_kernels_bench counts the
//                 conjugate-gradient pair), four listed operators.
// Run: build with -DKRAMOL_BUILD_BENCHMARKS=ON, then build/bench/protein_cgls_bench; the binary it
// runs is KRAMOL_BINARY (the build's kramol) or the path in the environment variable
// KRAMOL_BENCH_BINARY, to measure another build with the same program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fma_roof.hpp"

namespace {

namespace fs = std::filesystem;

constexpr double kReflections = 105751.0;
constexpr double kAtoms = 5000.0;
constexpr double kOperators = 4.0;
constexpr double kFlopsPerTerm = 79.0;

const fs::path kJob = fs::path(KRAMOL_SHARED_DATA) / "bench" / "protein";

std::string binary() {
  const char* other = std::getenv("KRAMOL_BENCH_BINARY");
  return other != nullptr ? other : KRAMOL_BINARY;
}

// The job's instructions with CGLS `cycles`.
std::string instructions(int cycles) {
  std::ifstream in(kJob / "prot.ins");
  std::ostringstream out;
  for (std::string line; std::getline(in, line);) {
    out << (line.rfind("CGLS", 0) == 0 ? "CGLS " + std::to_string(cycles) : line) << '\n';
  }
  return out.str();
}

struct RunResult {
  double seconds = 0.0;
  double peak_mb = 0.0;
  bool ok = false;
};

// kramol -t`threads` on a fresh copy of the job in `dir`.
RunResult run(const fs::path& dir, int cycles, int threads) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "prot.ins") << instructions(cycles);
  fs::copy_file(kJob / "prot.hkl", dir / "prot.hkl");
  const std::string t = "-t" + std::to_string(threads);
  const std::string exe = binary();
  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execl(exe.c_str(), exe.c_str(), t.c_str(), "prot", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void BM_ProteinCglsCycle(benchmark::State& state) {
  if (!fs::exists(kJob / "prot.hkl")) {
    state.SkipWithError("no protein job in ../shared/data/bench");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  const fs::path dir = fs::temp_directory_path() / ("kramol_protein_bench_" + std::to_string(getpid()));
  double cycle = 0.0, peak = 0.0;
  for (auto _ : state) {
    const RunResult one = run(dir, 1, threads);
    const RunResult three = run(dir, 3, threads);
    if (!one.ok || !three.ok) {
      state.SkipWithError("kramol failed on the protein job");
      break;
    }
    cycle = (three.seconds - one.seconds) / 2.0;
    peak = three.peak_mb;
    state.SetIterationTime(cycle);
  }
  fs::remove_all(dir);
  const double roof = kramol::fma_roof(threads);
  state.counters["cycle_s"] = cycle;
  state.counters["peak_MB"] = peak;
  state.counters["fma_fraction"] =
      roof > 0.0 && cycle > 0.0 ? kReflections * kAtoms * kOperators * kFlopsPerTerm * 1e-9 / (cycle * roof) : 0.0;
}

BENCHMARK(BM_ProteinCglsCycle)
    ->ArgName("threads")
    ->Apply([](benchmark::internal::Benchmark* b) {
      const int all = std::max(1, omp_get_num_procs());
      b->Arg(1)->Arg(all);
      if (all != 8) b->Arg(8);
    })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
