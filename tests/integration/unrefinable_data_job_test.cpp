// Data that cannot be refined, and restraints that once made the set-up spin: each run either
// refines or stops with a message that names what is wrong (the number and the file, or the
// counts), exits 1 and leaves the outputs of the earlier run as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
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

// The example job with L.S. 2, ACTA kept (job.cif is written), and `extra` before HKLF.
std::string example_instructions(const std::string& extra = "") {
  testing::JobEdit edit;
  edit.cycles = 2;
  if (!extra.empty()) edit.before_hklf = {extra};
  return testing::edited_instructions(read_file(kExample / "amine.ins"), edit);
}

// Every reflection line of the example with its Fo² column (13-20) rewritten by `fo2`, which gets
// the line number (from 1) and the old text of the column.
std::string example_reflections(const std::function<std::string(int, const std::string&)>& fo2) {
  std::string out;
  int n = 0;
  for (const std::string& line : testing::lines_of(read_file(kExample / "amine.hkl"))) {
    ++n;
    if (line.size() < 28 || line.substr(0, 12) == "   0   0   0") {
      out += line + "\n";
      continue;
    }
    char field[16];
    std::snprintf(field, sizeof field, "%8s", fo2(n, line.substr(12, 8)).c_str());
    out += line.substr(0, 12) + field + line.substr(20) + "\n";
  }
  return out;
}

// The example job without a cycle (L.S. 0, and so without ACTA), with `extra` before HKLF.
std::string example_without_cycles(const std::string& extra) {
  testing::JobEdit edit;
  edit.cycles = 0;
  edit.keep_acta = false;
  edit.before_hklf = {extra};
  return testing::edited_instructions(read_file(kExample / "amine.ins"), edit);
}

const std::vector<std::string> kOutputs = {"amine.res", "amine.pdb", "amine.fcf", "amine.cif"};

// A failed run: status 1, the message framed on the console and in the listing, the earlier
// outputs as they were and no temporary file left.
void expect_refused(const ScratchDir& dir, const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("\n ** " + message + " **\n"), std::string::npos) << r.output;
  EXPECT_NE(read_file(dir / "amine.lst").find("\n ** " + message + " **\n"), std::string::npos);
  for (const std::string& name : kOutputs) EXPECT_EQ(read_file(dir / name), "earlier " + name + "\n") << name;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

struct DataCase {
  const char* what;
  std::string ins;
  std::string hkl;
  std::string fab;  // written as amine.fab when not empty
  std::string message;
};

