// Absolute structure from Friedel-pair quotients: the Flack parameter x estimated from the slope of
// the observed against the calculated quotients (I+ - I-)/(I+ + I-) of the measured Friedel pairs,
// compared with the classical estimate, with the warnings on the absolute structure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgCannotAllocateQuotients = "CANNOT ALLOCATE MEMORY IN SUBROUTINE KMPA";

// Result lines.
inline constexpr std::string_view kFlackLabel = " Flack x =";
inline constexpr std::string_view kParsonsOnly = " ** Only";
inline constexpr std::string_view kParsonsTooFew = " quotients: too few to estimate Flack x by Parsons' method **";
inline constexpr std::string_view kParsonsFrom = ") from";
inline constexpr std::string_view kParsonsSelected = " selected quotients (Parsons' method)";
// Written instead of the result when every calculated quotient is zero (no anomalous scattering
// in the model), where the slope and so x are undefined.
inline constexpr std::string_view kParsonsNoSignal =
    " ** Calculated Friedel quotients all zero: Flack x not defined by Parsons' method **";

// Advice and warnings.
inline constexpr std::string_view kClassicalPreferred =
    " ** Classical Flack determination preferred because s.u. lower **";
inline constexpr std::string_view kTooFewFriedelPairs =
    " ** Warning: too few Friedel pairs to determine Flack parameter reliably **";
inline constexpr std::string_view kAbsoluteStructureUndetermined =
    " ** Absolute structure cannot be determined reliably **";
inline constexpr std::string_view kAbsoluteStructureInvert =
    " ** Absolute structure probably wrong - invert and repeat refinement **";
inline constexpr std::string_view kAbsoluteStructureTwin =
    " ** Possible inversion twin or centrosymmetric space group **";

// Quotients needed for a slope.
inline constexpr std::int64_t kMinParsonsQuotients = 10;
// Values of `flack_method` (kFlackMethod) set here: too few quotients, or the classical estimate
// kept. The quotient estimate leaves the word as it was (0).
inline constexpr float kFlackMethodTooFew = -1.0f;
inline constexpr float kFlackMethodClassical = 1.0f;

// The quotient estimate of x for the final model: reads the final reflection list on scratch unit
// 2 (rewound afterwards) into the reflection buffers (refl_block_length words each), may replace
// `flack_x` (kFlackX) and `flack_su` (kFlackSu), sets aux words kParsonsQuotientCount and
// kFlackMethod and writes the result, advice and warning lines to the console and the listing.
// [KMPA]
void flack_from_friedel_quotients(Workspace& ws);

// The text after x on the result line, e.g. "(45) from 1234 selected quotients (Parsons' method)"
// for su = 0.045 and 1234 quotients; su above 0.999 is shown as 999.
std::string parsons_result_text(float su, std::int64_t quotients);

// The warning on the absolute structure for x and its s.u. u; empty when none is due.
std::string_view absolute_structure_warning(float x, float u);

}  // namespace kramol
