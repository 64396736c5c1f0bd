// The instruction file reader read_instructions: its limits and the messages of the file level and
// of the order rules.
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

// Include files nest at most this deep; a deeper chain is almost surely a loop the identity test
// could not see (for example through a file that cannot be identified).
inline constexpr int kMaxIncludeDepth = 10;
// The lists must stay this many words clear of the end of A and of B column 1.
inline constexpr Word kArrayMargin = 1000;

inline constexpr std::string_view kMsgProblemTooLarge = "PROBLEM TOO LARGE FOR CURRENT ARRAY DIMENSIONS";
inline constexpr std::string_view kMsgInputInstruction = "INPUT INSTRUCTION ";  // then 20 characters
inline constexpr std::string_view kMsgLineTooLong = "... IS LONGER THAN 80 CHARACTERS";
inline constexpr std::string_view kMsgContinuationTooLong = " ... LONGER THAN 79 CHARACTERS";
inline constexpr std::string_view kMsgContinuationNotAllowed = "CONTINUATION LINE NOT ALLOWED AFTER ";
inline constexpr std::string_view kMsgEndInsteadOfContinuation = "END OF FILE INSTEAD OF CONTINUATION LINE";
inline constexpr std::string_view kMsgBadContinuation = "BAD CONTINUATION LINE";
inline constexpr std::string_view kMsgPlusPlusFromInclude = "++file MAY NOT BE CALLED FROM ANOTHER INCLUDE FILE";
inline constexpr std::string_view kMsgCannotOpenNested = "CANNOT OPEN NESTED INPUT FILE ";
inline constexpr std::string_view kMsgIncludeCallsItself = "INCLUDE FILE CALLS ITSELF: ";
inline constexpr std::string_view kMsgIncludeTooDeep = "INCLUDE FILES NESTED TOO DEEPLY";
inline constexpr std::string_view kMsgNotAllowedInInclude = "NOT ALLOWED IN INCLUDE FILE";  // after the field
inline constexpr std::string_view kMsgBadEnd = "BAD END";

// Order rules.
inline constexpr std::string_view kMsgUnitMissing = "UNIT MISSING";
inline constexpr std::string_view kMsgCellMissing = "CELL MISSING";
inline constexpr std::string_view kMsgZerrMissing = "ZERR MISSING";
inline constexpr std::string_view kMsgMisplacedSymm = "MISPLACED SYMM INSTRUCTION";
inline constexpr std::string_view kMsgSfacMissing = "SFAC MISSING";
inline constexpr std::string_view kMsgDispPlacement = "DISP MUST COME BETWEEN SFAC AND UNIT";
inline constexpr std::string_view kMsgTempBeforeAtoms = "TEMP MUST PRECEDE ALL ATOMS";
inline constexpr std::string_view kMsgHfixBeforeAtoms = "HFIX MUST PRECEDE ALL ATOMS IN .INS FILE";
inline constexpr std::string_view kMsgLaueAfterAtoms = "LAUE MUST FOLLOW ALL ATOMS";
inline constexpr std::string_view kMsgNotAllowedInFrag = " NOT ALLOWED IN FRAG...FEND SECTION";  // after the field
inline constexpr std::string_view kMsgRepeated = "REPEATED ";          // then the keyword field
inline constexpr std::string_view kMsgInstruction = " INSTRUCTION";    // after the keyword field

// Reads job.ins and its include files into the parameter block, the lists of A and the
// instruction list in B. [KMRDINS]
void read_instructions(Workspace& ws);

}  // namespace kramol
