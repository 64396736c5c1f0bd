// Geometry shared by the riding-group set-up and the placement of riding hydrogens in every pass:
// Cartesian vector arithmetic, positions of atom and symmetry-equivalent records, the records
// bonded to a pivot, and the element of an atom's scattering type.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/atom_labels.hpp"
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

using Vec = std::array<double, 3>;

inline Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec add(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec scaled(const Vec& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A symmetry-equivalent record keeps its fractional x, y, z in the words of an atom record.
static_assert(kSymequivX == kAtomX);

// Fractional position of an atom or symmetry-equivalent record.
inline Vec fractional(const WorkArray& A, Word record) {
  const ConstAtomView r(A, record);
  return {r.x(), r.y(), r.z()};
}

// Squared length in A² of a fractional difference, in single precision as every distance test.
inline float metric_sq(const WorkArray& A, const Vec& d) {
  return metric_distance_sq(A, static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2]));
}

// Cartesian coordinates in the single-precision form of the bond search.
inline Vec orthogonal(const WorkArray& A, const Vec& f) {
  const auto c = to_cartesian(A, static_cast<float>(f[0]), static_cast<float>(f[1]), static_cast<float>(f[2]));
  return {c.x, c.y, c.z};
}

// Fractional vector of a Cartesian one: back-substitution through the upper-triangular
// orthogonalisation matrix.
inline Vec to_fractional(const WorkArray& A, const Vec& c) {
  const double z = c[2] / A.real(kOrthMatrix + 5);
  const double y = (c[1] - A.real(kOrthMatrix + 4) * z) / A.real(kOrthMatrix + 3);
  const double x = (c[0] - A.real(kOrthMatrix + 1) * y - A.real(kOrthMatrix + 2) * z) / A.real(kOrthMatrix);
  return {x, y, z};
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
