// Run services: fatal-error exit, unopenable-file exit, clock and phase time profile, banner,
// citation request, stop-file check and the end of the run.
#include "core/run_services.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

constexpr double kSecondsPerDay = 86400.0;
// A reading this far below the previous one is taken for the next day, not a clock adjustment.
constexpr double kClockSlack = 2.0;

// Holds the clock that replaces the system clock when set by set_clock_source; while it is empty,
// read_local_clock reads the system clock. It is a function-local static, so it exists before its
// first use.
std::function<ClockReading()>& clock_source() {
  static std::function<ClockReading()> source;
  return source;
}

// Set by set_invocation_name and read only by print_banner to choose the banner form; while it is
// empty, banner_is_suite_variant sees two blanks and the standard banner is printed.
std::string& invocation_name() {
  static std::string name;
  return name;
}

// Indexed by month - 1 in banner_lines, after the month has been clamped to 1..12.
constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Standard banner.
constexpr std::string_view kBannerTitle =
    " +  KRAMOL -  CRYSTAL STRUCTURE REFINEMENT  -   MULTI-CPU VERSION  +";
constexpr std::string_view kBannerNotice =
    " +  Copyright(C) The kramol developers 2018        Version 2018/3  +";
// Suite variant.
constexpr std::string_view kSuiteBannerTitle =
    " +  KRAMOVN KLMP CRYSTAL STRUCTURE REFINEMENT -  MULTI-CPU VERSION  +";
constexpr std::string_view kSuiteBannerNotice =
    " +  Suite distribution of the kramol developers     Version 2018/3  +";

constexpr std::string_view kCiteLine1 =
    "   Please cite: The kramol developers (2015). Crystal structure refinement";
constexpr std::string_view kCiteLine2 =
    "   with kramol. Open-access journal article. Thank you if kramol proves useful.";

// Cuts the text to `width` characters, then pads it with blanks, so the result always has exactly
// `width` characters: ("abc", 5) gives "abc  " and ("abcdefg", 5) gives "abcde".
std::string padded(std::string_view text, std::size_t width) {
  std::string s(text.substr(0, std::min(text.size(), width)));
  s.resize(width, ' ');
  return s;
}

// Each field is taken modulo 100 to keep it at two digits, so hour 9, minute 5, second 7 gives
// "09:05:07".
std::string time_of_day_text(const ClockReading& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour % 100, c.minute % 100, c.second % 100);
  return buf;
}

// Reads the clock with the day continuation: readings increase across midnight.
double continued_clock() {
  RunTiming& timing = run_timing();
  // A day is added for as long as the reading lies at least kClockSlack below the last continued
  // reading. With last_clock at 86390, a reading of 5 becomes 86405. A reading one second below
  // the last one is kept as it is.
  double t = read_local_clock().seconds_of_day;
  while (t <= timing.last_clock - kClockSlack) t += kSecondsPerDay;
  // Storing the continued value, not the raw reading, lets later days add up: on the third day a
  // reading of 5 against 172790 gets two days added and becomes 172805.
  timing.last_clock = t;
  return t;
}

// Credits the time since the last switch to the current phase.
void credit_current_phase() {
  RunTiming& timing = run_timing();
  const double t = continued_clock();
  double dt = t - timing.phase_switch_time;
  timing.phase_switch_time = t;
  // Time spent under kResetProfile is dropped, but phase_switch_time has already moved to t, so
  // the next phase counts from this call.
  if (timing.phase_current != TimePhase::kResetProfile) {
    while (dt < -kClockSlack) dt += kSecondsPerDay;
    timing.phase_time_table[phase_slot(timing.phase_current)] += dt;
  }
}

// The format writes four records: a blank line, the two citation lines and another blank line.
// They go to the console first, then to `unit`, and a target equal to kUnitConsoleOnly is skipped.
void write_citation(int unit) {
  for (int target : {kUnitConsole, unit}) {
    if (target == kUnitConsoleOnly) continue;
    units().write(target, "(A/A/A/A)", "", kCiteLine1, kCiteLine2, "");
  }
}

}  // namespace

