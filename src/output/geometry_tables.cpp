// What the geometry tables share: the atom tests of their s.u. rules, the labels of the CIF loops
// and the conditions under which the tables run.
#include "output/geometry_tables.hpp"

#include <algorithm>

#include "core/atom_labels.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "output/cif_syntax.hpp"
#include "core/layout/restraint_records.hpp"

namespace kramol {

bool constrained_hydrogen(const WorkArray& A, Word position, std::span<const int> afix_n) {
  const ConstAtomView atom(A, source_atom_record(A, position, run_state));
  if (!is_hydrogen_type(atom.sfac_record(), run_state)) return false;
  return std::find(afix_n.begin(), afix_n.end(), atom.afix_n()) != afix_n.end();
}

int position_part(const WorkArray& A, Word position) {
  return ConstAtomView(A, source_atom_record(A, position, run_state)).part();
}

// Any pointer beyond the last atom record counts as symmetry-equivalent, so the test needs no work
// array.
bool symmetry_position(Word position) { return position > run_state.atom_last; }

std::string cif_label(const WorkArray& A, Word position) { return cif_text(atom_label(-position, A)); }

bool connectivity_exists(const WorkArray& A) {
  // Stops at the first atom with a bond list; with no atom records the result is false.
  for (const ConstAtomView atom : atom_records(A, run_state))
    if (has_bond_list(A, atom.base())) return true;
  return false;
}

bool restraint_list_has(const WorkArray& A, int code) {
  for (const ConstRestraintRecordView r : restraint_records(A, run_state))
    if (r.code() == code) return true;
  return false;
}

std::optional<CifWriter> acta_cif(const WorkArray& A) {
  // The writer exists only when the word at kActa2Theta holds 0.5 or more; below that, every
  // acta_loop on the result is also empty.
  if (A.real(kActa2Theta) < 0.5f) return std::nullopt;
  // The writer is built in place on the CIF unit, with the CIF lines supplied for the run.
  return std::optional<CifWriter>(std::in_place, kUnitCif, run_state.supplied_cif_lines);
}

std::optional<CifLoop> acta_loop(std::optional<CifWriter>& cif, std::initializer_list<std::string_view> names) {
  // Without a writer there is no loop, so a table makes its rows and writes them only when the
  // loop exists.
  if (!cif) return std::nullopt;
  return std::optional<CifLoop>(std::in_place, *cif, names);
}

}  // namespace kramol
