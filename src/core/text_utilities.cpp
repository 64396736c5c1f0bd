// Text utilities: squeezing of assembled lines and trimming.
#include "core/text_utilities.hpp"

namespace kramol {

void squeeze_text(std::string& text) {
  text.resize(kSqueezeLength, ' ');
  std::string out;
  out.reserve(kSqueezeLength);
  for (char ch : text) {
    const auto code = static_cast<unsigned char>(ch);
    if (code <= 32) continue;
    out.push_back(ch == '$' ? ' ' : ch);
  }
  out.resize(kSqueezeLength, ' ');
  text = std::move(out);
}

std::string trim_right(std::string_view text) { return std::string(text.substr(0, trimmed_length(text))); }

std::size_t trimmed_length(std::string_view text) {
  const auto end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? 0 : end + 1;
}

}  // namespace kramol
