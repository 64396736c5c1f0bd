// Default X-H distances by radiation and temperature.
#include "constraints/xh_distances.hpp"

#include <gtest/gtest.h>

namespace kramol {
namespace {

// Each case checks entries 0, 6 and 9 of default_xh_distances: X-ray values grow from 20 to -100
// and 99999 gives the same table as -100, while the neutron table is the same at 20 and -20.
TEST(XhDistances, radiation_and_temperature_set_the_table) {
  struct Case {
    bool neutron;
    float temp;
    float first, seventh, last;
  };
  const Case cases[] = {
      {false, 20.0f, 0.98f, 1.1f, 0.86f},          {false, -30.0f, 0.99f, 1.11f, 0.87f},
      {false, -100.0f, 1.00f, 1.12f, 0.88f},       {false, 99999.0f, 1.00f, 1.12f, 0.88f},
      {true, 20.0f, 1.1f, 1.2f, 1.01f},            {true, -20.0f, 1.1f, 1.2f, 1.01f},
  };
  for (const auto& c : cases) {
    const auto d = default_xh_distances(c.neutron, c.temp);
    EXPECT_NEAR(d[0], c.first, 1e-6f) << c.temp;
    EXPECT_NEAR(d[6], c.seventh, 1e-6f) << c.temp;
    EXPECT_NEAR(d[9], c.last, 1e-6f) << c.temp;
  }
  // Only the m values listed here count as riding; the second list holds neighbours that must not.
  for (int m : {1, 2, 3, 4, 8, 9, 12, 13, 14, 15, 16}) EXPECT_TRUE(is_riding_afix_m(m)) << m;
  for (int m : {0, 5, 6, 7, 10, 11, 17}) EXPECT_FALSE(is_riding_afix_m(m)) << m;
}

}  // namespace
}  // namespace kramol
