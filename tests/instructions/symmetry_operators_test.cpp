// Tests of the operator text reader: rotations and translations of the usual ways of writing an
// operator, translations moved to multiples of 1/24, and the texts it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instructions/symmetry_operators.hpp"

namespace kramol {
namespace {

struct OperatorCase {
  std::string text;
  std::array<float, 9> rotation;  // by rows
  std::array<float, 3> translation;
};

TEST(SymmetryOperators, text_reads_into_rotation_and_translation) {
  constexpr float kThird = 8.0f / 24.0f;
  const std::vector<OperatorCase> cases = {
      {"-X,1/2+Y,1/2-Z", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f}},
      {"0.5-X,-Y,0.5+Z", {-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0.5f, 0, 0.5f}},
      {"-Y,X-Y,Z", {0, -1, 0, 1, -1, 0, 0, 0, 1}, {0, 0, 0}},
      {"Z,X,Y", {0, 0, 1, 1, 0, 0, 0, 1, 0}, {0, 0, 0}},
      {"X+0.5, -Y+.5, -Z", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0.5f, 0.5f, 0}},
      {"1/2+X, 1/2-Y, -Z", {1, 0, 0, 0, -1, 0, 0, 0, -1}, {0.5f, 0.5f, 0}},
      {"-X+1, Y-1/2, -Z", {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {1.0f, -0.5f, 0}},
      // Decimals move down to a multiple of 1/24; fractions with such denominators stay exact.
      {"X+0.33, Y+0.3, Z+0.3333", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {kThird, 7.0f / 24.0f, kThird}},
      {"X+1/3, Y+2/3, Z+5/6", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {kThird, 16.0f / 24.0f, 20.0f / 24.0f}},
      {"X-1/3, Y+1/4, Z+3/4", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {-kThird, 6.0f / 24.0f, 18.0f / 24.0f}},
      {"X+1/6+1/6, Y, Z", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {kThird, 0, 0}},
      // A number before X, Y or Z is its coefficient, not a translation.
      {"2X, 1/2Y, -0.5Z", {2, 0, 0, 0, 0.5f, 0, 0, 0, -0.5f}, {0, 0, 0}},
      // Blanks and other characters are skipped; text after the third row is not read.
      {" - X ,  Y ; , Z ", {-1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}},
      {"X,Y,Z,-X", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}},
  };
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.text);
    OperatorWords op{};
    ASSERT_EQ(parse_symmetry_operator(c.text, op), OperatorText::kComplete);
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(op[k], c.rotation[k]) << "rotation word " << k + 1;
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(op[9 + k], c.translation[k]) << "translation " << k + 1;
  }
}

TEST(SymmetryOperators, malformed_texts_are_refused) {
  const std::vector<std::pair<std::string, OperatorText>> cases = {
      {"X,Y", OperatorText::kBad},              // two rows only
      {"", OperatorText::kBad},
      {"X,Y,Z+1/7", OperatorText::kBad},        // divisor above 6
      {"X,Y,Z+1/0", OperatorText::kBad},
      {"X,Y,Z+1/8", OperatorText::kBad},        // divisors are 1 to 6 (write 0.125)
      {"X,Y,Z+1/12", OperatorText::kBad},       // two-digit divisor
      {"X,Y,Z+0/2", OperatorText::kBad},        // nothing to divide
      {"X/2,Y,Z", OperatorText::kBad},
      {"X,Y,Z+1/", OperatorText::kBad},         // divisor missing at the end
      {"X,Y,1/ 2+Z", OperatorText::kBad},
      {"X,Y,=", OperatorText::kContinuation},
  };
  for (const auto& [text, outcome] : cases) {
    SCOPED_TRACE(text);
    OperatorWords op{};
    EXPECT_EQ(parse_symmetry_operator(text, op), outcome);
  }
}

TEST(SymmetryOperators, determinant_of_rotation) {
  OperatorWords op{};
  ASSERT_EQ(parse_symmetry_operator("-Y,X-Y,Z", op), OperatorText::kComplete);
  EXPECT_DOUBLE_EQ(rotation_determinant(op), 1.0);
  ASSERT_EQ(parse_symmetry_operator("-X,-Y,-Z", op), OperatorText::kComplete);
  EXPECT_DOUBLE_EQ(rotation_determinant(op), -1.0);
  ASSERT_EQ(parse_symmetry_operator("X,X,Z", op), OperatorText::kComplete);
  EXPECT_DOUBLE_EQ(rotation_determinant(op), 0.0);
}

}  // namespace
}  // namespace kramol
