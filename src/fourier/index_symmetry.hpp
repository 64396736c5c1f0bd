// Miller indices under the stored symmetry operators: the image h R of an index triple (the row
// vector times the rotation), the operator's translation for the phase shift, and the statistical
// weight and centric test of a reflection.
#pragma once

#include <array>
#include <vector>

#include "core/work_arrays.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

using Hkl = std::array<int, 3>;

class IndexSymmetry {
 public:
  // The operators A(201..symop_last), the identity first; A(23) < 0.5 marks a centrosymmetric
  // structure, whose inversion is implied and not stored.
  explicit IndexSymmetry(const WorkArray& A);
  IndexSymmetry(std::vector<SpaceGroupOperations::Operator> operators, bool centrosymmetric)
      : operators_(std::move(operators)), centrosymmetric_(centrosymmetric) {}

  std::size_t size() const { return operators_.size(); }
  bool centrosymmetric() const { return centrosymmetric_; }
  // h R of operator i: h'_j = sum_i h_i R_ij, rounded.
  Hkl image(const Hkl& h, std::size_t i) const;
  // 2 pi h.t of operator i.
  double phase_shift(const Hkl& h, std::size_t i) const;
  // eps: 1 + the stored operators other than the identity that leave h unchanged, + (for a
  // centrosymmetric structure) those that turn it into -h.
  int statistical_weight(const Hkl& h) const;
  // Centrosymmetric structure, or some stored operator turns h into -h.
  bool centric(const Hkl& h) const;

 private:
  std::vector<SpaceGroupOperations::Operator> operators_;
  bool centrosymmetric_ = false;
};

// The representative of a reflection over the rotations (identity first; no lattice translations,
// no implied inversion): each image h R is made positive in the order l, k, h (negated unless
// l > 0, or l = 0 and k > 0, or l = k = 0 and h > 0), and the largest in the order l, then k,
// then h is taken, the first operator's among equals. Friedel opposites therefore share it.
struct UniqueReflection {
  Hkl hkl{};
  std::size_t op = 0;     // the operator that gave it
  int friedel_sign = 1;   // -1 when the chosen image was negated
  Hkl reach{};            // largest |h|, |k|, |l| over all the images: the map terms reach this far
};
UniqueReflection unique_reflection(const Hkl& h, const IndexSymmetry& symmetry);

}  // namespace kramol
