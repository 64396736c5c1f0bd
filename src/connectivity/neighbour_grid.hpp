// Spatial grid of Cartesian positions that prunes the partner candidates of the bond search: a
// query returns every item whose cell overlaps the query cube, a superset of the items within the
// radius. The bond decision itself is left to the caller, so results match a full scan.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace kramol {

// Full scan (kept for comparison tests) or grid-pruned candidates.
enum class NeighbourSearch { kGrid, kBruteForce };

class NeighbourGrid {
 public:
  // Cells of edge about `cell_A` over the box [lo, hi]; positions outside the box fall into the
  // edge cells (clamping is monotone, so a query still finds them). `items` is a capacity hint.
  void reset(const std::array<double, 3>& lo, const std::array<double, 3>& hi, double cell_A,
             std::size_t items);
  // Items are appended to the tail of their cell, so items inserted in increasing order come
  // back from one cell in that order.
  void insert(std::int32_t item, double x, double y, double z);
  std::size_t size() const { return next_.size(); }

  // Calls visit(item) for every item in the cells that the cube of half-edge `radius_A` around
  // (x, y, z) touches; stops early when visit returns true. Returns true when stopped.
  template <class Visit>
  bool visit_near(double x, double y, double z, double radius_A, Visit&& visit) const {
    std::array<std::int64_t, 3> c0{}, c1{};
    const std::array<double, 3> p{x, y, z};
    for (int k = 0; k < 3; ++k) {
      c0[k] = cell_of(k, p[k] - radius_A);
      c1[k] = cell_of(k, p[k] + radius_A);
    }
    for (std::int64_t i = c0[2]; i <= c1[2]; ++i)
      for (std::int64_t j = c0[1]; j <= c1[1]; ++j)
        for (std::int64_t l = c0[0]; l <= c1[0]; ++l) {
          for (std::int32_t slot = head_[index(l, j, i)]; slot >= 0; slot = next_[static_cast<std::size_t>(slot)]) {
            if (visit(item_id_[static_cast<std::size_t>(slot)])) return true;
          }
        }
    return false;
  }

  // The candidate items near (x, y, z) that `accept` takes, in increasing item order (list
  // order), into `out`. Testing before sorting keeps the sort to the few accepted items.
  template <class Accept>
  void gather_near(double x, double y, double z, double radius_A, Accept&& accept,
                   std::vector<std::int32_t>& out) const {
    out.clear();
    visit_near(x, y, z, radius_A, [&](std::int32_t item) {
      if (accept(item)) out.push_back(item);
      return false;
    });
    std::sort(out.begin(), out.end());
  }

 private:
  std::int64_t cell_of(int axis, double v) const;
  std::size_t index(std::int64_t l, std::int64_t j, std::int64_t i) const {
    return static_cast<std::size_t>((i * n_[1] + j) * n_[0] + l);
  }

  std::array<double, 3> lo_{};
  std::array<double, 3> inv_cell_{};
  std::array<std::int64_t, 3> n_{1, 1, 1};
  std::vector<std::int32_t> head_, tail_;  // per cell: first and last slot, -1 when empty
  std::vector<std::int32_t> next_;         // per slot: the next slot of the same cell
  std::vector<std::int32_t> item_id_;      // per slot: the caller's item number
};

}  // namespace kramol
