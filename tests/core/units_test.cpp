// File units: scratch records, rewinding and rewriting, files replaced only by complete content,
// output files created afresh, the permissions of a replaced file, signals, and inputs: the files
// refused, and read errors told from the end of the file.
#include "core/units.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace kramol {
namespace {

TEST(Units, scratch_records_read_back_whole_and_in_order) {
  Units u;
  ASSERT_TRUE(u.open_scratch(kUnitScratch8));
  const std::array<std::int32_t, 3> h{1, -2, 3};
  const std::array<float, 2> fo{10.5f, 0.25f};
  u.write_record(kUnitScratch8, {record_field(h.data(), h.size()), record_field(fo.data(), fo.size())});
  const std::array<std::int32_t, 3> h2{7, 8, 9};
  u.write_record(kUnitScratch8, {record_field(h2.data(), h2.size())});
  u.rewind(kUnitScratch8);

  std::array<std::int32_t, 3> h_in{};
  std::array<float, 2> fo_in{};
  ASSERT_TRUE(u.read_record(kUnitScratch8, {record_field_out(h_in.data(), 3), record_field_out(fo_in.data(), 2)}));
  EXPECT_EQ(h_in, h);
  EXPECT_EQ(fo_in, fo);
  ASSERT_TRUE(u.read_record(kUnitScratch8, {record_field_out(h_in.data(), 3)}));
  EXPECT_EQ(h_in, h2);
  EXPECT_FALSE(u.read_record(kUnitScratch8, {record_field_out(h_in.data(), 3)}));

  // Writing after a rewind ends the unit at the new record.
  u.rewind(kUnitScratch8);
  u.write_record(kUnitScratch8, {record_field(h2.data(), 3)});
  EXPECT_EQ(u.record_count(kUnitScratch8), 1u);
}

TEST(Units, rewound_output_is_rewritten_without_stale_lines) {
  testing::ScratchDir dir;
  Units u;
  ASSERT_TRUE(u.create(kUnitFcf, (dir / "a.fcf").string()));
  u.write_line(kUnitFcf, "a long first version");
  u.write_line(kUnitFcf, "second line");
  u.rewind(kUnitFcf);
  u.write_line(kUnitFcf, "new");
  u.close(kUnitFcf);
  EXPECT_EQ(testing::read_file(dir / "a.fcf"), "new\n");
}

TEST(Units, replace_on_commit_keeps_the_previous_file_until_content_is_complete) {
  testing::ScratchDir dir;
  const auto res = dir / "job.res";
  testing::write_file(res, "previous\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    EXPECT_EQ(testing::read_file(res), "previous\n");
    u.write_line(kUnitRes, "pass 1");
    u.rewind(kUnitRes);  // the pass is complete
    EXPECT_EQ(testing::read_file(res), "pass 1\n");
    u.write_line(kUnitRes, "pass 2, cut short");
    // The final pass is not rewound: closing at the end of the run commits it...
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(res), "pass 2, cut short\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "pass 1");
    u.rewind(kUnitRes);
    // ...but an empty rewrite never replaces complete content...
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(res), "pass 1\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "pass 2 of a run that never reaches its end");
    // ...and units that go without the end of the run (a library's exit) install nothing,
  }
  EXPECT_EQ(testing::read_file(res), "pass 1\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "pass 2 of a run that failed while writing it");
    // ...nor does the end of a failed run.
    u.mark_run_failed();
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(res), "pass 1\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "final model");
    u.mark_whole(kUnitRes);
    u.write_line(kUnitRes, "tail, cut short");
    // A content marked whole is installed by a failed run too, with what follows it...
    u.mark_run_failed();
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(res), "final model\ntail, cut short\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "final model of a run that never reaches its end");
    u.mark_whole(kUnitRes);
    // ...but not by units that go without the end of the run.
  }
  EXPECT_EQ(testing::read_file(res), "final model\ntail, cut short\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "job.res") << "temporary file left behind";
  }
}

TEST(Units, replace_on_success_keeps_the_previous_file_only_after_a_failed_run) {
  testing::ScratchDir dir;
  const auto cif = dir / "job.cif";
  testing::write_file(cif, "previous\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitCif, cif.string(), CreateMode::kReplaceOnSuccess));
    u.write_line(kUnitCif, "data_job, rewritten");
    u.rewind(kUnitCif);  // a rewind commits nothing before the end of the run
    u.write_line(kUnitCif, "data_job, cut short by an error");
    u.mark_run_failed();
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(cif), "previous\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitCif, cif.string(), CreateMode::kReplaceOnSuccess));
    u.write_line(kUnitCif, "data_job");
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(cif), "data_job\n");
  {
    // Nothing written is still this run's result (a reflection list with no lines).
    Units u;
    ASSERT_TRUE(u.create(kUnitCif, cif.string(), CreateMode::kReplaceOnSuccess));
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(cif), "");
  EXPECT_TRUE(std::filesystem::exists(cif));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "job.cif") << "temporary file left behind";
  }
}

