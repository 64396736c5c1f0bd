// Runs read_instructions over instruction files written to a temporary directory, as the main program
// calls it, and gives tests the parameter block, the scratch records, the console and the listing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "instructions/instruction_scratch.hpp"
#include "core/workspace.hpp"
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "restraints/restraint_setup.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol::testing {

// A cell, formula units and contents that satisfy the order rules, for the lines that follow.
inline constexpr const char* kModelHeader =
    "TITL test\n"
    "CELL 0.71073 10 11 12 90 100 90\n"
    "ZERR 2 0.001 0.001 0.001 0 0.01 0\n"
    "SFAC C H O\n"
    "UNIT 8 8 4\n";

// The message as fatal_error frames it, as a regular expression.
inline std::string framed_message(const std::string& message) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return " \\*\\* " + std::regex_replace(message, special, R"(\$&)") + " \\*\\*";
}

class ReaderHarness {
 public:
  // Words of the work arrays: small, but well above the 1000-word margin the reader keeps.
  static constexpr Word kALength = 20000;
  static constexpr Word kBLength = 20000;

  ReaderHarness() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kramol_reader_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~ReaderHarness() {
    units().close_all();
    units().reset_console();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ReaderHarness(const ReaderHarness&) = delete;
  ReaderHarness& operator=(const ReaderHarness&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  // Writes job.ins (and the include files) and reads it; the working directory is the temporary
  // one while reading, so that include names are relative to it.
  void read(const std::string& ins, const std::map<std::string, std::string>& includes = {},
            Word refl_block_length = 624) {
    write_file("job.ins", ins);
    for (const auto& [name, text] : includes) write_file(name, text);
    read_file(dir_ / "job.ins", refl_block_length);
  }

  // Reads an existing instruction file (with a listing, so that echoed lines can be checked).
  void read_file(const std::filesystem::path& ins, Word refl_block_length = 624) {
    units().close_all();
    run_state = RunState{};
    RunState& rs = run_state;
    rs.string_references.reset();
    rs.job_name = (ins.parent_path() / ins.stem()).string();
    units().set_console([this](std::string_view s) { append_console(s); });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    rs.unit_lst = kUnitLst;
    units().open_existing(kUnitIns, ins.string());
    units().open_scratch(kUnitScratch4);
    rs.input_unit = kUnitIns;
    rs.base_input_unit = kUnitIns;

    ws_.a_length = kALength;
    ws_.b_length = kBLength;
    ws_.refl_block_length = refl_block_length;
    ws_.A.allocate(kALength);
    ws_.B.allocate(kBLength, 1);
    ReflectionBuffers& r = ws_.buffers;
    for (IntColumn* c : {&r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(refl_block_length);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2}) c->allocate(refl_block_length);

    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    initialise_tables_and_defaults(ws_);
    read_instructions(ws_);
    std::filesystem::current_path(cwd);
    units().flush(kUnitLst);
  }

  // The post-read set-up over what was read; returns the space-group index.
  int setup() {
    set_up_model(ws_);
    return ws_.space_group_index;
  }

  // The connectivity phase (build_connectivity) over what was read and set up.
  void run_connectivity() {
    build_connectivity(ws_);
  }
  AuxRecord& aux_record() { return ws_.aux_param_record; }
  Workspace& workspace() { return ws_; }
  // The restraint set-up (set_up_restraints) after build_connectivity; the listing is flushed for listing().
  void run_restraint_setup() {
    ws_.buffers.refl_h.allocate(ws_.refl_block_length);
    set_up_restraints(ws_);
    units().flush(kUnitLst);
  }
  // The b_length the later phases are told (column 1 of B keeps its storage).
  void set_b_length(Word words) { ws_.b_length = words; }

  // Reading that must end the run: the console goes to stderr, where a death test can see it.
  void read_expecting_error(const std::string& ins, const std::map<std::string, std::string>& includes = {},
                            Word refl_block_length = 624) {
    console_to_stderr_ = true;
    read(ins, includes, refl_block_length);
  }

  void read_expecting_error_from(const std::filesystem::path& ins) {
    console_to_stderr_ = true;
    read_file(ins);
  }

  float a(Word word) const { return ws_.A.real(word); }
  WorkArray& work_array() { return ws_.A; }  // for the record views
  ColumnArray& instruction_list() { return ws_.B; }  // B column 1: the instruction entries
  IntColumn& residue_aliases() { return ws_.buffers.refl_k; }  // residue_definition_table keys
  IntColumn& residue_numbers() { return ws_.buffers.refl_l; }  // its residue numbers, word 1 the count
  float aux(Word word) { return ws_.aux_param_record(word); }
  float wigl_value() const { return ws_.wigl_value; }
  float line_number(Word k) { return ws_.buffers.refl_fo2(k); }
  const std::string& console() const { return console_; }

  std::string listing() const {
    std::ifstream in(dir_ / "job.lst");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::vector<InstructionScratchRecord> scratch() const {
    std::vector<InstructionScratchRecord> records;
    units().rewind(kUnitScratch4);
    InstructionScratchRecord r;
    while (read_instruction_scratch(r)) records.push_back(r);
    return records;
  }

 private:
  void append_console(std::string_view s) {
    if (console_to_stderr_) std::cerr << s;
    console_.append(s);
  }

  std::filesystem::path dir_;
  Workspace ws_;
  std::string console_;
  bool console_to_stderr_ = false;
};

// The outcome of reading `ins`: it reads to its end (empty `message`), or the run stops with
// the message and exit status 1. Each read runs in a child process.
inline void expect_read_outcome(const std::string& ins, const std::string& message,
                                const std::map<std::string, std::string>& includes = {},
                                Word refl_block_length = 624) {
  ReaderHarness h;
  if (message.empty()) {
    EXPECT_EXIT(
        {
          h.read_expecting_error(ins, includes, refl_block_length);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  } else {
    EXPECT_EXIT(h.read_expecting_error(ins, includes, refl_block_length), ::testing::ExitedWithCode(1),
                framed_message(message));
  }
}

// Reads `ins` into `h`; true when it reads without a fatal error. The file is read in a child
// process first, so that an unexpected error fails the test with its message instead of ending
// the test program.
inline bool read_cleanly(ReaderHarness& h, const std::string& ins) {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  expect_read_outcome(ins, "");
  if (result->total_part_count() != parts_before) return false;
  h.read(ins);
  return true;
}

}  // namespace kramol::testing
