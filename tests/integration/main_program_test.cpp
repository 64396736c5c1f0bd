// Whole runs of the program: command line, files, the refinement loop and the end of the run.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string_view>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

// The least instruction file a run accepts: crystal data and one atom, then the given lines.
std::string minimal_job(const std::string& title, const std::string& body) {
  // The body goes after the only atom, C1, so it must bring its own HKLF and END when the run
  // needs them; a test that needs a line before the atom inserts it there. The job has no FVAR
  // line.
  return "TITL " + title + "\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\nSFAC C\nUNIT 1\nC1 1 0.1 0.2 0.3\n" +
         body;
}

// Counts occurrences of `what` in `text`, overlapping ones included, because each search resumes
// one character after the last hit: count("aaa", "aa") is 2.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// With no job name the run prints its banner, help and citation and exits with 0. The echoed
// parameters show the defaults for -a, -b, -c, -g and -m together with the -t2 given. The folder
// staying empty means not even a listing or lock file is made.
TEST(MainProgram, no_job_name_prints_banner_help_and_citation_and_creates_nothing) {
  ScratchDir dir;
  const auto r = run_kramol(dir.path(), "-t2");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("CRYSTAL STRUCTURE REFINEMENT"), std::string::npos);
  EXPECT_NE(r.output.find("\n Command line parameters:  -a50000 -b3000 -c624 -g0 -m0 -t2\n"), std::string::npos);
  EXPECT_NE(r.output.find(" Running  2 threads on"), std::string::npos);
  EXPECT_NE(r.output.find("   Please cite: "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MainProgram, bad_command_lines_exit_with_failure) {
  ScratchDir dir;
  // Each line names a job, so the refusal comes from the option alone, and the output is exactly
  // the message, with no banner before it.
  for (const char* args : {"-c100 j", "-a j", "-a0 j", "-g1 j", "-x5 j", "-t100000 j"}) {
    const auto r = run_kramol(dir.path(), args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.output, " ** Bad command line **\n\n") << args;
  }
  // -m without -g: the banner and help come first.
  const auto r = run_kramol(dir.path(), "-m3 j");
  EXPECT_EQ(r.status, 1);
  // Here the banner is printed before the refusal, and the echo puts the job name ahead of the
  // options.
  EXPECT_NE(r.output.find("Command line parameters: j -a50000"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with(" ** Bad command line **\n\n"));
}

TEST(MainProgram, missing_instruction_file_is_reported_after_the_banner) {
  ScratchDir dir;
  // -b100 is echoed as -b1250. The listing is created before j.ins is opened, while no result file
  // appears.
  const auto r = run_kramol(dir.path(), "-b100 j");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("-b1250"), std::string::npos);
  EXPECT_TRUE(r.output.ends_with("\n ** CANNOT OPEN FILE j.ins (No such file or directory) **\n\n")) << r.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "j.lst"));
  EXPECT_FALSE(std::filesystem::exists(dir / "j.res"));
}

// Three L.S. cycles give three "Least-squares cycle" headers and one final structure-factor pass,
// four passes in all. The final pass must come after cycle 3.
TEST(MainProgram, three_cycles_make_four_passes_and_end_with_profile_and_finishing_lines) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("four passes", "L.S. 3\nHKLF 0\nEND\n"));
  write_file(dir / "j.fin", "left over from an earlier run");
  const auto r = run_kramol(dir.path(), "-t2 j");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string lst = read_file(dir / "j.lst");
  EXPECT_EQ(count(lst, " Least-squares cycle"), 3);
  EXPECT_NE(lst.find("\n Least-squares cycle   3 "), std::string::npos);
  EXPECT_EQ(count(lst, " Final Structure Factor Calculation for  four passes"), 1);
  EXPECT_LT(lst.find(" Least-squares cycle   3"), lst.find(" Final Structure Factor"));
  EXPECT_NE(lst.find("\n Time profile in seconds\n"), std::string::npos);
  EXPECT_NE(lst.find("** WARNING: These times are only approximate"), std::string::npos);
  // The job name is padded to a fixed width, and the elapsed time has two decimals; the same line
  // must appear in the listing and on the console.
  const std::regex finish(R"( \+  j             finished at \d\d:\d\d:\d\d   Total elapsed time: +\d+\.\d\d secs  \+)");
  EXPECT_TRUE(std::regex_search(lst, finish));
  EXPECT_TRUE(std::regex_search(r.output, finish));
  // The console output's last line is a blank followed by 77 plus signs.
  EXPECT_TRUE(r.output.ends_with(std::string(" ") + std::string(77, '+') + "\n"));
  // The stop file of the earlier run is removed at start-up and does not shorten this one.
  EXPECT_FALSE(std::filesystem::exists(dir / "j.fin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "j.fcf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "j.res"));
}

