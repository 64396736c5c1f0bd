// The digits of an AFIX word mn + 0.1 d: the one reading shared by set-up, hydrogens and writers.
#include "core/afix_codes.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kramol {
namespace {

TEST(AfixCodes, words_split_into_m_n_and_the_distance) {
  struct Case {
    float word;
    int m, n, mn;
    float d, rest;
  };
  const Case cases[] = {
      {137.15f, 13, 7, 137, 1.5f, 7.15f},  {-137.15f, 13, 7, 137, 1.5f, -7.15f},  // ANIS pending
      {43.0f, 4, 3, 43, 0.0f, 3.0f},       {1.0f, 0, 1, 1, 0.0f, 1.0f},
      {1793.2f, 179, 3, 1793, 2.0f, 3.2f}, {66.139f, 6, 6, 66, 1.39f, 6.139f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(afix_m(c.word), c.m) << c.word;
    EXPECT_EQ(afix_n(c.word), c.n) << c.word;
    EXPECT_EQ(afix_mn(c.word), c.mn) << c.word;
    EXPECT_NEAR(afix_distance(c.word), c.d, 1e-3f) << c.word;
    EXPECT_NEAR(afix_distance_in_double(c.word), c.d, 1e-3) << c.word;
    EXPECT_NEAR(afix_without_m(c.word), c.rest, 1e-3f) << c.word;
  }
}

// The hydrogens read the distance of a word stored just below mn + 0.1 d as d (a word without one
// as 0, not just below 10) and take m from the nearest whole code.
TEST(AfixCodes, hydrogens_read_a_word_just_below_its_code) {
  EXPECT_NEAR(afix_distance_of_hydrogens(137.1f), 1.0f, 1e-3f);
  EXPECT_NEAR(afix_distance_of_hydrogens(std::nextafter(137.1f, 0.0f)), 1.0f, 1e-3f);
  const float below = std::nextafter(137.0f, 0.0f);
  EXPECT_NEAR(afix_distance(below), 10.0f, 1e-3f);
  EXPECT_NEAR(afix_distance_of_hydrogens(below), 0.0f, 1e-3f);
  EXPECT_NEAR(afix_distance_of_hydrogens(-23.0f), 0.0f, 1e-3f);
  EXPECT_EQ(afix_m_of_nearest_code(129.9999f), 13);
  EXPECT_EQ(afix_m(129.9999f), 12);
  EXPECT_EQ(afix_m_of_nearest_code(-95.0f), 9);
}

}  // namespace
}  // namespace kramol
