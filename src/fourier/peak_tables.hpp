// Atom and residue tables for the peak analysis: after the refinement the atom list becomes the
// 9-word atom entries that the peak list continues, every atom gets the three words in B that
// place it in the map box, the residue groups become reliability entries in B, and room is
// reserved in A for the peak list.
#pragma once

#include <string_view>

#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgPeakListTooLarge = "ARRAY A TOO SMALL FOR PEAKLIST";
// Words of A that must remain above the peak area for the slot table of the summation.
inline constexpr Word kPeakAreaReserve = 5142;
// An atom this close to one of its own images (A²) with low occupancy sits on a special position.
inline constexpr float kSpecialPositionDistanceSq = 0.1f;

// Compacts the atom list, writes the atom map words and residue entries, keeps the atom labels
// in the run state, and sets atom_last, peak_end, resi_table_base, resi_table_end and
// peak_area_top; ends the run when A cannot hold the peak area or B the tables. Returns the
// number of atoms. [part of KMFM]
Word build_peak_tables(Workspace& ws);

}  // namespace kramol
