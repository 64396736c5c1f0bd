// The connectivity phase: residue expansion, atom references, symmetry-equivalent atoms and the
// connectivity table, between the post-read set-up and the restraint set-up.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Residue expansion, atom references, symmetry equivalents and the connectivity table. [KM3D]
void build_connectivity(Workspace& ws);

}  // namespace kramol
