// Runs that end outside their normal end: a library that ends the process by exit() in the middle
// of a run, memory that runs out at any allocation, and a write that fails at an output's last
// flush. None may install job.cif, job.fcf or job.mat: the run exits 1, leaves no temporary file,
// and the earlier outputs stay as they were. A stop signal while the end of the run renames its
// outputs ends the run once all of them are installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/units.hpp"
#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

// A small job that reaches every phase and makes every kind of output: job.res, job.pdb (WPDB),
// job.fcf (LIST 4), job.cif (ACTA), job.mat (MORE -1), a difference map and its peaks.
void write_small_job(const fs::path& dir) {
  write_file(dir / "j.ins",
             "TITL small\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\nSFAC C\nUNIT 1\nL.S. 1\nACTA\n"
             "LIST 4\nFMAP 2\nPLAN 5\nMORE -1\nWPDB 1\nC1 1 0.1 0.2 0.3\nHKLF 4\nEND\n");
  write_file(dir / "j.hkl", testing::small_reflection_data());
}

const std::vector<std::string> kReplacedOutputs = {"j.res", "j.pdb", "j.fcf", "j.cif", "j.mat"};

std::string earlier_content(const std::string& name) { return "earlier " + name + "\n"; }

void write_earlier_outputs(const fs::path& dir) {
  for (const std::string& name : kReplacedOutputs) write_file(dir / name, earlier_content(name));
}

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path().filename().string());
  }
  return found;
}

// Runs the built program on job j in `dir` with the fault library preloaded and `environment`
// (assignments such as "KRAMOL_FAIL_ALLOCATION=3") set.
RunResult run_with_fault(const fs::path& dir, const std::string& environment) {
  const fs::path out = dir / "console.out";
  const std::string cmd = "cd '" + dir.string() + "' && LD_PRELOAD='" KRAMOL_FAULT_PRELOAD "' " + environment +
                          " '" KRAMOL_BINARY "' -t2 j > '" + out.string() + "' 2>&1";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  // A process ended by a signal: 128 + its number, as the shell reports it.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.output = read_file(out);
  fs::remove(out);
  return r;
}

// An output without the lines that carry the time of the run.
std::string timeless(const fs::path& file) {
  static const std::regex stamped(R"(.*(created by|_checksum).*\n)");
  return std::regex_replace(read_file(file), stamped, "");
}

constexpr std::string_view kRunEndedEarly = "\n ** RUN ENDED BEFORE ITS END - EARLIER OUTPUT FILES KEPT **\n";

#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHEN_SANITIZED() GTEST_SKIP() << "the address sanitizer's allocator and interceptors own the process"
#else
#define SKIP_WHEN_SANITIZED() (void)0
#endif

