// Run services: clock continuation across midnight, phase profile, banner, stop file, fatal end.
#include "core/run_services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "core/run_state.hpp"
#include "core/units.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  // Seconds since midnight that read() reports. Tests set it directly, and the date stays fixed.
  static inline double now = 0.0;
  static ClockReading read() {
    ClockReading c;
    c.seconds_of_day = now;
    c.hour = static_cast<int>(now / 3600) % 24;
    c.minute = static_cast<int>(now / 60) % 60;
    c.second = static_cast<int>(now) % 60;
    c.year = 2026;
    c.month = 12;
    c.day = 14;
    return c;
  }
};

// Each test gets the fake clock, a zeroed timing record and console output collected in console_.
// TearDown puts back the real clock and console.
class RunServices : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_source(FakeClock::read);
    run_timing() = RunTiming{};
    units().set_console([this](std::string_view s) { console_.append(s); });
  }
  void TearDown() override {
    set_clock_source(nullptr);
    units().reset_console();
  }
  std::string console_;
};

TEST_F(RunServices, clock_continues_across_midnight_with_two_seconds_of_slack) {
  struct Case {
    double previous, reading, expected;
  };
  // A reading more than 2 s below the last one is taken to be on the next day. So 86390 then 5
  // gives 86405, 100 then 97 gives 86497, and 86450 then 60 gives 86460. 100 then 99 stays at 99
  // as a small clock adjustment.
  const Case cases[] = {
      {86390.0, 5.0, 86405.0},       // past midnight: next day
      {100.0, 99.0, 99.0},           // 1 s below: clock adjustment, same day
      {100.0, 97.0, 86497.0},        // 3 s below: next day
      {86400.0 + 50.0, 60.0, 86460.0},  // later on the second day
  };
  for (const auto& c : cases) {
    run_timing().last_clock = c.previous;
    FakeClock::now = c.reading;
    const double t = read_clock();
    EXPECT_DOUBLE_EQ(t, c.expected) << c.previous << " -> " << c.reading;
    // The continued time is stored back, so the next reading is compared against it.
    EXPECT_DOUBLE_EQ(run_timing().last_clock, c.expected);
  }
}

TEST_F(RunServices, phase_times_stay_positive_across_midnight) {
  FakeClock::now = 86399.0;
  switch_phase(TimePhase::kResetProfile);
  switch_phase(TimePhase::kReadIntensityData);
  FakeClock::now = 3.0;  // four seconds later, on the next day
  switch_phase(TimePhase::kStructureFactors);
  FakeClock::now = 10.0;
  switch_phase(TimePhase::kReadInstructions);
  // The phase started at 86399 and charged at 3 on the next day gets 86403 - 86399 = 4 s, not a
  // negative time.
  EXPECT_DOUBLE_EQ(run_timing().phase_time_table[phase_slot(TimePhase::kReadIntensityData)], 4.0);
  EXPECT_DOUBLE_EQ(run_timing().phase_time_table[phase_slot(TimePhase::kStructureFactors)], 7.0);
}

TEST_F(RunServices, time_profile_lists_every_phase_in_print_order_and_warns_for_threads) {
  FakeClock::now = 1000.0;
  switch_phase(TimePhase::kResetProfile);
  switch_phase(TimePhase::kPeakSearch);
  FakeClock::now = 1012.5;
  // Printing charges the running phase up to now, which is how Peaksearch gets 12.50 s without
  // another switch. It also leaves kReadInstructions as the current phase.
  print_time_profile(kUnitConsole, 1);
  EXPECT_EQ(console_.find("\n\n Time profile in seconds\n -----------------------\n\n"), 0u);
  EXPECT_NE(console_.find("     12.50: Peaksearch\n"), std::string::npos);
  EXPECT_LT(console_.find(": Analyse DFIX and DANG restraints"), console_.find(": Analyse other restraints etc."));
  EXPECT_EQ(console_.find("WARNING"), std::string::npos);
  EXPECT_EQ(run_timing().phase_current, TimePhase::kReadInstructions);

  console_.clear();
  // With 2 threads the profile ends with the warning about approximate times.
  print_time_profile(kUnitConsole, 2);
  EXPECT_NE(console_.find("\n ** WARNING: These times are only approximate for multiple threads.\n"
                          "             To get better estimates run with -t1 **\n"),
            std::string::npos);
}

