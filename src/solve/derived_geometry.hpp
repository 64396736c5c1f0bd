// Derived geometry of the model after a least-squares pass: the bond lengths and angles of the BOND
// tables, the torsion angles of CONF, the named distances, angles, torsions, chiral volumes and
// centroid distances of RTAB (and the hydrogen bonds of HTAB), and the least-squares planes of
// MPLA and FLAT with the deviations of their atoms, each with its standard uncertainty from the
// inverse normal matrix (parameter part) and the cell s.u.s (cell part).
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// How the cell s.u.s are applied: the lattice ties some cell parameters, which are then varied
// together so that their errors count as fully correlated.
enum class CellTie {
  kNone,          // a, b, c, alpha, beta, gamma each alone
  kAEqualsB,      // tetragonal, trigonal and hexagonal axes: a and b together; c alone
  kCubic,         // a, b and c together
  kRhombohedral,  // a, b and c together; alpha, beta and gamma together
};

// The tie that the stored symmetry operators imply: an operator that mixes x and y makes a = b,
// one that mixes x and z makes the cell cubic, or rhombohedral with at most six operators.
CellTie cell_tie(const WorkArray& A);

// Evaluates every BOND, CONF, RTAB and MPLA record of the restraint list for the current model
// and writes the values into the records (and the FLAT deviation sums A(42), A(81)); after a
// full-matrix pass with n >= 1 parameters (A(177) > 0.5, the inverse in B) it adds their s.u.s,
// raising a stored s.u. only. The derivative vectors live in storage of their own, so the
// parameter list in B is left as the shift listing used it. Fills the hydrogen of each HTAB
// hydrogen bond (4DHA, 1DHA, 2DHA records) from the hydrogen atoms between donor and acceptor.
// [KMSH step: derived geometry]
void compute_derived_geometry(Workspace& ws, Word n);

}  // namespace kramol
