// The parts of the peak analysis that treat atoms and peaks as molecules or residues: the residue
// reliability table after the map, and, for a negative PLAN, the molecule assembly before the
// result-file peaks and the molecule listing with its drawings after the CIF embedding.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Residue reliability criteria of every residue group, after the last section of the map.
void write_residue_reliability_table(Workspace& ws);
// Atoms and peaks grouped into molecules by bonding distances (PLAN n < 0).
void assemble_molecules(Workspace& ws);
// Every molecule listed with distances and angles, larger ones drawn first (PLAN n < 0).
void list_molecules(Workspace& ws);

}  // namespace kramol
