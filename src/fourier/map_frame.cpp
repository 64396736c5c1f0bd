// The map frame from the FMAP words.
#include "fourier/map_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"

namespace kramol {

namespace {
constexpr double kMinMapSections = 3.0;
}  // namespace

std::string map_request_problem(const WorkArray& A) {
  // The first failing check returns its message, and an empty string means the request passes.
  // This loop relies on the GRID words running contiguously from kGridSectionStart to
  // kGridSecondAxisStep.
  for (Word w = kGridSectionStart; w <= kGridSecondAxisStep; ++w)
    if (!std::isfinite(A.real(w))) return std::string(kMapGridNotNumber);
  if (!std::isfinite(A.real(kFmapAxis)) || !std::isfinite(A.real(kFmapSections))) return std::string(kMapFmapNotNumber);
  // The sign of the sections word only selects the fine row; the count is the truncated magnitude,
  // so -2.7 gives 2 and fails the minimum of 3.
  const double sections = std::trunc(std::fabs(A.real(kFmapSections)));
  if (sections < kMinMapSections) return std::string(kMapFewSections);
  for (Word w : {kGridSectionStep, kGridFirstAxisStep, kGridSecondAxisStep})
    if (A.real(w) == 0.0f) return std::string(kMapZeroStep);
  const double points = A.real(kFmapSections) < 0.0f ? kMapRowPointsFine : kMapRowPoints;
  // The product is formed in double to keep large counts from overflowing, and std::min bounds the
  // value before the int64 conversion.
  if (sections * points * points > kMaxMapPoints) {
    return format_line(kMapTooManyPointsLayout,
                       static_cast<std::int64_t>(std::min(sections, 9.0e18)), static_cast<std::int64_t>(points),
                       static_cast<std::int64_t>(points), static_cast<std::int64_t>(kMaxMapPoints));
  }
  return {};
}

MapFrame map_frame(const WorkArray& A) {
  MapFrame f;
  const float axis_word = A.real(kFmapAxis);
  f.section_axis = static_cast<int>(std::clamp<std::int64_t>(trunc_toward_zero(std::fabs(axis_word)), 1, 3));
  f.reversed = axis_word < 0.0f;
  // The axes follow cyclic order: section axis 1 gives 2 then 3, 2 gives 3 then 1, and 3 gives 1
  // then 2. A negative axis word swaps them, so -2 gives first axis 1 and second axis 3.
  const int next = f.section_axis % 3 + 1;
  const int after = next % 3 + 1;
  f.first_axis = f.reversed ? after : next;
  f.second_axis = f.reversed ? next : after;
  const float sections = A.real(kFmapSections);
  f.points = sections < 0.0f ? kMapRowPointsFine : kMapRowPoints;
  // This uses integer division, so with an even point count the extra point falls on one side.
  f.half_row = (f.points - 1) / 2;
  f.sections = trunc_toward_zero(std::fabs(sections));
  return f;
}

Vec3 MapFrame::fractional(double along_section, double along_first, double along_second) const {
  Vec3 x{};
  // The three map coordinates are placed back into x, y, z by their axis numbers, which are
  // 1-based.
  x[static_cast<std::size_t>(section_axis - 1)] = along_section;
  x[static_cast<std::size_t>(first_axis - 1)] = along_first;
  x[static_cast<std::size_t>(second_axis - 1)] = along_second;
  return x;
}

}  // namespace kramol
