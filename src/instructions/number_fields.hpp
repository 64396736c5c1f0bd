// The ranges of the fields that instruction numbers are read into (counts, indices and codes kept
// in real words, PART numbers, free-variable codes, the distance of an AFIX word, and the refined
// values, weighting terms and index transformations that reach the model) and the checked reading
// of a number into one: a number beyond its field is refused when it is read, never narrowed,
// taken for an internal code or written back as a value that the next run refuses.
#pragma once

#include <cstdint>
#include <string_view>

#include "instructions/instruction_line.hpp"
#include "instructions/reading_state.hpp"

namespace kramol {

// "NUMBER OUT OF RANGE IN <instruction>: <number as written>"; the instruction is the keyword, or
// "ATOM" and the atom's name.
inline constexpr std::string_view kMsgNumberOutOfRangeInInstruction = "NUMBER OUT OF RANGE IN ";
inline constexpr std::string_view kMsgAtomInstruction = "ATOM ";
inline constexpr std::string_view kMsgAfterMove = " AFTER MOVE";

enum class NumberField : std::uint8_t {
  // Counts, indices, codes and free-variable numbers: integers of magnitude below 2^24, which a
  // single-precision number (as every number of a line is) holds exactly.
  kWhole,
  // PART numbers, kept times 1.000001: below 500,000 truncation and rounding read them back alike.
  kPart,
  // Free-variable codes 10m + p of atom parameters and restraint targets: below 1,000,000, since
  // codes from there up are the site-symmetry constraints that the set-up writes.
  kParameterCode,
  // The distance that HFIX carries in the tenths of the hydrogens' AFIX word mn + d/10: below 10.
  kAfixDistance,
  // Refined values that job.res writes back with five decimals in ten columns (free variables
  // from the second, BASF) or with seven in twelve (ANSC): below 1000.
  kRefinedValue,
  // WGHT terms, EXTI, SWAT g and d (six decimals in twelve columns) and SWAT U (four in ten): below 10^4.
  kCorrectionTerm,
  // The first free variable, the square root of the overall scale (five decimals in fourteen
  // columns): below 10^7, and a positive value not below 10^-5, which would be written back as 0.
  kScaleRoot,
  // Elements of the TWIN and HKLF index transformations: below 100.
  kIndexTransform,
  // The TWIN component count N: the powers of one twin law (a lattice operation of order 6 at
  // most), doubled by the inversion for a negative N, give at most 12 distinct components.
  kTwinComponents,
};

// The magnitude from which a field refuses a number.
double field_limit(NumberField field);

// True when `value` lies within its field: what the reader takes, and what job.res may hold for
// the next run.
bool within_field(double value, NumberField field);

// Number k of the instruction (0 when not given) for a field of kind `field`; a number beyond the
// field stops the run with kMsgNumberOutOfRangeInInstruction.
float field_number(const ReaderContext& ctx, const InstructionLine& line, int k, NumberField field);

// Checks numbers from..to of the instruction, those that are given, against `field`.
void check_numbers(const ReaderContext& ctx, const InstructionLine& line, int from, int to, NumberField field);

// The same check of a value that the reader derives from number k of an atom line (a coordinate
// code after MOVE); the message quotes number k as written.
void check_moved_code(const InstructionLine& line, int k, float value);

}  // namespace kramol
