// The end of a refinement cycle: solution, shifts and, after the final pass, the final statistics.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Least-squares solution, shifts and the end of a cycle (final statistics after the last). [KMSH]
void complete_cycle(Workspace& ws);

}  // namespace kramol
