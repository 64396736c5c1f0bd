// Space-group identification: the tabulated groups (generator strings and symbols indexed by
// space_group_index N) and the matching of their expanded operators against the SYMM operators
// and LATT translations that the reader stored in A.
#pragma once

#include <array>
#include <string_view>

#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr int kSpaceGroupCount = 249;          // N = 1..249; 0 = not identified
inline constexpr int kStandardSpaceGroupCount = 230;  // N = IT number up to here
inline constexpr int kAlternativeSettingCount = 19;   // N = 231..249

inline constexpr int kGeneratorCodeLength = 13;
inline constexpr int kFullSymbolLength = 10;
inline constexpr int kShortSymbolLength = 10;
inline constexpr int kHallSymbolLength = 16;

// Tables indexed by N (entry 0 is blank). Each entry is blank-filled to its table's width.
// Generator code: lattice letter (upper case when centrosymmetric), then up to four generators
// of three letters, one letter per row (A..O and a..n: the row and its translation).
extern const std::array<std::string_view, kSpaceGroupCount + 1> space_group_generator_table;
extern const std::array<std::string_view, kSpaceGroupCount + 1> space_group_full_symbol_table;
extern const std::array<std::string_view, kSpaceGroupCount + 1> space_group_symbol_table;
extern const std::array<std::string_view, kSpaceGroupCount + 1> hall_symbol_table;
// International Tables numbers of N = 231..249, in order.
extern const std::array<int, kAlternativeSettingCount> setting_number_table;

// International Tables number of entry N (N itself up to 230); 0 for N = 0.
int space_group_it_number(int n);

// Expansion family of entry N: 1 trigonal and hexagonal (first generator the threefold
// rotation), 2 cubic (third generator the threefold along [111]), 0 all others.
int space_group_family(int n);

// Four generators at most, each doubling the list, and one extra threefold step: 24 operators.
inline constexpr int kMaxGeneratedOperators = 24;

// The operators expanded from a generator code, each in the symmetry_operator_record layout:
// operator k (1-based) occupies words 12(k - 1) + 1 .. 12k.
struct GeneratedOperators {
  std::array<float, kMaxGeneratedOperators * kSymopWords> words{};
  int count = 0;  // number of operators

  float& word(int k, Word w) { return words[static_cast<std::size_t>((k - 1) * kSymopWords + w - 1)]; }
  float word(int k, Word w) const { return words[static_cast<std::size_t>((k - 1) * kSymopWords + w - 1)]; }
  float& rotation(int k, int i, int j) { return word(k, symop_rotation_word(i, j)); }
  float rotation(int k, int i, int j) const { return word(k, symop_rotation_word(i, j)); }
  float& translation(int k, int i) { return word(k, kSymopTranslation + i - 1); }
  float translation(int k, int i) const { return word(k, kSymopTranslation + i - 1); }
};

// Expands a generator code into the non-centrosymmetric, primitive part of its group; `family` as
// from space_group_family. [KMSGGEN]
GeneratedOperators expand_space_group_generators(std::string_view code, int family);

// Compares every tabulated group whose lattice letter fits the lattice list with the operators
// from kFirstSymop to `symop_last` combined with the lattice translations up to `latt_last`; returns
// the first entry N that matches, or 0.
int identify_space_group(const WorkArray& A);

}  // namespace kramol
