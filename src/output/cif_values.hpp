// CIF numbers and site-symmetry codes: a value with its standard uncertainty in parentheses, with
// as many decimals as the s.u. needs (1.2345(6)), and the code of the symmetry operation that
// generated an atom position (".", "3", "3_565"). Every number of the CIF goes through these.
#pragma once

#include <string>
#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

// Decimals code of a CIF item: a positive code c gives at least c and at most c + 2 decimals; zero
// or a negative code c between 0 and 2 + |c| decimals, and exactly |c| decimals without an s.u.
inline constexpr int kMinDecimalsCode = -7;
inline constexpr int kMaxDecimalsCode = 7;

// The value(s.u.) text, for example 12.3456(7), 90 or -0.0123(11); an s.u. of zero or below means
// that there is none. The code is clamped to -7..7. A value too wide for the 20-column field keeps
// all its digits, a value that is no number is "?", and an s.u. of more digits than an integer
// holds is left out.
std::string value_su_text(float value, float su, int code);

// Appends one blank and value_su_text to `line` (the line's length is the caller's column
// counter, so the text starts two columns after it). [KMVALSU]
void append_value_su(std::string& line, float value, float su, int code);

// The CIF item line "name value(s.u.)" with the value from column `value_column` (35 unless an
// item says otherwise); a longer name keeps its full length and one blank before the value.
inline constexpr int kCifValueColumn = 35;
std::string cif_value_line(std::string_view name, float value, float su, int code, int value_column = kCifValueColumn);

// The site-symmetry code of the atom or symmetry-equivalent record at `pointer`: "." in the
// asymmetric unit, else the number n of the symmetry operation (lattice entries outer, operators
// inner, as in the _space_group_symop loop) followed by "_" and the cell translation digits
// (5 = none), "_555" left out; "?" when no operation matches, or when a translation lies outside
// the -5 .. +4 that one digit can express.
std::string site_symmetry_code(Word pointer, const WorkArray& A);

// Appends one blank and site_symmetry_code to `line`. [KMSYMCD]
void append_site_symmetry(std::string& line, Word pointer, const WorkArray& A);

}  // namespace kramol