TEST(Units, write_failures_name_the_file_and_the_reason_and_never_replace_the_file) {
  testing::ScratchDir dir;
  {
    // A file-size limit: the failure shows at the flush, and is reported once.
    const auto lst = dir / "job.lst";
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    {
      testing::FileSizeLimit limit(4);
      Units u;
      ASSERT_TRUE(u.create(kUnitLst, lst.string()));
      u.write_line(kUnitLst, "listing");
      EXPECT_FALSE(u.flush(kUnitLst));
      EXPECT_FALSE(u.close(kUnitLst));
      EXPECT_EQ(u.take_write_failures(), std::vector<std::string>{"CANNOT WRITE FILE " + lst.string() + " (File too large)"});
      EXPECT_TRUE(u.take_write_failures().empty());
    }
    std::signal(SIGXFSZ, previous_handler);
    std::filesystem::remove(lst);
  }
  {
    // The name became a folder while the content was written: the rename fails at the commit.
    const auto res = dir / "job.res";
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "pass 1");
    std::filesystem::create_directory(res);
    EXPECT_FALSE(u.rewind(kUnitRes));
    u.write_line(kUnitRes, "pass 2");
    EXPECT_FALSE(u.close(kUnitRes));
    EXPECT_EQ(u.take_write_failures(), std::vector<std::string>{"CANNOT WRITE FILE " + res.string() + " (Is a directory)"});
    EXPECT_FALSE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    EXPECT_FALSE(std::filesystem::exists(dir / "job.res.tmp"));
  }
}

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Units, a_write_failure_of_a_replaced_file_keeps_the_earlier_one) {
  // A file-size limit makes the write fail as a full disk would (EFBIG instead of SIGXFSZ).
  testing::ScratchDir dir;
  const auto res = dir / "job.res";
  testing::write_file(res, "earlier\n");
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  {
    testing::FileSizeLimit limit(4096);
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    for (int k = 0; k < 1000; ++k) u.write_line(kUnitRes, "a line of the result file, too long a file in all");
    EXPECT_FALSE(u.close(kUnitRes));
    EXPECT_EQ(u.take_write_failures(), std::vector<std::string>{"CANNOT WRITE FILE " + res.string() + " (File too large)"});
  }
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(testing::read_file(res), "earlier\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.res"});
}

