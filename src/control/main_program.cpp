// The main program: sequences a whole run.
#include "control/main_program.hpp"

#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/command_line.hpp"
#include "control/run_services.hpp"
#include "include/aux_record.hpp"
#include "include/float_env.hpp"
#include "include/main_variables.hpp"
#include "include/numeric.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "include/units.hpp"

namespace kramol {

namespace {

// The largest derivative-row storage that the threads may hold together.
constexpr float kDerivRowsLimit = 524000.0f;

[[noreturn]] void console_failure(std::string_view message) {
  units().write(kUnitConsole, "(A/)", message);
  KMFLUSH();
  end_program(1);
}

// Creates an output file, replacing one of that name; the run ends when it cannot be created.
void create_file(int unit, const std::string& extension, CreateMode mode = CreateMode::kDirect) {
  run_state.file_name = run_state.job_name + extension;
  if (!units().create(unit, run_state.file_name, mode)) report_cannot_open(run_state.file_name);
}

void open_existing_file(int unit, const std::string& extension) {
  run_state.file_name = run_state.job_name + extension;
  if (!units().open_existing(unit, run_state.file_name)) report_cannot_open(run_state.file_name);
}

// Allocates the work arrays in the order of the storage model; false when one fails.
bool allocate_arrays(MainVariables& mv) {
  const Word n = mv.refl_block_length;
  ReflectionBuffers& r = mv.buffers;
  return mv.A.allocate(mv.a_length) && r.refl_h.allocate(n) && r.refl_k.allocate(n) &&
         r.refl_l.allocate(n) && r.refl_batch.allocate(n) &&
         mv.B.allocate(mv.b_length, run_state.thread_count) &&
         mv.derivative_rows.allocate(mv.deriv_rows_length) && r.refl_fo2.allocate(n) &&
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

[[noreturn]] void report_cannot_open(const std::string& file_name) {
  units().write(kUnitConsole, "(/' ** CANNOT OPEN FILE ',A,' **'/)", file_name);
  KMFLUSH();
  end_program(1);
}

int MAIN__(int argc, char** argv) {
  RunState& rs = run_state;
  // Start-up 1-2: flush-to-zero in every computing thread, a fixed team size.
  enable_flush_to_zero();
  omp_set_dynamic(0);
  CommandLine cl;
  cl.thread_count = std::max(1, omp_get_max_threads());

  // 3-4: sizes, string references, the command line.
  rs.refl_block_count = 0;
  rs.string_references.reset();
  set_invocation_name(argc > 0 ? argv[0] : "kramol");
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!parse_command_line(args, cl)) console_failure(kBadCommandLine);
  rs.job_name = cl.job_name;
  rs.refl_group_count = cl.refl_group_count;
  rs.refl_group_current = cl.refl_group_current;
  rs.option_s_flag = cl.option_s_flag;
  rs.thread_count = cl.thread_count;

  MainVariables mv;
  mv.a_length = cl.a_length;
  mv.b_length = cl.b_length;
  mv.deriv_rows_length = cl.deriv_rows_length;
  mv.refl_block_length = cl.refl_block_length;

  // 5-6: the listing, the banner and the option summary.
  rs.unit_lst = kUnitConsoleOnly;
  if (!rs.job_name.empty()) {
    create_file(kUnitLst, ".lst");
    rs.unit_lst = kUnitLst;
  }
  KMBANR();
  write_help(cl);

  // 7: -m needs a -g at least as large.
  if (!group_options_consistent(cl)) console_failure(kBadCommandLine);

  // 8: the thread team.
  const int processors = omp_get_num_procs();
  omp_set_num_threads(rs.thread_count);
#pragma omp parallel num_threads(rs.thread_count)
  enable_flush_to_zero();
  write_thread_line(rs.thread_count, processors);

  // 9: no job name, nothing more to do.
  if (rs.job_name.empty()) {
    KMCITE(kUnitConsoleOnly);
    KMFLUSH();
    end_program(0);
  }

  // 10-11: memory.
  if (std::sqrt(static_cast<float>(rs.thread_count)) * static_cast<float>(mv.deriv_rows_length) > kDerivRowsLimit) {
    console_failure(kUnableToAssignMemory);
  }
  if (!allocate_arrays(mv)) console_failure(kUnableToAssignMemory);

  // 12-13: time profile, units, clock.
  KMTIME(0);
  KMTIME(1);
  rs.input_unit = kUnitIns;
  rs.base_input_unit = kUnitIns;
  run_timing().last_clock = 0.0;
  KMCLOCK(run_timing().start_clock);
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
  int stop_flag = 0;
  KMFINCK(stop_flag);

  ReflectionBuffers& r = mv.buffers;
  WorkArray& A = mv.A;
  ColumnArray& B = mv.B;
  AuxRecord& aux = mv.aux_param_record;

  // Reading and set-up.
  KMINIT(mv.a_length, A, mv.element_table, aux);
  KMRDINS(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_k, r.refl_l, r.refl_fo2, r.refl_sigma,
          r.refl_fc2, A, B, mv.element_table, mv.wigl_value, aux);
  KMSETUP(mv.a_length, mv.b_length, mv.refl_block_length, mv.space_group_index, r.refl_batch, r.refl_fo2,
          r.refl_fc2, A, B, aux);
  KM3D(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_k, r.refl_l, r.refl_batch, r.refl_fc2, A, B,
       mv.wigl_value, aux);
  KMREST(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_batch, A, B, aux);
  if (A.real(kHklfCode) >= 0.5f) {
    // With a negative HKLF code the reflections follow the HKLF line on the instruction unit.
    open_existing_file(kUnitHkl, ".hkl");
  }
  KMHKL(mv.a_length, mv.b_length, mv.refl_block_length, mv.space_group_index, r.refl_h, r.refl_k, r.refl_l,
        r.refl_batch, r.refl_fo2, r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, A, B, aux);
  KM3G(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_l, r.refl_batch, r.refl_fo2,
       r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, r.refl_fc_b, A, B, aux);

  // Output files.
  if (A.real(kListCode) >= 0.5f) create_file(kUnitFcf, ".fcf");
  if (A.real(kActa2Theta) >= 0.5f) create_file(kUnitCif, ".cif");
  if (nint(aux(kAbinFvar1)) != 0) {
    read_partial_structure_factors(mv);
  } else {
    mv.fab_size = 1;
    mv.fab_a_table.allocate(1);
    mv.fab_b_table.allocate(1);
  }
  if (std::fabs(A.real(kWpdbLevel)) >= 0.5f) create_file(kUnitPdb, ".pdb");
  if (A.real(kMoreLevel) <= -0.5f) create_file(kUnitMat, ".mat");
  rs.file_name = rs.job_name + ".res";

  // Refinement loop: the driver counts the passes, the cycle end sets the counter to 0 after the
  // final pass.
  do {
    KM3H(mv.a_length, mv.b_length, mv.refl_block_length, mv.space_group_index, mv.fab_size, mv.fab_base,
         mv.fab_hmax, mv.fab_kmax, mv.fab_lmax, mv.deriv_rows_length, r.refl_h, r.refl_k, r.refl_l,
         r.refl_batch, r.refl_fo2, r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, r.refl_fc_b, A, B,
         mv.derivative_rows, aux, mv.fab_a_table, mv.fab_b_table, mv.final_pass_sums, r.refl_extra_a,
         r.refl_extra_b, r.refl_fc_factor);
    KMAPRS(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_batch, r.refl_fo2,
           r.refl_sigma, r.refl_s2, r.refl_lambda, A, B, aux);
    KMSH(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_l, r.refl_batch,
         r.refl_fo2, r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, r.refl_fc_b, r.refl_extra_a,
         r.refl_extra_b, A, B, aux, mv.final_pass_sums);
  } while (rs.cycle_counter > 0);

  // Completion.
  KMCIF(mv.a_length, mv.refl_block_length, mv.space_group_index, r.refl_batch, A, aux);
  KMTABLE(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_l, r.refl_batch,
          r.refl_fo2, r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, r.refl_fc_b, A, B, r.refl_extra_a,
          r.refl_extra_b, r.refl_fc_factor, aux);
  KMFM(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_l, r.refl_batch, r.refl_fo2,
       r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, r.refl_fc_b, A, B, r.refl_extra_a, r.refl_extra_b,
       r.refl_fc_factor, aux);
  KMFO(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_l, r.refl_batch, r.refl_fo2,
       r.refl_sigma, r.refl_fc2, r.refl_lambda, r.refl_fc_b, A, B, aux);
}

}  // namespace kramol
