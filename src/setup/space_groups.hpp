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
// Operator k (1-based) occupies words 12(k - 1) + 1 .. 12k, in the symmetry_operator_record layout.
using GeneratedOperators = std::array<float, kMaxGeneratedOperators * kSymopWords>;

// Expands a generator code into the non-centrosymmetric, primitive part of its group. `count`
// returns the first word of the last operator, 12(k - 1) + 1 for k operators. [KMSGGEN]
void expand_space_group_generators(std::string_view code, int& family, int& count, GeneratedOperators& operators);

// Compares every tabulated group whose lattice letter fits the lattice list with the operators
// from A(201) to `symop_last` combined with the lattice translations up to `latt_last`;
// `space_group_index` becomes the first entry that matches, or 0.
void identify_space_group(WorkArray& A, int& space_group_index);

}  // namespace kramol
