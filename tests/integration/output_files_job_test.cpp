// The output files of a whole run: temporary files created afresh beside the job (a link planted at
// a temporary name is never written through), the permissions of the files a run replaces, a run
// stopped by a signal, which removes its temporary files and keeps the earlier outputs, and a run
// that meets a file-size limit, which fails with the file named.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExample = fs::path(KRAMOL_SOURCE_DIR) / "examples" / "amine";

// The example job with its L.S. count replaced and the given lines before ACTA; ACTA makes job.cif
// and MORE -1 job.mat, so that every kind of output is replaced.
void write_example_job(const fs::path& dir, int cycles, const std::string& extra = "") {
  std::string ins = read_file(kExample / "amine.ins");
  const std::regex ls(R"(\nL\.S\. +\d+\n)");
  ins = std::regex_replace(ins, ls, "\nL.S. " + std::to_string(cycles) + "\nMORE -1\nWPDB 1\n" + extra);
  write_file(dir / "amine.ins", ins);
  fs::copy_file(kExample / "amine.hkl", dir / "amine.hkl");
}

// Files that a run may create but that the tests below leave out of their comparisons.
bool temporary(const fs::path& p) { return p.filename().string().ends_with(".tmp"); }

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (temporary(entry.path())) found.push_back(entry.path().filename().string());
  }
  return found;
}

const std::vector<std::string> kReplacedOutputs = {"amine.res", "amine.fcf", "amine.cif", "amine.pdb", "amine.mat"};

TEST(OutputFiles, links_planted_at_the_temporary_names_are_replaced_not_written_through) {
  ScratchDir dir, elsewhere;
  write_example_job(dir.path(), 1);
  std::vector<fs::path> targets;
  for (const std::string& name : kReplacedOutputs) {
    const fs::path target = elsewhere / (name + ".target");
    write_file(target, "not the run's to write\n");
    fs::create_symlink(target, dir / (name + ".tmp"));
    targets.push_back(target);
  }
  const auto r = run_kramol(dir.path(), "-t2 amine");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const fs::path& target : targets) EXPECT_EQ(read_file(target), "not the run's to write\n") << target;
  for (const std::string& name : kReplacedOutputs) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / name))) << name;
    EXPECT_GT(fs::file_size(dir / name), 0u) << name;
  }
  EXPECT_TRUE(read_file(dir / "amine.cif").find("data_amine") != std::string::npos);
  EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(OutputFiles, replaced_outputs_keep_their_permissions) {
  ScratchDir dir;
  write_example_job(dir.path(), 1);
  const std::vector<std::pair<std::string, fs::perms>> modes = {
      {"amine.res", static_cast<fs::perms>(0600)}, {"amine.fcf", static_cast<fs::perms>(0640)},
      {"amine.cif", static_cast<fs::perms>(0600)}, {"amine.pdb", static_cast<fs::perms>(0444)},
      {"amine.mat", static_cast<fs::perms>(0660)}, {"amine.lst", static_cast<fs::perms>(0600)}};
  for (const auto& [name, mode] : modes) {
    write_file(dir / name, "earlier\n");
    fs::permissions(dir / name, mode);
  }
  const auto r = run_kramol(dir.path(), "-t2 amine");
  ASSERT_EQ(r.status, 0) << r.output;
  for (const auto& [name, mode] : modes) {
    EXPECT_NE(read_file(dir / name), "earlier\n") << name;
    EXPECT_EQ(fs::status(dir / name).permissions(), mode) << name;
  }
}

// Starts kramol in `dir` with its console in console.out; returns the process id.
pid_t start_kramol(const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const fs::path out = dir / "console.out";
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) ::_exit(127);
    ::dup2(::fileno(stdout), STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(KRAMOL_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KRAMOL_BINARY, argv.data());
    ::_exit(127);
  }
  return pid;
}

TEST(OutputFiles, a_run_stopped_by_a_signal_removes_its_temporaries_and_keeps_the_earlier_outputs) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    ScratchDir dir;
    // Enough cycles that the run is still refining when the signal comes.
    write_example_job(dir.path(), 5000);
    for (const std::string& name : kReplacedOutputs) write_file(dir / name, "earlier " + name + "\n");
    const pid_t pid = start_kramol(dir.path(), {"-t2", "amine"});
    ASSERT_GT(pid, 0);
    // Mid-run: the second least-squares cycle has been listed, so job.res has been replaced once
    // and every other output is still being written to its temporary file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(dir / "amine.lst").find(" Least-squares cycle   3") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(temporaries_in(dir.path()).empty()) << "the run is not writing its outputs";
    ::kill(pid, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_NE(read_file(dir / "console.out").find("\n ** RUN STOPPED BY SIGNAL " + std::to_string(signal_number) + " **\n"),
              std::string::npos);
    EXPECT_TRUE(temporaries_in(dir.path()).empty()) << temporaries_in(dir.path()).front();
    for (const char* name : {"amine.fcf", "amine.cif", "amine.mat"}) {
      EXPECT_EQ(read_file(dir / name), "earlier " + std::string(name) + "\n") << name;
    }
    // job.res and job.pdb are replaced at every pass by complete content only: the model of a
    // pass up to its HKLF line.
    const std::string res = read_file(dir / "amine.res");
    EXPECT_TRUE(res.find("TITL amine\n") != std::string::npos && res.find("\nHKLF 4") != std::string::npos) << res;
    EXPECT_NE(read_file(dir / "amine.pdb").find("\nEND"), std::string::npos);
  }
}

TEST(OutputFiles, a_file_size_limit_fails_the_run_with_the_file_named_and_keeps_the_earlier_outputs) {
  struct Case {
    rlim_t limit_bytes;
    std::string failed;                // the file named in the message
    std::vector<std::string> kept;     // earlier outputs still as they were
  };
  // A small limit stops the listing before the first pass; a larger one the correlation matrix
  // after the first cycle (the result and PDB files are replaced by every complete pass).
  const std::vector<Case> cases = {
      {6000, "amine.lst", kReplacedOutputs},
      {64 * 1024, "amine.mat", {"amine.fcf", "amine.cif", "amine.mat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit_bytes);
    ScratchDir dir;
    write_example_job(dir.path(), 1);
    for (const std::string& name : kReplacedOutputs) write_file(dir / name, "earlier " + name + "\n");
    testing::RunResult r;
    {
      testing::FileSizeLimit limit(c.limit_bytes);
      r = run_kramol(dir.path(), "-t2 amine");
    }
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("\n ** CANNOT WRITE FILE " + c.failed + " (File too large) **\n"), std::string::npos) << r.output;
    for (const std::string& name : c.kept) EXPECT_EQ(read_file(dir / name), "earlier " + name + "\n") << name;
    EXPECT_TRUE(temporaries_in(dir.path()).empty()) << temporaries_in(dir.path()).front();
  }
}

}  // namespace
}  // namespace kramol
