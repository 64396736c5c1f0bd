// Atom labels for listings, tables and CIF loops (name, residue, PART letter, symmetry code), and
// the small character and word utilities many phases share.
#pragma once

#include <cstdint>
#include <string>

#include "control/text_utilities.hpp"
#include "include/work_arrays.hpp"

namespace kramol {

// Writes the label of the atom or symmetry-equivalent record at abs(pointer) into `line` after
// `position` (0-based count of characters kept) and sets `position` to the new trimmed length.
// A negative pointer asks for the short label (no PART or symmetry suffix) unless ACTA TABS.
void KMATNAM(Word pointer, std::string& line, int& position, Word a_length, WorkArray& A);
// The label alone.
std::string atom_label(Word pointer, WorkArray& A);

char KMUPPER(char ch);
char KMLOWER(char ch);
// Collapses every run of blanks of a 128-character line into one blank.
void KMCOLBL(std::string& line);

// Word copies and clears, for real and integer arrays alike.
template <class T>
void KMCOPY(const T* source, T* destination, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) destination[i] = source[i];
}
template <class T>
void KMZERO(T* array, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) array[i] = T{};
}

}  // namespace kramol