// The end of a run installs its outputs all or none: every one is written out before any is
// renamed, and a rename that fails part-way puts back what the ones before it replaced. A failed
// run installs the final model (job.res and job.pdb marked whole) alone, and only when neither
// of them failed.
TEST(Units, the_end_of_a_run_installs_its_outputs_all_or_none) {
  struct Case {
    const char* what;
    std::string large;  // this file's content reaches the disk only at its last flush, past a size limit
    std::function<void(const fs::path& dir)> interfere;  // once the content is written
    std::string failed, reason;  // the file named in the failure, and why
    std::vector<std::string> installed;
  };
  const std::vector<std::string> all = {"job.cif", "job.res", "job.fcf", "job.pdb", "job.mat"};
  const std::vector<Case> cases = {
      {"nothing fails", "", [](const fs::path&) {}, "", "", all},
      {"the last flush of job.fcf fails", "job.fcf", [](const fs::path&) {}, "job.fcf", "File too large", {"job.res", "job.pdb"}},
      {"the last flush of job.pdb fails", "job.pdb", [](const fs::path&) {}, "job.pdb", "File too large", {}},
      {"the last rename fails", "", [](const fs::path& d) { fs::create_directory(d / "job.mat"); }, "job.mat",
       "Is a directory", {}},
  };
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScratchDir dir;
    // job.fcf and job.mat are new names: putting them back removes them.
    for (const char* name : {"job.res", "job.pdb", "job.cif"}) testing::write_file(dir / name, "earlier " + std::string(name) + "\n");
    const auto content = [&](const std::string& name) {
      return name == c.large ? std::string(8000, 'x') + "\n" : "new " + name + "\n";
    };
    {
      Units u;
      const std::array<std::pair<int, CreateMode>, 5> units = {{{kUnitCif, CreateMode::kReplaceOnSuccess},
                                                               {kUnitRes, CreateMode::kReplaceOnCommit},
                                                               {kUnitFcf, CreateMode::kReplaceOnSuccess},
                                                               {kUnitPdb, CreateMode::kReplaceOnCommit},
                                                               {kUnitMat, CreateMode::kReplaceOnSuccess}}};
      for (std::size_t k = 0; k < units.size(); ++k) {
        const auto [unit, mode] = units[k];
        ASSERT_TRUE(u.create(unit, (dir / all[k]).string(), mode));
        const std::string text = content(all[k]);
        u.write_line(unit, text.substr(0, text.size() - 1));
        u.mark_whole(unit);
      }
      c.interfere(dir.path());
      testing::FileSizeLimit limit(c.large.empty() ? RLIM_INFINITY : 4096);
      EXPECT_EQ(u.close_all(), c.failed.empty());
      const std::vector<std::string> failures = u.take_write_failures();
      if (c.failed.empty()) {
        EXPECT_TRUE(failures.empty());
      } else {
        EXPECT_EQ(failures, std::vector<std::string>{"CANNOT WRITE FILE " + (dir / c.failed).string() + " (" + c.reason + ")"});
      }
    }
    for (const std::string& name : all) {
      const bool installed = std::find(c.installed.begin(), c.installed.end(), name) != c.installed.end();
      if (installed) {
        EXPECT_EQ(testing::read_file(dir / name), content(name)) << name;
      } else if (name == "job.res" || name == "job.pdb" || name == "job.cif") {
        EXPECT_EQ(testing::read_file(dir / name), "earlier " + name + "\n") << name;
      } else {
        EXPECT_FALSE(fs::is_regular_file(dir / name)) << name;
      }
    }
    for (const std::string& name : names_in(dir.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  }
  std::signal(SIGXFSZ, previous_handler);
}

TEST(Units, an_output_file_is_created_afresh_never_through_what_has_its_name) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& target)> plant;
  };
  const std::vector<Case> cases = {
      {"symbolic link", [](const fs::path& t, const fs::path& target) { fs::create_symlink(target, t); }},
      {"hard link", [](const fs::path& t, const fs::path& target) { fs::create_hard_link(target, t); }},
      {"dangling link", [](const fs::path& t, const fs::path& target) { fs::create_symlink(target.string() + ".none", t); }},
      {"file of a killed run", [](const fs::path& t, const fs::path&) { testing::write_file(t, "half a result\n"); }},
  };
  // A file written in place meets what was planted at its own name; a replaced file at the name
  // of its temporary.
  for (CreateMode mode : {CreateMode::kDirect, CreateMode::kReplaceOnCommit, CreateMode::kReplaceOnSuccess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(static_cast<int>(mode)));
      testing::ScratchDir dir, elsewhere;
      const auto out = dir / "job.cif";
      const auto target = elsewhere / "precious";
      testing::write_file(target, "precious\n");
      c.plant(mode == CreateMode::kDirect ? out : dir / "job.cif.tmp", target);
      {
        Units u;
        ASSERT_TRUE(u.create(kUnitCif, out.string(), mode));
        u.write_line(kUnitCif, "data_job");
        u.close_all();
      }
      EXPECT_EQ(testing::read_file(target), "precious\n");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
      EXPECT_EQ(testing::read_file(out), "data_job\n");
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.cif"});
    }
  }
  // A folder in the temporary's place is named when the file cannot be made.
  testing::ScratchDir dir;
  fs::create_directory(dir / "job.res.tmp");
  Units u;
  EXPECT_FALSE(u.create(kUnitRes, (dir / "job.res").string(), CreateMode::kReplaceOnCommit));
  EXPECT_EQ(u.unopened_path(), (dir / "job.res.tmp").string());
}

