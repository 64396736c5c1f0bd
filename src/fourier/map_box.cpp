// Automatic map box: classifies each space-group operation per axis (mixing the axes, moving a
// point along the axis, or leaving it), takes half the smallest fixed-point spacing of mirrors,
// inversions and two-folds and the smallest screw or glide translation as box extents, and picks
// among the six axis orders and three section axes the smallest box with the grid nearest the aim.
#include "fourier/map_box.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

namespace {

constexpr double kDegree = 0.017453292519943295;
constexpr double kNoFixedPoint = 9.0e9;
constexpr double kRowCoverage = 0.501;  // a row of 53 points at 1/100 covers 0.52 of the axis
constexpr int kCategories = 4;          // of the other two axes: none, first unmoved, second unmoved, both

enum class AxisState { kMixed, kMoved, kUnmoved };

struct Extents {
  std::array<double, kCategories> fixed{};   // N: smallest translation of an operation reversing the axis
  std::array<double, kCategories> shift{};   // P: smallest translation along the axis
};

struct Candidate {
  int section_axis = 1;
  double volume = 0.0, score = 0.0, excess = 0.0;
  int multiplier1 = 1, multiplier2 = 1;
};

// Index of the category of an axis given which of its other two axes must stay unmoved.
int category(bool other_unmoved_j, bool other_unmoved_k) { return (other_unmoved_j ? 1 : 0) + (other_unmoved_k ? 2 : 0); }

// The other two axes of axis i (0-based), in increasing order.
std::array<int, 2> other_axes(int i) {
  if (i == 0) return {1, 2};
  if (i == 1) return {0, 2};
  return {0, 1};
}

std::array<Extents, 3> collect_extents(const SpaceGroupOperations& ops) {
  std::array<Extents, 3> ex{};
  for (auto& e : ex) {
    e.fixed.fill(kNoFixedPoint);
    e.shift.fill(1.0);
  }
  for (const auto& entry : ops.lattice_entries()) {
    for (const auto& op : ops.operators()) {
      std::array<AxisState, 3> state{};
      std::array<double, 3> u{}, diagonal{};
      for (int i = 0; i < 3; ++i) {
        const auto r = static_cast<std::size_t>(i);
        const double c = entry.stored[r] - 99.5;
        const double et = entry.sign * op.translation[r];
        // Values up to 0.001 below an integer count as that integer.
        u[r] = (c + 100.0 + et) - std::floor(c + 100.001 + et);
        diagonal[r] = entry.sign * op.rotation[3 * r + r];
        double off = 0.0;
        for (int j = 0; j < 3; ++j)
          if (j != i) off = std::max(off, std::fabs(op.rotation[3 * r + static_cast<std::size_t>(j)]));
        if (off > 0.01) {
          state[r] = AxisState::kMixed;
        } else if (std::fabs(u[r]) > 0.01) {
          state[r] = AxisState::kMoved;
        } else {
          state[r] = diagonal[r] >= 0.5 ? AxisState::kUnmoved : AxisState::kMoved;
        }
      }
      for (int i = 0; i < 3; ++i) {
        const auto r = static_cast<std::size_t>(i);
        if (state[r] == AxisState::kMixed) continue;
        const auto [j, k] = other_axes(i);
        const bool j_unmoved = state[static_cast<std::size_t>(j)] == AxisState::kUnmoved;
        const bool k_unmoved = state[static_cast<std::size_t>(k)] == AxisState::kUnmoved;
        for (int cat = 0; cat < kCategories; ++cat) {
          const bool need_j = (cat & 1) != 0, need_k = (cat & 2) != 0;
          if ((need_j && !j_unmoved) || (need_k && !k_unmoved)) continue;
          Extents& e = ex[r];
          if (diagonal[r] < 0.0) {
            e.fixed[static_cast<std::size_t>(cat)] = std::min(e.fixed[static_cast<std::size_t>(cat)], u[r]);
          } else if (state[r] == AxisState::kMoved) {
            e.shift[static_cast<std::size_t>(cat)] = std::min(e.shift[static_cast<std::size_t>(cat)], u[r]);
          }
        }
      }
    }
  }
  return ex;
}

struct Box {
  std::array<double, 3> start{}, length{};
};

// The box of the order (p, q, r): p with no condition, q with p unmoved, r with p and q unmoved.
Box box_of_order(const std::array<Extents, 3>& ex, const std::array<int, 3>& order) {
  Box box;
  for (int n = 0; n < 3; ++n) {
    const int axis = order[static_cast<std::size_t>(n)];
    const auto [j, k] = other_axes(axis);
    bool j_unmoved = false, k_unmoved = false;
    for (int m = 0; m < n; ++m) {
      const int earlier = order[static_cast<std::size_t>(m)];
      if (earlier == j) j_unmoved = true;
      if (earlier == k) k_unmoved = true;
    }
    const auto cat = static_cast<std::size_t>(category(j_unmoved, k_unmoved));
    const Extents& e = ex[static_cast<std::size_t>(axis)];
    const double half_fixed = e.fixed[cat] / 2.0;
    const auto a = static_cast<std::size_t>(axis);
    box.start[a] = half_fixed < 1.0 ? half_fixed : 0.0;
    box.length[a] = half_fixed < 1.0 ? e.shift[cat] / 2.0 : e.shift[cat];
  }
  return box;
}

}  // namespace