// HKLF 4 makes the run read reflections from j.hkl, which is never written here.
TEST(MainProgram, missing_reflection_file_is_reported) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("x", "HKLF 4\nEND\n"));
  const auto r = run_kramol(dir.path(), "j");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.ends_with("\n ** CANNOT OPEN FILE j.hkl (No such file or directory) **\n\n")) << r.output;
}

TEST(MainProgram, too_much_derivative_storage_for_the_threads_is_refused) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("x", "HKLF 0\n"));
  // sqrt(4) x 8 x 40000 = 640000 > 524000.
  const auto r = run_kramol(dir.path(), "-t4 -b40000 j");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.ends_with(" ** Unable to assign memory **\n\n"));
}

// A result file from an earlier run, which a failed run must leave as it was.
constexpr std::string_view kEarlierResult = "TITL earlier result\nEND\n";

// Returns false at the first folder entry whose name is not listed. Listed names that are absent
// do not count, so this bounds what is left rather than requiring every name; an empty folder
// gives true.
bool only_files_left(const std::filesystem::path& dir, std::initializer_list<std::string_view> names) {
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  }
  return true;
}

// Each case blocks one output with a folder and expects status 1 with the file named and its
// reason.
TEST(MainProgram, a_file_that_cannot_be_written_fails_the_run_and_keeps_the_earlier_result) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"folder in place of the result", [](const ScratchDir& d) { std::filesystem::create_directory(d / "j.res"); },
       "\n ** CANNOT OPEN FILE j.res (Is a directory) **\n"},
      {"folder in place of the result's temporary file",
       [](const ScratchDir& d) { std::filesystem::create_directory(d / "j.res.tmp"); },
       "\n ** CANNOT OPEN FILE j.res.tmp (Is a directory) **\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    write_file(dir / "j.ins", minimal_job("x", "L.S. 2\nHKLF 0\nEND\n"));
    // In the first case j.res is itself the folder, so no earlier result can be written there.
    if (std::string_view(c.what) != "folder in place of the result") write_file(dir / "j.res", std::string(kEarlierResult));
    c.arrange(dir);
    const auto r = run_kramol(dir.path(), "-t1 j");
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << "\n" << r.output;
    // The content check applies only where j.res is still a regular file, which holds in the
    // temporary-file case.
    if (std::filesystem::is_regular_file(dir / "j.res")) {
      EXPECT_EQ(read_file(dir / "j.res"), kEarlierResult) << c.what;
    }
    // symlink_status does not follow a link, so this checks that no regular temporary file of the
    // result is left at that name.
    EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "j.res.tmp"))) << c.what;
  }
}

