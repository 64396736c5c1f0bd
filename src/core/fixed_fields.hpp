// Numbers in fixed columns, read as an Fw.d edit descriptor reads them: the input side of the
// line layouts, for data lines such as the wavelength table of LAUE.
#pragma once

#include <cstddef>
#include <string_view>

namespace kramol {

// Reads the field line[start, start + width) (blank beyond the end of the line). Blanks are
// ignored and an empty field is 0; without a decimal point the last `decimals` digits are the
// fraction; an exponent may follow as E, D or a bare sign. False when the field is not a number.
bool read_fixed_field(std::string_view line, std::size_t start, std::size_t width, int decimals, float& value);

}  // namespace kramol
