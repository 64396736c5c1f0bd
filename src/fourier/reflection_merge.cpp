// Reflection merge for Fourier maps and the reflection list file (first layer: phase switch).
#include "app/run_services.hpp"
#include "core/phases.hpp"

namespace kramol {

void merge_reflections_for_maps(Workspace& /*ws*/) {
  switch_phase(TimePhase::kMergeForFourier);
}

}  // namespace kramol
