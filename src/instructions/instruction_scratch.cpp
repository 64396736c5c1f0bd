// Records of the instruction_scratch file: code, last column, keyword field and line.
#include "instructions/instruction_scratch.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/units.hpp"

namespace kramol {

namespace {

// Builds an array of exactly N characters: text longer than N is cut to its first N, shorter text
// is padded with blanks, and no terminating null is added.
template <std::size_t N>
std::array<char, N> padded(std::string_view text) {
  std::array<char, N> out;
  out.fill(' ');
  std::memcpy(out.data(), text.data(), std::min(text.size(), N));
  return out;
}

}  // namespace

// The four fields go out in a fixed order and size (code, last column, six-character field,
// eighty-character text), and read_instruction_scratch reads them back in the same layout.
void write_instruction_scratch(std::int32_t code, std::int32_t last_column, std::string_view keyword_field,
                               std::string_view text) {
  const auto field = padded<kScratchFieldLength>(keyword_field);
  const auto line = padded<kScratchTextLength>(text);
  units().write_record(kUnitScratch4, {record_field(&code, 1), record_field(&last_column, 1),
                                       record_field(field.data(), field.size()),
                                       record_field(line.data(), line.size())});
}

bool read_instruction_scratch(InstructionScratchRecord& record) {
  std::array<char, kScratchFieldLength> field{};
  std::array<char, kScratchTextLength> line{};
  if (!units().read_record(kUnitScratch4, {record_field_out(&record.code, 1), record_field_out(&record.last_column, 1),
                                           record_field_out(field.data(), field.size()),
                                           record_field_out(line.data(), line.size())})) {
    return false;
  }
  // The trailing blanks are kept, so after a read the field holds six characters and the text
  // eighty.
  record.keyword_field.assign(field.data(), field.size());
  record.text.assign(line.data(), line.size());
  return true;
}

}  // namespace kramol
