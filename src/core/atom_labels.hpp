// Atom labels for listings, tables and CIF loops (name, residue, PART letter, symmetry code), and
// the small character and word utilities many phases share.
#pragma once

#include <cstdint>
#include <string>

#include "core/text_utilities.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Writes the label of the atom or symmetry-equivalent record at abs(pointer) into `line` after
// `position` (0-based count of characters kept) and sets `position` to the new trimmed length.
// A negative pointer asks for the short label (no PART or symmetry suffix) unless ACTA TABS. [KMATNAM]
void append_atom_label(Word pointer, std::string& line, int& position, Word a_length, WorkArray& A);
// The label alone.
std::string atom_label(Word pointer, WorkArray& A);

// Upper and lower case of one character through the program's character table. [KMUPPER]
char to_upper(char ch);
// [KMLOWER]
char to_lower(char ch);
// Collapses every run of blanks of a 128-character line into one blank. [KMCOLBL]
void collapse_blanks(std::string& line);

// Word copies and clears, for real and integer arrays alike. [KMCOPY]
template <class T>
void copy_words(const T* source, T* destination, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) destination[i] = source[i];
}
// [KMZERO]
template <class T>
void zero_words(T* array, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) array[i] = T{};
}

}  // namespace kramol
