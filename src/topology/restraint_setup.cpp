// Restraint interpretation before the first cycle (first layer: an empty restraint list).
#include "control/run_services.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"

namespace kramol {

void KMREST(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_h*/,
            IntColumn& /*refl_k*/, IntColumn& /*refl_batch*/, WorkArray& A, ColumnArray& /*B*/,
            AuxRecord& /*aux_param_record*/) {
  RunState& rs = run_state;
  KMTIME(5);
  // An empty restraint list ended by a 0 word, no BASF values.
  rs.restr_base = rs.symequiv_last + 19;
  A.real(rs.restr_base + 1) = 0.0f;
  rs.restr_end = rs.restr_base + 1;
  rs.basf_last = rs.restr_end;
  rs.work_top = rs.basf_last;
}

}  // namespace kramol
