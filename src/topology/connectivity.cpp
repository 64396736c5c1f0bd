// Instruction expansion over residues and the connectivity table (first layer: phase switches).
#include "control/run_services.hpp"
#include "include/phases.hpp"

namespace kramol {

void KM3D(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_k*/,
          IntColumn& /*refl_l*/, IntColumn& /*refl_batch*/, RealColumn& /*refl_fc2*/, WorkArray& /*A*/,
          ColumnArray& /*B*/, float& /*wigl_value*/, AuxRecord& /*aux_param_record*/) {
  KMTIME(3);
  KMTIME(4);
}

}  // namespace kramol
