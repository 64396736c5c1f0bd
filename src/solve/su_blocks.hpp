// The atoms' standard-uncertainty blocks in A: one block an atom above work_top, laid out in every
// pass in the order in which job.res lists the atoms, and filled by the solution of the pass.
#pragma once

#include <string_view>

#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgSuBlocksIncreaseA = "ARRAYS TOO SMALL - INCREASE -a";

// Points the atom at the next block above work_top; with `reserve` (every run that refines) the
// block is also taken, cleared in the first pass, and the run stops when A has no room for it.
void reserve_su_block(WorkArray& A, AtomView atom, bool reserve);

}  // namespace kramol
