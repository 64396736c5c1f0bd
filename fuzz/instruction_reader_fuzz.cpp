// Fuzz target of the instruction reader: an input is an instruction file, optionally followed by
// two include files (each after a line "#FILE"), named job.ins, a and b in a private working
// directory. Each input is read by read_instructions as the main program would; a fatal input error is a
// normal outcome, anything else (a crash, a sanitizer report, a hang) is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/workspace.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace {

// Thrown instead of ending the process (see fatal_error below).
struct FatalInputError {};

constexpr kramol::Word kALength = 20000;
constexpr kramol::Word kBLength = 20000;
constexpr kramol::Word kReflBlockLength = 64;
constexpr std::string_view kFileSeparator = "\n#FILE\n";
constexpr const char* kFileNames[] = {"job.ins", "a", "b"};

kramol::Workspace& arrays() {
  static kramol::Workspace ws = [] {
    kramol::Workspace v;
    v.a_length = kALength;
    v.b_length = kBLength;
    v.refl_block_length = kReflBlockLength;
    v.A.allocate(kALength);
    v.B.allocate(kBLength, 1);
    kramol::ReflectionBuffers& r = v.buffers;
    for (kramol::IntColumn* c : {&r.refl_k, &r.refl_l}) c->allocate(kReflBlockLength);
    for (kramol::RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2}) c->allocate(kReflBlockLength);
    return v;
  }();
  return ws;
}

void write_files(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (const char* name : kFileNames) {
    const std::size_t stop = input.find(kFileSeparator, start);
    const std::string_view part = input.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    std::ofstream(name, std::ios::binary | std::ios::trunc).write(part.data(), static_cast<std::streamsize>(part.size()));
    if (stop == std::string_view::npos) {
      start = input.size();
    } else {
      start = stop + kFileSeparator.size();
    }
  }
}

}  // namespace

// fatal_error of this program: every reference to kramol::fatal_error is linked here (-Wl,--wrap).
extern "C" [[noreturn]] void __wrap__ZN6kramol11fatal_errorESt17basic_string_viewIcSt11char_traitsIcEE(
    std::string_view /*message*/) {
  throw FatalInputError{};
}

// The private directory of the input files; include names are relative to it while an input is
// read. Crash artifacts go where -artifact_prefix says (give an absolute path).
std::filesystem::path& work_dir() {
  static std::filesystem::path dir;
  return dir;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  std::string dir = (std::filesystem::temp_directory_path() / "kramol_fuzz_XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  work_dir() = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(work_dir(), ec);
  });
  kramol::units().set_console([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kramol;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(work_dir());
  write_files(data, size);
  units().close_all();
  run_state = RunState{};
  RunState& rs = run_state;
  rs.string_references.reset();
  rs.job_name = "job";
  rs.unit_lst = kUnitConsoleOnly;
  if (!units().open_existing(kUnitIns, "job.ins") || !units().open_scratch(kUnitScratch4)) std::abort();
  rs.input_unit = kUnitIns;
  rs.base_input_unit = kUnitIns;

  Workspace& ws = arrays();
  ReflectionBuffers& r = ws.buffers;
  try {
    initialise_tables_and_defaults(ws);
    read_instructions(ws);
  } catch (const FatalInputError&) {
  }
  units().close_all();
  std::filesystem::current_path(cwd);
  return 0;
}