TEST(Units, a_temporary_that_another_program_replaced_or_removed_is_neither_renamed_nor_removed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& temporary)> interfere;
    std::string reason;
    bool other_file_left;
  };
  const std::vector<Case> cases = {
      {"another file renamed over it",
       [](const fs::path& t) {
         testing::write_file(t.string() + ".new", "another run's\n");
         fs::rename(t.string() + ".new", t);
       },
       "replaced by another program", true},
      {"removed", [](const fs::path& t) { fs::remove(t); }, "No such file or directory", false},
  };
  for (CreateMode mode : {CreateMode::kReplaceOnCommit, CreateMode::kReplaceOnSuccess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      testing::ScratchDir dir;
      const auto res = dir / "job.res";
      const auto temporary = dir / "job.res.tmp";
      testing::write_file(res, "earlier\n");
      {
        Units u;
        ASSERT_TRUE(u.create(kUnitRes, res.string(), mode));
        u.write_line(kUnitRes, "this run's");
        c.interfere(temporary);
        EXPECT_FALSE(u.close(kUnitRes));
        EXPECT_EQ(u.take_write_failures(),
                  std::vector<std::string>{"CANNOT WRITE FILE " + temporary.string() + " (" + c.reason + ")"});
      }
      EXPECT_EQ(testing::read_file(res), "earlier\n");
      if (c.other_file_left) {
        EXPECT_EQ(testing::read_file(temporary), "another run's\n");
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
      }
    }
  }
}

TEST(Units, a_replacing_file_keeps_the_permissions_of_the_file_it_replaces) {
  const mode_t umask_now = ::umask(022);
  for (const mode_t mode : {0600, 0640, 0444, 0755}) {
    for (CreateMode create_mode : {CreateMode::kReplaceOnCommit, CreateMode::kReplaceOnSuccess}) {
      SCOPED_TRACE(mode);
      testing::ScratchDir dir;
      const auto res = dir / "job.res";
      testing::write_file(res, "earlier\n");
      fs::permissions(res, static_cast<fs::perms>(mode));
      {
        Units u;
        ASSERT_TRUE(u.create(kUnitRes, res.string(), create_mode));
        u.write_line(kUnitRes, "pass 1");
        u.rewind(kUnitRes);
        u.write_line(kUnitRes, "pass 2");
        u.close_all();
      }
      EXPECT_EQ(testing::read_file(res), "pass 2\n");
      EXPECT_EQ(static_cast<mode_t>(fs::status(res).permissions()), mode);
    }
  }
  // A new file gets what the umask leaves of 0666, as any new file does.
  testing::ScratchDir dir;
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, (dir / "job.res").string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "first");
    u.close_all();
  }
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir / "job.res").permissions()), 0644u);
  ::umask(umask_now);
}

TEST(Units, dropped_content_never_replaces_the_earlier_file) {
  testing::ScratchDir dir;
  const auto res = dir / "job.res";
  testing::write_file(res, "earlier\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "start model, not wanted");
    EXPECT_TRUE(u.drop_content(kUnitRes));
    EXPECT_EQ(testing::read_file(res), "earlier\n");
    u.mark_run_failed();  // the run ends before anything else is written
    u.close_all();
  }
  EXPECT_EQ(testing::read_file(res), "earlier\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.res"});
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "start model");
    u.drop_content(kUnitRes);
    u.write_line(kUnitRes, "after cycle 1");
    u.rewind(kUnitRes);
    EXPECT_EQ(testing::read_file(res), "after cycle 1\n");
  }
}

