// Symmetry operator text: writes s·R and s·t + c of one operator and one lattice entry as a
// coordinate triplet, translations as reduced fractions in 48ths of the cell edge.
#include "core/symmetry_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/name_references.hpp"
#include "core/text_utilities.hpp"
#include "core/numeric.hpp"

namespace kramol {

namespace {

// Translations are written in 48ths, the common denominator of halves, thirds, quarters, sixths,
// eighths, twelfths and sixteenths. The factor 48.1 keeps truncation safe for values stored as
// rounded fractions (1/3 as 0.33333 gives 16, not 15).
inline constexpr float kFortyEighthsTruncation = 48.1f;
inline constexpr std::int64_t kFortyEighths = 48;
inline constexpr float kZeroCoefficient = 0.0001f;

// Appends characters after `cursor` (the index of the last character written), never past the
// end of the line: a text that does not fit is cut.
class LineWriter {
 public:
  LineWriter(std::string& line, int cursor) : line_(line), cursor_(cursor) {}
  void put(char ch) {
    if (cursor_ < kSymmetryTextLineLength) line_[static_cast<std::size_t>(cursor_++)] = ch;
  }
  void put(const std::string& text) {
    for (char ch : text) put(ch);
  }
  // The last character written, or 0 when the writer is back at its start.
  char last(int start) const { return cursor_ > start ? line_[static_cast<std::size_t>(cursor_ - 1)] : '\0'; }
  void unput() { line_[static_cast<std::size_t>(--cursor_)] = ' '; }
  int cursor() const { return cursor_; }

 private:
  std::string& line_;
  int cursor_;
};

// The decimal digits of n, through the name-reference table as every short text is.
std::string interned_digits(std::int64_t n) {
  const float reference = number_reference(n);
  return trim_right(reference_text(reference));
}

}  // namespace

void append_symmetry_text(std::string& line, std::span<const float, kSymopWords> symmetry_operator,
            std::span<const float, kLattWords> lattice_entry, int& position) {
  line.resize(static_cast<std::size_t>(kSymmetryTextLineLength), ' ');
  const int start = std::clamp(position, 0, kSymmetryTextLineLength);
  std::fill(line.begin() + start, line.end(), ' ');
  LineWriter out(line, start);

  static constexpr char kAxis[3] = {'x', 'y', 'z'};
  const float s = lattice_entry[kLattSign - 1];
  for (int i = 0; i < 3; ++i) {
    bool first_term = true;
    for (int j = 0; j < 3; ++j) {
      // Coefficients are taken as +1 or -1; their size is never written.
      const float k = s * symmetry_operator[static_cast<std::size_t>(kSymopRotation - 1 + 3 * i + j)];
      if (k > kZeroCoefficient) {
        if (!first_term) out.put('+');
        out.put(kAxis[j]);
        first_term = false;
      } else if (k < -kZeroCoefficient) {
        out.put('-');
        out.put(kAxis[j]);
        first_term = false;
      }
    }

    const float centring = lattice_entry[static_cast<std::size_t>(kLattTranslation - 1 + i)] - kLattTranslationOffset;
    const float translation = centring + s * symmetry_operator[static_cast<std::size_t>(kSymopTranslation - 1 + i)];
    const float scaled = kFortyEighthsTruncation * translation;
    const std::int64_t t48 = std::isfinite(scaled) ? trunc_toward_zero(scaled) : 0;
    if (t48 != 0) {
      out.put(t48 > 0 ? '+' : '-');
      std::int64_t numerator = t48 > 0 ? t48 : -t48;
      std::int64_t denominator = kFortyEighths;
      while (numerator % 2 == 0 && denominator % 2 == 0) {
        numerator /= 2;
        denominator /= 2;
      }
      while (numerator % 3 == 0 && denominator % 3 == 0) {
        numerator /= 3;
        denominator /= 3;
      }
      out.put(interned_digits(numerator));
      if (denominator != 1) {
        out.put('/');
        out.put(interned_digits(denominator));
      }
    }
    if (out.last(start) == '+') out.unput();
    out.put(',');
    out.put(' ');
  }
  // Drop the separator after the last row (or what of it fitted on the line).
  if (out.last(start) == ' ') out.unput();
  if (out.last(start) == ',') out.unput();
  position = out.cursor();
}

}  // namespace kramol
