// The instruction keywords as one declarative table: for each keyword its code, whether its line
// is copied on the instruction scratch file, where it may stand (include files, before UNIT), how
// its line is read (continuation, accepted number counts, accepted name forms) and which reader
// handles it. The line reader and the instruction-list builder both work from this table.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/layout/keyword_codes.hpp"

namespace kramol {

inline constexpr int kKeywordCount = 83;
inline constexpr std::size_t kKeywordLength = 4;       // characters of a keyword
inline constexpr std::size_t kKeywordFieldLength = 6;  // the keyword field, blank padded

// The number counts an instruction accepts; any other count is "WRONG NUMBER OF NUMERICAL
// PARAMETERS". Counts 0..63 are a bit set; larger counts are all accepted, only even ones, or none.
struct CountRule {
  enum class Large : std::uint8_t { kNone, kAll, kEven };
  std::uint64_t small = 0;
  Large large = Large::kNone;

  constexpr bool accepts(int n) const {
    if (n < 0) return false;
    if (n < 64) return ((small >> n) & 1u) != 0;
    return large == Large::kAll || (large == Large::kEven && n % 2 == 0);
  }
};

inline constexpr int kNoUpperCount = 1 << 30;

// Counts lo..hi (hi = kNoUpperCount for no upper bound).
constexpr CountRule counts(int lo, int hi) {
  CountRule r;
  for (int n = lo; n <= hi && n < 64; ++n) r.small |= std::uint64_t{1} << n;
  if (hi >= 64) r.large = CountRule::Large::kAll;
  return r;
}
constexpr CountRule count(int n) { return counts(n, n); }
constexpr CountRule any_count() { return counts(0, kNoUpperCount); }
constexpr CountRule operator|(CountRule a, CountRule b) {
  CountRule r;
  r.small = a.small | b.small;
  r.large = a.large == CountRule::Large::kAll || b.large == CountRule::Large::kAll ? CountRule::Large::kAll
            : a.large == CountRule::Large::kEven || b.large == CountRule::Large::kEven ? CountRule::Large::kEven
                                                                                         : CountRule::Large::kNone;
  return r;
}
// Every even count from lo on.
constexpr CountRule even_counts_from(int lo) {
  CountRule r;
  for (int n = lo; n < 64; ++n) {
    if (n % 2 == 0) r.small |= std::uint64_t{1} << n;
  }
  r.large = CountRule::Large::kEven;
  return r;
}

// Name forms an instruction accepts (bits).
enum NameForm : unsigned {
  kNoNames = 0,
  kAtomNames = 1u << 0,     // names, with the "+" and "-" suffixes
  kResidueRefs = 1u << 1,   // residue suffixes on names and a residue qualifier on the keyword
  kElementLists = 1u << 2,  // "$" and an element symbol
  kRanges = 1u << 3,        // ">"
  kBackRanges = 1u << 4,    // "<"
};

// How the text after the keyword is read.
enum class LineForm : std::uint8_t {
  kTokens,     // numbers and names (the scanner of the line reader)
  kIgnored,    // REM, MOLE: copied, not read
  kTitle,      // TITL: the text itself
  kOperator,   // SYMM, EQIV: a symmetry operator as text
  kResidue,    // RESI: residue designators
};

// The reader that gives the instruction its meaning.
enum class Handler : std::uint8_t {
  kLineReader,    // END, REM, MOLE, TITL and atom-less lines
  kControl,       // control values of the parameter block and auxiliary record
  kCrystal,       // cell, symmetry, lattice, scattering types, EQIV
  kAtomLine,      // atom lines
  kAtomState,     // the reading state of atom lines (AFIX, PART, RESI, ...)
  kInstructionList,  // entries of the instruction list
};

struct KeywordEntry {
  int code;
  std::string_view keyword;
  bool copied;               // copied on the instruction scratch (main file or "++" files only)
  bool refused_in_include;   // "... NOT ALLOWED IN INCLUDE FILE"
  bool allowed_before_unit;  // may stand before UNIT
  bool continuation;         // "=" may continue the line
  CountRule numbers;
  unsigned names;            // NameForm bits
  LineForm form;
  Handler handler;
  float sigma_sign;          // -1 for "DANG": its sigma is stored negative
};

// The entry of a code 1..83.
const KeywordEntry& keyword_entry(int code);
// The "DANG" entry (code 50 with its own keyword).
const KeywordEntry& dang_entry();
// The entry whose keyword equals the first four characters of `field` (blank padded), "DANG"
// included; nullptr when there is none (an atom line). A blank field finds the blank entry.
const KeywordEntry* find_keyword(std::string_view field);

}  // namespace kramol

namespace kramol {

// The keyword that names code `code` in messages. After the set-up has applied the atom lists,
// kw::kOmitWithAtoms (the entries of OMIT with atom names) reads "OMIT" instead of "LAUE".
// The choice is run_state.laue_code_reads_omit, which name_laue_code_omit sets and
// reset_keyword_names clears.
std::string_view keyword_name(int code);
void name_laue_code_omit();
void reset_keyword_names();

}  // namespace kramol
