// Peak listing and result-file peaks: each peak is listed with its distances to the nearest atoms
// and appended to job.res as an atom line (scattering type 1, fixed occupancy, Uiso 0.05) that
// can be turned into an atom. With a PLAN tolerance d1 above 0.1 only the peaks near O or N and
// bonded to nothing are appended (possible water or solvent sites). The shortest distances
// between peaks follow.
#pragma once

#include <string>
#include <string_view>

#include "core/workspace.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

inline constexpr std::string_view kPeakListingHeading =
    "(/,/,' Fourier peaks appended to .res file',/,/,14X,'x',7X,'y       z       sof     U      Peak   Distances to "
    "nearest',' atoms (including eq.)',/)";
inline constexpr std::string_view kPeakLineLayout = "(A,'  1 ',3F8.4,F10.5,'  0.05',F8.2,A)";
inline constexpr std::string_view kPeakPairHeading =
    "(/,' Shortest distances between peaks (including ','symmetry equivalents)',/)";
inline constexpr std::string_view kPeakPairLayout = "(7(I7,I4,F6.2))";
// The pair search reaches 3 A, and the line for an empty table says so.
inline constexpr std::string_view kNoClosePeaks = "(/,' No peaks closer than 3 Angstroms to each other')";
inline constexpr double kPeakPairReachSq = 9.0;

// The result-file line of a peak: name, position, occupancy field (10 + sof) and height.
std::string peak_result_line(std::string_view name, const Vec3& position, double occupancy_field, double height);

// PLAN n >= 0: listing with nearest atoms, the marks near O and N, the result-file lines and the
// pair table. PLAN n < 0: the result-file lines alone. [part of KMFO]
void list_peaks(Workspace& ws, const SpaceGroupOperations& ops);

}  // namespace kramol
