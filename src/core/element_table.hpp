// Constant element data: the 99 element symbols (H to CF, then D for deuterium), the 51-character
// table the parsers compare against, and the 99 x 20 element table (four-Gaussian form factors,
// f', f'' and absorption cross-sections for Cu, Mo and Ag K-alpha, covalent radius, mass).
#pragma once

#include <array>
#include <string_view>

namespace kramol {

inline constexpr int kElementRows = 99;
inline constexpr int kElementColumns = 20;
inline constexpr int kDeuteriumRow = 99;

// Columns of an element-table row (1-based, as stored).
inline constexpr int kElemA1 = 1;  // a1 b1 a2 b2 a3 b3 a4 b4 c in columns 1..9
inline constexpr int kElemC = 9;
inline constexpr int kElemFpCu = 10;
inline constexpr int kElemFdpCu = 11;
inline constexpr int kElemAbsCu = 12;
inline constexpr int kElemRadius = 13;
inline constexpr int kElemMass = 14;
inline constexpr int kElemFpMo = 15;
inline constexpr int kElemFdpMo = 16;
inline constexpr int kElemAbsMo = 17;
inline constexpr int kElemFpAg = 18;
inline constexpr int kElemFdpAg = 19;
inline constexpr int kElemAbsAg = 20;

using ElementRow = std::array<float, kElementColumns>;

// The constant rows, row Z at index Z-1 (deuterium at index 98).
extern const std::array<ElementRow, kElementRows> kElementData;

// Upper-case symbols, blank padded to two characters ("H ", "HE", ..., "CF", "D ").
extern const std::array<std::string_view, kElementRows> kElementSymbols;

// The characters the parsers compare input with, by position (1-based).
inline constexpr std::string_view kCharacterTable =
    "0123456789.-+XYZ,=/ *_<>()ABCDEFGHIJKLMNOPQRSTUVW$:";

// The main-program copy that initialise_tables_and_defaults fills: element_table(row, column), both 1-based.
struct ElementTable {
  std::array<ElementRow, kElementRows> rows{};
  float& operator()(int row, int column) { return rows[row - 1][column - 1]; }
  float operator()(int row, int column) const { return rows[row - 1][column - 1]; }
};

}  // namespace kramol
