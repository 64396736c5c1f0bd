// Constraint and hydrogen set-up before the first pass.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Constraints and hydrogen placement before the first pass. [KM3G]
void set_up_constraints(Workspace& ws);

}  // namespace kramol