TEST(MainProgram, a_file_that_cannot_be_opened_is_named_with_the_reason) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string job;  // the job name on the command line
    std::string body;
    std::function<void(const ScratchDir&)> arrange;
    std::string message;
    bool stops_root = true;  // false: permissions that do not hold the super-user
  };
  const std::vector<Case> cases = {
      {"the job's folder a file", "f/j", "L.S. 1\nHKLF 0\nEND\n", [](const ScratchDir& d) { write_file(d / "f", "x\n"); },
       "CANNOT OPEN FILE f/j.lst (Not a directory)"},
      {"a missing include file", "j", "+inc\nL.S. 1\nHKLF 0\nEND\n", [](const ScratchDir&) {},
       "CANNOT OPEN NESTED INPUT FILE inc (No such file or directory)"},
      {"a missing j.fab", "j", "FVAR 1.0\nABIN\nL.S. 1\nHKLF 0\nEND\n", [](const ScratchDir&) {},
       "CANNOT OPEN FILE j.fab (No such file or directory)"},
      {"a job folder without write permission", "j", "L.S. 1\nHKLF 0\nEND\n",
       [](const ScratchDir& d) { fs::permissions(d.path(), static_cast<fs::perms>(0555)); },
       "CANNOT OPEN FILE j.lst (Permission denied)", false},
      {"a j.ins without read permission", "j", "L.S. 1\nHKLF 0\nEND\n",
       [](const ScratchDir& d) { fs::permissions(d / "j.ins", fs::perms::none); },
       "CANNOT OPEN FILE j.ins (Permission denied)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases that rely on permissions are skipped for effective user id 0, since such a run would
    // open the files anyway.
    if (!c.stops_root && ::geteuid() == 0) continue;  // the super-user reads and writes regardless
    ScratchDir dir;
    write_file(dir / "j.ins", minimal_job("x", c.body));
    write_file(dir / "j.res", std::string(kEarlierResult));
    c.arrange(dir);
    // For "f/j" the job's folder is the file f, so the listing f/j.lst cannot be created.
    const auto r = run_kramol(dir.path(), "-t1 " + c.job);
    // Undoes the 0555 case by giving the owner read, write and search again before the checks
    // below run.
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("\n ** " + c.message + " **\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(dir / "j.res"), kEarlierResult);
  }
}

// Five stale temporaries are left, including ones for outputs this run never writes; afterwards
// only the inputs, the three outputs and the lock may remain.
TEST(MainProgram, the_temporaries_left_by_a_killed_run_are_removed_whichever_outputs_the_next_run_writes) {
  ScratchDir dir;
  // The next run writes job.res, job.lst and job.fcf alone: no ACTA, WPDB or MORE -1.
  write_file(dir / "j.ins", minimal_job("x", "L.S. 1\nHKLF 0\nEND\n"));
  for (const char* name : {"j.res.tmp", "j.fcf.tmp", "j.cif.tmp", "j.pdb.tmp", "j.mat.tmp"}) {
    write_file(dir / name, "half an output from a run that was killed");
  }
  const auto r = run_kramol(dir.path(), "-t1 j");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(read_file(dir / "j.res").starts_with("TITL x"));
  EXPECT_TRUE(only_files_left(dir.path(), {"j.ins", "j.lst", "j.res", "j.fcf", "j.lock"}));
}

TEST(MainProgram, a_second_run_of_a_job_in_the_same_folder_stops_and_touches_nothing) {
  ScratchDir dir;
  write_file(dir / "j.ins", minimal_job("x", "L.S. 1\nHKLF 0\nEND\n"));
  write_file(dir / "j.res", std::string(kEarlierResult));
  // This process stands for the first run: it holds the job's lock.
  const int fd = ::open((dir / "j.lock").c_str(), O_RDONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // An editor saves job.ins by renaming a new file over it: the lock does not depend on job.ins.
  write_file(dir / "j.ins.new", minimal_job("edited", "L.S. 1\nHKLF 0\nEND\n"));
  // Renaming replaces j.ins with a different file, so a lock tied to j.ins itself would not stop
  // the second run.
  std::filesystem::rename(dir / "j.ins.new", dir / "j.ins");
  // The first run is writing these: they stay.
  for (const char* name : {"j.res.tmp", "j.cif.tmp"}) write_file(dir / name, "being written");
  const auto r = run_kramol(dir.path(), "j");
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, " ** ANOTHER RUN OF THIS JOB IS ACTIVE IN THIS FOLDER **\n\n");
  EXPECT_EQ(read_file(dir / "j.res"), kEarlierResult);
  EXPECT_EQ(read_file(dir / "j.cif.tmp"), "being written");
  // Besides the refusal message, nothing is created, removed or rewritten, not even the other
  // run's temporaries.
  EXPECT_TRUE(only_files_left(dir.path(), {"j.ins", "j.res", "j.lock", "j.res.tmp", "j.cif.tmp"}));
  // Once the first run has ended, the job runs, and the lock file stays for the next run.
  EXPECT_EQ(run_kramol(dir.path(), "-t1 j").status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "j.lock"));
}

