// The frame of a Fourier map: which cell axis the sections run along, which two axes span a
// section (rows along the first, rows stacked along the second), the grid from GRID in 1/100 of
// the cell edges, and the conversion of grid and index triples into that frame.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/work_arrays.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

inline constexpr int kMapRowPoints = 53;        // points per row and rows per section
inline constexpr int kMapRowPointsFine = 103;   // with a negative section count

struct MapFrame {
  int section_axis = 1;   // 1..3 = a, b, c
  int first_axis = 2;     // crystal axis along a row (the u coordinate)
  int second_axis = 3;    // crystal axis across the rows (the v coordinate)
  bool reversed = false;  // A(55) < 0: the two in-plane axes exchanged
  int points = kMapRowPoints;  // N, points per row and rows per section
  int half_row = 26;      // (N - 1) / 2
  Word sections = 0;      // nl, truncated |A(56)|

  // Fractional coordinates (x, y, z) of a point given along the section, first and second axes.
  Vec3 fractional(double along_section, double along_first, double along_second) const;
  // Component of an index triple or position along each map axis.
  template <class T>
  T section_part(const std::array<T, 3>& v) const { return v[static_cast<std::size_t>(section_axis - 1)]; }
  template <class T>
  T first_part(const std::array<T, 3>& v) const { return v[static_cast<std::size_t>(first_axis - 1)]; }
  template <class T>
  T second_part(const std::array<T, 3>& v) const { return v[static_cast<std::size_t>(second_axis - 1)]; }
};

// The largest map, in grid points (sections times N x N): about a few seconds of summation for
// the largest structures; a request for more is refused, not summed for minutes.
inline constexpr double kMaxMapPoints = 1.0e7;

// Why the map that A(33..38) and A(54..56) describe cannot be made, or an empty text when it can:
// fewer than 3 sections (the peak search needs a section on either side of the one it searches),
// a GRID step of 0 or a setting that is not a number, or more than kMaxMapPoints grid points.
inline constexpr std::string_view kMapFewSections = "FMAP with fewer than 3 sections";
inline constexpr std::string_view kMapZeroStep = "GRID step of 0";
inline constexpr std::string_view kMapGridNotNumber = "GRID values that are not numbers";
inline constexpr std::string_view kMapFmapNotNumber = "FMAP values that are not numbers";
inline constexpr std::string_view kMapTooManyPointsLayout =
    "(I0,' sections of',I4,' x',I4,' points - more than',I9,' grid points')";
std::string map_request_problem(const WorkArray& A);

// The frame of A(54..56): the section axis |A(55)| truncated and clamped to 1..3; for A(55) >= 0
// the first in-plane axis follows the section axis cyclically and the second follows that one;
// for A(55) < 0 they are exchanged. A negative A(56) selects rows of 103 points.
MapFrame map_frame(const WorkArray& A);

}  // namespace kramol
