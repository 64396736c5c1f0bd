// Cycle completion: a stop file makes the next pass the final one; the final pass ends the loop.
#include <gtest/gtest.h>

#include <filesystem>

#include "include/main_variables.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "sfcalc/pass_control.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

void call_KMSH(MainVariables& mv) {
  ReflectionBuffers& r = mv.buffers;
  KMSH(mv.a_length, mv.b_length, mv.refl_block_length, r.refl_h, r.refl_k, r.refl_l, r.refl_batch, r.refl_fo2,
       r.refl_sigma, r.refl_fc2, r.refl_s2, r.refl_lambda, r.refl_fc_b, r.refl_extra_a, r.refl_extra_b, mv.A,
       mv.B, mv.aux_param_record, mv.final_pass_sums);
}

TEST(CycleCompletion, stop_file_makes_the_next_pass_final_and_keeps_the_cgls_sign) {
  testing::ScratchDir dir;
  run_state.job_name = (dir / "job").string();
  for (const float sign : {1.0f, -1.0f}) {
    MainVariables mv;
    mv.A.allocate(300);
    mv.A.real(kLsCycles) = sign * 10.1f;
    run_state.cycle_counter = 3;
    testing::write_file(dir / "job.fin", "");
    call_KMSH(mv);
    EXPECT_FALSE(std::filesystem::exists(dir / "job.fin"));
    EXPECT_EQ(run_state.cycle_counter, 3);
    EXPECT_FLOAT_EQ(mv.A.real(kLsCycles), sign * 3.1f);
    EXPECT_EQ(final_pass_number(mv.A.real(kLsCycles)), 4);

    run_state.cycle_counter = 4;  // the final pass
    call_KMSH(mv);
    EXPECT_EQ(run_state.cycle_counter, 0);
  }
}

TEST(CycleCompletion, a_pass_without_data_solves_nothing_and_stir_steps_every_call) {
  testing::ScratchDir dir;
  run_state = RunState{};
  run_state.job_name = (dir / "nodata").string();
  MainVariables mv;
  mv.A.allocate(300);
  mv.B.allocate(100, 1);
  mv.A.real(kLsCycles) = 2.1f;
  mv.A.real(kNData) = 0.0f;
  mv.A.real(kStirDmin) = 1.0f;
  mv.A.real(kStirStepWork) = 0.1f;
  mv.B.real(1) = 0.5f;  // a zero matrix: solving it would stop the run
  run_state.ls_param_count = 1;
  run_state.cycle_counter = 1;
  call_KMSH(mv);
  EXPECT_FLOAT_EQ(mv.B.real(1), 0.5f);
  EXPECT_EQ(run_state.cycle_counter, 1);
  run_state.cycle_counter = 3;  // the final pass
  call_KMSH(mv);
  EXPECT_EQ(run_state.cycle_counter, 0);
  EXPECT_FLOAT_EQ(mv.A.real(kStirDmin), 0.8f);
}

}  // namespace
}  // namespace kramol