// The content of every input of a job that a run could read, by name (through links).
std::map<std::string, std::string> inputs_of(const ScratchDir& dir) {
  std::map<std::string, std::string> found;
  for (const char* name : {"j.ins", "j.hkl", "j.fab", "inc"}) {
    if (std::filesystem::exists(dir / name)) found[name] = read_file(dir / name);
  }
  return found;
}

TEST(MainProgram, a_listing_linked_to_an_input_either_way_is_refused_and_the_input_kept) {
  namespace fs = std::filesystem;
  const std::string ins = minimal_job("x", "+inc\nL.S. 1\nHKLF 4\nEND\n");
  const std::string hkl = testing::small_reflection_data();
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> arrange;
    std::string message;  // empty: the run succeeds
  };
  // "Moved": the input's content lives at j.lst and the input's name is a link to it.
  const auto moved = [](const ScratchDir& d, const char* name) {
    // The input's content is moved to j.lst and the input's name becomes a link to it, so writing
    // the listing would overwrite the input.
    fs::rename(d / name, d / "j.lst");
    fs::create_symlink("j.lst", d / name);
  };
  const std::vector<Case> cases = {
      {"j.lst a link to j.ins", [](const ScratchDir& d) { fs::create_symlink("j.ins", d / "j.lst"); },
       "CANNOT OPEN FILE j.lst (the same file as j.ins)"},
      {"j.lst a hard link of j.ins", [](const ScratchDir& d) { fs::create_hard_link(d / "j.ins", d / "j.lst"); },
       "CANNOT OPEN FILE j.lst (the same file as j.ins)"},
      {"j.lst a hard link of j.hkl", [](const ScratchDir& d) { fs::create_hard_link(d / "j.hkl", d / "j.lst"); },
       "CANNOT OPEN FILE j.lst (the same file as j.hkl)"},
      {"j.ins a link to j.lst", [&](const ScratchDir& d) { moved(d, "j.ins"); },
       "CANNOT OPEN FILE j.lst (the same file as j.ins)"},
      {"j.hkl a link to j.lst", [&](const ScratchDir& d) { moved(d, "j.hkl"); },
       "CANNOT OPEN FILE j.lst (the same file as j.hkl)"},
      {"j.fab a link to j.lst",
       [&](const ScratchDir& d) {
         write_file(d / "j.fab", "   1   0   0    1.00    0.00\n");
         moved(d, "j.fab");
       },
       "CANNOT OPEN FILE j.lst (the same file as j.fab)"},
      {"j.ins a link to a j.lst not yet made",
       [](const ScratchDir& d) {
         // j.ins becomes a link to a j.lst that does not exist yet, so the clash is found when
         // j.ins is opened and is reported under j.ins.
         fs::remove(d / "j.ins");
         fs::create_symlink("j.lst", d / "j.ins");
       },
       "CANNOT OPEN FILE j.ins (the same file as j.lst)"},
      {"an include file a link to j.lst",
       [](const ScratchDir& d) {
         fs::remove(d / "inc");
         fs::create_symlink("j.lst", d / "inc");
       },
       "CANNOT OPEN NESTED INPUT FILE inc (the same file as j.lst)"},
      {"j.lst a link to a file elsewhere", [](const ScratchDir& d) { fs::create_symlink(d / "elsewhere", d / "j.lst"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_file(dir / "j.ins", ins);
    write_file(dir / "j.hkl", hkl);
    write_file(dir / "inc", "REM included\n");
    write_file(dir / "elsewhere", "not the run's to write\n");
    c.arrange(dir);
    const auto before = inputs_of(dir);
    const auto r = run_kramol(dir.path(), "-t1 j");
    // Whatever the case, every input read before the run, through its links, must be unchanged
    // afterwards.
    for (const auto& [name, content] : before) EXPECT_EQ(read_file(dir / name), content) << name;
    EXPECT_EQ(read_file(dir / "elsewhere"), "not the run's to write\n");
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.output;
      // When j.lst is a link to a file outside the job, the run succeeds and j.lst ends as a
      // regular file. With the unchanged "elsewhere" checked above, this shows the link was
      // replaced rather than written through.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "j.lst")));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.output.find("\n ** " + c.message + " **\n"), std::string::npos) << r.output;
      // A refused listing stops the run before any result file is made.
      EXPECT_FALSE(fs::exists(dir / "j.res"));
    }
  }
}

TEST(MainProgram, an_input_that_is_no_regular_file_or_cannot_be_read_is_refused_at_once) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> arrange;
    std::string message;
  };
  // ASSERT inside a lambda only returns from the lambda, and the failure is still recorded.
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); };
  const std::vector<Case> cases = {
      {"j.ins a named pipe", [&](const ScratchDir& d) { fs::remove(d / "j.ins"); fifo(d / "j.ins"); },
       "CANNOT OPEN FILE j.ins (not a regular file)"},
      {"j.hkl a named pipe", [&](const ScratchDir& d) { fifo(d / "j.hkl"); }, "CANNOT OPEN FILE j.hkl (not a regular file)"},
      {"j.hkl a link to /dev/zero", [](const ScratchDir& d) { fs::create_symlink("/dev/zero", d / "j.hkl"); },
       "CANNOT OPEN FILE j.hkl (not a regular file)"},
      {"j.hkl a folder", [](const ScratchDir& d) { fs::create_directory(d / "j.hkl"); },
       "CANNOT OPEN FILE j.hkl (not a regular file)"},
      {"j.hkl a socket",
       [](const ScratchDir& d) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (d / "j.hkl").string();
         // sun_path must hold the path plus a terminating zero byte; the zero-initialised address
         // provides that byte when the path is strictly shorter.
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::copy(path.begin(), path.end(), address.sun_path);
         // bind creates the socket file at j.hkl, and it stays after the descriptor is closed.
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         ::close(s);
       },
       "CANNOT OPEN FILE j.hkl (not a regular file)"},
      {"j.fab a named pipe", [&](const ScratchDir& d) { fifo(d / "j.fab"); }, "CANNOT OPEN FILE j.fab (not a regular file)"},
      // Reading the program's own memory from its start fails: a read error, not the end of the data.
      {"j.hkl failing to read", [](const ScratchDir& d) { fs::create_symlink("/proc/self/mem", d / "j.hkl"); },
       "CANNOT READ FILE j.hkl (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    // The j.fab cases need ABIN before L.S. so that the run opens j.fab at all.
    const std::string abin = std::string(c.what).starts_with("j.fab") ? "FVAR 1.0\nABIN\n" : "";
    write_file(dir / "j.ins", minimal_job("x", abin + "L.S. 1\nHKLF 4\nEND\n"));
    write_file(dir / "j.res", std::string(kEarlierResult));
    c.arrange(dir);
    // A normal j.hkl is written only where nothing, not even a dangling link, already has that
    // name. This lets the j.ins and j.fab cases fail on their own file.
    if (!fs::exists(fs::symlink_status(dir / "j.hkl"))) write_file(dir / "j.hkl", testing::small_reflection_data());
    const auto r = run_kramol(dir.path(), "-t1 j");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("\n ** " + c.message + " **\n"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(dir / "j.res"), kEarlierResult);
    // j.fab is listed for the cases that create it; in the others its absence does not matter.
    EXPECT_TRUE(only_files_left(dir.path(), {"j.ins", "j.hkl", "j.fab", "j.res", "j.lst", "j.lock"}));
  }
}

