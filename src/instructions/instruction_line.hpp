// One instruction line as the reader sees it: the 80 columns of the line buffer with its last
// column, effective end ("!" starts a comment) and case rule, and the scanner that turns the text
// after the keyword into the numbers and name references of the instruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "instructions/keyword_table.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::size_t kLineColumns = 80;          // columns of an instruction line
inline constexpr std::size_t kContinuationColumns = 79;  // columns of a continuation line
inline constexpr std::size_t kMessageLineStart = 20;     // characters quoted by the length errors

// Messages of the line level shared by the instruction readers.
inline constexpr std::string_view kMsgWrongNumberOfNumbers = "WRONG NUMBER OF NUMERICAL PARAMETERS";
inline constexpr std::string_view kMsgWrongNumberOfNames = "WRONG NUMBER OF ATOM NAMES";
inline constexpr std::string_view kMsgParameterOutOfRange = "PARAMETER OUT OF RANGE";
inline constexpr std::string_view kMsgAtomNamesNotAllowed = "ATOM NAMES NOT ALLOWED";
inline constexpr std::string_view kMsgBadAtom = "BAD ATOM OR UNKNOWN INSTRUCTION";
inline constexpr std::string_view kMsgTooManyNumbers = "TOO MANY NUMBERS IN COMMAND";
inline constexpr std::string_view kMsgTooManyNames = "TOO MANY NAMES IN COMMAND";
inline constexpr std::string_view kMsgSuffixPlacement =
    "RESIDUE REFERENCE MUST IMMEDIATELY FOLLOW COMMAND OR ATOM NAME";
inline constexpr std::string_view kMsgRangeSpacing = "SPACE NEEDED BEFORE AND AFTER < OR >";
inline constexpr std::string_view kMsgMisplacedRange = "MISPLACED < OR >";
inline constexpr std::string_view kMsgNotAllowedHere = " NOT ALLOWED HERE";            // after the token
inline constexpr std::string_view kMsgIllegalResidue = "ILLEGAL REFERENCE TO RESIDUE ";  // before the suffix
inline constexpr std::string_view kMsgBadLine = "BAD ";                                  // before the line
// Numbers the digit-by-digit reader cannot hold (before the number as written).
inline constexpr std::string_view kMsgNumberOutOfRange = "NUMBER OUT OF RANGE: ";
inline constexpr std::string_view kMsgNotANumber = "NOT A NUMBER: ";
inline constexpr std::string_view kMsgExponentNotAllowed = "EXPONENT NOT ALLOWED IN NUMBER: ";

// Characters with codes below the blank become blanks.
void blank_control_characters(std::string& line);
// Position of the last non-blank character, 1 for an empty line.
std::size_t last_column(std::string_view line);
// End (0-based, exclusive) of the text that is scanned: the last column, or the column before the
// first "!" when that is smaller.
std::size_t effective_end(std::string_view line);
// Upper-cases line[from, end) except a character directly followed by ":", so that the chain
// letter of a residue designator keeps its case (applied alike to first and continuation lines).
void apply_case_rule(std::string& line, std::size_t from, std::size_t end);

// An instruction as the reader hands it to its handler, with its numbers in `line_numbers` and
// its names in `line_names` (word 1 the residue qualifier, then a name and its suffix per pair).
struct InstructionLine {
  const KeywordEntry* entry = nullptr;
  int code = 0;                  // keyword code; 1 for an atom line, 50 for "DANG"
  std::string keyword_field;     // six characters, upper case
  bool atom_line = false;
  bool from_include = false;     // read from an include file
  int number_count = 0;
  std::vector<std::string> written_numbers;  // each number as written, for the range messages
  Word name_words = 1;           // index of the last used word of line_names
  std::size_t scan_start = 0;    // 0-based column where the text after the keyword begins

  int name_count() const { return static_cast<int>((name_words - 1) / 2); }
};

// Where the scanning of one line stopped.
enum class ScanStop { kEndOfLine, kContinuation };

// Scans the numbers and names of one instruction, line by line, into `numbers` and `names`.
// Errors end the run through fatal_error with the line-level messages above.
class LineScanner {
 public:
  // `capacity` is the length of the two arrays (the reflection-block length).
  LineScanner(RealColumn& numbers, RealColumn& names, Word capacity, const KeywordEntry& entry,
              bool atom_line);

  // Scans line[from, end). `after_keyword` is true on the keyword line, where a "_" at `from`
  // introduces the residue qualifier. A PART caret is cut out of `line`, which moves `end`.
  ScanStop scan(std::string& line, std::size_t from, std::size_t& end, bool after_keyword);
  // After the last line: every "<" and ">" must stand between two names.
  void finish() const;

  int number_count() const { return number_count_; }
  Word name_words() const { return name_words_; }
  // The numbers as written on the lines, in order.
  std::vector<std::string> take_written_numbers() { return std::move(written_numbers_); }

 private:
  std::size_t read_number(const std::string& line, std::size_t p, std::size_t end);
  std::size_t read_name(std::string& line, std::size_t p, std::size_t& end);
  std::size_t read_suffix(const std::string& line, std::size_t p, std::size_t end, bool qualifier);
  void add_name(float reference, char kind);
  [[noreturn]] void refuse_names() const;
  // A number with an exponent: out of range beyond single precision, else not in the number syntax.
  [[noreturn]] void refuse_exponent(std::string_view line, std::size_t p, std::size_t token_end) const;

  RealColumn& numbers_;
  RealColumn& names_;
  Word capacity_;
  const KeywordEntry& entry_;
  bool atom_line_;
  int number_count_ = 0;
  std::vector<std::string> written_numbers_;
  Word name_words_ = 1;
  std::vector<char> kinds_;  // per name: 'n' a name, '<' or '>' a range marker
};

}  // namespace kramol
