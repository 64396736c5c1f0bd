// Bookkeeping of the difference-density hydrogen pass: what the refinement passes rely on when
// no group is placed from the density.
#include "constraints/difference_density_hydrogens.hpp"

#include "constraints/afix_codes.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

void prepare_density_hydrogens(WorkArray& A, AuxRecord& aux_param_record) {
  const RunState& rs = run_state;
  if (nint(A.real(kTwinN)) == 0) aux_param_record(kTwstComponent) = 0.0f;
  for (Word q = rs.sfac_last + kSfacWords; q <= rs.atom_last; q += kAtomWords) {
    const Word s = atom_sfac(A, q);
    const bool light = (rs.first_h_sfac != 0 && s == rs.first_h_sfac) || (rs.first_d_sfac != 0 && s == rs.first_d_sfac);
    const bool cf3 = rs.first_f_sfac != 0 && s == rs.first_f_sfac && afix_m(atom_afix_word(A, q)) == 13;
    if (!light && !cf3) continue;
    A.real(q + kAtomSpecWord - 1) = 0.0f;
    A.real(q + kAtomGroupWord - 1) = 0.0f;
    A.real(q + kAtomBondRadius - 1) = 0.0f;
  }
}

}  // namespace kramol
