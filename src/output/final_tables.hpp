// Final analyses and geometry tables after the refinement.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Final analyses and the geometry tables with their CIF loops. [KMTABLE]
void write_final_tables(Workspace& ws);

}  // namespace kramol
