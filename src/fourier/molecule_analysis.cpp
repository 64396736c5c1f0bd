// Residue reliability table and molecule analysis (first layer: the run goes on without them).
#include "fourier/molecule_analysis.hpp"

namespace kramol {

void write_residue_reliability_table(Workspace& /*ws*/) {}

void assemble_molecules(Workspace& /*ws*/) {}

void list_molecules(Workspace& /*ws*/) {}

}  // namespace kramol