TEST(UnrefinableData, data_that_cannot_be_refined_stop_the_run_with_a_message_naming_the_fault) {
  const std::string plain = example_instructions();
  const std::string hkl = read_file(kExample / "amine.hkl");
  // Negative HKLF: the reflections follow the HKLF line of the instruction file.
  std::string inline_data = plain.substr(0, plain.find("\nHKLF")) + "\nHKLF -4\n";
  inline_data += example_reflections([](int n, const std::string& f) { return n == 7 ? "1e39" : f; });
  const std::string fab_ins = example_instructions("ABIN");
  // The file cut inside the Fo² of reflection 300.
  const std::vector<std::string> hkl_lines = testing::lines_of(hkl);
  std::string cut_hkl;
  for (std::size_t n = 0; n < 299; ++n) cut_hkl += hkl_lines[n] + "\n";
  cut_hkl += hkl_lines[299].substr(0, 16);
  const std::vector<DataCase> cases = {
      {"every Fo² zero", plain, example_reflections([](int, const std::string&) { return "0.00"; }), "",
       "ALL FO^2 ZERO OR NEGATIVE IN amine.hkl"},
      {"every Fo² negative", plain, example_reflections([](int, const std::string&) { return "-3.25"; }), "",
       "ALL FO^2 ZERO OR NEGATIVE IN amine.hkl"},
      {"Fo² beyond single precision", plain,
       example_reflections([](int n, const std::string& f) { return n == 300 ? "1e39" : f; }), "",
       "NUMBER OUT OF RANGE IN REFLECTION 300 OF amine.hkl: 1e39"},
      {"Fo² whose square overflows", plain,
       example_reflections([](int n, const std::string& f) { return n == 12 ? "2.5e20" : f; }), "",
       "NUMBER OUT OF RANGE IN REFLECTION 12 OF amine.hkl: 2.5e20"},
      {"reflections in the instruction file", inline_data, "", "",
       "NUMBER OUT OF RANGE IN REFLECTION 7 OF amine.ins: 1e39"},
      {"NaN in the partial structure factors", fab_ins, hkl, "1 0 0 1.5 0\n2 0 0 nan 0\n",
       "NOT A NUMBER IN LINE 2 OF amine.fab: nan"},
      {"partial structure factor beyond single precision", fab_ins, hkl, "1 0 0 1.5 0\n0 1 0 2 -1e39\n",
       "NUMBER OUT OF RANGE IN LINE 2 OF amine.fab: -1e39"},
      {"index beyond the integers", fab_ins, hkl, "1e12 0 0 1.5 0\n", "NUMBER OUT OF RANGE IN LINE 1 OF amine.fab: 1e12"},
      {"one reflection for 211 parameters", plain, testing::lines_of(hkl)[299] + "\n", "",
       "FEWER REFLECTIONS THAN PARAMETERS: 1 REFLECTIONS AND 0 RESTRAINTS FOR 211 PARAMETERS"},
      {"last record cut inside its Fo²", plain, cut_hkl, "", "REFLECTION     300  HAS WRONG FORMAT"},
      // WGHT c: exp(c·s²) beyond single precision at the data's largest s², weighted sums beyond it
      // (170), and a negative c whose exp(c·s²) rounds to 1 at the smallest s².
      {"WGHT c of 200", example_instructions("WGHT 0.2 10.5 200"), hkl, "", "NUMBER OUT OF RANGE IN WGHT: 200"},
      {"WGHT c of 2000", example_instructions("WGHT 0.2 10.5 2000"), hkl, "", "NUMBER OUT OF RANGE IN WGHT: 2000"},
      {"WGHT c of 170", example_instructions("WGHT 0.2 10.5 170"), hkl, "", "NUMBER OUT OF RANGE IN WGHT: 170"},
      {"WGHT c of -0.0000001", example_instructions("WGHT 0.2 10.5 -0.0000001"), hkl, "",
       "NUMBER OUT OF RANGE IN WGHT: -0.0000001"},
      // A run without a cycle has refined nothing: job.res and job.pdb stay as they were.
      {"WGHT c of 160 without a cycle", example_without_cycles("WGHT 0 0 160\nWPDB 2"), hkl, "",
       "NUMBER OUT OF RANGE IN WGHT: 160"},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "amine.ins", c.ins);
    if (!c.hkl.empty()) write_file(dir / "amine.hkl", c.hkl);
    if (!c.fab.empty()) write_file(dir / "amine.fab", c.fab);
    for (const std::string& name : kOutputs) write_file(dir / name, "earlier " + name + "\n");
    expect_refused(dir, testing::run_kramol_with_time_limit(dir.path(), "-t2 amine"), c.message);
  }
}

TEST(UnrefinableData, restraints_and_parameters_together_may_outnumber_the_reflections) {
  // Forty reflections for 211 parameters, but a restraint for every parameter besides: the
  // refinement is determined and runs.
  ScratchDir dir;
  std::string restraints = "SIMU 0.01 0.02 C1 > N1\nDELU 0.01 0.01 C1 > N1\nISOR 0.1 C1 > N1\nSADI C1 C3 C3 C4";
  write_file(dir / "amine.ins", example_instructions(restraints));
  std::string hkl;
  const std::vector<std::string> lines = testing::lines_of(read_file(kExample / "amine.hkl"));
  for (std::size_t k = 200; k < 2000; k += 45) hkl += lines[k] + "\n";
  write_file(dir / "amine.hkl", hkl);
  const RunResult r = testing::run_kramol_with_time_limit(dir.path(), "-t2 amine");
  EXPECT_EQ(r.status, 0) << r.output;
}

TEST(UnrefinableData, similar_distance_sigmas_of_any_size_form_their_classes) {
  // From |sigma| = 32 on, sigma + 1e-6 rounds to sigma in single precision; the grouping of the
  // equal-distance classes once spun for ever there.
  struct Case {
    const char* sadi;
    const char* classes;  // the listed classes, one line each
  };
  const Case cases[] = {
      {"SADI 40 C1 C3 C3 C4", "  40.0000   C1 - C3   C3 - C4\n"},
      {"SADI 0.02 C1 C3 C3 C4\nSADI -40 C1 C9 C3 C4\nSADI 40 C1 C9 C3 C9",
       " -40.0000   C1 - C9   C3 - C4\n   0.0200   C1 - C3   C3 - C4\n  40.0000   C1 - C9   C3 - C9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sadi);
    ScratchDir dir;
    write_file(dir / "amine.ins", example_instructions(std::string("MORE 2\n") + c.sadi));
    fs::copy_file(kExample / "amine.hkl", dir / "amine.hkl");
    const RunResult r = testing::run_kramol_with_time_limit(dir.path(), "-t2 amine");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string heading = " Sigma and equivalent (non)bonds for SAME, SADI and NCSY\n";
    EXPECT_NE(read_file(dir / "amine.lst").find(heading + c.classes + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kramol