void choose_map_box(WorkArray& A) {
  const SpaceGroupOperations ops(A);
  const std::array<Extents, 3> ex = collect_extents(ops);
  static constexpr std::array<std::array<int, 3>, 6> kOrders = {
      {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}}};
  std::array<Box, 6> boxes{};
  for (std::size_t n = 0; n < kOrders.size(); ++n) boxes[n] = box_of_order(ex, kOrders[n]);

  double m = 1.0;
  const ConstCellWords cell(A);
  for (Word k = 0; k < 3; ++k) m = std::min(m, std::sin(kDegree * cell.angle(k)));
  double target = 16.0 * A.real(kWavelength) * m * m / std::sqrt(static_cast<double>(A.real(kSin2MaxData)));
  // Without a resolution every candidate scores alike; the smallest volume still wins.
  if (!std::isfinite(target)) target = kNoFixedPoint;
  std::array<double, 3> edge{};
  for (std::size_t k = 0; k < 3; ++k) edge[k] = cell.edge(static_cast<int>(k));

  double final_excess = 0.0;
  int final_m1 = 1, final_m2 = 1;
  for (const double g : {1.0, -1.0}) {
    bool first = true;
    double volume_bound = 0.0, best_score = 0.0;
    for (const Box& box : boxes) {
      for (int s = 0; s < 3; ++s) {
        const int i1 = (s + 1) % 3, i2 = (s + 2) % 3;
        const auto ss = static_cast<std::size_t>(s), s1 = static_cast<std::size_t>(i1), s2 = static_cast<std::size_t>(i2);
        const int m1 = g * box.length[s1] < kRowCoverage ? 1 : 2;
        const int m2 = g * box.length[s2] < kRowCoverage ? 1 : 2;
        const double volume = box.length[ss] * m1 * m2;
        const double d1 = m1 * edge[s1] - target, d2 = m2 * edge[s2] - target;
        const double score = d1 * d1 + d2 * d2;
        const double excess = std::max(d1, 0.0) + std::max(d2, 0.0);
        bool accept = first;
        if (!first && volume <= volume_bound) {
          const double threshold = volume_bound <= volume + 0.01 ? best_score : kNoFixedPoint;
          volume_bound = volume + 0.001;
          accept = score <= threshold;
        }
        if (!accept) continue;
        if (first) volume_bound = volume + 0.001;
        first = false;
        best_score = score;
        const std::int64_t nl =
            trunc_toward_zero(100.0 * box.length[ss] * edge[ss] / target + 4.5);
        A.real(kFmapAxis) = static_cast<float>(s + 1);
        A.real(kFmapSections) = static_cast<float>(g * static_cast<double>(nl));
        A.real(kGridSectionStep) = static_cast<float>(100.0 * box.length[ss] / static_cast<double>(nl - 3));
        A.real(kGridSectionStart) = static_cast<float>(100.0 * box.start[ss] - A.real(kGridSectionStep));
        A.real(kGridFirstAxisStart) = static_cast<float>(trunc_toward_zero(100.01 * box.start[s1]) - m1);
        A.real(kGridSecondAxisStart) = static_cast<float>(trunc_toward_zero(100.01 * box.start[s2]) - m2);
        A.real(kGridFirstAxisStep) = static_cast<float>(m1);
        A.real(kGridSecondAxisStep) = static_cast<float>(m2);
        final_excess = excess;
        final_m1 = m1;
        final_m2 = m2;
      }
    }
    // Rows of 53 points at 1/100 suffice, or the coarser grid is close enough to the aim.
    if (g > 0.0 && ((final_m1 == 1 && final_m2 == 1) || final_excess < target)) break;
  }

  units().write(run_state.unit_lst, kMapBoxReportLayout, trunc_toward_zero(A.real(kFmapCode)),
                nint(A.real(kFmapAxis)), trunc_toward_zero(A.real(kFmapSections)), A.real(kGridSectionStart),
                nint(A.real(kGridFirstAxisStart)), nint(A.real(kGridSecondAxisStart)), A.real(kGridSectionStep),
                nint(A.real(kGridFirstAxisStep)), nint(A.real(kGridSecondAxisStep)));
}

}  // namespace kramol
