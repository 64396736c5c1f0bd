// Final analyses and geometry tables (first layer: phase switches only).
#include "app/run_services.hpp"
#include "core/phases.hpp"

namespace kramol {

void write_final_tables(Workspace& /*ws*/) {
  switch_phase(TimePhase::kDependentQuantities);
  switch_phase(TimePhase::kAnalysisOfVariance);
}

}  // namespace kramol
