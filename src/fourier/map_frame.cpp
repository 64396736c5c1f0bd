// The map frame from the FMAP words.
#include "fourier/map_frame.hpp"

#include <algorithm>
#include <cmath>

#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"

namespace kramol {

MapFrame map_frame(const WorkArray& A) {
  MapFrame f;
  const float axis_word = A.real(kFmapAxis);
  f.section_axis = static_cast<int>(std::clamp<std::int64_t>(trunc_toward_zero(std::fabs(axis_word)), 1, 3));
  f.reversed = axis_word < 0.0f;
  const int next = f.section_axis % 3 + 1;
  const int after = next % 3 + 1;
  f.first_axis = f.reversed ? after : next;
  f.second_axis = f.reversed ? next : after;
  const float sections = A.real(kFmapSections);
  f.points = sections < 0.0f ? kMapRowPointsFine : kMapRowPoints;
  f.half_row = (f.points - 1) / 2;
  f.sections = trunc_toward_zero(std::fabs(sections));
  return f;
}

Vec3 MapFrame::fractional(double along_section, double along_first, double along_second) const {
  Vec3 x{};
  x[static_cast<std::size_t>(section_axis - 1)] = along_section;
  x[static_cast<std::size_t>(first_axis - 1)] = along_first;
  x[static_cast<std::size_t>(second_axis - 1)] = along_second;
  return x;
}

}  // namespace kramol