// Indexed by phase_slot, so the order here must follow the slots of TimePhase. print_time_profile
// looks each name up by slot, not by its position in kPhaseProfileOrder.
const std::array<std::string_view, kPhaseCount> kPhaseNames = {
    "Read and process instructions",
    "Fit rigid groups",
    "Interpret restraints etc.",
    "Generate connectivity array",
    "Analyse other restraints etc.",
    "Read intensity data, sort/merge etc.",
    "Set up constraints",
    "OSF, H-atoms from difference map",
    "Set up l.s. refinement",
    "Generate idealized H-atoms",
    "Structure factors and derivatives",
    "Sum l.s. matrices",
    "Apply other restraints",
    "Solve l.s. equations",
    "Other dependent quantities, CIF, tables",
    "Analysis of variance",
    "Merge reflections for Fourier and .fcf",
    "Fourier summations",
    "Peaksearch",
    "Analyse peaklist",
    "Analyse DFIX and DANG restraints",
    "Analyse SAME, SADI and NCSY restraints",
    "Generate HTAB table",
    "Check if bonds in residues restrained",
    "Generate DELU and RIGU restraints",
    "Generate CHIV restraints",
    "Generate SIMU restraints",
    "Generate ISOR restraints",
    "Generate and apply antibumping restraints",
    "Analyse electron density",
};

// Phases in the order of the run, with the restraint analyses grouped after the connectivity.
const std::array<TimePhase, kPhaseCount> kPhaseProfileOrder = [] {
  using enum TimePhase;
  // Sets only the order in which the profile is printed; each time and name is still found through
  // phase_slot.
  return std::array<TimePhase, kPhaseCount>{
      kReadInstructions,     kFitRigidGroups,        kInterpretRestraints,  kConnectivity,
      kDistanceRestraints,   kSimilarityRestraints,  kChivRestraints,       kResidueBondCheck,
      kDeluRiguRestraints,   kSimuRestraints,        kIsorRestraints,       kElectronDensity,
      kOtherRestraints,      kReadIntensityData,     kSetUpConstraints,     kScaleAndDifferenceMapH,
      kSetUpLeastSquares,    kIdealizeHydrogens,     kStructureFactors,     kSumMatrices,
      kAntibumping,          kApplyOtherRestraints,  kSolve,                kHtabTable,
      kDependentQuantities,  kAnalysisOfVariance,    kMergeForFourier,      kFourierSummations,
      kPeakSearch,           kAnalysePeaks};
}();

// One timing record for the whole run, created on first use. The clock continuation, the phase
// profile and finish_run all share it.
RunTiming& run_timing() {
  static RunTiming timing;
  return timing;
}

void set_clock_source(std::function<ClockReading()> source) { clock_source() = std::move(source); }

ClockReading read_local_clock() {
  if (clock_source()) return clock_source()();
  const auto now = std::chrono::system_clock::now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  // The milliseconds come from the time since the epoch, not from `local`, because std::tm has no
  // fraction of a second. With 13:02:05 and 250 ms, seconds_of_day is 46800 + 120 + 5 + 0.25 =
  // 46925.25.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  ClockReading c;
  c.year = local.tm_year + 1900;
  c.month = local.tm_mon + 1;
  c.day = local.tm_mday;
  c.hour = local.tm_hour;
  c.minute = local.tm_min;
  c.second = local.tm_sec;
  c.seconds_of_day = c.hour * 3600.0 + c.minute * 60.0 + c.second + static_cast<double>(ms) / 1000.0;
  return c;
}

void set_invocation_name(std::string name) { invocation_name() = std::move(name); }

