// Text utilities shared by the listing and the instruction reader: letter case, squeezing and
// collapsing of blanks, trimming.
#pragma once

#include <string>
#include <string_view>

namespace kramol {

inline constexpr std::size_t kSqueezeLength = 256;
inline constexpr std::size_t kCollapseLength = 128;

// Upper case of one character: only the letters a..z change. [KMUPPER]
char to_upper(char ch);
// Lower case of one character: only the letters A..Z change. [KMLOWER]
char to_lower(char ch);
// The text in upper case, as to_upper changes each character.
std::string upper_case(std::string_view text);

// Squeezes a 256-character text in place: characters with codes of 32 or less are dropped, a "$"
// becomes a blank that survives, and the rest is filled with blanks. [KMSQZ]
void squeeze_text(std::string& text);

// Collapses every run of blanks of a 128-character line into one blank. [KMCOLBL]
void collapse_blanks(std::string& line);

// The text without trailing blanks.
std::string trim_right(std::string_view text);
// Length of the text without trailing blanks.
std::size_t trimmed_length(std::string_view text);

}  // namespace kramol
