// Mathematical and physical constants used by more than one subsystem.
#pragma once

namespace kramol {

inline constexpr float kTwoPi = 6.2831855f;            // 2π, scales integer indices to phases
inline constexpr float kEightPiSquared = 78.95683f;    // 8π²: B = 8π²U, Debye-Waller exponent of Uiso

}  // namespace kramol
