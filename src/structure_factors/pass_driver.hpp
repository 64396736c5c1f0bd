// One pass of the refinement loop: structure factors, derivatives and normal equations.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Structure factors, derivatives and normal equations: one pass of the refinement loop. [KM3H]
void run_refinement_pass(Workspace& ws);

}  // namespace kramol