TEST(MainProgram, numbers_out_of_range_or_not_numbers_are_named) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CELL 0.71073 1e308 10 10 90 90 90", "NUMBER OUT OF RANGE: 1E308"},
      {"CELL 0.71073 10 10 10 90 90 nan", "NOT A NUMBER: NAN"},
      {"FVAR inf", "NOT A NUMBER: INF"},
      {"FVAR -Infinity", "NOT A NUMBER: -INFINITY"},
      {"WGHT 0.1 1.5e-50", "NUMBER OUT OF RANGE: 1.5E-50"},
      {"TEMP 1E2", "EXPONENT NOT ALLOWED IN NUMBER: 1E2"},
      {"L.S. 4 " + std::string(40, '9'), "NUMBER OUT OF RANGE: " + std::string(40, '9')},
      {"PART 2d1", "EXPONENT NOT ALLOWED IN NUMBER: 2D1"},
      // Integer fields and codes beyond their range, which were once narrowed: a run without a
      // cycle, or an atom parameter taken for a site-symmetry constraint.
      {"L.S. 2147483648", "NUMBER OUT OF RANGE IN L.S.: 2147483648"},
      {"CGLS -2147483648", "NUMBER OUT OF RANGE IN CGLS: -2147483648"},
      {"C1 1 0.1 4294967296 0.3", "NUMBER OUT OF RANGE IN ATOM C1: 4294967296"},
      {"C1 1 0.1 0.2 0.3 11 0.05 4294967296 0.05 0 0 0", "NUMBER OUT OF RANGE IN ATOM C1: 4294967296"},
  };
  for (const auto& [line, message] : cases) {
    ScratchDir dir;
    // The body's HKLF 0 means no reflection file is needed, so only the bad number can fail the
    // run.
    std::string ins = minimal_job("x", "HKLF 0\nEND\n");
    // The bad line replaces its keyword's line of the job, or goes before the atom.
    const std::string keyword = line.substr(0, line.find(' '));
    // The search needs a preceding line end and a following blank. "CELL ..." therefore replaces
    // the CELL line and "C1 ..." the atom line, while "FVAR inf" or "L.S. 4 ..." find no such line
    // and go before C1.
    if (const auto at = ins.find("\n" + keyword + " "); at != std::string::npos) {
      // Replaces the text from just after the line end up to the next line end, keeping both line
      // ends.
      ins.replace(at + 1, ins.find('\n', at + 1) - at - 1, line);
    } else {
      ins.insert(ins.find("C1 "), line + "\n");
    }
    write_file(dir / "j.ins", ins);
    write_file(dir / "j.res", std::string(kEarlierResult));
    const auto r = run_kramol(dir.path(), "-t1 j");
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_NE(r.output.find("\n ** " + message + " **\n"), std::string::npos) << line << "\n" << r.output;
    EXPECT_EQ(read_file(dir / "j.res"), kEarlierResult) << line;
  }
}

TEST(MainProgram, a_byte_order_mark_before_the_first_instruction_is_skipped) {
  ScratchDir dir;
  // The three bytes of the mark go before TITL, at the very start of the file.
  write_file(dir / "j.ins", "\xEF\xBB\xBF" + minimal_job("marked", "L.S. 1\nHKLF 0\nEND\n"));
  const auto r = run_kramol(dir.path(), "-t1 j");
  EXPECT_EQ(r.status, 0) << r.output;
  // The title copied to the result file shows the first instruction was read as TITL with the mark
  // removed.
  EXPECT_TRUE(read_file(dir / "j.res").starts_with("TITL marked"));
}

}  // namespace
}  // namespace kramol
