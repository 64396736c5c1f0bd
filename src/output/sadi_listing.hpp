// SADI listing in the result file: with SADI given without atoms, every equal-distance restraint
// in force (given as SADI or derived from SAME) is appended to job.res as an explicit SADI
// instruction that the next instruction file can take over.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kSadiHeading = "REM SADI restraints, including those derived from SAME";
// A line that would reach this length with the next pair is continued.
inline constexpr std::size_t kSadiLineLimit = 72;

// Appends the SADI lines to the result file. [part of KMFM]
void write_sadi_restraints(WorkArray& A);

}  // namespace kramol
