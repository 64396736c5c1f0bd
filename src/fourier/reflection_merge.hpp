// Reflection merge for Fourier maps: the final reflection list is merged into unique reflections
// (symmetry equivalents and Friedel opposites together, the intensity on the absolute scale and
// corrected for dispersion by (A² + B²)/Fc²) in a direct-addressed table in column 1 of B, in as
// many passes as B needs; each merged reflection goes to the reflection list file, the R1 after
// merging and, for a map, the Fourier terms.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "core/workspace.hpp"
#include "fourier/index_symmetry.hpp"

namespace kramol {

inline constexpr std::string_view kMergeR1Layout =
    "(' R1 =',F8.4,' for',I7,' unique reflections after ','merging for Fourier')";
// A reflection with a smaller Fc² has no phase to give and is left out of the merge.
inline constexpr float kMergeFc2Floor = 1.0e-8f;

// The box of unique indices, A(136..141) (min h, max h, min k, max k, min l, max l), addressed
// with h running fastest, then k, then l.
struct IndexBox {
  std::array<int, 3> lo{}, hi{};
  Word extent(int axis) const { return static_cast<Word>(hi[static_cast<std::size_t>(axis)]) - lo[static_cast<std::size_t>(axis)] + 1; }
  Word cells() const { return extent(0) * extent(1) * extent(2); }
  Word linear(const Hkl& h) const {
    return ((static_cast<Word>(h[2]) - lo[2]) * extent(1) + (h[1] - lo[1])) * extent(0) + (h[0] - lo[0]);
  }
};
IndexBox fourier_index_box(const WorkArray& A);

// " ** Warning: <reason> - no Fourier map **" on the listing and the console: the run goes on
// without the map.
void warn_no_map(std::string_view reason);

// One merged unique reflection.
struct MergedReflection {
  Hkl h{};
  double fo2 = 0.0;    // weighted mean of the corrected intensities
  double sigma = 0.0;  // 1 / sqrt(sum 1/sigma²)
  double fc_a = 0.0;   // A and B of Fc of the last reflection merged, at the representative
  double fc_b = 0.0;
};

// The merge passes over column 1 of B from B(table_end + 1) to b_length: the address table of
// the unique indices in `box`, then the 8-word entries after the last address of the pass. Every
// working reflection with Fc² >= 1e-8 and a positive sigma is merged; `entry` receives the merged
// reflections in address order (l, then k, then h ascending). Ends the run when B cannot hold one
// entry after the table. Returns the number of merged reflections. [part of KMFM]
Word merge_unique_reflections(Workspace& ws, const IndexSymmetry& symmetry, const IndexBox& box, Word table_end,
                              const std::function<void(const MergedReflection&)>& entry);

// Reflections merged for the Fourier maps and the reflection list file. [KMFM]
void merge_reflections_for_maps(Workspace& ws);

}  // namespace kramol
