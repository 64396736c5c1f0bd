// Pass bookkeeping shared by the pass driver and the cycle end, and the small model updates the
// driver makes at the start of every pass.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

// Console line when the reflection blocks of a pass do not fit into memory (after a blank line).
inline constexpr std::string_view kMsgNoAtomsForSfls = "NO ATOMS FOR SFLS";
// wR2 rose by more than 0.2 from one pass to the next.
inline constexpr std::string_view kMsgRefinementUnstable = "REFINEMENT UNSTABLE";
inline constexpr std::string_view kTooMuchData = " ** Too much data - Unable to assign memory **";

inline constexpr std::string_view kFinalPassHeading =
    "(//' Final Structure Factor Calculation for ',A//' Total number of l.s. parameters =',I6,'  Maximum ',"
    "'vector length =',I5,'   Memory required =',2(I7,' /'),I9)";
inline constexpr std::string_view kCycleHeading =
    "(//' Least-squares cycle',I4,'   Maximum ','vector length =',I5,'   Memory required =',2(I7,' /'),I9)";

// Number of the final pass: the least-squares cycles (kLsCycles, signed, + 0.1) plus one. The
// reader refuses a count of 2^24 or more, so the number fits an int.
int final_pass_number(float ls_cycles);

// True when the current pass is the final structure-factor pass.
bool is_final_pass(const WorkArray& A);

// Fraction of the first twin component: 1 minus the BASF values, summed in list order (1 without
// BASF).
float first_twin_fraction(const WorkArray& A);

// Moves every symmetry-equivalent record to the image of the current position of its atom under
// the record's own operator, so that the records follow the coordinates of the pass.
void follow_symmetry_equivalents(WorkArray& A);

}  // namespace kramol
