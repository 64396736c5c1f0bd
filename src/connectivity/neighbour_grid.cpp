// Spatial grid of Cartesian positions for the bond search (cell lists with per-cell chains).
#include "connectivity/neighbour_grid.hpp"

#include <algorithm>
#include <cmath>

namespace kramol {

namespace {
// At most this many cells per axis: a sparse or very long box gets longer cells instead.
constexpr std::int64_t kMaxCellsPerAxis = 160;
}  // namespace

void NeighbourGrid::reset(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double cell_A,
                          std::size_t items) {
  const double cell = std::max(cell_A, 1e-3);
  std::size_t cells = 1;
  for (int k = 0; k < 3; ++k) {
    const double extent = std::max(hi[k] - lo[k], 0.0);
    std::int64_t n = static_cast<std::int64_t>(std::floor(extent / cell)) + 1;
    n = std::clamp<std::int64_t>(n, 1, kMaxCellsPerAxis);
    const double edge = std::max(cell, extent / static_cast<double>(n));
    lo_[k] = lo[k];
    inv_cell_[k] = 1.0 / edge;
    n_[k] = n;
    cells *= static_cast<std::size_t>(n);
  }
  head_.assign(cells, -1);
  tail_.assign(cells, -1);
  next_.clear();
  item_id_.clear();
  next_.reserve(items);
  item_id_.reserve(items);
}

std::int64_t NeighbourGrid::cell_of(int axis, double v) const {
  const double c = std::floor((v - lo_[axis]) * inv_cell_[axis]);
  if (!(c >= 0.0)) return 0;  // also NaN
  return std::min<std::int64_t>(static_cast<std::int64_t>(std::min(c, 1e9)), n_[axis] - 1);
}

void NeighbourGrid::insert(std::int32_t item, double x, double y, double z) {
  const std::size_t cell = index(cell_of(0, x), cell_of(1, y), cell_of(2, z));
  const auto slot = static_cast<std::int32_t>(next_.size());
  next_.push_back(-1);
  item_id_.push_back(item);
  if (tail_[cell] < 0) {
    head_[cell] = slot;
  } else {
    next_[static_cast<std::size_t>(tail_[cell])] = slot;
  }
  tail_[cell] = slot;
}

}  // namespace kramol