[[noreturn]] void end_program(int status) {
  Units& u = units();
  // A nonzero status or any recorded write failure marks the run failed before the units are
  // closed. A close that fails turns the status into 1.
  if (status != 0 || u.has_write_failures()) u.mark_run_failed();
  if (!u.close_all()) status = 1;
  // A file that could not be written in full makes the run a failure, whatever else went well.
  // The messages reach the console even when memory has run out.
  for (const std::string& failure : u.take_write_failures()) {
    // Each failure message goes to the console through the unit. If that runs out of memory, the
    // message is written straight out after stdout is flushed, and the status still becomes 1.
    try {
      u.write(kUnitConsole, "(/' ** ',A,' **'/)", failure);
    } catch (const std::bad_alloc&) {
      std::fflush(stdout);
      write_console_line_at_once({" ** ", failure, " **"});
    }
    status = 1;
  }
  // An end that memory ran out in the middle of (the fatal path then ends here) installed nothing.
  if (u.end_abandoned()) {
    std::fflush(stdout);
    write_console_line_at_once({kMsgRunEndedEarly});
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // A stop signal that came while the outputs were renamed ends the run now that it has said
  // what it installed.
  if (const int signal_number = u.held_stop_signal(); signal_number != 0) stop_by_signal(signal_number);
  // _Exit: other threads may still be inside the parallel region; nothing may run after this.
  std::_Exit(status);
}

// encode_int calls this for any n whose magnitude is at least 16777216. The value itself is not
// reported, and fatal_error ends the run.
[[noreturn]] void exact_word_overflow(std::int64_t /*n*/) {
  // Pointers and counts are kept in real words; beyond 2^24 they would silently lose digits.
  fatal_error("POINTER OR COUNT TOO LARGE FOR A REAL WORD - REDUCE -a OR -b SETTING");
}

// Reports only on the console and ends with status 1 through end_program, so no time profile or
// citation is written.
[[noreturn]] void report_cannot_open(const std::string& file_name, std::string_view reason) {
  units().write(kUnitConsole, "(/' ** CANNOT OPEN FILE ',A,' **'/)", name_with_reason(file_name, reason));
  flush_console();
  end_program(1);
}

void flush_console() { units().flush(kUnitConsole); }

// Flushing every unit first lets failures of buffered writes show up here. Only the first failure
// message is reported before fatal_error ends the run.
void stop_on_write_failure() {
  units().flush_all();
  const std::vector<std::string> failures = units().take_write_failures();
  if (!failures.empty()) fatal_error(failures.front());
}

// Besides returning the continued time, this advances last_clock, which the day continuation
// depends on.
double read_clock() { return continued_clock(); }

// After a reset, credit_current_phase credits nothing and only moves the switch time to now.
// Otherwise, the time since the last switch goes to the phase being left, and `phase` is timed
// from this call onwards.
void switch_phase(TimePhase phase) {
  RunTiming& timing = run_timing();
  if (phase == TimePhase::kResetProfile) {
    timing.phase_time_table.fill(0.0);
    timing.phase_switch_time = 0.0;
    timing.phase_current = TimePhase::kResetProfile;
  }
  credit_current_phase();
  timing.phase_current = phase;
}

// Negative totals are raised to zero before the running phase is credited. The current phase then
// becomes kReadInstructions, so time after the listing is counted there.
void print_time_profile(int unit, int threads) {
  RunTiming& timing = run_timing();
  for (double& t : timing.phase_time_table) t = std::max(t, 0.0);
  credit_current_phase();
  timing.phase_current = TimePhase::kReadInstructions;
  Units& u = units();
  u.write(unit, "(//A/A/)", " Time profile in seconds", " -----------------------");
  for (TimePhase phase : kPhaseProfileOrder) {
    const std::size_t k = phase_slot(phase);
    u.write(unit, "(F10.2,': ',A)", timing.phase_time_table[k], kPhaseNames[k]);
  }
  u.write_line(unit, " ");
  if (threads > 1) {
    u.write(unit, "(A/13X,A)", " ** WARNING: These times are only approximate for multiple threads.",
            "To get better estimates run with -t1 **");
  }
}

// The name is cut to 256 characters, trimmed, upper-cased and padded to at least two characters.
// It counts as the suite form when it ends in "KLMP", or when it ends in "KL" or "KH" and is
// either those two characters alone or has no 'L' before them: "XKL" gives true, "XLKL" false.
bool banner_is_suite_variant(std::string_view name) {
  std::string upper = upper_case(trim_right(name.substr(0, std::min<std::size_t>(name.size(), 256))));
  const std::size_t length = std::max<std::size_t>(upper.size(), 2);
  upper.resize(length, ' ');
  const std::string_view s(upper);
  if (length >= 4 && s.substr(length - 4) == "KLMP") return true;
  const std::string_view last2 = s.substr(length - 2);
  if (last2 == "KL" || last2 == "KH") {
    if (length == 2) return true;
    if (s[length - 3] != 'L') return true;
  }
  return false;
}

// Seven lines: blank, rule, title, notice, job line, rule, blank. In the suite form the rule has
// one more '+' and the job line one more blank before "started at". The job name is cut or padded
// to 25 characters.
std::array<std::string, 7> banner_lines(bool suite, std::string_view job_name, const ClockReading& now) {
  const int month = std::clamp(now.month, 1, 12);
  const std::string date = format_line("(I2.2,'-',A,'-',I4)", now.day, kMonthNames[static_cast<std::size_t>(month - 1)], now.year);
  const std::string rule = " " + std::string(suite ? 68 : 67, '+');
  std::string job = " +  ";
  job.append(padded(job_name, 25)).append(suite ? "   started at " : "  started at ");
  job.append(time_of_day_text(now)).append(" on ").append(date).append("  +");
  return {"", rule, std::string(suite ? kSuiteBannerTitle : kBannerTitle),
          std::string(suite ? kSuiteBannerNotice : kBannerNotice), job, rule, ""};
}

// The listing unit gets the banner only when it is positive. The console always gets it.
void print_banner() {
  const bool suite = banner_is_suite_variant(invocation_name());
  const auto lines = banner_lines(suite, run_state.job_name, read_local_clock());
  Units& u = units();
  for (int target : {run_state.unit_lst, kUnitConsole}) {
    if (target <= 0) continue;
    for (const auto& line : lines) u.write_line(target, line);
  }
  flush_console();
}

void print_citation(int unit) { write_citation(unit); }

// Returns true only when <job>.fin exists and was removed. An error while checking for it or
// removing it gives false.
bool check_stop_file() {
  const std::filesystem::path stop_file = run_state.job_name + ".fin";
  std::error_code ec;
  if (!std::filesystem::exists(stop_file, ec) || ec) return false;
  return std::filesystem::remove(stop_file, ec) && !ec;
}

// The clock is read before the profile so that the time printed as finished is when this call
// began. Adding 864000 keeps the fmod argument positive; with start 86000 and continued time
// 86500, the elapsed time is 500.
[[noreturn]] void finish_run(int exit_status) {
  const ClockReading now = read_local_clock();
  print_time_profile(run_state.unit_lst, run_state.thread_count);
  write_citation(run_state.unit_lst);
  const double t = continued_clock();
  const double elapsed = std::fmod(t - run_timing().start_time + 864000.0, kSecondsPerDay);
  for (int target : {run_state.unit_lst, kUnitConsole}) {
    if (target <= 0) continue;
    units().write(target,
                  "(' ',77('+')/' +  ',A,' finished at ',A8,3X,'Total elapsed time:',F10.2,' secs  +'/' ',77('+'))",
                  padded(run_state.job_name, 13), time_of_day_text(now), elapsed);
  }
  flush_console();
  end_program(exit_status);
}

[[noreturn]] void fatal_error(std::string_view message) {
  // Only the first caller reports and ends the run. Every later caller sleeps until _Exit ends the
  // process.
  static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
  if (reporting.test_and_set()) {
    // Another thread is already ending the run.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // On the normal path finish_run also writes the time profile and the citation. Any exception on
  // the way falls to the direct console write below.
  try {
    Units& u = units();
    if (run_state.unit_lst > 0) u.write(run_state.unit_lst, "(/' ** ',A,' **'/)", message);
    u.write(kUnitConsole, "(/' ** ',A,' **')", message);
    flush_console();
    finish_run(1);
  } catch (...) {
    // Ending the run failed itself (memory ran out while it wrote): the message alone, then the
    // temporary files go and the files they would have replaced stay.
    std::fflush(stdout);
    write_console_line_at_once({" ** ", message, " **"});
    remove_temporaries_at_once();
    if (units().end_abandoned()) write_console_line_at_once({kMsgRunEndedEarly});
    std::_Exit(1);
  }
}

}  // namespace kramol
