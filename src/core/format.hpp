// Formatted records: turns an edit-descriptor layout such as "(A4,I3,3F12.6,' =')" and a list of
// values into output lines. Every listing, console, result-file and CIF line is built here.
//
// Descriptors: Iw (integer right-aligned in w columns), Fw.d (fixed point), Ew.d (exponent form
// 0.ddddE+ee), A (text at its own length), Aw (text in w columns: cut to its first w characters, or
// right-aligned with blanks before it), nX (n blanks), '/' (ends the line; a leading '/' gives an
// empty line first), 'text' (written unchanged; '' inside stands for '), n(...) repeat groups.
// A number too wide for its field fills the field with asterisks. When the values run out the
// record ends at the next descriptor that needs a value (texts and blanks before it are written).
// When values remain at the closing parenthesis a new line starts and the layout is taken up again
// from its last top-level group, with that group's repeat count (or from the start without one).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kramol {

// One value of a record: integers, reals (floats are passed exactly as doubles) or texts.
using FormatValue = std::variant<std::int64_t, double, std::string>;

// The lines of one record. A layout that ends without values still yields its first line.
std::vector<std::string> format_lines(std::string_view layout, std::span<const FormatValue> values);

// The same for a line that a CIF reader splits into tokens (job.cif, job.fcf): a number never
// fills its field with asterisks nor runs into the text before it. A value too wide for its field,
// or one that fills the field right after a character other than a blank, is written at its own
// width after one blank; a value that is no number (NaN, infinity, an integer beyond 64 bits)
// becomes the CIF unknown value "?". A value that fits keeps the field exactly.
std::vector<std::string> format_cif_lines(std::string_view layout, std::span<const FormatValue> values);

namespace detail {
template <class T>
FormatValue to_format_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return FormatValue(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return FormatValue(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatValue(static_cast<double>(v));
  } else {
    return FormatValue(std::string(std::string_view(v)));
  }
}

template <class... Ts>
std::vector<FormatValue> value_list(const Ts&... values) {
  return {to_format_value(values)...};
}

inline std::string first_line(std::vector<std::string> lines) {
  return lines.empty() ? std::string() : std::move(lines.front());
}
}  // namespace detail

// format_record("(I6,F8.3)", n, x): the lines of one record.
template <class... Ts>
std::vector<std::string> format_record(std::string_view layout, const Ts&... values) {
  return format_lines(layout, detail::value_list(values...));
}

// The first line only, for records known to be one line long.
template <class... Ts>
std::string format_line(std::string_view layout, const Ts&... values) {
  return detail::first_line(format_record(layout, values...));
}

// format_cif_record("('_cell_length_a',F11.4)", a) and its first line: the token-safe forms.
template <class... Ts>
std::vector<std::string> format_cif_record(std::string_view layout, const Ts&... values) {
  return format_cif_lines(layout, detail::value_list(values...));
}

template <class... Ts>
std::string format_cif_line(std::string_view layout, const Ts&... values) {
  return detail::first_line(format_cif_record(layout, values...));
}

}  // namespace kramol
