// Geometry shared by the riding-group set-up and the placement of riding hydrogens in every pass:
// single-precision distances and Cartesian positions as the bond search has them, the records
// bonded to a pivot, and the element of an atom's scattering type.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/cell_geometry.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/name_references.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/work_arrays.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

// Squared length in A² of a fractional difference, in single precision as every distance test.
inline float metric_sq(const WorkArray& A, const Vec3& d) {
  return metric_distance_sq(A, static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2]));
}

// Cartesian coordinates in the single-precision form of the bond search.
inline Vec3 orthogonal(const WorkArray& A, const Vec3& f) {
  const auto c = orthogonalisation<float>(A).times(
      {static_cast<float>(f[0]), static_cast<float>(f[1]), static_cast<float>(f[2])});
  return {c[0], c[1], c[2]};
}

// The `size` atoms of a riding group from its first atom record.
inline RecordRange<AtomView> riding_group_atoms(WorkArray& A, Word first, Word size) {
  return {A, first, first + kAtomWords * (size - 1), kAtomWords};
}

// The atoms that follow `atom` in the atom list.
inline RecordRange<AtomView> atoms_after(const AtomView& atom) {
  return {atom.array(), atom.base() + kAtomWords, run_state.atom_last, kAtomWords};
}

// Records after the atom list are symmetry equivalents.
inline bool is_symmetry_record(Word p) { return p > run_state.atom_last; }
// The atom of the asymmetric unit behind an atom or symmetry-equivalent record.
inline Word source_atom(const WorkArray& A, Word p) {
  return is_symmetry_record(p) ? ConstSymequivView(A, p).source_atom() : p;
}

// Hydrogen or deuterium: the first H or D scattering type.
template <class Array>
bool hydrogen_or_deuterium(const BasicAtomView<Array>& atom) {
  const RunState& rs = run_state;
  const Word s = atom.sfac_record();
  return is_hydrogen_type(s, rs);
}

// Fluorine: the first F scattering type (the atoms of a CF3 group ride like hydrogen atoms).
template <class Array>
bool fluorine(const BasicAtomView<Array>& atom) {
  return run_state.first_f_sfac != 0 && atom.sfac_record() == run_state.first_f_sfac;
}

}  // namespace kramol
