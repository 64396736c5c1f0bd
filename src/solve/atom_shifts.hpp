// Shifts of the atom and group parameters: group parameters (rigid-group size and rotations,
// riding distance and torsion), each atom's own parameters through their codes, the group
// geometry, the s.u.s of the atoms (full matrix), the symmetry copies and the lower bound on the
// displacement parameters.
#pragma once

#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"
#include "solve/overall_shifts.hpp"

namespace kramol {

// Limits of the shifted atom parameters.
inline constexpr float kParameterLimit = 4.0f;
inline constexpr float kMinDisplacement = -0.4f;
inline constexpr float kMaxDisplacement = 2.0f;
inline constexpr float kMinCoordinateSu = 2.0e-5f;
// Largest s.u. factor of a refined X-H distance (10 x the s.u. of its dist parameter).
inline constexpr float kMaxDistanceSuFactor = 9.99999f;
// Group geometry: no torsion for vectors shorter than this (A).
inline constexpr double kMinTorsionVector = 0.01;
// Jacobi diagonalisation of the lower bound on anisotropic displacements.
inline constexpr int kMaxJacobiRotations = 100;
inline constexpr double kJacobiTolerance = 1.0e-6;

// The s.u. block of an atom during the passes, from the word its SPEC word (kAtomSpecWord) points
// at: the s.u.s of x, y, z and sof, of Uiso or U11..U12, then of the length term (and of Ueq before
// it when the atom is anisotropic).
inline constexpr Word kSuCoordinates = 1;  // 1..3
inline constexpr Word kSuSof = 4;          // the displacement parameters follow
inline constexpr Word kSuIsoLength = 6;
inline constexpr Word kSuAnisoUeq = 11;
inline constexpr Word kSuAnisoLength = 12;
inline constexpr Word kSuBlockWords = 12;  // as the block of an anisotropic atom
using SuBlockView = RecordView<WorkArray>;

// The atom walk of a least-squares pass with n parameters, after apply_overall_shifts. The
// parameter numbers are those the structure-factor pass gave out (atom_param_base of every atom),
// so that the shifts can never fall onto another parameter. s.u.s are computed in full-matrix mode.
// Every refined parameter, refined X-H distance and the largest coordinate and displacement
// changes are reported to `listing` when given.
void apply_atom_shifts(WorkArray& A, ColumnArray& B, Word n, bool full_matrix, const LsParameterList& list,
                       ShiftListing* listing = nullptr);

// The lower bound XNPD (kXnpdWork) on the displacement parameters of every free atom.
void enforce_displacement_bound(WorkArray& A);

}  // namespace kramol