TEST(EarlyEnd, a_library_that_ends_the_process_by_exit_installs_no_output) {
  SKIP_WHEN_SANITIZED();
  // The process ends, with status 0 asked for, right after the run creates each of these files.
  for (const char* created : {"j.lst", "j.res.tmp", "j.pdb.tmp", "j.fcf.tmp", "j.cif.tmp", "j.mat.tmp"}) {
    SCOPED_TRACE(created);
    ScratchDir dir;
    write_small_job(dir.path());
    write_earlier_outputs(dir.path());
    const RunResult r = run_with_fault(dir.path(), std::string("KRAMOL_EXIT_AFTER_CREATING=") + created);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(kRunEndedEarly), std::string::npos) << r.output;
    for (const std::string& name : kReplacedOutputs) EXPECT_EQ(read_file(dir / name), earlier_content(name)) << name;
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

// Every allocation of 1 KiB or more of a small job fails in turn. Each run either ends through
// the memory message with status 1, no temporary file and the earlier outputs kept (job.res and
// job.pdb may hold the whole model of a finished cycle), or takes a path that gives the outputs of
// a run where nothing failed.
TEST(EarlyEnd, every_failed_allocation_ends_the_run_with_a_memory_message_or_changes_nothing) {
  SKIP_WHEN_SANITIZED();
  ScratchDir reference;
  write_small_job(reference.path());
  const RunResult good = run_with_fault(reference.path(), "KRAMOL_ALLOCATION_COUNT=count");
  ASSERT_EQ(good.status, 0) << good.output;
  const int allocations = std::atoi(read_file(reference / "count").c_str());
  ASSERT_GT(allocations, 10) << "the fault library saw no allocations";

  static const std::regex memory_message(
      R"(\n \*\* (OUT OF MEMORY - REDUCE -.*|Unable to assign memory|Too much data - Unable to assign memory|CANNOT ALLOCATE .*) \*\*\n)");
  int failed_runs = 0;
  for (int k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    ScratchDir dir;
    write_small_job(dir.path());
    write_earlier_outputs(dir.path());
    const RunResult r = run_with_fault(dir.path(), "KRAMOL_FAIL_ALLOCATION=" + std::to_string(k));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    if (r.status == 0) {
      for (const std::string& name : kReplacedOutputs) {
        EXPECT_EQ(timeless(dir / name), timeless(reference / name)) << name;
      }
      continue;
    }
    ++failed_runs;
    EXPECT_EQ(r.status, 1) << r.output;
    // The OpenMP runtime reports its own allocations and ends the process itself.
    const bool runtime_out_of_memory = r.output.find("libgomp: Out of memory") != std::string::npos &&
                                       r.output.find(kRunEndedEarly) != std::string::npos;
    EXPECT_TRUE(runtime_out_of_memory || std::regex_search(r.output, memory_message)) << r.output;
    for (const char* name : {"j.fcf", "j.cif", "j.mat"}) {
      EXPECT_EQ(read_file(dir / name), earlier_content(name)) << name;
    }
    // A model installed by a failed run is whole: job.res up to its HKLF line, which is all the
    // next run reads, and job.pdb to its END.
    for (const auto& [name, last_line] : {std::pair{"j.res", "\nHKLF 4\n"}, std::pair{"j.pdb", "\nEND"}}) {
      const std::string content = read_file(dir / name);
      if (content != earlier_content(name)) {
        EXPECT_NE(content.find(last_line), std::string::npos) << name << " is not a whole model:\n" << content;
      }
    }
  }
  EXPECT_GT(failed_runs, 0);
}

bool is_earlier(const fs::path& dir, const std::string& name) { return read_file(dir / name) == earlier_content(name); }

// A disk that fills as the run ends: the last flush of each file in turn fails, found by counting
// the flushes of that file in a run where nothing fails. job.res is installed when the CIF reads it
// back, before the end; a failed run installs the final model (job.res and job.pdb) without the
// other outputs unless one of the model's files failed.
TEST(EarlyEnd, a_write_that_fails_at_any_files_last_flush_installs_none_of_the_results) {
  SKIP_WHEN_SANITIZED();
  struct Case {
    std::string file;                  // the file whose last flush fails
    std::vector<std::string> model;    // of j.res and j.pdb, those the failed run installs
  };
  const std::vector<Case> cases = {
      {"j.res", {}},
      {"j.pdb", {"j.res"}},
      {"j.cif", {"j.res", "j.pdb"}},
      {"j.fcf", {"j.res", "j.pdb"}},
      {"j.mat", {"j.res", "j.pdb"}},
      {"j.lst", {"j.res", "j.pdb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string flushed = "/" + c.file + (c.file == "j.lst" ? "" : ".tmp");
    ScratchDir reference;
    write_small_job(reference.path());
    const RunResult good = run_with_fault(reference.path(), "KRAMOL_FLUSHED_FILE=" + flushed + " KRAMOL_FLUSH_COUNT=count");
    ASSERT_EQ(good.status, 0) << good.output;
    const int last = std::atoi(read_file(reference / "count").c_str());
    ASSERT_GT(last, 0) << "no flush of " << flushed;

    ScratchDir dir;
    write_small_job(dir.path());
    write_earlier_outputs(dir.path());
    const RunResult r = run_with_fault(dir.path(), "KRAMOL_FLUSHED_FILE=" + flushed + " KRAMOL_FAIL_FLUSH=" + std::to_string(last));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\n ** CANNOT WRITE FILE " + c.file + " (No space left on device) **\n"), std::string::npos)
        << r.output;
    for (const char* name : {"j.cif", "j.fcf", "j.mat"}) EXPECT_TRUE(is_earlier(dir.path(), name)) << name;
    for (const char* name : {"j.res", "j.pdb"}) {
      const bool installed = std::find(c.model.begin(), c.model.end(), name) != c.model.end();
      if (installed) {
        EXPECT_EQ(timeless(dir / name), timeless(reference / name)) << name;
      } else {
        EXPECT_TRUE(is_earlier(dir.path(), name)) << name;
      }
    }
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
}

// SIGTERM comes as a file is renamed. At the end of the run, where the outputs are renamed
// together, it waits until all of them are installed, and the console says so; when job.res is
// installed for the CIF to read it back, before the end, the run stops there as at any other time.
TEST(EarlyEnd, a_stop_signal_while_the_outputs_are_renamed_ends_the_run_once_all_are_installed) {
  SKIP_WHEN_SANITIZED();
  ScratchDir reference;
  write_small_job(reference.path());
  ASSERT_EQ(run_with_fault(reference.path(), "").status, 0);
  const std::string after_install = "\n ** RUN STOPPED BY SIGNAL " + std::to_string(SIGTERM) + std::string(kMsgStoppedAfterInstall) + " **\n";
  for (const char* renamed : {"j.cif.tmp", "j.fcf.tmp", "j.pdb.tmp", "j.mat.tmp"}) {
    SCOPED_TRACE(renamed);
    ScratchDir dir;
    write_small_job(dir.path());
    write_earlier_outputs(dir.path());
    const RunResult r = run_with_fault(dir.path(), std::string("KRAMOL_TERM_IN_RENAME=") + renamed);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.output;
    EXPECT_NE(r.output.find(after_install), std::string::npos) << r.output;
    for (const std::string& name : kReplacedOutputs) EXPECT_EQ(timeless(dir / name), timeless(reference / name)) << name;
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
  }
  ScratchDir dir;
  write_small_job(dir.path());
  write_earlier_outputs(dir.path());
  const RunResult r = run_with_fault(dir.path(), "KRAMOL_TERM_IN_RENAME=j.res.tmp");
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.output;
  EXPECT_NE(r.output.find("\n ** RUN STOPPED BY SIGNAL " + std::to_string(SIGTERM) + " **\n"), std::string::npos) << r.output;
  for (const std::string& name : kReplacedOutputs) EXPECT_TRUE(is_earlier(dir.path(), name)) << name;
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// exit() or a failed allocation at each step of the end of the run (its syncs, renames, removals
// and allocations, counted from its first fdatasync), in a run that ends well, in one whose last
// flush of job.mat fails, so that the end has failures to report, and on a file system that
// cannot exchange two names, where an earlier file is gone once its new file is renamed over it:
// the process ends with status 1 and the earlier job.cif, job.fcf and job.mat, or, once all are
// installed, with status 0 and the new ones, and says which; never a crash, a hang, a mixed set
// or a temporary left.
TEST(EarlyEnd, an_exit_or_a_failed_allocation_at_any_step_of_the_end_installs_all_outputs_or_none) {
  SKIP_WHEN_SANITIZED();
  const std::string installed_line = "\n" + std::string(kMsgRunEndedAfterInstall) + "\n";
  static const std::regex memory_message(R"(\n \*\* OUT OF MEMORY - REDUCE -.* \*\*\n)");
  ScratchDir reference;
  write_small_job(reference.path());
  ASSERT_EQ(run_with_fault(reference.path(), "").status, 0);
  const std::string last_mat_flush = "KRAMOL_FLUSHED_FILE=/j.mat.tmp KRAMOL_FAIL_FLUSH=";
  const int mat_flushes = [&] {
    ScratchDir dir;
    write_small_job(dir.path());
    run_with_fault(dir.path(), "KRAMOL_FLUSHED_FILE=/j.mat.tmp KRAMOL_FLUSH_COUNT=count");
    return std::atoi(read_file(dir / "count").c_str());
  }();
  ASSERT_GT(mat_flushes, 0);
  struct End {
    const char* what;
    std::string environment;
    bool disk_full;
  };
  const End ends[] = {
      {"", "", false},
      {", job.mat not written", last_mat_flush + std::to_string(mat_flushes), true},
      {", names not exchanged", "KRAMOL_NO_EXCHANGE=1", false},
  };
  for (const End& end : ends) {
    ScratchDir counted;
    write_small_job(counted.path());
    const RunResult unfaulted = run_with_fault(counted.path(), end.environment + " KRAMOL_END_STEPS=steps");
    ASSERT_EQ(unfaulted.status, end.disk_full ? 1 : 0) << unfaulted.output;
    const int steps = std::atoi(read_file(counted / "steps").c_str());
    ASSERT_GT(steps, 5) << "the fault library saw no end of the run";
    for (const std::string fault : {"exit", "allocation"}) {
      for (int k = 1; k <= steps; ++k) {
        SCOPED_TRACE(fault + " at step " + std::to_string(k) + end.what);
        ScratchDir dir;
        write_small_job(dir.path());
        write_earlier_outputs(dir.path());
        const RunResult r = run_with_fault(
            dir.path(), end.environment + " KRAMOL_END_FAULT=" + fault + " KRAMOL_END_STEP=" + std::to_string(k));
        EXPECT_TRUE(temporaries_in(dir.path()).empty());
        int earlier = 0;
        for (const char* name : {"j.cif", "j.fcf", "j.mat"}) {
          if (is_earlier(dir.path(), name)) {
            ++earlier;
          } else {
            EXPECT_EQ(timeless(dir / name), timeless(reference / name)) << name;
          }
        }
        if (r.status == 0) {
          EXPECT_FALSE(end.disk_full);
          EXPECT_EQ(earlier, 0);
          if (fault == "exit") {
            EXPECT_NE(r.output.find(installed_line), std::string::npos) << r.output;
          }
          continue;
        }
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(earlier, 3);
        const bool said = r.output.find(kRunEndedEarly) != std::string::npos ||
                          (end.disk_full && r.output.find("\n ** CANNOT WRITE FILE j.mat (No space left on device) **\n") != std::string::npos) ||
                          (fault == "allocation" && std::regex_search(r.output, memory_message));
        EXPECT_TRUE(said) << r.output;
      }
    }
  }
}

}  // namespace
}  // namespace kramol
