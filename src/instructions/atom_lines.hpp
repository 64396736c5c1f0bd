// Atom records as the reader appends them, and the messages of atom lines and their reading
// state (AFIX groups, MOVE, RESI, HFIX), shared by atom_lines.cpp, residues.cpp and
// hfix_hydrogens.cpp.
#pragma once

#include <string_view>

#include "instructions/instruction_line.hpp"
#include "instructions/reading_state.hpp"

namespace kramol {

inline constexpr std::string_view kMsgMissingAfix = "MISSING AFIX 0 (OR OTHER AFIX) BEFORE ATOM ";  // then the name
inline constexpr std::string_view kMsgConflictingAfix = "CONFLICTING AFIX BEFORE END OF FITTED GROUP";
inline constexpr std::string_view kMsgUnknownFrag = "AFIX REFERS TO UNKNOWN FRAG";
inline constexpr std::string_view kMsgIncompleteAfixGroup = "INCOMPLETE AFIX   GROUP";
inline constexpr std::string_view kMsgMovePrevented = "FREE VARIABLE REFERENCE PREVENTS MOVE";
inline constexpr std::string_view kMsgResiZero = "RESI 0 IS PREDEFINED AND MAY NOT BE RENAMED";
inline constexpr std::string_view kMsgResidue = "RESIDUE ";  // then the number or alias
inline constexpr std::string_view kMsgAlreadyClass = " ALREADY DEFINED AS CLASS ";  // then the class

// Appends a cleared 32-word atom record and returns its first word; stops the run with
// "PROBLEM TOO LARGE FOR CURRENT ARRAY DIMENSIONS" when the record would not fit in A.
Word append_atom_record(ReaderContext& ctx);

// Number k of the line, 0 when not given (also beyond the line buffer, which -c can make short).
float line_number(const ReaderContext& ctx, const InstructionLine& line, int k);

// RESI class number [alias]: the residue of the atoms that follow, and the alias table.
void read_resi(ReaderContext& ctx, const InstructionLine& line);

// HFIX: the entry's request is remembered for the atoms that follow (`entry` its first word).
void remember_hfix_entry(ReaderContext& ctx, Word entry);
// After the atom line whose record starts at `parent`: the riding hydrogens of the first HFIX
// request that names it, with their instruction-scratch lines.
void generate_riding_hydrogens(ReaderContext& ctx, Word parent);

}  // namespace kramol
