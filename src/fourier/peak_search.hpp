// Peak search and peak list: every section of the map with computed sections on both sides is
// searched for local maxima (peaks) and minima (holes); each is located by parabolic
// interpolation, moved onto a special position when its symmetry images coincide, compared with
// the atoms and the peaks found so far, and kept in the peak list (which continues the atom
// entries in A) sorted by decreasing height, at most |PLAN n| long. After the map the peaks are
// named Q1, Q2, ...
#pragma once

#include <cmath>
#include <string>

#include "core/workspace.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

// The highest peak A(188) starts at -kNoExtreme and the deepest hole A(194) at +kNoExtreme: a map
// without a local maximum of f >= 0 (or minimum of f < 0) leaves them there.
inline constexpr float kNoExtreme = 9.0e9f;
inline bool extreme_found(float value) { return std::fabs(value) < 0.5f * kNoExtreme; }

// A density of the map summary (e/A^3) as Fw.3 text: "?" right-aligned when it is not a number,
// and a wider field, led by a blank, when the value would not fit, so that no reader of the
// result file or the CIF meets asterisks. extreme_field gives "?" for an extremum never found.
std::string density_field(double value, int width);
inline std::string extreme_field(float value, int width) {
  return density_field(extreme_found(value) ? value : std::nan(""), width);
}

// A peak within this distance (A) of an atom of a residue counts for that residue.
inline constexpr double kResiduePeakDistanceSq = 4.0;

// The name of peak n: Q1 .. Q999 (Q0 for 0), then Q00A .. Q99Z for 1000 and above (every n of
// 3599 or more is Q99Z).
std::string peak_name(Word n);
// Its name reference, interned like every name. [KMQNAM]
float peak_name_reference(Word n);

// Special-position tolerance (A²): 0.3 in cells with an angle above 110 degrees, else 0.1.
double special_position_tolerance(const WorkArray& A);

// Moves a position onto its special position: up to three times, the mean of its images within
// the tolerance; returns 1/m with m the number of images in the last round.
double average_special_position(const SpaceGroupOperations& ops, double tolerance, Vec3& p);

class PeakSearch {
 public:
  PeakSearch(Workspace& ws, const MapFrame& frame, const SpaceGroupOperations& ops);

  // Searches the middle of three consecutive sections (N x N values, row after row) whose upper
  // neighbour lies at `upper_coordinate` (1/100 of the section axis); adds every interior point
  // to the map statistics.
  void search_section(const float* lower, const float* middle, const float* upper, double upper_coordinate);

  double sum() const { return sum_; }
  double sum_of_squares() const { return sum_sq_; }

  // One located extremum: moved onto its special position, compared with the atoms and peaks,
  // recorded as highest peak or deepest hole, and listed unless an atom or a peak at least as
  // strong lies within the special-position tolerance (a weaker nearest peak is replaced).
  void add_extremum(Vec3 p, double height);

 private:

  Workspace& ws_;
  const MapFrame& frame_;
  const SpaceGroupOperations& ops_;
  double tolerance_;
  bool holes_listed_;
  Word largest_peak_end_;
  float first_radius_;
  double sum_ = 0.0, sum_sq_ = 0.0;
};

// Names the peaks in list order and gives them a blank residue reference. [part of KMFO]
void name_peaks(WorkArray& A);

}  // namespace kramol
