// Atom labels for listings, tables and CIF loops (name, residue, PART letter, symmetry code).
#pragma once

#include <string>

#include "core/layout/records.hpp"
#include "core/name_references.hpp"
#include "core/text_utilities.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Writes the label of the atom or symmetry-equivalent record at abs(pointer) into `line` after
// `position` (0-based count of characters kept) and sets `position` to the new trimmed length.
// A negative pointer asks for the short label (no PART or symmetry suffix) unless ACTA TABS. [KMATNAM]
void append_atom_label(Word pointer, std::string& line, int& position, const WorkArray& A);
// The label alone.
std::string atom_label(Word pointer, const WorkArray& A);

// Element label of an atom's scattering type, trimmed and upper case.
template <class Array>
std::string element_label(const BasicAtomView<Array>& atom) {
  const ConstSfacView type(atom.array(), atom.sfac_record());
  return upper_case(trim_right(reference_text(type.label_ref())));
}

}  // namespace kramol
