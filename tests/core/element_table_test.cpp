// Element table: checks the compiled rows against published reference rows, against the shape of
// the form factor (f0 at s = 0 is the electron count), and value by value against elements.tsv.
#include "core/element_table.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace kramol {
namespace {

struct ReferenceRow {
  int row;
  ElementRow values;
};

// Published reference values: four-Gaussian a1..c | f', f'', sigma Cu | radius, mass |
// f', f'', sigma Mo | f', f'', sigma Ag.
const ReferenceRow kReferenceRows[] = {
    {1, {0.493f, 10.51091f, 0.32291f, 26.12573f, 0.14019f, 3.14236f, 0.04081f, 57.79977f, 0.00304f,
         0.0f, 0.0f, 0.655f, 0.32f, 1.00794f, 0.0f, 0.0f, 0.624f, 0.0f, 0.0f, 0.614f}},
    {6, {2.31f, 20.84392f, 1.02f, 10.20751f, 1.5886f, 0.5687f, 0.865f, 51.65125f, 0.2156f,
         0.0181f, 0.0091f, 89.9f, 0.77f, 12.01f, 0.0033f, 0.0016f, 11.5f, 0.0015f, 0.0009f, 7.45f}},
    {8, {3.0485f, 13.27711f, 2.2868f, 5.70111f, 1.5463f, 0.3239f, 0.867f, 32.90894f, 0.2508f,
         0.0492f, 0.0322f, 304.0f, 0.66f, 16.0f, 0.0106f, 0.006f, 32.5f, 0.0056f, 0.0036f, 18.2f}},
};

TEST(ElementTable, ReferenceRowsMatchExactly) {
  for (const auto& ref : kReferenceRows) {
    for (int col = 1; col <= kElementColumns; ++col) {
      EXPECT_EQ(kElementData[ref.row - 1][col - 1], ref.values[col - 1])
          << "row " << ref.row << " column " << col;
    }
  }
}

TEST(ElementTable, DeuteriumIsHydrogenWithItsOwnMass) {
  const ElementRow& h = kElementData[0];
  const ElementRow& d = kElementData[kDeuteriumRow - 1];
  for (int col = 1; col <= kElementColumns; ++col) {
    if (col == kElemMass) {
      EXPECT_EQ(d[col - 1], 2.0141f);
    } else {
      EXPECT_EQ(d[col - 1], h[col - 1]) << "column " << col;
    }
  }
}

TEST(ElementTable, SymbolsAreBlankPaddedUpperCaseInAtomicNumberOrder) {
  const std::pair<int, std::string_view> cases[] = {
      {1, "H "}, {2, "HE"}, {6, "C "}, {17, "CL"}, {26, "FE"}, {92, "U "}, {98, "CF"}, {99, "D "}};
  for (const auto& [row, symbol] : cases) EXPECT_EQ(kElementSymbols[row - 1], symbol) << row;
  for (int row = 1; row <= kElementRows; ++row) {
    const std::string_view s = kElementSymbols[row - 1];
    ASSERT_EQ(s.size(), 2u) << row;
    EXPECT_TRUE(s[0] >= 'A' && s[0] <= 'Z') << row;
    EXPECT_TRUE(s[1] == ' ' || (s[1] >= 'A' && s[1] <= 'Z')) << row;
  }
}

TEST(ElementTable, CharacterTablePositions) {
  ASSERT_EQ(kCharacterTable.size(), 51u);
  auto at = [](int position) { return kCharacterTable[position - 1]; };
  for (int k = 0; k < 10; ++k) EXPECT_EQ(at(1 + k), '0' + k) << "digit " << k;
  for (int k = 0; k < 23; ++k) EXPECT_EQ(at(27 + k), 'A' + k) << "letter " << k;
  const std::pair<int, char> cases[] = {
      {11, '.'}, {12, '-'}, {13, '+'}, {14, 'X'}, {15, 'Y'}, {16, 'Z'}, {17, ','},
      {18, '='}, {19, '/'}, {20, ' '}, {21, '*'}, {22, '_'}, {23, '<'}, {24, '>'},
      {25, '('}, {26, ')'}, {50, '$'}, {51, ':'}};
  for (const auto& [position, c] : cases) EXPECT_EQ(at(position), c) << "position " << position;
}

// f0(0) = a1 + a2 + a3 + a4 + c is the electron count of the neutral atom, so a row or column
// shifted by one shows up as an error of at least one electron. The fits in the table all land
// within 0.1 e; 0.5 leaves room for a refit without letting a shift through.
TEST(ElementTable, FormFactorAtZeroAngleIsTheElectronCount) {
  for (int row = 1; row <= kElementRows; ++row) {
    const ElementRow& r = kElementData[row - 1];
    const double f0 = double(r[0]) + r[2] + r[4] + r[6] + r[kElemC - 1];
    const int z = row == kDeuteriumRow ? 1 : row;
    EXPECT_NEAR(f0, z, 0.5) << kElementSymbols[row - 1];
  }
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) fields.push_back(field);
  return fields;
}

TEST(ElementTable, CompiledTableEqualsTheDataFile) {
  const std::filesystem::path path = KRAMOL_SOURCE_DIR "/data/elements/elements.tsv";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string line;
  ASSERT_TRUE(std::getline(in, line));  // header
  int row = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    ++row;
    ASSERT_LE(row, kElementRows);
    const auto fields = split_tabs(line);
    ASSERT_EQ(fields.size(), 3u + kElementColumns) << "row " << row;
    EXPECT_EQ(std::stoi(fields[0]), row);
    std::string symbol = fields[1];
    symbol.resize(2, ' ');
    EXPECT_EQ(kElementSymbols[row - 1], symbol) << "row " << row;
    for (int col = 1; col <= kElementColumns; ++col) {
      const std::string& text = fields[2 + col];
      float value = 0.0f;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size())
          << "row " << row << " column " << col << ": " << text;
      EXPECT_EQ(kElementData[row - 1][col - 1], value) << "row " << row << " column " << col;
    }
  }
  EXPECT_EQ(row, kElementRows);
}

}  // namespace
}  // namespace kramol
