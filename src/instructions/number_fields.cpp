// Range checks of the numbers that instructions read into integer fields and codes.
#include "instructions/number_fields.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "instructions/atom_lines.hpp"
#include "core/free_variables.hpp"
#include "core/numeric.hpp"
#include "core/run_services.hpp"
#include "core/text_utilities.hpp"

namespace kramol {

namespace {

// Below this both readings of a PART word (n x 1.000001 cut, and rounded) give n.
constexpr double kPartLimit = 500000.0;
// The tenths of an AFIX word hold d/10 below one.
constexpr double kAfixDistanceLimit = 10.0;

std::string instruction_label(const InstructionLine& line) {
  const std::string keyword = trim_right(line.keyword_field);
  return line.atom_line ? std::string(kMsgAtomInstruction) + keyword : keyword;
}

std::string written_number(const InstructionLine& line, int k) {
  const auto i = static_cast<std::size_t>(k - 1);
  return i < line.written_numbers.size() ? line.written_numbers[i] : std::string();
}

bool beyond(float value, NumberField field) { return !(std::fabs(static_cast<double>(value)) < field_limit(field)); }

}  // namespace

double field_limit(NumberField field) {
  switch (field) {
    case NumberField::kWhole:
      return static_cast<double>(kExactRealLimit);
    case NumberField::kPart:
      return kPartLimit;
    case NumberField::kParameterCode:
      return kSpecialPositionCodeMin;
    case NumberField::kAfixDistance:
      return kAfixDistanceLimit;
  }
  return 0.0;
}

float field_number(const ReaderContext& ctx, const InstructionLine& line, int k, NumberField field) {
  const float x = line_number(ctx, line, k);
  if (beyond(x, field)) {
    fatal_error(std::string(kMsgNumberOutOfRangeInInstruction) + instruction_label(line) + ": " + written_number(line, k));
  }
  return x;
}

void check_numbers(const ReaderContext& ctx, const InstructionLine& line, int from, int to, NumberField field) {
  for (int k = from; k <= std::min(to, line.number_count); ++k) field_number(ctx, line, k, field);
}

void check_moved_code(const InstructionLine& line, int k, float value) {
  if (beyond(value, NumberField::kParameterCode)) {
    fatal_error(std::string(kMsgNumberOutOfRangeInInstruction) + instruction_label(line) + std::string(kMsgAfterMove) +
                ": " + written_number(line, k));
  }
}

}  // namespace kramol
