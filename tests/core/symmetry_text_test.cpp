// Symmetry operator text: coordinate triplets for operators with lattice entries, reduced
// fractions, the start position, the end of the 128-character line and the interned digits.
#include "core/symmetry_text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/run_state.hpp"

namespace kramol {
namespace {

using OperatorWords = std::array<float, kSymopWords>;
using LatticeWords = std::array<float, kLattWords>;

// Builds the operator words from a row-major rotation, where row k gives output coordinate k, and
// a translation; the kSymop offsets count from 1, hence the minus 1.
OperatorWords op(std::array<float, 9> r, std::array<float, 3> t) {
  OperatorWords w{};
  for (int k = 0; k < 9; ++k) w[kSymopRotation - 1 + k] = r[k];
  for (int i = 0; i < 3; ++i) w[kSymopTranslation - 1 + i] = t[i];
  return w;
}

// The centring translation is stored with kLattTranslationOffset added to each component, which
// append_symmetry_text must undo; the default centring is zero.
LatticeWords entry(float sign, std::array<float, 3> c = {0, 0, 0}) {
  LatticeWords w{};
  w[kLattSign - 1] = sign;
  for (int i = 0; i < 3; ++i) w[kLattTranslation - 1 + i] = c[i] + kLattTranslationOffset;
  return w;
}

const std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const std::array<float, 3> kNone = {0, 0, 0};

class SymmetryText : public ::testing::Test {
 protected:
  // Resetting the interned strings before and after every test keeps the counts in
  // each_distinct_digit_string_is_interned_once independent of which digit strings earlier tests
  // interned.
  void SetUp() override { run_state.string_references.reset(); }
  void TearDown() override { run_state.string_references.reset(); }

  // The text written from position 0 on a line full of '#', and the returned position.
  static std::string text(const OperatorWords& o, const LatticeWords& l, int* end = nullptr) {
    // Filling with '#' shows every character the call leaves alone; the check below requires the
    // text to end in a non-blank and everything after it to be blank.
    std::string line(kSymmetryTextLineLength, '#');
    int position = 0;
    append_symmetry_text(line, o, l, position);
    if (end) *end = position;
    EXPECT_EQ(line.size(), static_cast<std::size_t>(kSymmetryTextLineLength));
    EXPECT_EQ(line.find_last_not_of(' ') + 1, static_cast<std::size_t>(position)) << "blanked after the text";
    return line.substr(0, static_cast<std::size_t>(position));
  }
};

TEST_F(SymmetryText, operators_with_lattice_entries) {
  const float third = 1.0f / 3.0f;
  // Translations as the SYMM reader stores them: multiples of 1/24 in single precision.
  const float fifth_sixth = 20.0f / 24.0f;
  struct Case {
    const char* expected;
    OperatorWords o;
    LatticeWords l;
  };
  // A sign of -1 negates the whole operator: -x, y+1/2, -z+1/2 becomes x, -y-1/2, z-1/2, and
  // centring (1/2, 1/2, 0) then gives x+1/2, -y, z-1/2. Sums are not reduced into the unit cell:
  // 1/2 plus 1/2 prints as +1, and 1.5 as +3/2. 20/24 reduces to 5/6.
  const Case cases[] = {
      {"-x, y+1/2, -z+1/2", op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f}), entry(1)},
      {"x, -y-1/2, z-1/2", op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f}), entry(-1)},
      {"x+1/2, -y, z-1/2", op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f}), entry(-1, {0.5f, 0.5f, 0})},
      {"x+1/2, y+1/2, z", op(kIdentity, kNone), entry(1, {0.5f, 0.5f, 0})},
      {"-y, x-y, z", op({0, -1, 0, 1, -1, 0, 0, 0, 1}, kNone), entry(1)},
      {"-x+y, -x, z", op({-1, 1, 0, -1, 0, 0, 0, 0, 1}, kNone), entry(1)},
      {"x+1/4, y+3/4, z+1/3", op(kIdentity, {0.25f, 0.75f, third}), entry(1)},
      {"x+1/6, y+1/8, z+1/12", op(kIdentity, {4.0f / 24, 3.0f / 24, 2.0f / 24}), entry(1)},
      {"x+3/2, y-5/6, z", op(kIdentity, {1.5f, -fifth_sixth, 0}), entry(1)},
      // R centring (2/3, 1/3, 1/3) added to a stored 1/3: 2/3 from rounded words.
      {"x+2/3, y+1/3, z+2/3", op(kIdentity, {0, 0, third}), entry(1, {2.0f / 3.0f, third, third})},
      {"x, y, z", op(kIdentity, {0.01f, -0.01f, 0}), entry(1)},  // below 1/48: no translation
      {"x+1, y, -z", op({1, 0, 0, 0, 1, 0, 0, 0, -1}, {0.5f, 0, 0}), entry(1, {0.5f, 0, 0})},
  };
  // Each case goes through text(), which also checks the line length and the blanking after the
  // text.
  for (const Case& c : cases) EXPECT_EQ(text(c.o, c.l), c.expected);
}

