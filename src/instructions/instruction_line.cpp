// The text of an instruction line and the scanner of its numbers and names.
#include "instructions/instruction_line.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/text_utilities.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"

namespace kramol {

namespace {

// A PART caret leaves four characters for the name proper in the six of a name reference.
constexpr std::size_t kPartNameLength = 4;

bool is_separator(char ch) { return ch == ' ' || ch == ',' || ch == '='; }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
bool is_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool starts_number(char ch) { return is_digit(ch) || ch == '.' || ch == '-' || ch == '+'; }

// 10^-k in single precision, rounded once from the exact decimal; 0 beyond the float range.
float decimal_place(int k) {
  static const std::array<float, 46> places = [] {
    std::array<float, 46> p{};
    for (int i = 0; i < static_cast<int>(p.size()); ++i) p[static_cast<std::size_t>(i)] = static_cast<float>(std::pow(10.0, -i));
    return p;
  }();
  return k < static_cast<int>(places.size()) ? places[static_cast<std::size_t>(k)] : 0.0f;
}

// NAN, INF and INFINITY, as some programs print values that are not numbers.
bool is_non_finite_word(std::string_view token) {
  const std::string word = upper_case(token);
  return word == "NAN" || word == "INF" || word == "INFINITY";
}

// An exponent written straight after the digits of a number ("1E308", "2.5d-3"): the reader has
// no exponents, and reading the letter as a name would hide what is wrong.
bool is_exponent_after_digits(std::string_view line, std::size_t p, std::string_view token) {
  if (p == 0 || !(is_digit(line[p - 1]) || line[p - 1] == '.')) return false;
  if (token.empty() || (to_upper(token[0]) != 'E' && to_upper(token[0]) != 'D')) return false;
  std::size_t k = 1;
  if (k < token.size() && (token[k] == '-' || token[k] == '+')) ++k;
  return k < token.size() && std::all_of(token.begin() + static_cast<std::ptrdiff_t>(k), token.end(), is_digit);
}

// The number as written that ends at `end`: its digits, point and sign before `from`.
std::string written_number(std::string_view line, std::size_t from, std::size_t end) {
  std::size_t start = from;
  while (start > 0 && (is_digit(line[start - 1]) || line[start - 1] == '.')) --start;
  if (start > 0 && (line[start - 1] == '-' || line[start - 1] == '+')) --start;
  return std::string(line.substr(start, end - start));
}

}  // namespace

void blank_control_characters(std::string& line) {
  for (char& ch : line) {
    if (static_cast<unsigned char>(ch) < static_cast<unsigned char>(' ')) ch = ' ';
  }
}

std::size_t last_column(std::string_view line) {
  const std::size_t last = line.find_last_not_of(' ');
  return last == std::string_view::npos ? 1 : last + 1;
}

std::size_t effective_end(std::string_view line) {
  const std::size_t last = line.find_last_not_of(' ');
  const std::size_t end = last == std::string_view::npos ? 0 : last + 1;
  return std::min(end, line.find('!'));
}

void apply_case_rule(std::string& line, std::size_t from, std::size_t end) {
  end = std::min(end, line.size());
  for (std::size_t i = from; i < end; ++i) {
    if (i + 1 < line.size() && line[i + 1] == ':') continue;
    line[i] = to_upper(line[i]);
  }
}

LineScanner::LineScanner(RealColumn& numbers, RealColumn& names, Word capacity, const KeywordEntry& entry,
                         bool atom_line)
    : numbers_(numbers), names_(names), capacity_(capacity), entry_(entry), atom_line_(atom_line) {
  names_(1) = kBlankReference;
}

ScanStop LineScanner::scan(std::string& line, std::size_t p, std::size_t& end, bool after_keyword) {
  bool keyword_before = after_keyword;  // the keyword ends right before p
  bool name_before = false;             // a name ends right before p
  while (p < end) {
    const char ch = line[p];
    if (ch == '_') {
      if (!keyword_before && !name_before) fatal_error(kMsgSuffixPlacement);
      p = read_suffix(line, p + 1, end, keyword_before);
      keyword_before = name_before = false;
      continue;
    }
    keyword_before = name_before = false;
    if (ch == ' ' || ch == ',') {
      ++p;
    } else if (ch == '=') {
      return ScanStop::kContinuation;
    } else if (ch == '/') {
      return ScanStop::kEndOfLine;
    } else if (starts_number(ch)) {
      p = read_number(line, p, end);
    } else {
      p = read_name(line, p, end);
      name_before = true;
    }
  }
  return ScanStop::kEndOfLine;
}

// Digit by digit in single precision: 10v + d before the point, v + d 10^-k after it. A sign
// directly after the digits ends the number and starts the next one; a second point is skipped.
std::size_t LineScanner::read_number(const std::string& line, std::size_t p, std::size_t end) {
  const std::size_t start = p;
  float sign = 1.0f;
  if (line[p] == '-' || line[p] == '+') {
    if (line[p] == '-') sign = -1.0f;
    ++p;
  }
  float value = 0.0f;
  int decimals = 0;  // 0 before the point, else the place of the next digit
  for (; p < end; ++p) {
    const char ch = line[p];
    if (is_digit(ch)) {
      const float d = static_cast<float>(ch - '0');
      if (decimals == 0) {
        value = value * 10.0f + d;
      } else {
        value = value + d * decimal_place(decimals);
        decimals = std::min(decimals + 1, 1000);
      }
    } else if (ch == '.') {
      if (decimals == 0) decimals = 1;
    } else {
      break;
    }
  }
  // Too many digits for single precision: the value would be infinite.
  if (!std::isfinite(value)) fatal_error(std::string(kMsgNumberOutOfRange) + written_number(line, p, p));
  if (number_count_ + 1 > capacity_) fatal_error(kMsgTooManyNumbers);
  ++number_count_;
  numbers_(number_count_) = sign * value;
  written_numbers_.push_back(line.substr(start, p - start));
  return p;
}

std::size_t LineScanner::read_name(std::string& line, std::size_t p, std::size_t& end) {
  std::size_t token_end = p;
  while (token_end < end && !is_separator(line[token_end])) ++token_end;
  const std::string_view token(line.data() + p, token_end - p);
  if (is_exponent_after_digits(line, p, token)) refuse_exponent(line, p, token_end);
  if ((entry_.names & kAtomNames) == 0) {
    if (is_non_finite_word(token)) fatal_error(std::string(kMsgNotANumber) + written_number(line, p, token_end));
    refuse_names();
  }

  // "<" and ">" stand alone between blanks.
  if (token.find_first_of("<>") != std::string_view::npos) {
    if (token.size() > 1) {
      fatal_error(token.find_first_not_of("<>") == std::string_view::npos ? kMsgBadAtom : kMsgRangeSpacing);
    }
    const unsigned form = token[0] == '>' ? kRanges : kBackRanges;
    if ((entry_.names & form) == 0) fatal_error(std::string(token) + std::string(kMsgNotAllowedHere));
    const float reference = intern_name(token);
    add_name(reference, token[0]);
    return p + 1;
  }

  // A caret and a letter name the atom in that PART; both are cut out of the line. Written in
  // front of the name (^aC1) they name the same atom as after it (C1^a).
  char part = 0;
  if (const std::size_t caret = token.find('^'); caret != std::string_view::npos) {
    if (caret + 1 >= token.size() || !is_letter(token[caret + 1]) || (caret == 0 && token.size() == 2) ||
        token.find('^', caret + 1) != std::string_view::npos) {
      fatal_error(std::string(kMsgBadLine) + trim_right(line));
    }
    part = to_lower(token[caret + 1]);
    line.erase(p + caret, 2);
    line.append(2, ' ');
    end -= 2;
  }

  std::size_t run_end = p;
  while (run_end < end && !is_separator(line[run_end]) && line[run_end] != '_' && run_end - p < kNameLength) {
    ++run_end;
  }
  const std::string name = line.substr(p, run_end - p);
  if (name[0] == '$') {
    // "$" and a number is a symmetry code, which only EQIV names; "$" and a symbol an element list.
    const bool symmetry_code = name.size() > 1 && is_digit(name[1]);
    if (symmetry_code || (entry_.names & kElementLists) == 0) fatal_error(name + std::string(kMsgNotAllowedHere));
  }
  std::string text = name;
  if (part != 0) text = std::string{'^', part} + name.substr(0, std::min(name.size(), kPartNameLength));
  const float reference = intern_name(text);
  add_name(reference, 'n');
  return run_end;
}

// The text after "_" up to a blank, "," or "=": the residue qualifier of the keyword or the suffix
// of the name before it. "+" and "-" go with any name; other suffixes must read as residue
// designators (a class such as ALA passes, a malformed designator such as A:X does not).
std::size_t LineScanner::read_suffix(const std::string& line, std::size_t p, std::size_t end, bool qualifier) {
  std::size_t q = p;
  while (q < end && !is_separator(line[q])) ++q;
  const std::string suffix = line.substr(p, q - p);
  const bool sign = suffix == "+" || suffix == "-";
  if (!sign) {
    char chain = ' ';
    int number = 0;
    parse_residue_designator(suffix, chain, number);
    // A suffix longer than a name reference could not be interned without losing characters.
    if (suffix.size() > kNameLength || chain == '?') fatal_error(std::string(kMsgBadLine) + trim_right(line));
  }
  const unsigned needed = sign ? kAtomNames : kResidueRefs;
  if ((entry_.names & needed) == 0) fatal_error(std::string(kMsgIllegalResidue) + suffix);
  float reference = 0.0f;
  const bool zero = !suffix.empty() && suffix.find_first_not_of('0') == std::string::npos;
  if (!qualifier && zero) {
    reference = kZeroSuffixReference;
  } else {
    reference = intern_name(suffix);
  }
  names_(qualifier ? 1 : name_words_) = reference;
  return q;
}

void LineScanner::add_name(float reference, char kind) {
  if (name_words_ + 2 >= capacity_) fatal_error(kMsgTooManyNames);
  names_(name_words_ + 1) = reference;
  names_(name_words_ + 2) = kBlankReference;
  name_words_ += 2;
  kinds_.push_back(kind);
}

void LineScanner::finish() const {
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    if (kinds_[i] == 'n') continue;
    if (i == 0 || i + 1 == kinds_.size() || kinds_[i - 1] != 'n' || kinds_[i + 1] != 'n') {
      fatal_error(kMsgMisplacedRange);
    }
  }
}

void LineScanner::refuse_exponent(std::string_view line, std::size_t p, std::size_t token_end) const {
  const std::string written = written_number(line, p, token_end);
  std::string digits = written;
  for (char& ch : digits) ch = to_upper(ch) == 'D' ? 'E' : ch;
  // Beyond single precision either way (1E308, 1E-50) the number is out of range; otherwise it is
  // a number written in a form the reader does not take.
  const double value = std::strtod(digits.c_str(), nullptr);
  const bool in_range = std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max() &&
                        (value == 0.0 || std::fabs(value) >= std::numeric_limits<float>::min());
  fatal_error(std::string(in_range ? kMsgExponentNotAllowed : kMsgNumberOutOfRange) + written);
}

void LineScanner::refuse_names() const { fatal_error(atom_line_ ? kMsgBadAtom : kMsgAtomNamesNotAllowed); }

}  // namespace kramol