TEST(Units, a_discarded_file_keeps_its_earlier_content_or_stays_absent) {
  testing::ScratchDir dir;
  const auto fcf = dir / "job.fcf";
  for (const CreateMode mode : {CreateMode::kReplaceOnSuccess, CreateMode::kReplaceOnCommit}) {
    testing::write_file(fcf, "earlier\n");
    Units u;
    ASSERT_TRUE(u.create(kUnitFcf, fcf.string(), mode));
    u.write_line(kUnitFcf, "not wanted");
    EXPECT_TRUE(u.discard(kUnitFcf));
    u.write_line(kUnitFcf, "after the discard");  // the unit is closed and takes nothing
    EXPECT_TRUE(u.close_all());
    EXPECT_EQ(testing::read_file(fcf), "earlier\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"job.fcf"});
  }
  std::filesystem::remove(fcf);
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitFcf, fcf.string(), CreateMode::kReplaceOnSuccess));
    EXPECT_TRUE(u.discard(kUnitFcf));
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(UnitsDeathTest, a_stop_signal_removes_the_temporaries_and_keeps_the_earlier_files) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    testing::ScratchDir dir;
    testing::write_file(dir / "job.res", "earlier result\n");
    testing::write_file(dir / "job.fcf", "earlier reflection list\n");
    EXPECT_EXIT(
        {
          remove_temporaries_on_stop_signals();
          Units u;
          u.create(kUnitRes, (dir / "job.res").string(), CreateMode::kReplaceOnCommit);
          u.create(kUnitFcf, (dir / "job.fcf").string(), CreateMode::kReplaceOnSuccess);
          u.create(kUnitPdb, (dir / "job.pdb").string(), CreateMode::kReplaceOnCommit);
          u.write_line(kUnitRes, "half a result");
          u.write_line(kUnitFcf, "half a list");
          u.flush_all();
          std::raise(signal_number);
        },
        ::testing::KilledBySignal(signal_number), "");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"job.fcf", "job.res"}));
    EXPECT_EQ(testing::read_file(dir / "job.res"), "earlier result\n");
    EXPECT_EQ(testing::read_file(dir / "job.fcf"), "earlier reflection list\n");
  }
}

// A library that ends the process by exit() in the middle of a run, even with status 0: the
// temporaries go, job.res keeps its last per-cycle content, job.cif its earlier content, and the
// listing, written in place, keeps what was written with the console line after it.
TEST(UnitsDeathTest, an_exit_before_the_end_of_the_run_installs_no_output_and_fails) {
  // The child shares this process's folder (a re-executed test would make another).
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const auto end : {+[] { std::exit(0); }, +[] { std::quick_exit(0); }}) {
    testing::ScratchDir dir;
    testing::write_file(dir / "job.res", "earlier result\n");
    testing::write_file(dir / "job.cif", "earlier cif\n");
    EXPECT_EXIT(
        {
          ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads the console there
          install_no_outputs_at_exit();
          Units& u = units();
          u.create(kUnitLst, (dir / "job.lst").string());
          u.create(kUnitRes, (dir / "job.res").string(), CreateMode::kReplaceOnCommit);
          u.create(kUnitCif, (dir / "job.cif").string(), CreateMode::kReplaceOnSuccess);
          u.write_line(kUnitLst, "listing");
          u.write_line(kUnitRes, "after cycle 1");
          u.rewind(kUnitRes);
          u.write_line(kUnitRes, "after cycle 2, not complete");
          u.write_line(kUnitCif, "data_job");
          u.flush_all();
          end();
        },
        ::testing::ExitedWithCode(1), "\n \\*\\* RUN ENDED BEFORE ITS END - EARLIER OUTPUT FILES KEPT \\*\\*\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"job.cif", "job.lst", "job.res"}));
    EXPECT_EQ(testing::read_file(dir / "job.res"), "after cycle 1\n");
    EXPECT_EQ(testing::read_file(dir / "job.cif"), "earlier cif\n");
    EXPECT_EQ(testing::read_file(dir / "job.lst"), "listing\n\n" + std::string(kMsgRunEndedEarly) + "\n");
  }
}

