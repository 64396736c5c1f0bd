// Text utilities: letter case, squeezing and collapsing of assembled lines, trimming.
#include "core/text_utilities.hpp"

namespace kramol {

char to_upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }

char to_lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string upper_case(std::string_view text) {
  std::string upper(text);
  for (char& ch : upper) ch = to_upper(ch);
  return upper;
}

// Only ASCII letters change, so bytes outside a..z, accented letters included, pass through
// unchanged.
void squeeze_text(std::string& text) {
  text.resize(kSqueezeLength, ' ');
  std::string out;
  out.reserve(kSqueezeLength);
  for (char ch : text) {
    const auto code = static_cast<unsigned char>(ch);
    // The unsigned code keeps bytes of 128 and above, which a signed char would make negative,
    // from being dropped with the blanks and control characters.
    if (code <= 32) continue;
    out.push_back(ch == '$' ? ' ' : ch);
  }
  out.resize(kSqueezeLength, ' ');
  text = std::move(out);
}

void collapse_blanks(std::string& line) {
  line.resize(kCollapseLength, ' ');
  std::string out;
  out.reserve(kCollapseLength);
  for (std::size_t i = 0; i < kCollapseLength; ++i) {
    // A blank is skipped while the next character is also blank, so each run keeps its last blank:
    // "A   B" becomes "A B".
    if (line[i] == ' ' && i + 1 < kCollapseLength && line[i + 1] == ' ') continue;
    out.push_back(line[i]);
  }
  out.resize(kCollapseLength, ' ');
  line = std::move(out);
}

std::string trim_right(std::string_view text) { return std::string(text.substr(0, trimmed_length(text))); }

std::size_t trimmed_length(std::string_view text) {
  const auto end = text.find_last_not_of(' ');
  // An empty or all-blank text gives 0.
  return end == std::string_view::npos ? 0 : end + 1;
}

}  // namespace kramol
