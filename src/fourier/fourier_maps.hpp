// Fourier maps, peaks and the end of the run.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Fourier syntheses, peak search and analysis, then the end of the run. [KMFO]
[[noreturn]] void run_fourier_and_end(Workspace& ws);

}  // namespace kramol
