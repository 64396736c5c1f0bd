// Site-symmetry constraint codes: the documented code values, and decoding gives back the
// relation that was encoded.
#include "constraints/special_position_codes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kramol {
namespace {

TEST(SpecialPositionCodes, codes_have_their_documented_values) {
  EXPECT_FLOAT_EQ(encode_fixed_coordinate(0.25), 5.0025e7f);
  EXPECT_FLOAT_EQ(encode_fixed_coordinate(0.0), 5.0e7f);
  EXPECT_FLOAT_EQ(encode_linked_coordinate(1.0, 0, 0.0), 7.1e7f);   // y = x: (200 + 510) x 1e5
  EXPECT_FLOAT_EQ(encode_linked_uij(0.5, 5), 6.5e7f);                // U12 = 0.5 U11
  EXPECT_FLOAT_EQ(encode_linked_uij(1.0, 5), 7.5e7f);                // U22 = U11
  EXPECT_EQ(link_multiplier(-0.5), -1);
  EXPECT_EQ(link_multiplier(0.999), 2);
}

TEST(SpecialPositionCodes, decoding_gives_back_the_encoded_relation) {
  // Atom values x, y, z, sof, U11..U12.
  const std::array<float, 10> v = {0.3f, 0.7f, 0.1f, 0.5f, 0.02f, 0.03f, 0.04f, 0.005f, 0.006f, 0.007f};
  struct Case {
    float code;
    double expected;
  };
  const Case cases[] = {
      {encode_fixed_coordinate(0.25), 0.25},
      {encode_fixed_coordinate(-0.75), -0.75},
      {encode_fixed_coordinate(0.5), 0.5},
      {encode_linked_coordinate(1.0, 0, 0.0), 0.3},           // y = x
      {encode_linked_coordinate(-1.0, 0, 0.5), 0.2},          // y = -x + 1/2
      {encode_linked_coordinate(2.0, 0, -0.25), 0.35},        // y = 2x - 1/4
      {encode_linked_coordinate(1.0, 1, 0.25), 0.95},         // z = y + 1/4
      {encode_linked_coordinate(-0.5, 1, -0.5), -0.85},       // z = -y/2 - 1/2
      {kZeroUijCode, 0.0},
      {encode_linked_uij(1.0, 5), 0.02},                      // U22 = U11
      {encode_linked_uij(0.5, 5), 0.01},                      // U12 = U11 / 2
      {encode_linked_uij(-1.0, 8), -0.005},                   // U13 = -U23
      {encode_linked_uij(2.0, 9), 0.012},                     // U12 = 2 U13
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(is_special_position_code(c.code)) << c.code;
    EXPECT_NEAR(special_position_value(decode_special_position_code(c.code), v.data()), c.expected, 5e-5) << c.code;
  }
}

}  // namespace
}  // namespace kramol
