// Text utilities: letter case, squeezing and collapsing of blanks.
#include "core/text_utilities.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kramol {
namespace {

// The backtick and '{' sit just outside a to z, and '@' and '[' just outside A to Z. The byte 0xE9
// must come back unchanged.
TEST(TextUtilities, case_conversion_touches_only_the_26_letters) {
  const std::array<std::array<char, 3>, 9> cases = {{
      // character, upper, lower
      {'a', 'A', 'a'}, {'z', 'Z', 'z'}, {'A', 'A', 'a'}, {'Z', 'Z', 'z'}, {'`', '`', '`'},
      {'{', '{', '{'}, {'@', '@', '@'}, {'[', '[', '['}, {static_cast<char>(0xE9), static_cast<char>(0xE9), static_cast<char>(0xE9)},
  }};
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c[0]), c[1]) << c[0];
    EXPECT_EQ(to_lower(c[0]), c[2]) << c[0];
  }
}

// Blanks and control characters are removed, each '$' becomes one blank, and the result is padded
// with blanks to 256.
TEST(TextUtilities, squeeze_drops_blanks_and_controls_and_keeps_dollar_as_blank) {
  struct Case {
    std::string text;
    std::string squeezed;
  };
  const Case cases[] = {
      {"a $b", "a b"},
      {"", ""},
      {std::string(256, ' '), ""},
      {" -a\t1 -b$$2\n", "-a1-b  2"},
      {std::string(250, ' ') + "xyz" + std::string(10, 'q'), "xyzqqq"},  // cut at 256 first
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    squeeze_text(text);
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(text, c.squeezed + std::string(256 - c.squeezed.size(), ' ')) << c.text;
  }
}

// The result is cut or padded to 128 characters. A leading run of blanks also becomes a single
// blank.
TEST(TextUtilities, collapse_makes_every_run_of_blanks_one_blank) {
  struct Case {
    std::string line;
    std::string collapsed;
  };
  const Case cases[] = {
      {"x   y", "x y"},
      {"   x  y z", " x y z"},
      {"a" + std::string(126, ' ') + "z", "a z"},
      {std::string(127, 'p') + "qRS", std::string(127, 'p') + "q"},  // cut to 128 first
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    collapse_blanks(line);
    ASSERT_EQ(line.size(), 128u);
    EXPECT_EQ(line, c.collapsed + std::string(128 - c.collapsed.size(), ' ')) << c.line;
  }
}

}  // namespace
}  // namespace kramol
