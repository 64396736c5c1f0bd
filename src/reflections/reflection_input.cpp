// Reflection input (first layer): the reflection unit becomes the input unit; no blocks yet.
#include "control/run_services.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "include/units.hpp"

namespace kramol {

void KMHKL(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, int& /*space_group_index*/,
           IntColumn& /*refl_h*/, IntColumn& /*refl_k*/, IntColumn& /*refl_l*/, IntColumn& /*refl_batch*/,
           RealColumn& /*refl_fo2*/, RealColumn& /*refl_sigma*/, RealColumn& /*refl_fc2*/,
           RealColumn& /*refl_s2*/, RealColumn& /*refl_lambda*/, WorkArray& A, ColumnArray& /*B*/,
           AuxRecord& /*aux_param_record*/) {
  KMTIME(6);
  if (A.real(kHklfCode) >= 0.5f) run_state.input_unit = kUnitHkl;
  run_state.refl_block_count = 0;
  KMTIME(7);
}

}  // namespace kramol
