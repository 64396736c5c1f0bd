// Messages of the crystal instructions that set the cell and the symmetry (CELL, ZERR, LATT,
// SYMM, EQIV); the handler itself is declared with the other model handlers.
#pragma once

#include <string_view>

namespace kramol {

inline constexpr std::string_view kMsgBadCell = "BAD CELL";
inline constexpr std::string_view kMsgEqivNeedsCode = "EQIV MUST BE FOLLOWED BY $n THEN SYMMETRY OPERATOR";
inline constexpr std::string_view kMsgEqivCodeRange = "EQIV $CODE MUST BE POSITIVE AND LESS THAN 1000";
inline constexpr std::string_view kMsgEqivDefined = "EQIV $CODE ALREADY DEFINED";

}  // namespace kramol
