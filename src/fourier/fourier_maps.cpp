// Fourier syntheses, peak search and analysis, and the end of the run (first layer: the end).
#include "app/run_services.hpp"
#include "core/phases.hpp"

namespace kramol {

[[noreturn]] void run_fourier_and_end(Workspace& /*ws*/) {
  switch_phase(TimePhase::kFourierSummations);
  finish_run();
}

}  // namespace kramol
