// The topology phase between the post-read set-up and the restraints. Expands residue-
// qualified instructions, resolves every atom reference, builds the symmetry-equivalent atoms,
// residue groups and connectivity table, applies WIGL and marks namesake atoms.
#include "app/run_services.hpp"
#include "core/phases.hpp"
#include "core/run_state.hpp"
#include "connectivity/atom_references.hpp"
#include "connectivity/connectivity_list.hpp"
#include "connectivity/random_displacement.hpp"
#include "connectivity/residue_expansion.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

void build_connectivity(Workspace& ws) {
  Word& a_length = ws.a_length;
  Word& b_length = ws.b_length;
  IntColumn& refl_k = ws.buffers.refl_k;
  IntColumn& refl_l = ws.buffers.refl_l;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  float& wigl_value = ws.wigl_value;
  AuxRecord& aux_param_record = ws.aux_param_record;
  switch_phase(TimePhase::kInterpretRestraints);
  // The work areas that the design borrows from the reflection buffers (the 83 counters, the
  // search box, the neighbour distances) have storage of their own, so the block length is free.
  ConnectivityWork work;
  const ResidueAliases aliases{refl_k, refl_l};
  build_residue_table(A, work);                                               // stage 1
  expand_residue_instructions(b_length, A, B, aliases, work);                 // stage 2
  resolve_atom_references(a_length, b_length, A, B, aux_param_record, aliases, work);  // stage 3
  generate_symmetry_equivalents(a_length, A, aux_param_record, work.resolve_capacity);  // stage 4
  build_residue_groups(a_length, b_length, A, B, aux_param_record);           // stage 5
  build_connectivity_lists(a_length, A, B, aux_param_record);                 // stage 6
  apply_random_displacement(A, wigl_value);                                   // stage 7
  mark_namesakes(A);                                                          // stage 8
}

}  // namespace kramol
