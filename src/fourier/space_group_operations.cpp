// Space-group operations for the Fourier part: the operator and lattice lists of A read once.
#include "fourier/space_group_operations.hpp"

#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"

namespace kramol {

// Copies each operator record's rotation (by rows) and translation, then each lattice entry's sign
// and stored triple, keeping the record-list order that for_each_image's i and j follow; the
// metric is read last from cell_metric.
SpaceGroupOperations::SpaceGroupOperations(const WorkArray& A) {
  for (ConstSymopView op : kramol::symop_records(A, run_state)) {
    Operator o;
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) o.rotation[static_cast<std::size_t>(3 * (i - 1) + j - 1)] = op.rotation(i, j);
      o.translation[static_cast<std::size_t>(i - 1)] = op.translation(i);
    }
    operators_.push_back(o);
  }
  for (LattView entry : kramol::lattice_entries(A, run_state)) {
    LatticeEntry e;
    e.sign = entry.sign();
    for (int i = 1; i <= 3; ++i) e.stored[static_cast<std::size_t>(i - 1)] = entry.stored(i);
    lattice_.push_back(e);
  }
  metric_ = cell_metric(A);
}

// Row r gives x = (R p)_r + t_r, then s x + c with the +99.5 offset still in c. For example, the
// identity operator with sign -1 and stored (99.5, 99.5, 99.5) takes p = (0.1, 0.2, 0.3) to (99.4,
// 99.3, 99.2).
Vec3 SpaceGroupOperations::image_with_offset(const Vec3& p, std::size_t i, std::size_t j) const {
  const Operator& o = operators_[i];
  const LatticeEntry& e = lattice_[j];
  Vec3 q{};
  for (std::size_t r = 0; r < 3; ++r) {
    const double x = o.rotation[3 * r] * p[0] + o.rotation[3 * r + 1] * p[1] + o.rotation[3 * r + 2] * p[2] +
                     o.translation[r];
    q[r] = e.sign * x + e.stored[r];
  }
  return q;
}

// The +99.5 offset keeps image - point positive, so trunc acts as floor and the -0.5 recentres the
// result. For example, an image of 99.4 with a point of 0.3 gives (99.4 - 0.5 - 0.3) - trunc(99.1)
// = 98.6 - 99 = -0.4.
Vec3 SpaceGroupOperations::nearest_difference(const Vec3& image, const Vec3& point) {
  Vec3 d{};
  for (std::size_t r = 0; r < 3; ++r) d[r] = (image[r] - 0.5 - point[r]) - std::trunc(image[r] - point[r]);
  return d;
}

// Hands the six stored metric words to metric_length_sq.
double SpaceGroupOperations::distance_sq(const Vec3& d) const {
  return metric_length_sq(metric_, d);
}

}  // namespace kramol
