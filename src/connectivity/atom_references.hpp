// Atom references of the instructions (stage 3 of build_connectivity): every name with its residue, PART and $n
// suffix, element list, range or LAST becomes an atom pointer; $n names become
// symmetry_equivalent_records; instructions are split by disorder PART and pair instructions are
// broken into one entry per atom pair.
#pragma once

#include <string_view>

#include "core/workspace.hpp"
#include "connectivity/residue_expansion.hpp"

namespace kramol {

inline constexpr std::string_view kMsgNoMatchWarning = " ** No match for";
inline constexpr std::string_view kMsgCannotResolveSame = "CANNOT RESOLVE SAME_";
inline constexpr std::string_view kMsgPlusMinus = "INCORRECT USE OF + OR - SYMBOLS IN ";    // kw " INSTRUCTION"
inline constexpr std::string_view kMsgRangeSymbols = "INCORRECT USE OF > OR < SYMBOLS IN ";  // kw " INSTRUCTION"
inline constexpr std::string_view kMsgDollarSymbol = "INCORRECT USE OF $ SYMBOL";
inline constexpr std::string_view kMsgUnknownElementAfterDollar = "UNKNOWN ELEMENT AFTER $ ON ";      // kw " INSTRUCTION"
inline constexpr std::string_view kMsgCannotFindLast = "CANNOT FIND LAST ATOM";
inline constexpr std::string_view kMsgNoEqiv = "NO EQIV INSTRUCTION FOR ";
inline constexpr std::string_view kMsgCannotFindAtom = "CANNOT FIND ATOM ";
inline constexpr std::string_view kMsgOddEntries = "ODD NUMBER OF ENTRIES FOR ";
inline constexpr std::string_view kMsgDuplicateAtoms = "DUPLICATE ATOMS";

// Stage 3: replaces every entry that names atoms by its resolved entries, appended from the end of
// the compacted list; creates the records of $n references. Ends the run when a name found no atom.
// The entries stop with "ARRAY B TOO SMALL" at ws.b_length.
void resolve_atom_references(Workspace& ws, const ResidueAliases& aliases, ConnectivityWork& work);

}  // namespace kramol
