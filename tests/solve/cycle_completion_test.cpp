// Cycle completion: a stop file makes the next pass the final one; the final pass ends the loop.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/workspace.hpp"
#include "core/layout/param_block.hpp"
#include "solve/cycle_completion.hpp"
#include "core/run_state.hpp"
#include "structure_factors/pass_control.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

TEST(CycleCompletion, stop_file_makes_the_next_pass_final_and_keeps_the_cgls_sign) {
  testing::ScratchDir dir;
  run_state.job_name = (dir / "job").string();
  for (const float sign : {1.0f, -1.0f}) {
    Workspace ws;
    ws.A.allocate(300);
    ws.A.real(kLsCycles) = sign * 10.1f;
    run_state.cycle_counter = 3;
    testing::write_file(dir / "job.fin", "");
    complete_cycle(ws);
    EXPECT_FALSE(std::filesystem::exists(dir / "job.fin"));
    EXPECT_EQ(run_state.cycle_counter, 3);
    EXPECT_FLOAT_EQ(ws.A.real(kLsCycles), sign * 3.1f);
    EXPECT_EQ(final_pass_number(ws.A.real(kLsCycles)), 4);

    run_state.cycle_counter = 4;  // the final pass
    complete_cycle(ws);
    EXPECT_EQ(run_state.cycle_counter, 0);
  }
}

TEST(CycleCompletion, a_pass_without_data_solves_nothing_and_stir_steps_every_call) {
  testing::ScratchDir dir;
  run_state = RunState{};
  run_state.job_name = (dir / "nodata").string();
  Workspace ws;
  ws.A.allocate(300);
  ws.B.allocate(100, 1);
  ws.A.real(kLsCycles) = 2.1f;
  ws.A.real(kNData) = 0.0f;
  ws.A.real(kStirDmin) = 1.0f;
  ws.A.real(kStirStepWork) = 0.1f;
  ws.B.real(1) = 0.5f;  // a zero matrix: solving it would stop the run
  run_state.ls_param_count = 1;
  run_state.cycle_counter = 1;
  complete_cycle(ws);
  EXPECT_FLOAT_EQ(ws.B.real(1), 0.5f);
  EXPECT_EQ(run_state.cycle_counter, 1);
  run_state.cycle_counter = 3;  // the final pass
  complete_cycle(ws);
  EXPECT_EQ(run_state.cycle_counter, 0);
  EXPECT_FLOAT_EQ(ws.A.real(kStirDmin), 0.8f);
}

}  // namespace
}  // namespace kramol
