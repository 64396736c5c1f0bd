// Chain rules from an atom's coordinates, occupancy and displacement parameters to the refined
// parameters of the pass (free variables, the atom's own parameters, riding and rigid-group
// parameters, special-position relations): coordinate_derivatives and displacement_derivatives
// give them as short sparse lists of (parameter number, coefficient) for the block worker, the
// restraint pass and the s.u.s.
#pragma once

#include <array>
#include <cstdint>

#include "core/work_arrays.hpp"

namespace kramol {

// Longest coordinate list: torsion and distance of a riding atom, size and three rotations of
// the rigid group its pivot belongs to, the pivot's own code; three lists merged for a
// symmetry-equivalent record stay below this too.
inline constexpr int kMaxCoordinateTerms = 24;

// One sparse list: coefficient(k) is d(quantity)/d(parameter(k)), k = 0 .. n - 1.
struct SparseDerivatives {
  int n = 0;
  std::array<float, kMaxCoordinateTerms> coefficient{};
  std::array<std::int32_t, kMaxCoordinateTerms> parameter{};

  void clear() { n = 0; }
  void add(std::int32_t p, double c) {
    if (n >= kMaxCoordinateTerms) return;  // unreachable for links written by the numbering
    parameter[static_cast<std::size_t>(n)] = p;
    coefficient[static_cast<std::size_t>(n)] = static_cast<float>(c);
    ++n;
  }
  // Sum of the coefficients of parameter p (0 when absent).
  double of(std::int32_t p) const {
    double s = 0.0;
    for (int k = 0; k < n; ++k)
      if (parameter[static_cast<std::size_t>(k)] == p) s += coefficient[static_cast<std::size_t>(k)];
    return s;
  }
};

// coordinate_derivatives result: the lists of x, y and z.
struct CoordinateDerivatives {
  SparseDerivatives x, y, z;
  SparseDerivatives& axis(int i) { return i == 0 ? x : (i == 1 ? y : z); }
  const SparseDerivatives& axis(int i) const { return i == 0 ? x : (i == 1 ? y : z); }
};

// displacement_derivatives result: fixed positions 1 sof, 2 U11 (Uiso), 3 U22, 4 U33, 5 U23, 6 U13, 7 U12 (index
// position - 1); parameter 0 means no entry; count is the last position decoded.
inline constexpr int kDisplacementPositions = 7;
struct DisplacementDerivatives {
  int count = 0;
  std::array<float, kDisplacementPositions> coefficient{};
  std::array<std::int32_t, kDisplacementPositions> parameter{};
};

// Riding distance and torsion parameters carry a factor 10: a shift s of the distance parameter
// scales the bond to the pivot by 1 + 10 s, one of the torsion parameter moves the atom 10 s A
// along its arc about the torsion axis.
inline constexpr double kRidingParameterScale = 10.0;
// Torsion: no entry when the arc direction is shorter than this (atom on the axis).
inline constexpr double kMinTorsionLength = 0.0001;
// Symmetry-equivalent lists keep terms at least this large.
inline constexpr double kMinEquivalentTerm = 0.000001;

// Derivatives of x, y and z of the atom or symmetry-equivalent record at `pointer` with respect
// to the refined parameters of the pass. Reads the atom's refine, AFIX, coordinate-code, position,
// link and parameter-base words along its chain of links, the connectivity list and scattering
// types of a torsion pivot's neighbours, kOrthMatrix and run_state.inv_orth_matrix (the copy of
// kInvOrthMatrix that survives the final pass). Pointers read from A are followed only within A.
// [KMDX]
CoordinateDerivatives coordinate_derivatives(const WorkArray& A, Word pointer);

// Derivatives of the occupancy and displacement parameters of the atom at `pointer` (its scattering
// type, refine, AFIX, occupancy and displacement code, link, parameter-base and EADP words; an EADP
// master's refine, AFIX, code and parameter-base words). A riding Uiso (code -5 .. -0.5) is held
// within the pass and has no entry. [KMDU]
DisplacementDerivatives displacement_derivatives(const WorkArray& A, Word pointer);

}  // namespace kramol
