// Symmetry operator text: one operator combined with one lattice translation, written as a
// coordinate triplet such as "-x, y+1/2, -z+1/2" for the listings and the CIF symmetry loop.
#pragma once

#include <span>
#include <string>

#include "core/layout/records.hpp"

namespace kramol {

inline constexpr int kSymmetryTextLineLength = 128;

// Writes s·R with the translation s·t + c (s the entry's sign, c its centring translation) into
// `line` (kept at 128 characters) from character position + 1; characters position + 1 to 128
// are blanked first. `position` returns the index of the last character written. Digit strings
// pass through the name-reference table (one entry per distinct numerator or denominator). [KMSYTX]
void append_symmetry_text(std::string& line, std::span<const float, kSymopWords> symmetry_operator,
            std::span<const float, kLattWords> lattice_entry, int& position);

}  // namespace kramol
