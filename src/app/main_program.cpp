// The main program: sequences a whole run.
#include "app/main_program.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/job_lock.hpp"
#include "core/float_env.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/memory_exhaustion.hpp"
#include "core/numeric.hpp"
#include "core/processor_load.hpp"
#include "core/run_services.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/workspace.hpp"
// The phases in the order of the run.
#include "setup/defaults.hpp"
#include "instructions/instruction_reader.hpp"
#include "setup/post_read_setup.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "restraints/restraint_setup.hpp"
#include "reflections/reflection_input.hpp"
#include "constraints/constraint_setup.hpp"
#include "reflections/partial_structure_factors.hpp"
#include "structure_factors/pass_driver.hpp"
#include "restraints/restraint_pass.hpp"
#include "solve/cycle_completion.hpp"
#include "output/cif_writer.hpp"
#include "output/final_tables.hpp"
#include "fourier/reflection_merge.hpp"
#include "fourier/fourier_maps.hpp"

namespace kramol {

namespace {

// The largest derivative-row storage that the threads may hold together.
constexpr float kDerivRowsLimit = 524000.0f;

[[noreturn]] void console_failure(std::string_view message) {
  units().write(kUnitConsole, "(A/)", message);
  flush_console();
  end_program(1);
}

// The outputs written first to a temporary file beside them (CreateMode other than kDirect).
constexpr std::array<std::string_view, 5> kReplacedOutputExtensions = {".res", ".fcf", ".cif", ".pdb", ".mat"};

// Creates an output file, replacing one of that name; the run ends when it cannot be created,
// naming the file that could not be made (the output or its temporary file) and why.
void create_file(int unit, const std::string& extension, CreateMode mode = CreateMode::kDirect) {
  run_state.file_name = run_state.job_name + extension;
  if (!units().create(unit, run_state.file_name, mode)) report_cannot_open(units().unopened_path(), units().refusal());
}

void open_existing_file(int unit, const std::string& extension) {
  run_state.file_name = run_state.job_name + extension;
  if (!units().open_existing(unit, run_state.file_name)) report_cannot_open(run_state.file_name, units().refusal());
}

// The listing replaces whatever has its name. When that is an input of the job (a link either
// way between job.lst and job.ins, job.hkl or job.fab), removing it could lose the input and
// writing it would overwrite it: the run stops before either. An input that leads to the new
// listing later is refused when it is opened.
void refuse_listing_that_is_an_input() {
  const std::string listing = run_state.job_name + ".lst";
  for (const char* extension : {".ins", ".hkl", ".fab"}) {
    const std::string input = run_state.job_name + extension;
    if (names_same_file(input, listing)) report_cannot_open(listing, "the same file as " + input);
  }
}

// Allocates the work arrays in the order of the storage model; false when one fails.
bool allocate_arrays(Workspace& ws) {
  const Word n = ws.refl_block_length;
  ReflectionBuffers& r = ws.buffers;
  return ws.A.allocate(ws.a_length) && r.refl_h.allocate(n) && r.refl_k.allocate(n) &&
         r.refl_l.allocate(n) && r.refl_batch.allocate(n) &&
         ws.B.allocate(ws.b_length, run_state.thread_count) &&
         ws.derivative_rows.allocate(ws.deriv_rows_length) && r.refl_fo2.allocate(n) &&
         r.refl_sigma.allocate(n) && r.refl_fc2.allocate(n) && r.refl_s2.allocate(n) &&
         r.refl_lambda.allocate(n) && r.refl_fc_b.allocate(n) && r.refl_extra_a.allocate(n) &&
         r.refl_extra_b.allocate(n) && r.refl_fc_factor.allocate(n);
}

void write_help(const CommandLine& cl) {
  for (int target : {kUnitConsole, run_state.unit_lst}) {
    if (target <= 0) continue;
    units().write_lines(target, help_lines(cl));
  }
}

void write_thread_line(int threads, int processors) {
  for (int target : {kUnitConsole, run_state.unit_lst}) {
    if (target <= 0) continue;
    units().write(target, "(/' Running',I3,' threads on',I3,' processors'/)", threads, processors);
  }
}

}  // namespace

int run_program(int argc, char** argv) {
  RunState& rs = run_state;
  // Start-up 1-2: flush-to-zero in every computing thread, a fixed team size. A run stopped by a
  // signal leaves no temporary file and keeps the earlier outputs.
  remove_temporaries_on_stop_signals();
  // Only the end of the run installs outputs: a library that ends the process by exit() (one
  // that cannot start a thread, say) leaves the earlier files as they were.
  install_no_outputs_at_exit();
  // A file-size limit makes a write fail (EFBIG), and the failure is reported as any other,
  // instead of killing the run with its temporaries left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  units().set_read_failure_handler([](const std::string& failure) { fatal_error(failure); });
  enable_flush_to_zero();
  omp_set_dynamic(0);
  CommandLine cl;
  cl.thread_count = std::clamp(omp_get_max_threads(), 1, kMaxThreadCount);

  // 3-4: sizes, string references, the command line.
  rs.refl_block_count = 0;
  rs.string_references.reset();
  set_invocation_name(argc > 0 ? argv[0] : "kramol");
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!parse_command_line(args, cl)) console_failure(kBadCommandLine);
  end_run_when_memory_runs_out(out_of_memory_message(cl));
  rs.job_name = cl.job_name;
  rs.refl_group_count = cl.refl_group_count;
  rs.refl_group_current = cl.refl_group_current;
  rs.option_s_flag = cl.option_s_flag;
  rs.thread_count = cl.thread_count;

