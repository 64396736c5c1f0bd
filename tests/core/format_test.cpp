// Tests of the edit-descriptor formatter: field rules of I, F, E, A, X and texts, rounding of the
// exact binary value, slashes, values running out, reversion and rejected layouts.
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kramol {
namespace {

using Lines = std::vector<std::string>;

struct FieldCase {
  const char* layout;
  FormatValue value;
  const char* expected;
};

void expect_fields(const std::vector<FieldCase>& cases) {
  for (const FieldCase& c : cases) {
    const std::vector<FormatValue> values{c.value};
    const Lines lines = format_lines(c.layout, values);
    ASSERT_EQ(lines.size(), 1u) << c.layout;
    EXPECT_EQ(lines[0], c.expected) << c.layout;
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Format, integer_fields) {
  expect_fields({
      {"(I5)", std::int64_t{42}, "   42"},
      {"(I5)", std::int64_t{-42}, "  -42"},
      {"(I3)", std::int64_t{999}, "999"},
      {"(I3)", std::int64_t{1000}, "***"},
      {"(I3)", std::int64_t{-99}, "-99"},
      {"(I3)", std::int64_t{-100}, "***"},
      {"(I5.3)", std::int64_t{7}, "  007"},
      {"(I5.3)", std::int64_t{-7}, " -007"},
      {"(I4.4)", std::int64_t{-7}, "****"},
      {"(I3.0)", std::int64_t{0}, "   "},
      {"(I0)", std::int64_t{-123}, "-123"},
      {"(I20)", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      // Reals are rounded to the nearest integer, halves away from zero.
      {"(I4)", 2.5, "   3"},
      {"(I4)", -2.5, "  -3"},
      {"(I4)", 2.4999, "   2"},
      {"(I2)", 99.5, "**"},
      {"(I4)", kNaN, "****"},
      {"(I4)", 1e30, "****"},
      {"(I4)", std::string("x"), "****"},
  });
}

TEST(Format, fixed_fields) {
  expect_fields({
      {"(F8.3)", 3.14159, "   3.142"},
      {"(F8.3)", -3.14159, "  -3.142"},
      {"(F6.2)", std::int64_t{3}, "  3.00"},
      {"(F3.0)", 7.2, " 7."},
      // The leading zero goes only when the field would overflow with it.
      {"(F4.2)", 0.5, "0.50"},
      {"(F3.2)", 0.5, ".50"},
      {"(F2.2)", 0.5, "**"},
      {"(F5.2)", -0.5, "-0.50"},
      {"(F4.2)", -0.5, "-.50"},
      {"(F2.0)", 0.3, "0."},
      // A negative value that rounds to zero keeps its sign; zero itself has none.
      {"(F5.2)", -0.001, "-0.00"},
      {"(F5.2)", 0.0, " 0.00"},
      {"(F5.2)", -0.0, " 0.00"},
      // Rounding carries into a new digit and may then overflow.
      {"(F5.2)", 9.996, "10.00"},
      {"(F4.2)", 9.996, "****"},
      {"(F5.2)", 99.999, "*****"},
      {"(F6.2)", 1234.5, "******"},
      {"(F7.2)", 1234.5, "1234.50"},
      {"(F10.2)", 1e300, "**********"},
      {"(F0.3)", -2.0, "-2.000"},
      {"(F6.2)", std::string("ab"), "******"},
  });
}

// F rounds the exact binary value: exactly representable halves go away from zero, and values
// whose binary form falls just below a half go down (2.675 is 2.67499999999999982...).
TEST(Format, fixed_rounds_exact_binary_value) {
  expect_fields({
      {"(F5.2)", 0.125, " 0.13"},
      {"(F5.2)", -0.125, "-0.13"},
      {"(F5.2)", 0.375, " 0.38"},
      {"(F4.1)", 0.25, " 0.3"},
      {"(F4.1)", -0.25, "-0.3"},
      {"(F4.1)", 9.75, " 9.8"},
      {"(F3.0)", 0.5, " 1."},
      {"(F3.0)", 2.5, " 3."},
      {"(F4.0)", 9.5, " 10."},
      {"(F3.0)", -9.5, "***"},
      {"(F5.2)", 2.675, " 2.67"},
      {"(F5.2)", 9.995, " 9.99"},
      {"(F5.3)", 1.0005, "1.000"},  // 1.000499999999999945...
  });
}

TEST(Format, fixed_with_float_arguments) {
  // Floats arrive as the exact double of the float.
  EXPECT_EQ(format_line("(F5.2)", 0.125f), " 0.13");
  EXPECT_EQ(format_line("(F12.10)", 0.1f), "0.1000000015");  // 0.100000001490116...
  EXPECT_EQ(format_line("(F5.2)", 1.005f), " 1.00");          // 1.004999995231628...
  EXPECT_EQ(format_line("(F4.1)", 0.15f), " 0.2");            // 0.150000005960464...
  EXPECT_EQ(format_line("(F4.1)", 0.35f), " 0.3");            // 0.349999994039535...
  EXPECT_EQ(format_line("(F5.2)", 2.675f), " 2.67");          // 2.674999952316284...
}

TEST(Format, non_finite_values_in_f_and_e) {
  expect_fields({
      {"(F5.2)", kNaN, "  NaN"},
      {"(F3.1)", kNaN, "NaN"},
      {"(F2.1)", kNaN, "**"},
      {"(E10.3)", kNaN, "       NaN"},
      {"(F10.2)", kInf, "  Infinity"},
      {"(F10.2)", -kInf, " -Infinity"},
      {"(F8.1)", -kInf, "    -Inf"},
      {"(F5.1)", kInf, "  Inf"},
      {"(F4.1)", -kInf, "-Inf"},
      {"(F3.1)", -kInf, "***"},
      {"(F2.1)", kInf, "**"},
  });
}

TEST(Format, exponent_fields) {
  expect_fields({
      {"(E12.4)", 1234.5678, "  0.1235E+04"},
      {"(E10.3)", -0.00123456, "-0.123E-02"},
      {"(E9.3)", -0.00123456, "-.123E-02"},
      {"(E8.3)", -0.00123456, "********"},
      {"(E10.3)", 0.0, " 0.000E+00"},
      {"(E10.3)", 0.9999, " 0.100E+01"},
      {"(E10.3)", 1.0, " 0.100E+01"},
      {"(E10.3)", 0.1, " 0.100E+00"},
      {"(E10.3)", 1e99, " 0.100+100"},
      {"(E12.4)", 1e-150, "  0.1000-149"},
      {"(E12.4)", 1e200, "  0.1000+201"},
      {"(E12.4)", 5e-324, "  0.4941-323"},
      {"(E12.4)", -1e-99, " -0.1000E-98"},
      {"(E11.3E3)", 1234.0, " 0.123E+004"},
      {"(E11.3E1)", 1e12, "***********"},
      {"(E12.4)", std::int64_t{1152921504606846976}, "  0.1153E+19"},
      {"(E10.3)", std::string("x"), "**********"},
  });
}

// E rounds to d significant digits with the same rule as F: exact halves away from zero.
TEST(Format, exponent_rounds_exact_binary_value) {
  expect_fields({
      {"(E10.2)", 0.125, "  0.13E+00"},
      {"(E10.2)", -0.125, " -0.13E+00"},
      {"(E10.2)", std::int64_t{125}, "  0.13E+03"},
      {"(E10.2)", std::int64_t{1250}, "  0.13E+04"},
      {"(E10.2)", std::int64_t{1249}, "  0.12E+04"},
      {"(E9.1)", 250.0, "  0.3E+03"},
      {"(E8.1)", 9.5, " 0.1E+02"},
      {"(E10.3)", 2.675, " 0.267E+01"},
      {"(E10.3)", 1.005f, " 0.100E+01"},
      {"(E10.3)", 99950.0, " 0.100E+06"},
  });
}

TEST(Format, text_fields) {
  expect_fields({
      {"(A)", std::string("abc"), "abc"},
      {"(A)", std::string(""), ""},
      {"(A5)", std::string("abc"), "  abc"},
      {"(A3)", std::string("abc"), "abc"},
      {"(A2)", std::string("abc"), "ab"},
      {"(A4)", std::int64_t{42}, "  42"},
      {"(A)", 2.5, "2.5"},
  });
}

TEST(Format, blanks_and_quoted_texts) {
  EXPECT_EQ(format_line("(2X,'it''s',\"say \"\"hi\"\"\",X,'|')"), "  it'ssay \"hi\" |");
  EXPECT_EQ(format_line("(3('ab'),2X,2('-',I1))", 1, 2), "ababab  -1-2");
  EXPECT_EQ(format_line("(77('+'))"), std::string(77, '+'));
  // Blanks between and inside descriptors are ignored, but not inside quotes.
  EXPECT_EQ(format_line("( I3 , F 6 . 2 ,' a b ' )", 1, 2.0), "  1  2.00 a b ");
  EXPECT_EQ(format_line("(i3,f6.2,a)", 1, 2.0, "x"), "  1  2.00x");
  EXPECT_EQ(format_line("(A,'  ')", "x"), "x  ");
}

TEST(Format, repeat_groups_nest) {
  EXPECT_EQ(format_line("(2(A,2(I1)),'|')", "a", 1, 2, "b", 3, 4), "a12b34|");
  EXPECT_EQ(format_line("(3F5.1)", 1.0, 2.0, 3.0), "  1.0  2.0  3.0");
  EXPECT_EQ(format_line("(A,1X,7(A,I8))", "Total", "x", 1, "y", 2), "Total x       1y       2");
}

TEST(Format, slashes_make_lines) {
  struct Case {
    const char* layout;
    std::vector<FormatValue> values;
    Lines expected;
  };
  const std::vector<Case> cases{
      {"(//A/A/)", {std::string("a"), std::string("b")}, {"", "", "a", "b", ""}},
      {"(A/)", {std::string("x")}, {"x", ""}},
      {"(A,2/A)", {std::string("x"), std::string("y")}, {"x", "", "y"}},
      {"(A/,A)", {std::string("x"), std::string("y")}, {"x", "y"}},
      {"(/)", {}, {"", ""}},
      {"(/' Running',I3,' threads on',I3,' processors'/)",
       {std::int64_t{4}, std::int64_t{8}},
       {"", " Running  4 threads on  8 processors", ""}},
      {"(' ',77('+')/' +  ',A,' finished at ',A8,3X,'Total elapsed time:',F10.2,' secs  +'/"
       "' ',77('+'))",
       {std::string("REFINE"), std::string("12:34:56"), 3.456},
       {" " + std::string(77, '+'),
        " +  REFINE finished at 12:34:56   Total elapsed time:      3.46 secs  +",
        " " + std::string(77, '+')}},
  };
  for (const Case& c : cases) EXPECT_EQ(format_lines(c.layout, c.values), c.expected) << c.layout;
}

// Without enough values the record stops at the first descriptor that wants one; texts, blanks
// and slashes before it are still written.
TEST(Format, record_ends_where_values_run_out) {
  struct Case {
    const char* layout;
    std::vector<FormatValue> values;
    Lines expected;
  };
  const std::vector<Case> cases{
      {"(A4,I3,3F12.6,' =')",
       {std::string("C1"), std::int64_t{5}, 1.0},
       {"  C1  5    1.000000"}},
      {"(I3,' x',2X,I3,' y')", {std::int64_t{1}}, {"  1 x  "}},
      {"('a',I2/'b',I2)", {std::int64_t{7}}, {"a 7", "b"}},
      {"(' Running',I3)", {}, {" Running"}},
      {"(I3)", {}, {""}},
      {"()", {}, {""}},
      {"(I2,I2)", {std::int64_t{1}, std::int64_t{2}}, {" 1 2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(format_lines(c.layout, c.values), c.expected) << c.layout;
}

// Values left at the closing parenthesis start a new line at the last top-level group (with its
// repeat count), or at the beginning when the layout has no group.
TEST(Format, reversion_takes_up_last_top_level_group) {
  struct Case {
    const char* layout;
    std::vector<FormatValue> values;
    Lines expected;
  };
  std::vector<FormatValue> one_to_nine;
  for (std::int64_t i = 1; i <= 9; ++i) one_to_nine.emplace_back(i);
  const std::vector<Case> cases{
      {"(I3,I3)",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4}, std::int64_t{5}},
       {"  1  2", "  3  4", "  5"}},
      {"(A,3(I2))",
       {std::string("x"), std::int64_t{1}, std::int64_t{2}, std::int64_t{3}, std::int64_t{4},
        std::int64_t{5}, std::int64_t{6}, std::int64_t{7}},
       {"x 1 2 3", " 4 5 6", " 7"}},
      // The rightmost group at depth one is taken, with what follows it; nested groups are not.
      {"(I1,(I2),2(I3,(I4)),'e')", one_to_nine, {"1 2  3   4  5   6e", "  7   8  9"}},
      // Texts before the group are not repeated, texts after it are.
      {"('h',(I2),'.')",
       {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}},
       {"h 1.", " 2.", " 3."}},
  };
  for (const Case& c : cases) EXPECT_EQ(format_lines(c.layout, c.values), c.expected) << c.layout;
}

TEST(Format, reversion_without_data_descriptors_stops) {
  const std::vector<FormatValue> values{std::int64_t{1}, std::int64_t{2}};
  EXPECT_EQ(format_lines("(' hi')", values), Lines{" hi"});
  EXPECT_EQ(format_lines("(I2,('x'))", values), Lines{" 1x"});
}

TEST(Format, reversion_is_linear_in_values) {
  std::vector<FormatValue> values(200000, FormatValue(std::int64_t{7}));
  const Lines lines = format_lines("('n',(10I2))", values);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines.front(), "n 7 7 7 7 7 7 7 7 7 7");
  EXPECT_EQ(lines.back(), " 7 7 7 7 7 7 7 7 7 7");
}

// Lines for a CIF reader: a number never becomes asterisks nor runs into the token before it, and a
// number that fits keeps the field exactly.
TEST(Format, cif_lines_keep_every_number_a_token_of_its_own) {
  struct Case {
    const char* layout;
    std::vector<FormatValue> values;
    const char* expected;
  };
  const Case cases[] = {
      {"('_cell_length_a',F11.4)", {9.7438}, "_cell_length_a     9.7438"},              // fits: unchanged
      {"('_cell_length_a',F11.4)", {1.0e7}, "_cell_length_a 10000000.0000"},           // overflow
      {"('_refine_diff_density_min',F9.3)", {-1528.559}, "_refine_diff_density_min -1528.559"},  // fills it
      {"(3I4,2F14.2)", {std::int64_t{-1000}, std::int64_t{10}, std::int64_t{-100}, 1.5e11, 3.0},
       "-1000  10 -100 150000000000.00          3.00"},  // first field: no blank needed
      {"(I4,F8.2)", {std::int64_t{1}, kNaN}, "   1       ?"},                           // not a number
      {"('x',I4,F6.1)", {1.0e30, -kInf}, "x   ?     ?"},
      {"('x',E9.3)", {-1.2345e5}, "x -0.123E+06"},  // "-.123E+06" fills the field
      {"(I3,'$',I3)", {std::int64_t{1234}, std::int64_t{5678}}, "1234$ 5678"},
  };
  for (const Case& c : cases) {
    const Lines lines = format_cif_lines(c.layout, c.values);
    ASSERT_EQ(lines.size(), 1u) << c.layout;
    EXPECT_EQ(lines[0], c.expected) << c.layout;
  }
  EXPECT_EQ(format_cif_record("('a',F6.2,/,'b',F6.2)", 1.0, 12345.678), (Lines{"a  1.00", "b 12345.68"}));
}

TEST(Format, rejects_malformed_layouts) {
  for (const char* layout :
       {"", "I3", "(I3", "(I3))", "(I3)x", "(Q3)", "(I)", "(F6)", "(F6.)", "(E10)", "(E10.0)",
        "(E0.3)", "(A0)", "(0X)", "(0I3)", "(0(I3))", "(A,,I3)", "(,A)", "(A,)", "(A/,)",
        "(I3 I3)", "(I3'x')", "('abc)", "(\"abc')", "(2)", "(3(I2)", "(I99999999)"}) {
    EXPECT_THROW(format_lines(layout, {}), std::invalid_argument) << layout;
  }
}

}  // namespace
}  // namespace kramol
