// Name references: every short text a record carries (atom names, residue numbers and classes,
// scattering-type labels, symmetry-code names) is interned once and stored as its index, a real.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "include/work_arrays.hpp"

namespace kramol {

inline constexpr std::size_t kNameLength = 6;

// The reference of `text` (at most six characters, blank padded), normalised and entered when new.
void KMSTREF(float& reference, std::string_view text);
// The six-character text of a reference, or "?" and the number when there is no such entry.
void KMREFNM(float reference, std::string& text);
std::string reference_text(float reference);
// The reference of the decimal text of abs(n).
void KMNUMRF(float& reference, std::int64_t n);
// Chain character and number of a residue designator ("12", "A:12"); chain " " for a plain
// number, "$" for a text that is not numeric, "?" for a malformed designator.
void KMRESNO(std::string_view designator, char& chain, int& number);
// PART prefix "^a".."^z" of a name: part 1..26 and the reference of the rest; else part 0.
void KMPRTNM(float reference, float& rest, int& part);

}  // namespace kramol
