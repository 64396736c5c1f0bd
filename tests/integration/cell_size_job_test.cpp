// Cells no crystal has: the example job with an absurd cell edge stops at the completeness count
// with a message, in bounded time, keeping the outputs of the earlier run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExample = fs::path(KRAMOL_SOURCE_DIR) / "examples" / "amine";
const std::vector<std::string> kOutputs = {"amine.res", "amine.fcf", "amine.cif"};
constexpr std::string_view kCellTooLarge = " ** CELL TOO LARGE: OVER 1000 MILLION REFLECTIONS POSSIBLE TO d =";

// The example's instructions with another CELL line, L.S. `cycles`, ACTA, a difference map and
// a peak list.
std::string with_cell(const std::string& cell, int cycles) {
  testing::JobEdit edit;
  edit.cycles = cycles;
  edit.keep_acta = cycles > 0;
  edit.before_hklf = {"FMAP 2", "PLAN 20", "LIST 4"};
  std::string text;
  for (const std::string& line : testing::lines_of(testing::edited_instructions(read_file(kExample / "amine.ins"), edit)))
    text += (line.starts_with("CELL") ? cell : line) + "\n";
  return text;
}

TEST(CellSizeJob, a_cell_too_large_for_its_data_stops_the_run_at_the_completeness_count) {
  struct Case {
    const char* cell;
    int cycles;
  };
  const Case cases[] = {
      {"CELL 0.71073 16777215 9.9224 10.984 64.0859 78.3544 63.5035", 1},
      {"CELL 0.71073 16777215 9.9224 10.984 64.0859 78.3544 63.5035", 0},
      {"CELL 0.71073 10000000 9.9224 10.984 64.0859 78.3544 63.5035", 1},
      {"CELL 0.71073 3000 3000 3000 64.0859 78.3544 63.5035", 0},
      {"CELL 0.71073 99999999999999999999 9.9224 10.984 90 90 90", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cell) + ", L.S. " + std::to_string(c.cycles));
    ScratchDir dir;
    write_file(dir / "amine.ins", with_cell(c.cell, c.cycles));
    write_file(dir / "amine.hkl", read_file(kExample / "amine.hkl"));
    for (const std::string& name : kOutputs) write_file(dir / name, "earlier " + name + "\n");
    const RunResult r = testing::run_kramol_with_time_limit(dir.path(), "-t2 amine");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(kCellTooLarge), std::string::npos) << r.output;
    EXPECT_NE(read_file(dir / "amine.lst").find(kCellTooLarge), std::string::npos);
    for (const std::string& name : kOutputs) EXPECT_EQ(read_file(dir / name), "earlier " + name + "\n") << name;
  }
}

}  // namespace
}  // namespace kramol
