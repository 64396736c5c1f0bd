// The instruction_scratch file (unit 4): the instruction lines kept while reading, one record per
// line, from which the result file is rebuilt in every pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kramol {

inline constexpr std::size_t kScratchFieldLength = 6;  // the keyword field
inline constexpr std::size_t kScratchTextLength = 80;  // the line as read

// Record codes besides the keyword codes 2..83.
inline constexpr std::int32_t kScratchContinuation = 0;
inline constexpr std::int32_t kScratchIncludeLine = -1;
inline constexpr std::int32_t kScratchAtomLine = 1;

struct InstructionScratchRecord {
  std::int32_t code = 0;
  std::int32_t last_column = 0;
  std::string keyword_field;  // six characters
  std::string text;           // eighty characters
};

// Writes one record; the field and the text are blank padded (or cut) to their lengths.
void write_instruction_scratch(std::int32_t code, std::int32_t last_column, std::string_view keyword_field,
                               std::string_view text);
// Reads the next record; false at the end of the unit.
bool read_instruction_scratch(InstructionScratchRecord& record);

}  // namespace kramol
