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
// The integer digits that job.res leaves a value after its sign or blank: 3 in F10.5 and F12.7,
// 4 in F12.6 and F10.4, 7 in F14.5.
constexpr double kRefinedValueLimit = 1.0e3;
constexpr double kCorrectionTermLimit = 1.0e4;
constexpr double kScaleRootLimit = 1.0e7;
// The smallest positive first free variable that five decimals write as non-zero.
constexpr double kScaleRootFloor = 1.0e-5;
// Twin laws and index transformations hold small rationals (1/3, 1/2, 1, 2, ...).
constexpr double kIndexTransformLimit = 100.0;
// Beyond 12 components a law only repeats itself, while the twin images of every reflection grow
// with the square of the count.
constexpr double kTwinComponentsLimit = 13.0;

std::string instruction_label(const InstructionLine& line) {
  const std::string keyword = trim_right(line.keyword_field);
  return line.atom_line ? std::string(kMsgAtomInstruction) + keyword : keyword;
}

std::string written_number(const InstructionLine& line, int k) {
  const auto i = static_cast<std::size_t>(k - 1);
  return i < line.written_numbers.size() ? line.written_numbers[i] : std::string();
}

bool beyond(float value, NumberField field) { return !within_field(static_cast<double>(value), field); }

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
    case NumberField::kRefinedValue:
      return kRefinedValueLimit;
    case NumberField::kCorrectionTerm:
      return kCorrectionTermLimit;
    case NumberField::kScaleRoot:
      return kScaleRootLimit;
    case NumberField::kIndexTransform:
      return kIndexTransformLimit;
    case NumberField::kTwinComponents:
      return kTwinComponentsLimit;
  }
  return 0.0;
}

bool within_field(double value, NumberField field) {
  if (!(std::fabs(value) < field_limit(field))) return false;  // NaN too
  // A first free variable of 0 or below is the set-up's "BAD OVERALL SCALE".
  // Compared in single precision, in which the reader holds "0.00001".
  return field != NumberField::kScaleRoot || value <= 0.0 ||
         static_cast<float>(value) >= static_cast<float>(kScaleRootFloor);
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
