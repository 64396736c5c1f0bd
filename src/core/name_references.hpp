// Name references: every short text a record carries (atom names, residue numbers and classes,
// scattering-type labels, symmetry-code names) is interned once and stored as its index, a real.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/numeric.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::size_t kNameLength = 6;

// The two references that exist from start-up: the blank text (no residue class, residue 0, no
// suffix) and "0" (residue 0 named explicitly; intern_name itself turns "0" into the blank text).
inline constexpr float kBlankReference = 1.0f;
inline constexpr float kZeroSuffixReference = 2.0f;

// Two reference words name the same text (references are whole numbers kept in real words).
inline bool same_reference(float a, float b) { return nint(a) == nint(b); }

// The reference of `text` (at most six characters, blank padded), normalised and entered when new. [KMSTREF]
float intern_name(std::string_view text);
// The six-character text of a reference, or "?" and the number when there is no such entry.
std::string reference_text(float reference);
// The reference of the decimal text of abs(n). [KMNUMRF]
float number_reference(std::int64_t n);
// Chain character and number of a residue designator ("12", "A:12"); chain " " for a plain
// number, "$" for a text that is not numeric, "?" for a malformed designator. [KMRESNO]
void parse_residue_designator(std::string_view designator, char& chain, int& number);
// PART prefix "^a".."^z" of a name: part 1..26 and the reference of the rest; else part 0. [KMPRTNM]
void split_part_prefix(float reference, float& rest, int& part);

}  // namespace kramol