  Workspace ws;
  ws.a_length = cl.a_length;
  ws.b_length = cl.b_length;
  ws.deriv_rows_length = cl.deriv_rows_length;
  ws.refl_block_length = cl.refl_block_length;

  // A second run of the job in this folder would splice its files into this one's: it stops
  // before anything is created or truncated.
  const JobLock lock = rs.job_name.empty() ? JobLock::kUnavailable : lock_job(rs.job_name);
  if (lock == JobLock::kHeldElsewhere) console_failure(std::string(" ** ") + std::string(kMsgJobAlreadyRunning) + " **");
  // No live run holds the temporaries of the job's outputs: a killed run left them, whichever
  // outputs this run writes.
  if (lock == JobLock::kHeld) remove_temporaries_left_behind(rs.job_name, kReplacedOutputExtensions);

  // 5-6: the listing, the banner and the option summary.
  rs.unit_lst = kUnitConsoleOnly;
  if (!rs.job_name.empty()) {
    refuse_listing_that_is_an_input();
    create_file(kUnitLst, ".lst");
    rs.unit_lst = kUnitLst;
  }
  print_banner();
  write_help(cl);

  // 7: -m needs a -g at least as large.
  if (!group_options_consistent(cl)) console_failure(kBadCommandLine);

  // 8: the thread team.
  const int processors = omp_get_num_procs();
  // The team starts on the processors other work leaves free; every parallel region sets the
  // floating-point mode of its threads again.
  omp_set_num_threads(rs.thread_count);
#pragma omp parallel num_threads(threads_for_free_processors(rs.thread_count))
  enable_flush_to_zero();
  write_thread_line(rs.thread_count, processors);

  // 9: no job name, nothing more to do.
  if (rs.job_name.empty()) {
    print_citation(kUnitConsoleOnly);
    flush_console();
    end_program(0);
  }

  // 10-11: memory.
  if (std::sqrt(static_cast<float>(rs.thread_count)) * static_cast<float>(ws.deriv_rows_length) > kDerivRowsLimit) {
    console_failure(kUnableToAssignMemory);
  }
  if (!allocate_arrays(ws)) console_failure(kUnableToAssignMemory);

  // 12-13: time profile, units, clock.
  switch_phase(TimePhase::kResetProfile);
  switch_phase(TimePhase::kReadInstructions);
  rs.input_unit = kUnitIns;
  rs.base_input_unit = kUnitIns;
  run_timing().last_clock = 0.0;
  run_timing().start_clock = read_clock();
  run_timing().start_time = run_timing().start_clock;

  // 14-16: instruction file, result file, scratch units.
  open_existing_file(kUnitIns, ".ins");
  // job.res is replaced only by complete content: an interrupted run leaves the previous file.
  create_file(kUnitRes, ".res", CreateMode::kReplaceOnCommit);
  rs.file_name = "SCRATCH";
  for (int unit : {kUnitScratch2, kUnitScratch4, kUnitScratch8}) {
    if (!units().open_scratch(unit)) report_cannot_open(rs.file_name);
  }

  // 17: a stop file left by an earlier run is removed.
  check_stop_file();

  WorkArray& A = ws.A;
  AuxRecord& aux = ws.aux_param_record;

  // Reading and set-up.
  initialise_tables_and_defaults(ws);
  read_instructions(ws);
  set_up_model(ws);
  build_connectivity(ws);
  set_up_restraints(ws);
  if (A.real(kHklfCode) >= 0.5f) {
    // With a negative HKLF code the reflections follow the HKLF line on the instruction unit.
    open_existing_file(kUnitHkl, ".hkl");
  }
  read_reflections(ws);
  set_up_constraints(ws);

  // Output files.
  // job.fcf and job.cif are this run's results: each replaces an earlier file only when the run
  // ends normally, so a failed run leaves the earlier one whole.
  if (A.real(kListCode) >= 0.5f) create_file(kUnitFcf, ".fcf", CreateMode::kReplaceOnSuccess);
  if (A.real(kActa2Theta) >= 0.5f) create_file(kUnitCif, ".cif", CreateMode::kReplaceOnSuccess);
  if (nint(aux(kAbinFvar1)) != 0) {
    read_partial_structure_factors(ws);
  } else {
    ws.fab_size = 1;
    if (!ws.fab_a_table.allocate(1) || !ws.fab_b_table.allocate(1)) report_memory_exhausted();
  }
  if (std::fabs(A.real(kWpdbLevel)) >= 0.5f) create_file(kUnitPdb, ".pdb", CreateMode::kReplaceOnCommit);
  if (A.real(kMoreLevel) <= -0.5f) create_file(kUnitMat, ".mat", CreateMode::kReplaceOnSuccess);
  rs.file_name = rs.job_name + ".res";
  // A listing that could not be written stops the run before the result file is first replaced.
  stop_on_write_failure();

  // Refinement loop: the driver counts the passes, the cycle end sets the counter to 0 after the
  // final pass.
  do {
    run_refinement_pass(ws);
    apply_restraints(ws);
    complete_cycle(ws);
    stop_on_write_failure();
  } while (rs.cycle_counter > 0);

  // Completion.
  write_cif(ws);
  write_final_tables(ws);
  merge_reflections_for_maps(ws);
  run_fourier_and_end(ws);
}

}  // namespace kramol
