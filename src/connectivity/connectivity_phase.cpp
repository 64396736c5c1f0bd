// The topology phase between the post-read set-up and the restraints. Expands residue-
// qualified instructions, resolves every atom reference, builds the symmetry-equivalent atoms,
// residue groups and connectivity table, applies WIGL and marks namesake atoms.
#include "core/run_services.hpp"
#include "connectivity/connectivity_phase.hpp"
#include "core/run_state.hpp"
#include "connectivity/atom_references.hpp"
#include "connectivity/connectivity_list.hpp"
#include "connectivity/random_displacement.hpp"
#include "connectivity/residue_expansion.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

void build_connectivity(Workspace& ws) {
  switch_phase(TimePhase::kInterpretRestraints);
  // The work areas that the design borrows from the reflection buffers (the 83 counters, the
  // search box, the neighbour distances) have storage of their own, so the block length is free.
  ConnectivityWork work;
  const ResidueAliases aliases{ws.buffers.refl_k, ws.buffers.refl_l};
  build_residue_table(ws.A, work);                                                  // stage 1
  expand_residue_instructions(ws, aliases, work);                                   // stage 2
  resolve_atom_references(ws, aliases, work);                                       // stage 3
  generate_symmetry_equivalents(ws.A, ws.aux_param_record, work.resolve_capacity);  // stage 4
  build_residue_groups(ws);                                                         // stage 5
  build_connectivity_lists(ws);                                                     // stage 6
  apply_random_displacement(ws.A, ws.wigl_value);                                   // stage 7
  mark_namesakes(ws.A);                                                             // stage 8
}

}  // namespace kramol
