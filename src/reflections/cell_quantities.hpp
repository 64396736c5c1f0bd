// Cell quantities for the refinement passes, derived once at the end of the reflection input:
// the displacement-factor form of the reciprocal metric, the reciprocal-angle cosines, the Ueq
// factors, the fraction of the first twin component and the inverse orthogonalisation matrix.
#pragma once

#include "core/work_arrays.hpp"

namespace kramol {

// Replaces the resolution form of kRecipMetric by -a*²/2, -b*²/2, -c*²/2, -b*c*, -a*c*, -a*b*;
// writes the reciprocal-angle cosines kRecipCosines, kUeqFactors, kTwinFrac1 (1 - the sum of the
// basf_list) and kInvOrthMatrix, the last also into run_state.inv_orth_matrix. Reads wavelength,
// cell angles and orth_matrix; the HKLF and TWIN matrices that shared these words are no longer
// needed. Runs once.
void derive_cell_quantities(WorkArray& A);

}  // namespace kramol
