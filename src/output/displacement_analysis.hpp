// Principal mean-square displacements: the principal values of every atom's displacement tensor,
// the atoms whose tensor is not positive definite and those that two half-occupied sites would fit
// better (with the two suggested positions), and the residue-group sums of Ueq and anisotropy.
#pragma once

#include <array>
#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kDisplacementHeadingLayout = "(///' Principal mean square atomic displacements U'/)";
inline constexpr std::string_view kDisplacementLineLayout = "(3F9.4,A)";
inline constexpr std::string_view kNonPositiveDefiniteLayout = "(3F9.4,A,1X,'** NON POSITIVE DEFINITE **')";
inline constexpr std::string_view kSplitAtomLayout = "(3F9.4,A,'  may be split into',3F8.4,'  and',3F8.4)";
inline constexpr std::string_view kSplitWarningLayout =
    "(' ** Warning:',I6,'  atoms may be split and',I6,'  atoms NPD **')";
inline constexpr std::string_view kSplitCountLayout = "(I6,'  atoms may be split and',I6,'  atoms NPD')";

// A split atom: the largest principal value is at least 0.2 A² and at least 2.5 times the second.
inline constexpr float kSplitMinimum = 0.2f;
inline constexpr float kSplitRatio = 2.5f;

// The Cartesian frame of the displacement tensors: X along a*, Z along c. T (rows) turns a tensor
// on the reciprocal axes into that frame, C = T U Tᵀ; `orthogonal` takes fractional coordinates
// into it (lower triangular, T with the columns divided by a*, b*, c*).
struct TensorFrame {
  std::array<std::array<float, 3>, 3> t{};
  std::array<std::array<float, 3>, 3> orthogonal{};
};
// The frame of the cell A(2..7).
TensorFrame tensor_frame(const WorkArray& A);

// Principal values s1 >= s2 >= s3 (A²) and the unit vector of s1 in the tensor frame.
struct PrincipalAxes {
  std::array<float, 3> value{};
  std::array<float, 3> largest_axis{};
};
// The principal axes of U (U11, U22, U33, U23, U13, U12 on the reciprocal axes): the Cartesian
// tensor diagonalised by Jacobi rotations.
PrincipalAxes principal_axes(const TensorFrame& frame, const std::array<float, 6>& u);

// Half the separation of the two split sites, 0.5 sqrt(s1 - s2) A, along the largest axis, as a
// fractional offset (the two sites are the atom plus and minus it).
std::array<float, 3> split_offset(const TensorFrame& frame, const PrincipalAxes& axes);

// The principal mean-square displacements of every atom to the listing (NPD and split atoms at any
// MORE, the others with MORE 1 or more, isotropic atoms with MORE 3), the count line to the console
// and listing, and the residue-group sums. [KMTABLE step 1]
void list_principal_displacements(WorkArray& A);

}  // namespace kramol
