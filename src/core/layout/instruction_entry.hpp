// instruction_entry: one coded instruction in B column 1 (keyword code + 0.1, length + 0.1, the
// numbers, the residue qualifier, then (name, suffix) reference pairs); the list ends at a 0 word.
#pragma once

#include "core/numeric.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr Word kEntryCode = 1;     // keyword code + 0.1; 0 = consumed by a later step
inline constexpr Word kEntryLength = 2;   // total words L + 0.1
inline constexpr Word kEntryNumbers = 3;  // first number
inline constexpr Word kEntryHeaderWords = 2;

// View of the entry whose first word is `base` in column 1 of B.
class EntryView {
 public:
  EntryView(ColumnArray& b, Word base) : b_(b), base_(base) {}
  float& word(Word k) { return b_.real(base_ + k - 1); }
  int code() { return static_cast<int>(decode_int(word(kEntryCode))); }
  Word length() { return decode_int(word(kEntryLength)); }
  float& number(int k) { return word(kEntryNumbers + k - 1); }
  Word base() const { return base_; }
  // Number in B of word k of the entry (for pointers to a word).
  Word word_index(Word k) const { return base_ + k - 1; }
  Word next() { return base_ + length(); }

 private:
  ColumnArray& b_;
  Word base_;
};

// Calls f(entry) for every entry from word 1 up to the 0 word that ends the list at `list_end`.
template <class F>
void for_each_entry(ColumnArray& b, Word list_end, F&& f) {
  for (Word p = 1; p < list_end;) {
    EntryView e(b, p);
    const Word length = e.length();
    if (length <= 0) break;
    f(e);
    p += length;
  }
}

}  // namespace kramol

namespace kramol {

// Words of an entry that stores `numbers` numbers: the residue qualifier follows them, then the
// k-th (name, suffix) pair (k from 1).
inline constexpr Word entry_qualifier_word(int numbers) { return kEntryNumbers + numbers; }
inline constexpr Word entry_name_word(int numbers, int k) { return entry_qualifier_word(numbers) + 2 * k - 1; }
inline constexpr Word entry_suffix_word(int numbers, int k) { return entry_name_word(numbers, k) + 1; }

// A FRAG entry: the fragment code, the qualifier, then the Cartesian x, y, z (A) of each atom of
// the FRAG...FEND section.
inline constexpr Word kFragEntryCoordinates = entry_qualifier_word(1) + 1;
inline constexpr Word kFragCoordinateWords = 3;

}  // namespace kramol
