// Fourier syntheses, peak search and analysis, and the end of the run (first layer: the end).
#include "control/run_services.hpp"
#include "include/phases.hpp"

namespace kramol {

[[noreturn]] void KMFO(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/,
                       IntColumn& /*refl_h*/, IntColumn& /*refl_k*/, IntColumn& /*refl_l*/,
                       IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/, RealColumn& /*refl_sigma*/,
                       RealColumn& /*refl_fc2*/, RealColumn& /*refl_lambda*/, RealColumn& /*refl_fc_b*/,
                       WorkArray& /*A*/, ColumnArray& /*B*/, AuxRecord& /*aux_param_record*/) {
  KMTIME(18);
  KMFINIS();
}

}  // namespace kramol
