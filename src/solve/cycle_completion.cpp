// Cycle completion (first layer): pass counting, the stop file, and the end of the loop after the
// final pass; the solution and the shifts come later.
#include <cmath>

#include "control/run_services.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "sfcalc/pass_control.hpp"

namespace kramol {

void KMSH(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_h*/,
          IntColumn& /*refl_k*/, IntColumn& /*refl_l*/, IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/,
          RealColumn& /*refl_sigma*/, RealColumn& /*refl_fc2*/, RealColumn& /*refl_s2*/,
          RealColumn& /*refl_lambda*/, RealColumn& /*refl_fc_b*/, RealColumn& /*refl_extra_a*/,
          RealColumn& /*refl_extra_b*/, WorkArray& A, ColumnArray& /*B*/, AuxRecord& /*aux_param_record*/,
          RealColumn& /*final_pass_sums*/) {
  RunState& rs = run_state;
  const int final_pass = final_pass_number(A.real(kLsCycles));
  if (rs.cycle_counter < final_pass) {
    KMTIME(14);
    KMTIME(15);
    int stop_flag = 0;
    KMFINCK(stop_flag);
    if (stop_flag == -1) {
      // The stop file makes the next pass the final one: keep the cycles done, with their sign.
      const float cycles = static_cast<float>(rs.cycle_counter) + 0.1f;
      A.real(kLsCycles) = A.real(kLsCycles) < 0.0f ? -cycles : cycles;
    }
    return;
  }
  rs.cycle_counter = 0;
}

}  // namespace kramol
