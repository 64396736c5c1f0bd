// Final agreement analyses: the bins of calculated intensity and resolution at their edges, the
// groups of about a tenth of the data (a crowded bin closes one group only), the most disagreeable
// reflections in order, the group statistics of empty groups, and the Sigma-A line.
#include <gtest/gtest.h>

#include <vector>

#include "output/agreement_analysis.hpp"

namespace kramol {
namespace {

TEST(AgreementAnalysis, bins_of_intensity_and_resolution_at_their_edges) {
  struct IntensityCase {
    float fc2, fc2_max;
    int bin;
  };
  for (const IntensityCase c : {IntensityCase{0.0f, 100.0f, 1}, IntensityCase{-5.0f, 100.0f, 1},
                                IntensityCase{25.0f, 100.0f, 501}, IntensityCase{99.81f, 100.0f, 1000},
                                IntensityCase{100.0f, 100.0f, 1000}, IntensityCase{1.0f, 0.0f, 1}})
    EXPECT_EQ(intensity_bin(c.fc2, c.fc2_max), c.bin) << c.fc2 << " of " << c.fc2_max;
  struct ResolutionCase {
    float s2;
    int bin;
  };
  for (const ResolutionCase c : {ResolutionCase{0.0f, 2000}, ResolutionCase{0.25f, 1500}, ResolutionCase{-0.25f, 1500},
                                 ResolutionCase{4.0f, 1}, ResolutionCase{9.0f, 1}})
    EXPECT_EQ(resolution_bin(c.s2), c.bin) << c.s2;
}

TEST(AgreementAnalysis, the_shell_factor_spans_ten_shells_and_has_a_value_without_data) {
  EXPECT_FLOAT_EQ(shell_bin_factor(0.4f), 25.0f);
  EXPECT_EQ(shell_bin_factor(0.0f), 1.0f);
}

// Target 10: bin 5 holds 35 reflections and passes three thresholds, yet closes only group 1.
TEST(AgreementAnalysis, a_crowded_bin_closes_one_group_and_the_rest_stay_open) {
  std::vector<VarianceSums> bins(kIntensityBins);
  bins[0].count = 5;
  bins[4].count = 35;
  bins[9].count = 5;
  bins[9].fo2 = 50;
  const GroupWalk walk = walk_groups(bins, 10.0, false);
  EXPECT_EQ(walk.groups[0].sums.count, 40.0);
  EXPECT_FLOAT_EQ(walk.groups[0].limit, 0.005f);
  EXPECT_EQ(walk.groups[1].sums.count, 5.0);
  EXPECT_EQ(walk.groups[1].sums.fo2, 50.0);
  EXPECT_FLOAT_EQ(walk.groups[1].limit, 0.010f);
  EXPECT_EQ(walk.groups[2].sums.count, 0.0);
  EXPECT_EQ(walk.boundary[0], 5);
  EXPECT_EQ(walk.boundary[1], 10);
  EXPECT_EQ(walk.boundary[2], kOpenGroupBoundary);

  // Resolution groups take the d-spacing of their first occupied bin: 500 / (2001 - bin).
  const GroupWalk shells = walk_groups(bins, 10.0, true);
  EXPECT_FLOAT_EQ(shells.groups[0].limit, 500.0f / 2000.0f);
  EXPECT_FLOAT_EQ(shells.groups[1].limit, 500.0f / 1991.0f);
}

TEST(AgreementAnalysis, empty_groups_print_zeros_and_k_is_held_within_its_field) {
  const GroupStatistics empty = group_statistics({}, 1.2f);
  EXPECT_EQ(empty.goof, 0.0f);
  EXPECT_EQ(empty.k, 0.0f);
  EXPECT_EQ(empty.r1, 0.0f);
  EXPECT_EQ(group_statistics({1, 1, 5000, 1, 0, 0}, 1.0f).k, 999.999f);
  EXPECT_EQ(group_statistics({1, 1, -5000, 1, 0, 0}, 1.0f).k, -999.999f);
  const GroupStatistics g = group_statistics({4, 16, 10, 8, 2, 20}, 0.25f);
  EXPECT_FLOAT_EQ(g.goof, 1.0f);  // sqrt(0.25 x 16 / 4)
  EXPECT_FLOAT_EQ(g.k, 1.25f);
  EXPECT_FLOAT_EQ(g.r1, 0.1f);
}

TEST(AgreementAnalysis, disagreeable_reflections_by_size_with_equal_ones_in_reading_order) {
  const std::pair<float, std::size_t> capacities[] = {{0.0f, 0}, {0.4f, 0}, {-0.5f, 50}, {1.0f, 50},
                                                      {1.5f, 50},  {1.6f, 99}, {-2.0f, 99}};
  for (const auto& [more, capacity] : capacities) EXPECT_EQ(DisagreeableList::capacity_for_more(more), capacity) << more;

  DisagreeableList list(4);
  int h = 0;
  for (float wd2 : {0.0f, 5.0f, 7.0f, 5.0f, 9.0f, 5.0f, 6.0f}) list.offer({wd2, ++h, 0, 0, 1.0f, 1.0f, 0.1f});
  // h = 1 (wD² = 0) never enters; h = 6 (5, equal to the last of the full list) does not either;
  // h = 7 (6) pushes out h = 4, the later of the two equal fives.
  std::vector<int> order;
  for (const DisagreeableReflection& e : list.entries()) order.push_back(e.h);
  EXPECT_EQ(order, (std::vector<int>{5, 3, 7, 2}));
}

TEST(AgreementAnalysis, the_sigma_a_line_marks_an_undefined_value) {
  EXPECT_EQ(sigma_a_line({0.85f, 0.9f, 0.85f / 0.9f}),
            " Sigma-A = 0.8500 for reference set and 0.9000 for working set, ratio = 0.9444");
  EXPECT_EQ(sigma_a_line({std::nullopt, 0.9f, std::nullopt}),
            " Sigma-A =      ? for reference set and 0.9000 for working set, ratio =      ?");
}

}  // namespace
}  // namespace kramol
