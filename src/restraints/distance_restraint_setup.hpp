// Distance restraints DFIX and DANG: every atom pair becomes a work record sorted by target and
// |sigma|; runs of equal target and |sigma| are merged into one 50.1 entry, which the pass for
// code 50 copies into one restraint record and lists.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"
#include "restraints/restraint_list.hpp"

namespace kramol {

inline constexpr std::string_view kDistanceHeading = "(/' Distance, sigma and atom pairs for DFIX and DANG')";
// Targets and |sigma|s that differ by at most this count as equal.
inline constexpr float kDistanceTolerance = 1e-5f;

// Marks every DFIX/DANG entry of the instruction list deleted and appends the merged 50.1
// entries at instr_list_top, ascending in target and then |sigma|.
void merge_distance_restraints(Word b_length, ColumnArray& B);

// Pass for code 50: one record per merged entry, listed when the listing is on.
void write_distance_restraint(EntryView& entry, RestraintListWriter& writer, RestraintListing& listing,
                              WorkArray& A);

}  // namespace kramol
