// Numbers in fixed columns read as Fw.d reads them.
#include "core/fixed_fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kramol {
namespace {

TEST(FixedFields, fields_read_as_an_f_descriptor_reads_them) {
  struct Case {
    std::string field;
    float value;
  };
  // Width 8, three implied decimals.
  const std::vector<Case> cases = {
      {"   0.700", 0.7f},
      {"     700", 0.7f},     // no point: the last three digits are the fraction
      {"  -1.5  ", -1.5f},
      {"        ", 0.0f},     // an empty field is zero
      {"1 2 . 5 ", 12.5f},    // blanks are ignored
      {" 1.2E-1 ", 0.12f},
      {" 1.2d+1 ", 12.0f},
      {"  1.5-1 ", 0.15f},    // exponent after a bare sign
      {"+.25    ", 0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.field + "]");
    float v = -99.0f;
    ASSERT_TRUE(read_fixed_field(c.field, 0, 8, 3, v));
    EXPECT_FLOAT_EQ(v, c.value);
  }
}

TEST(FixedFields, fields_beyond_the_line_are_blank_and_columns_are_separate) {
  const std::string line = "  0.500   0.010-0.02";  // (F7.3,2F8.3): the third field runs off the line
  float a = 0, b = 0, c = 0, d = -1;
  ASSERT_TRUE(read_fixed_field(line, 0, 7, 3, a));
  ASSERT_TRUE(read_fixed_field(line, 7, 8, 3, b));
  ASSERT_TRUE(read_fixed_field(line, 15, 8, 3, c));
  ASSERT_TRUE(read_fixed_field(line, 23, 8, 3, d));
  EXPECT_FLOAT_EQ(a, 0.5f);
  EXPECT_FLOAT_EQ(b, 0.01f);
  EXPECT_FLOAT_EQ(c, -0.02f);
  EXPECT_FLOAT_EQ(d, 0.0f);
}

TEST(FixedFields, text_that_is_no_number_is_refused) {
  for (const std::string field : {"   abc  ", " 1.2.3  ", "   -    ", " 1.0E   ", " 1.0E+x ", "  .     ", " 12x    "}) {
    float v = 0;
    EXPECT_FALSE(read_fixed_field(field, 0, 8, 3, v)) << "[" << field << "]";
  }
}

}  // namespace
}  // namespace kramol
