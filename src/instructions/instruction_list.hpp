// The instruction list while the instructions are read: appending coded entries to B column 1,
// with the space check every entry passes, and the messages of the instructions that build them.
#pragma once

#include <span>
#include <string_view>

#include "instructions/reading_state.hpp"

namespace kramol {

inline constexpr std::string_view kMsgInsufficientB = "INSUFFICIENT ARRAY SPACE - INCREASE -b SETTING";
inline constexpr std::string_view kMsgUnknownElementIn = "UNKNOWN ELEMENT ";  // symbol, " IN ", keyword
inline constexpr std::string_view kMsgInInstruction = " INSTRUCTION";
inline constexpr std::string_view kMsgTooManyBind = "TOO MANY NUMERICAL BIND INSTRUCTIONS";
inline constexpr std::string_view kMsgHtabFirstAtomSymmetry =
    "SYMMETRY TRANSFORMATION NOT PERMITTED FOR FIRST HTAB ATOM";
inline constexpr std::string_view kMsgHfixNeedsH = "H SFAC REQUIRED FOR HFIX";

// FRAG without a number defines fragment 17, the first code AFIX m can refer to.
inline constexpr float kFragDefaultCode = 17.0f;

// Stops the run with kMsgInsufficientB unless `words` more words fit after the end of the list
// while keeping the reader's margin before the end of B column 1.
void reserve_instruction_space(const ReaderContext& ctx, Word words);

// Appends an entry at instr_list_end: code + 0.1, length + 0.1, the numbers, then `name_words`
// (the residue qualifier and the name pairs; empty for the numbers-only kinds). The list stays
// closed by a 0 word. Returns the first word of the entry.
Word append_instruction_entry(ReaderContext& ctx, int code, std::span<const float> numbers,
                              std::span<const float> name_words);

}  // namespace kramol