TEST(TimeProfile, every_phase_is_printed_once_under_its_own_name) {
  std::array<int, kPhaseCount> printed{};
  // Counting each slot in kPhaseProfileOrder catches a phase left out or listed twice.
  for (TimePhase phase : kPhaseProfileOrder) ++printed[phase_slot(phase)];
  for (int n : printed) EXPECT_EQ(n, 1);
  const std::pair<TimePhase, std::string_view> names[] = {
      {TimePhase::kReadInstructions, "Read and process instructions"},
      {TimePhase::kConnectivity, "Generate connectivity array"},
      {TimePhase::kScaleAndDifferenceMapH, "OSF, H-atoms from difference map"},
      {TimePhase::kSumMatrices, "Sum l.s. matrices"},
      {TimePhase::kHtabTable, "Generate HTAB table"},
      {TimePhase::kAntibumping, "Generate and apply antibumping restraints"},
      {TimePhase::kElectronDensity, "Analyse electron density"},
  };
  for (const auto& [phase, name] : names) EXPECT_EQ(kPhaseNames[phase_slot(phase)], name);
}

TEST(Banner, variant_follows_the_invocation_name) {
  const std::pair<const char*, bool> cases[] = {
      {"kl", true},          {"C:\\BIN\\KH", true}, {"PROG-KLMP", true}, {"prog-klmp", true},
      {"LKL", false},        {"KRAMOL", false},     {"/usr/bin/kramol", false}, {"K", false},
      {"xkh", true},         {"", false},
  };
  // Case does not matter, since PROG-KLMP and prog-klmp both select the suite banner, and a
  // directory prefix as in C:\BIN\KH is allowed.
  for (const auto& [name, suite] : cases) EXPECT_EQ(banner_is_suite_variant(name), suite) << name;
}

TEST(Banner, lines_have_their_fixed_lengths_and_cut_the_job_name) {
  ClockReading now;
  now.year = 2026;
  now.month = 3;
  now.day = 7;
  now.hour = 9;
  now.minute = 5;
  now.second = 1;
  const std::string name30 = "abcdefghijklmnopqrstuvwxyz0123";
  const auto standard = banner_lines(false, name30, now);
  EXPECT_EQ(standard[0], "");
  EXPECT_EQ(standard[1], " " + std::string(67, '+'));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(standard[i].size(), 68u) << standard[i];
  EXPECT_EQ(standard[4], " +  abcdefghijklmnopqrstuvwxy  started at 09:05:01 on 07-Mar-2026  +");
  EXPECT_TRUE(standard[3].ends_with("Version 2018/3  +"));

  const auto suite = banner_lines(true, "job", now);
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(suite[i].size(), 69u) << suite[i];
  EXPECT_EQ(suite[2], " +  KRAMOVN KLMP CRYSTAL STRUCTURE REFINEMENT -  MULTI-CPU VERSION  +");
  EXPECT_TRUE(suite[4].find("   started at ") != std::string::npos);
}

TEST(StopFile, deleted_once_and_reported) {
  testing::ScratchDir dir;
  run_state.job_name = (dir / "job").string();
  // check_stop_file looks for the job name plus .fin and returns true only when that file exists.
  // It deletes the file, so the next call returns false.
  EXPECT_FALSE(check_stop_file());
  EXPECT_FALSE(std::filesystem::exists(dir / "job.fin"));

  testing::write_file(dir / "job.fin", "stop");
  EXPECT_TRUE(check_stop_file());
  EXPECT_FALSE(std::filesystem::exists(dir / "job.fin"));
  EXPECT_FALSE(check_stop_file());
}

// The end of the run: profile, citation and the finishing lines; the elapsed time is taken
// modulo one day, so a run of 25 hours reports one hour.
TEST(RunEndDeathTest, fatal_error_frames_message_and_exits_with_failure) {
  // The message is framed by ** and blank lines, the finishing lines still follow, and the exit
  // status is 1. The console goes to stderr so the death test can match it.
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        run_state.job_name = "job";
        run_state.unit_lst = 0;
        fatal_error("SOMETHING WRONG");
      },
      ::testing::ExitedWithCode(1), "\n \\*\\* SOMETHING WRONG \\*\\*\n(.|\n)*finished at");
}

// The run starts at 100 and last_clock is a day later at 86500. The reading 3700 is more than 2 s
// below that, so it becomes 90100, and 90100 - 100 = 90000 s is reported as 3600.00. The time
// shows 01:01:40, and the 16-character job name is cut to 13.
TEST(RunEndDeathTest, finishing_line_reports_elapsed_time_modulo_a_day) {
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        set_clock_source(FakeClock::read);
        run_state.job_name = "abcdefghijklmnop";
        run_state.unit_lst = 0;
        run_timing() = RunTiming{};
        FakeClock::now = 100.0;
        run_timing().start_time = read_clock();
        run_timing().last_clock = 100.0 + 86400.0;  // a day has passed
        FakeClock::now = 100.0 + 3600.0;
        finish_run();
      },
      ::testing::ExitedWithCode(0),
      " \\+  abcdefghijklm finished at 01:01:40   Total elapsed time:   3600.00 secs  \\+");
}

}  // namespace
}  // namespace kramol
