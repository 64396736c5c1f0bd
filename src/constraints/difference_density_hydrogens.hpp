// The reflection pass before the first cycle that places AFIX 13 and 14 hydrogen atoms from the
// difference density and estimates the overall scale. At present only its bookkeeping: the words
// that the passes read are set, no reflection is read and no atom is placed.
#pragma once

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Twin statistics component 0 for untwinned data; kAtomDensityPivot, kAtomDensityBondedAtom and
// kAtomDensityTorsionRef of every hydrogen and deuterium atom, and of fluorine atoms of AFIX m 13,
// set to 0 (no difference-density group).
void prepare_density_hydrogens(WorkArray& A, AuxRecord& aux_param_record);

}  // namespace kramol