TEST_F(SymmetryText, identity_returns_its_length) {
  int end = -1;
  EXPECT_EQ(text(op(kIdentity, kNone), entry(1), &end), "x, y, z");
  // "x, y, z" is seven characters written from 0, so the returned position is one past the last
  // character.
  EXPECT_EQ(end, 7);
}

TEST_F(SymmetryText, text_starts_after_position_and_keeps_what_is_before) {
  std::string line = "ABCDE" + std::string(kSymmetryTextLineLength - 5, '#');
  int position = 5;
  // Writing starts at position 5 and keeps "ABCDE". "x+1/2, y, z" has 11 characters, so position
  // ends at 16, and character 16 must be blank.
  append_symmetry_text(line, op(kIdentity, {0.5f, 0, 0}), entry(1), position);
  EXPECT_EQ(line.substr(0, 17), "ABCDEx+1/2, y, z ");
  EXPECT_EQ(position, 16);
  // No '#' anywhere means every character after the text, up to 128, was overwritten.
  EXPECT_EQ(line.find('#'), std::string::npos);
}

TEST_F(SymmetryText, never_writes_past_the_end_of_the_line) {
  const OperatorWords o = op({-1, 1, 0, -1, 0, 0, 0, 0, -1}, {1.0f / 12, 7.0f / 12, 5.0f / 12});
  // Starts at or past the line end, 128 and 200, must still leave the length at 128 and clamp the
  // position.
  for (int start : {110, 120, 127, 128, 200}) {
    std::string line(kSymmetryTextLineLength, '#');
    int position = start;
    append_symmetry_text(line, o, entry(1), position);
    EXPECT_EQ(line.size(), static_cast<std::size_t>(kSymmetryTextLineLength)) << start;
    EXPECT_LE(position, kSymmetryTextLineLength) << start;
    // Only starts inside the line are checked, because substr from 200 would throw; from 128 it
    // yields an empty string.
    if (start <= kSymmetryTextLineLength) {
      EXPECT_EQ(line.substr(static_cast<std::size_t>(start), 3).find('#'), std::string::npos) << start;
    }
  }
  // From 110 the full text "-x+y+1/12, -x+7/12, -z+5/12" (27 characters) is cut at 128.
  std::string line(kSymmetryTextLineLength, '#');
  int position = 110;
  append_symmetry_text(line, o, entry(1), position);
  // From 110, only 128 - 110 = 18 characters fit.
  EXPECT_EQ(line.substr(110), std::string("-x+y+1/12, -x+7/12, -z+5/12").substr(0, 18));
  EXPECT_EQ(position, kSymmetryTextLineLength);
}

TEST_F(SymmetryText, each_distinct_digit_string_is_interned_once) {
  const auto before = run_state.string_references.count;
  text(op(kIdentity, {0.5f, 0.5f, 0.25f}), entry(1));  // "1", "2", "4"
  EXPECT_EQ(run_state.string_references.count, before + 3);
  // 1/4 and 1/2 need only the digits "1", "2" and "4" that are already interned, so the count
  // stays the same.
  text(op(kIdentity, {0.25f, 0.5f, 0}), entry(1));
  EXPECT_EQ(run_state.string_references.count, before + 3);
}

}  // namespace
}  // namespace kramol
