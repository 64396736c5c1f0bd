// Text utilities shared by the listing and the instruction reader.
#pragma once

#include <string>
#include <string_view>

namespace kramol {

inline constexpr std::size_t kSqueezeLength = 256;

// Squeezes a 256-character text in place: characters with codes of 32 or less are dropped, a "$"
// becomes a blank that survives, and the rest is filled with blanks. [KMSQZ]
void squeeze_text(std::string& text);

// The text without trailing blanks.
std::string trim_right(std::string_view text);
// Length of the text without trailing blanks.
std::size_t trimmed_length(std::string_view text);

}  // namespace kramol
