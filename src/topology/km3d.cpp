// KM3D: the topology phase between the post-read set-up and the restraints. Expands residue-
// qualified instructions, resolves every atom reference, builds the symmetry-equivalent atoms,
// residue groups and connectivity table, applies WIGL and marks namesake atoms.
#include "control/run_services.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "topology/atom_references.hpp"
#include "topology/connectivity_list.hpp"
#include "topology/random_displacement.hpp"
#include "topology/residue_expansion.hpp"
#include "topology/symmetry_equivalents.hpp"

namespace kramol {

void KM3D(Word& a_length, Word& b_length, Word& /*refl_block_length*/, IntColumn& refl_k, IntColumn& refl_l,
          IntColumn& /*refl_batch*/, RealColumn& /*refl_fc2*/, WorkArray& A, ColumnArray& B, float& wigl_value,
          AuxRecord& aux_param_record) {
  KMTIME(3);
  // The work areas that the design borrows from the reflection buffers (the 83 counters, the
  // search box, the neighbour distances) have storage of their own, so the block length is free.
  Km3dWork work;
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
