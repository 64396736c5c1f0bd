// Reflection input: the diffraction data read, checked, merged and left in blocks on the
// reflection scratch unit, with the statistics and the cell quantities of the passes.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Reflection data: reading, merging, blocks on the reflection scratch unit. [KMHKL]
void read_reflections(Workspace& ws);

}  // namespace kramol
