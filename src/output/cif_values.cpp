// CIF numbers and site-symmetry codes: the value(s.u.) formatter and the symmetry-operation code
// of an atom position.
#include "output/cif_values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/format.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

// The s.u. is printed with two digits while its leading digits are at most 19 (1.950001 allows for
// the rounding of the scaled value); a scaled s.u. below 0.001 counts as none.
constexpr float kTwoDigitLimit = 1.950001f;
constexpr float kNoSuBelow = 0.001f;
// A positive code adds at most two decimals for the s.u.
constexpr int kPositiveCodeRaises = 2;
// Field widths of the fixed-point value and of the s.u. digits.
constexpr int kValueFieldWidth = 20;
// s.u. digits that no 64-bit integer holds: such an s.u. (of a diverged refinement) is not
// written rather than written wrong.
constexpr double kSuDigitsLimit = 1.0e18;

// Site symmetry: rotation elements match within 0.1, translations within 0.01 of a whole cell;
// the factor 1.0001 moves a difference that is a whole number minus rounding onto that number.
constexpr float kRotationTolerance = 0.1f;
constexpr float kTranslationTolerance = 0.01f;
constexpr float kTranslationStretch = 1.0001f;
constexpr int kLowestCellShift = -5;  // digits 0..9 stand for shifts -5..+4
constexpr int kHighestCellShift = 4;

// The value in a 20-column field; a wider value takes its own width, so that no asterisks appear.
std::string fixed_value_field(float value, int decimals) {
  return format_cif_line("(F" + std::to_string(kValueFieldWidth) + "." + std::to_string(decimals) + ")", value);
}

}  // namespace

std::string value_su_text(float value, float su, int code) {
  // A value that is not a number is unknown to a CIF reader.
  if (!std::isfinite(value)) return "?";
  code = std::clamp(code, kMinDecimalsCode, kMaxDecimalsCode);
  const int magnitude = std::abs(code);
  // An s.u. that is not a number counts as none.
  const float su_given = std::isfinite(su) ? std::max(su, 0.0f) : 0.0f;
  float s = su_given;
  for (int k = 0; k < magnitude; ++k) s *= 10.0f;

  int decimals = magnitude;
  bool with_su = false;
  std::int64_t digits = 0;
  if (!(s < kNoSuBelow)) {
    int limit = kPositiveCodeRaises;
    if (code > 0) {
      decimals = code;
    } else {
      s = su_given;
      decimals = 0;
      limit = kPositiveCodeRaises + magnitude;
    }
    for (int raises = 0; s <= kTwoDigitLimit && raises < limit; ++raises) {
      s *= 10.0f;
      ++decimals;
    }
    const double rounded = static_cast<double>(s) + 0.5;
    with_su = rounded < kSuDigitsLimit;
    if (with_su) digits = static_cast<std::int64_t>(rounded);
  }

  std::string field = fixed_value_field(value, decimals);
  // Values below 1 in magnitude carry a "0" before the point; whole numbers carry no point.
  if (const auto at = field.find(" ."); at != std::string::npos) field.replace(at, 2, "0.");
  if (const auto at = field.find("-."); at != std::string::npos && at > 0) field.replace(at - 1, 3, "-0.");
  if (!field.empty() && field.back() == '.') field.back() = ' ';
  if (with_su) field.append("(").append(format_cif_line("(I9)", digits)).append(")");

  std::string text;
  for (char ch : field) {
    if (ch == ' ') continue;
    text += ch;
    if (ch == ')') break;
  }
  return text;
}

void append_value_su(std::string& line, float value, float su, int code) {
  line += ' ';
  line += value_su_text(value, su, code);
}

std::string cif_value_line(std::string_view name, float value, float su, int code, int value_column) {
  std::string line(name);
  const std::size_t counter = static_cast<std::size_t>(std::max(0, value_column - 2));
  if (line.size() < counter) line.resize(counter, ' ');
  append_value_su(line, value, su, code);
  return line;
}

std::string site_symmetry_code(Word pointer, const WorkArray& A) {
  const RunState& rs = run_state;
  if (pointer <= rs.atom_last) return ".";
  const ConstSymequivView equivalent(A, pointer);
  int n = 0;
  for (const LattView lattice : lattice_entries(A, rs)) {
    const float sign = lattice.sign();
    for (const ConstSymopView op : symop_records(A, rs)) {
      ++n;
      bool match = true;
      for (int i = 1; i <= 3 && match; ++i)
        for (int j = 1; j <= 3 && match; ++j)
          match = std::fabs(sign * op.rotation(i, j) - equivalent.rotation(i, j)) <= kRotationTolerance;
      if (!match) continue;
      std::array<float, 3> shift{};
      for (int i = 1; i <= 3 && match; ++i) {
        const float c = (equivalent.translation(i) - sign * op.translation(i) - lattice.translation(i)) *
                        kTranslationStretch;
        const float whole = std::trunc(std::fabs(c));
        match = std::fabs(c) - whole <= kTranslationTolerance;
        shift[static_cast<std::size_t>(i - 1)] = c;
      }
      if (!match) continue;
      std::string code = std::to_string(n);
      std::string cells;
      for (float c : shift) {
        const auto t = static_cast<int>(std::trunc(c));
        // One digit per axis: a shift that it cannot express would give a code no reader understands.
        if (t < kLowestCellShift || t > kHighestCellShift) return "?";
        cells += static_cast<char>('5' + t);
      }
      if (cells != "555") code += "_" + cells;
      return code;
    }
  }
  return "?";
}

void append_site_symmetry(std::string& line, Word pointer, const WorkArray& A) {
  line += ' ';
  line += site_symmetry_code(pointer, A);
}

}  // namespace kramol