TEST(Units, input_lines_lose_their_line_ends_and_missing_files_fail) {
  testing::ScratchDir dir;
  testing::write_file(dir / "in.ins", "\xEF\xBB\xBFTITL x\r\n\nlast");  // a byte-order mark is no text
  Units u;
  // A file that cannot be opened or created says why, in the system's words.
  EXPECT_FALSE(u.open_existing(kUnitIns, (dir / "missing.ins").string()));
  EXPECT_EQ(u.refusal(), "No such file or directory");
  EXPECT_FALSE(u.open_existing(kUnitIns, dir.path().string()));  // a folder is not a file
  EXPECT_EQ(u.refusal(), "not a regular file");
  EXPECT_FALSE(u.open_existing(kUnitIns, (dir / "in.ins" / "x").string()));
  EXPECT_EQ(u.refusal(), "Not a directory");
  EXPECT_FALSE(u.create(kUnitLst, (dir / "gone" / "job.lst").string()));
  EXPECT_EQ(u.refusal(), "No such file or directory");
  EXPECT_FALSE(u.create(kUnitFcf, (dir / "gone" / "job.fcf").string(), CreateMode::kReplaceOnSuccess));
  EXPECT_EQ(u.unopened_path(), (dir / "gone" / "job.fcf.tmp").string());
  EXPECT_EQ(u.refusal(), "No such file or directory");
  EXPECT_FALSE(u.create(kUnitLst, dir.path().string()));
  EXPECT_EQ(u.refusal(), "Is a directory");
  ASSERT_TRUE(u.open_existing(kUnitIns, (dir / "in.ins").string()));
  std::string line;
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "TITL x");
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(u.read_line(kUnitIns, line));
  EXPECT_FALSE(u.has_write_failures());  // the end of the file is no failure
  u.rewind(kUnitIns);
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "TITL x");
}

TEST(Units, a_failed_read_is_reported_never_taken_for_the_end_of_the_file) {
  // A process's own memory read from offset 0 is a regular file whose read fails (EIO).
  const std::string failing = "/proc/self/mem";
  const std::string failure = "CANNOT READ FILE " + failing + " (Input/output error)";
  std::string line;
  {
    Units u;
    std::vector<std::string> reported;
    u.set_read_failure_handler([&](const std::string& message) { reported.push_back(message); });
    ASSERT_TRUE(u.open_existing(kUnitHkl, failing));
    EXPECT_FALSE(u.read_line(kUnitHkl, line));
    EXPECT_EQ(reported, std::vector<std::string>{failure});
  }
  // Without a handler the failure is kept and fails the run at its end.
  Units u;
  ASSERT_TRUE(u.open_existing(kUnitHkl, failing));
  EXPECT_FALSE(u.read_line(kUnitHkl, line));
  EXPECT_EQ(u.take_write_failures(), std::vector<std::string>{failure});
}

TEST(Units, an_input_that_this_run_is_writing_is_refused_and_the_output_named) {
  testing::ScratchDir dir;
  const auto lst = dir / "job.lst", res = dir / "job.res", ins = dir / "job.ins", hkl = dir / "job.hkl";
  Units u;
  ASSERT_TRUE(u.create(kUnitLst, lst.string()));
  ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
  fs::create_symlink(lst, ins);
  fs::create_hard_link(dir / "job.res.tmp", hkl);
  EXPECT_FALSE(u.open_existing(kUnitIns, ins.string()));
  EXPECT_EQ(u.refusal(), "the same file as " + lst.string());
  EXPECT_FALSE(u.open_existing(kUnitHkl, hkl.string()));
  EXPECT_EQ(u.refusal(), "the same file as " + (dir / "job.res.tmp").string());
  // Once the listing is closed it is a file like any other.
  u.close(kUnitLst);
  EXPECT_TRUE(u.open_existing(kUnitIns, ins.string()));
  EXPECT_EQ(u.refusal(), "");
}

TEST(Units, console_and_unit_zero) {
  Units u;
  std::string console;
  u.set_console([&](std::string_view s) { console.append(s); });
  u.write(kUnitConsole, "(A,I3)", "n =", 5);
  u.write(kUnitConsoleOnly, "(A)", "nowhere");
  EXPECT_EQ(console, "n =  5\n");
}

}  // namespace
}  // namespace kramol
