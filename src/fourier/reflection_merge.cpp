// Reflection merge for Fourier maps and the reflection list file (first layer: phase switch).
#include "control/run_services.hpp"
#include "include/phases.hpp"

namespace kramol {

void KMFM(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_h*/,
          IntColumn& /*refl_k*/, IntColumn& /*refl_l*/, IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/,
          RealColumn& /*refl_sigma*/, RealColumn& /*refl_fc2*/, RealColumn& /*refl_s2*/,
          RealColumn& /*refl_lambda*/, RealColumn& /*refl_fc_b*/, WorkArray& /*A*/, ColumnArray& /*B*/,
          RealColumn& /*refl_extra_a*/, RealColumn& /*refl_extra_b*/, RealColumn& /*refl_fc_factor*/,
          AuxRecord& /*aux_param_record*/) {
  KMTIME(17);
}

}  // namespace kramol
