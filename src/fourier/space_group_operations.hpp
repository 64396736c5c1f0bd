// The space-group operations as the map, peak and hydrogen-bond analyses apply them: every stored
// operator combined with every lattice entry (the sign of a centrosymmetric copy and the centring
// translation), images brought to the cell translation nearest a reference point, and squared
// distances from the cell metric.
#pragma once

#include <array>
#include <vector>

#include "core/vec3.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

class SpaceGroupOperations {
 public:
  struct Operator {
    std::array<double, 9> rotation{};  // by rows: element 3(i-1)+(j-1) multiplies x_j in x'_i
    Vec3 translation{};
  };
  struct LatticeEntry {
    double sign = 1.0;
    Vec3 stored{};  // centring translation + 99.5, as the list keeps it
  };

  // From the symmetry-operator and lattice-translation lists of A and the metric A(8..13).
  explicit SpaceGroupOperations(const WorkArray& A);

  const std::vector<Operator>& operators() const { return operators_; }
  const std::vector<LatticeEntry>& lattice_entries() const { return lattice_; }

  // s (R p + t) + c of operator i and lattice entry j (0-based), with the stored +99.5 offset.
  Vec3 image_with_offset(const Vec3& p, std::size_t i, std::size_t j) const;
  // The difference from `point` to the nearest cell translation of an image made by
  // image_with_offset: (p' - 0.5 - point) - trunc(p' - point), each component in [-0.5, 0.5).
  static Vec3 nearest_difference(const Vec3& image_with_offset, const Vec3& point);
  // d² in A² of a difference of fractional coordinates.
  double distance_sq(const Vec3& d) const;

  // f(d, i, j) for every operation with d the nearest difference of the image of p from `point`;
  // operators in list order, lattice entries in list order within each operator.
  template <class F>
  void for_each_image(const Vec3& p, const Vec3& point, F&& f) const {
    for (std::size_t i = 0; i < operators_.size(); ++i)
      for (std::size_t j = 0; j < lattice_.size(); ++j) f(nearest_difference(image_with_offset(p, i, j), point), i, j);
  }

 private:
  std::vector<Operator> operators_;
  std::vector<LatticeEntry> lattice_;
  std::array<double, 6> metric_{};
};

}  // namespace kramol
