// Run services used by every phase: the fatal-error exit, console flush, wall clock and phase
// time profile, start banner, citation request, stop-file check and the end of the run.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace kramol {

// Processing phases of the time profile, numbered as the profile books them (names in
// kPhaseNames). Each phase routine switches to its phase at its start, some also at inner steps;
// kResetProfile clears the profile. Some work is booked, on purpose, under a neighbouring name so
// that the profile keeps its familiar lines; those phases say so.
enum class TimePhase : int {
  kResetProfile = 0,
  kReadInstructions = 1,
  kFitRigidGroups = 2,
  kInterpretRestraints = 3,     // intended: also the set-up after the rigid groups (free variables,
                                // atom lists, space group) and the connectivity apart from its search
  kConnectivity = 4,            // the search for symmetry-equivalent neighbours
  kOtherRestraints = 5,
  kReadIntensityData = 6,
  kSetUpConstraints = 7,        // intended: the end of the reflection input (completeness, cell words)
  kScaleAndDifferenceMapH = 8,  // the constraint set-up itself
  kSetUpLeastSquares = 9,
  kIdealizeHydrogens = 10,
  kStructureFactors = 11,
  kSumMatrices = 12,
  kApplyOtherRestraints = 13,
  kSolve = 14,
  kDependentQuantities = 15,    // also the shifts applied after each solution
  kAnalysisOfVariance = 16,
  kMergeForFourier = 17,
  kFourierSummations = 18,
  kPeakSearch = 19,
  kAnalysePeaks = 20,
  kDistanceRestraints = 21,
  kSimilarityRestraints = 22,
  kHtabTable = 23,
  kResidueBondCheck = 24,
  kDeluRiguRestraints = 25,
  kChivRestraints = 26,
  kSimuRestraints = 27,
  kIsorRestraints = 28,
  kAntibumping = 29,
  kElectronDensity = 30,        // intended: the NCSY analysis of the restraint set-up books here
};
inline constexpr int kPhaseCount = 30;
// Index of a phase (1..30) in kPhaseNames and RunTiming::phase_time_table.
constexpr std::size_t phase_slot(TimePhase phase) { return static_cast<std::size_t>(phase) - 1; }

// The local clock as the services read it.
struct ClockReading {
  double seconds_of_day = 0.0;  // since local midnight, with milliseconds
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Timing variables of the run (seconds since local midnight, continued across days).
struct RunTiming {
  double start_clock = 0.0;
  double start_time = 0.0;
  double last_clock = 0.0;
  std::array<double, kPhaseCount> phase_time_table{};
  double phase_switch_time = 0.0;
  TimePhase phase_current = TimePhase::kResetProfile;  // the phase accumulating; kResetProfile = none
};
RunTiming& run_timing();

// Replaces the clock (tests); an empty function restores the system clock.
void set_clock_source(std::function<ClockReading()> source);
ClockReading read_local_clock();

// Name the program was invoked under (argument 0), for the banner.
void set_invocation_name(std::string name);

// Printed names of the phases (index phase_slot(phase)), and the order of the time profile.
extern const std::array<std::string_view, kPhaseCount> kPhaseNames;
extern const std::array<TimePhase, kPhaseCount> kPhaseProfileOrder;

// Fixed texts.
inline constexpr std::string_view kBadCommandLine = " ** Bad command line **";
inline constexpr std::string_view kUnableToAssignMemory = " ** Unable to assign memory **";
// A list in A that would pass the end of the array.
inline constexpr std::string_view kMsgArrayATooSmall = "ARRAY A TOO SMALL - INCREASE -a SETTING";
// A list in B column 1 that would pass the end of the column.
inline constexpr std::string_view kMsgArrayBTooSmall = "ARRAY B TOO SMALL - INCREASE -b SETTING";

// Flushes every unit and ends the process with `status`; never returns.
[[noreturn]] void end_program(int status);

// " ** CANNOT OPEN FILE name **" on the console, with the reason in parentheses when one is
// given; the run ends with a failure status.
[[noreturn]] void report_cannot_open(const std::string& file_name, std::string_view reason = {});

// Fatal error: the message framed by " ** " and " **" on the listing and the console, then the
// end of the run as finish_run with a failure status. One-shot: if several threads fail at once,
// the first reports and the others wait for the process to end. [KMERROR]
[[noreturn]] void fatal_error(std::string_view message);
// Writes out what the console has buffered. [KMFLUSH]
void flush_console();
// Ends the run through fatal_error when an output file could not be written, flushed or
// committed since the last check; the message names the file and the reason.
void stop_on_write_failure();
// Seconds since the start of the day the run started in (continues past midnight). [KMCLOCK]
double read_clock();
// Books the time since the last switch to the phase that ran, and starts timing `phase`;
// kResetProfile first clears every phase time. [KMTIME]
void switch_phase(TimePhase phase);
// The time profile: seconds spent in each phase, in the profile order. [KMTPROF]
void print_time_profile(int unit, int threads);
// The start banner with job name, date and time on the console and the listing. [KMBANR]
void print_banner();
// The citation request at the end of the run. [KMCITE]
void print_citation(int unit);
// True when the stop file job.fin exists; it is deleted. [KMFINCK]
bool check_stop_file();
// The end of the run: time profile, citation, finishing lines, exit (status 0 for a normal end). [KMFINIS]
[[noreturn]] void finish_run(int exit_status = 0);

// The lines of the two banners (for tests): `suite` selects the variant.
bool banner_is_suite_variant(std::string_view invocation_name);
std::array<std::string, 7> banner_lines(bool suite, std::string_view job_name,
                                        const ClockReading& now);

}  // namespace kramol
