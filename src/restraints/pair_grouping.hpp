// Grouping of the pair records of a DELU, RIGU or SIMU pass by first atom, in the order the
// exchange scan of the tidying step gives.
#pragma once

#include <span>
#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

// Record numbers (0 .. n-1, in the order written) in the order of the exchange grouping: the
// smallest first atom is taken again and again, and a forward scan over the ungrouped records
// keeps each record of that atom in place and exchanges every other one with the last ungrouped
// record. `first_atoms[i]` is the first atom of record i. Replays the scan in O(n log n) instead
// of rescanning the ungrouped records once per atom.
std::vector<Word> exchange_grouping_order(std::span<const Word> first_atoms);

}  // namespace kramol
