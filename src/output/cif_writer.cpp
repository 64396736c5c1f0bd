// CIF writer (first layer: writes nothing yet).
#include "core/phases.hpp"

namespace kramol {

void write_cif(Workspace& /*ws*/) {}

}  // namespace kramol
