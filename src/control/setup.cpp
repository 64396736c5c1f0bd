// Post-read set-up (first layer): the reflection-list default and the free-variable list with
// the overall scale.
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/records.hpp"
#include "include/run_state.hpp"
#include "control/run_services.hpp"

namespace kramol {

void KMSETUP(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, int& space_group_index,
             IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/, RealColumn& /*refl_fc2*/, WorkArray& A,
             ColumnArray& /*B*/, AuxRecord& /*aux_param_record*/) {
  RunState& rs = run_state;
  KMTIME(2);
  space_group_index = 0;
  // The reflection list file is written in every run: LIST 4 with ACTA, else LIST 6.
  if (A.real(kListCode) < 0.5f) A.real(kListCode) = A.real(kActa2Theta) >= 0.5f ? 4.1f : 6.1f;
  // Free-variable list after the last atom record, FV(1) = 1 and the overall scale from it.
  rs.fvar_base = rs.atom_last > 0 ? rs.atom_last + kAtomWords - 1 : kParamBlockWithIdentity;
  rs.fvar_last = rs.fvar_base + 1;
  A.real(rs.fvar_last) = 1.0f;
  A.real(kOverallScale) = 1.0f;
  rs.symequiv_last = rs.fvar_last - (kSymequivWords - 1);
  KMTIME(3);
}

}  // namespace kramol
