// Reflection merge for the maps: symmetry equivalents and Friedel opposites meet in one entry
// with the weighted intensity and the phase of the last reflection merged; reflections after the
// working count and those without a calculated amplitude stay out; a B too small for one pass
// merges in several passes with the same result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string_view>
#include <random>
#include <vector>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/units.hpp"
#include "fourier/index_symmetry.hpp"
#include "fourier/map_fixture.hpp"
#include "fourier/reflection_merge.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::kScrewB;
using testing::FinalReflection;
using testing::MapWorkspace;

std::vector<MergedReflection> merge(MapWorkspace& m, const IndexBox& box) {
  std::vector<MergedReflection> out;
  merge_unique_reflections(m.ws, IndexSymmetry(m.A()), box, 0, [&](const MergedReflection& r) { out.push_back(r); });
  return out;
}

TEST(ReflectionMerge, equivalents_and_friedel_opposites_share_one_entry) {
  MapWorkspace m(10000, 10000);
  m.set_symmetry({kIdentity, kScrewB});
  m.A().real(kOverallScale) = 2.0f;
  // (1 2 3), its screw image (-1 2 -3) and its Friedel opposite (-1 -2 -3): one unique reflection
  // (1 2 3) (largest l, then k, then h over the images made positive). The screw image carries
  // the phase shift 2 pi k/2 = 2 pi, so A and B stay; the opposite is conjugated back.
  const std::vector<FinalReflection> list = {
      {{1, 2, 3}, 40.0f, 2.0f, 3.0f, 4.0f, 25.0f},
      {{-1, 2, -3}, 20.0f, 4.0f, 3.0f, -4.0f, 25.0f},
      {{-1, -2, -3}, 30.0f, 2.0f, 3.0f, -4.0f, 25.0f},
      {{2, 0, 0}, 10.0f, 1.0f, 1.0f, 0.0f, 4.0f},  // Fc² of 4 and A² + B² of 1: Ic = I/4
  };
  m.write_final_list(list, 15);
  IndexBox box{{-2, -2, -3}, {2, 2, 3}};
  const auto merged = merge(m, box);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].h, (Hkl{2, 0, 0}));  // l = 0 comes first
  EXPECT_NEAR(merged[0].fo2, 10.0 / 2.0 / 4.0, 1e-6);
  EXPECT_EQ(merged[1].h, (Hkl{1, 2, 3}));
  // I = Fo²/k, sigma/k; w = max(I/sigma, 3)/sigma: 20, 5/2 and 15.
  const double i[3] = {20.0, 10.0, 15.0}, s[3] = {1.0, 2.0, 1.0}, w[3] = {20.0, 2.5, 15.0};
  EXPECT_NEAR(merged[1].fo2, (w[0] * i[0] + w[1] * i[1] + w[2] * i[2]) / (w[0] + w[1] + w[2]), 1e-4);
  EXPECT_NEAR(merged[1].sigma, 1.0 / std::sqrt(1 / (s[0] * s[0]) + 1 / (s[1] * s[1]) + 1 / (s[2] * s[2])), 1e-6);
  EXPECT_NEAR(merged[1].fc_a, 3.0, 1e-6);
  EXPECT_NEAR(merged[1].fc_b, 4.0, 1e-6);  // the opposite's -4 times the Friedel sign
}

TEST(ReflectionMerge, test_set_and_phaseless_reflections_stay_out) {
  MapWorkspace m(10000, 10000, 8);
  m.set_symmetry({kIdentity});
  m.A().real(kOverallScale) = 1.0f;
  std::vector<FinalReflection> list;
  for (int k = 0; k < 7; ++k) list.push_back({{1, k, 1}, 10.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.1f});
  list[2].fc2 = 1.0e-9f;  // no calculated amplitude
  m.write_final_list(list, 5);  // reflections 6 and 7 belong to the test set
  const auto merged = merge(m, IndexBox{{0, 0, 0}, {1, 6, 1}});
  ASSERT_EQ(merged.size(), 4u);
  for (const auto& r : merged) EXPECT_TRUE(r.h[1] != 2 && r.h[1] < 5) << r.h[1];
}

TEST(ReflectionMerge, several_passes_give_the_entries_of_one) {
  std::vector<FinalReflection> list;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  for (int h = -4; h <= 4; ++h)
    for (int k = -3; k <= 3; ++k)
      for (int l = -5; l <= 5; ++l)
        if ((h + 2 * k + l) % 3 == 0) list.push_back({{h, k, l}, 50 * u(rng), u(rng), 3 * u(rng) - 3, 3 * u(rng) - 3, 9 * u(rng), 0.1f});
  const IndexBox box{{-4, 0, 0}, {4, 3, 5}};

  auto run = [&](Word b_length) {
    MapWorkspace m(10000, b_length, 24);
    m.set_symmetry({kIdentity, kScrewB});
    m.A().real(kOverallScale) = 1.3f;
    m.write_final_list(list, 23);
    return merge(m, box);
  };
  const auto one = run(100000);
  const auto many = run(box.cells() / 3);  // the table alone does not fit
  ASSERT_GT(one.size(), 20u);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t j = 0; j < one.size(); ++j) {
    EXPECT_EQ(one[j].h, many[j].h);
    EXPECT_EQ(one[j].fo2, many[j].fo2);
    EXPECT_EQ(one[j].sigma, many[j].sigma);
    EXPECT_EQ(one[j].fc_a, many[j].fc_a);
    EXPECT_EQ(one[j].fc_b, many[j].fc_b);
  }
}

// A few reflections far apart in a box of 4e9 cells with room for 1000 words: the passes start at
// the next index that has a reflection, not at the next stretch of the box.
TEST(ReflectionMerge, the_empty_stretches_of_a_large_box_are_passed_over) {
  MapWorkspace m(10000, 1000, 8);
  m.set_symmetry({kIdentity});
  m.A().real(kOverallScale) = 1.0f;
  m.write_final_list({{{1000, 1000, 1000}, 30.0f, 1.0f, 1.0f, 0.0f, 1.0f},
                      {{-1000, -1000, 1}, 10.0f, 1.0f, 1.0f, 0.0f, 1.0f},
                      {{0, 0, 500}, 20.0f, 1.0f, 1.0f, 0.0f, 1.0f}},
                     7);
  const auto merged = merge(m, IndexBox{{-1000, -1000, 0}, {1000, 1000, 1000}});
  ASSERT_EQ(merged.size(), 3u);
  const std::array<Hkl, 3> order = {Hkl{-1000, -1000, 1}, Hkl{0, 0, 500}, Hkl{1000, 1000, 1000}};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(merged[j].h, order[j]);
    EXPECT_FLOAT_EQ(static_cast<float>(merged[j].fo2), 10.0f * static_cast<float>(j + 1));
  }
}

TEST(ReflectionMergeDeathTest, b_without_room_for_one_entry_stops_the_run) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        MapWorkspace m(10000, 8, 8);
        units().set_console([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
        m.set_symmetry({kIdentity});
        m.A().real(kOverallScale) = 1.0f;
        m.write_final_list({{{1, 1, 1}, 10.0f, 1.0f, 1.0f, 0.0f, 1.0f}}, 7);
        // The pass starts at the one index, address 1: its entry would end at 9.
        merge(m, IndexBox{{0, 0, 0}, {1, 1, 1}});
      },
      ::testing::ExitedWithCode(1), "ARRAY B TOO SMALL - INCREASE -b SETTING");
}

}  // namespace
}  // namespace kramol
