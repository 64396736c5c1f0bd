// Bookkeeping of the difference-density hydrogen pass: what the refinement passes rely on when
// no group is placed from the density.
#include "constraints/difference_density_hydrogens.hpp"

#include "constraints/afix_codes.hpp"
#include "constraints/riding_geometry.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {

void prepare_density_hydrogens(WorkArray& A, AuxRecord& aux_param_record) {
  const RunState& rs = run_state;
  if (nint(A.real(kTwinN)) == 0) aux_param_record(kTwstComponent) = 0.0f;
  for (AtomView atom : atom_records(A)) {
    const bool cf3 = rs.first_f_sfac != 0 && atom.sfac_record() == rs.first_f_sfac && afix_m(atom.afix_word()) == 13;
    if (!hydrogen_or_deuterium(atom) && !cf3) continue;
    atom.word(kAtomDensityBondedAtom) = 0.0f;
    atom.word(kAtomDensityPivot) = 0.0f;
    atom.word(kAtomDensityTorsionRef) = 0.0f;
  }
}

}  // namespace kramol
