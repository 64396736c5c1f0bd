// Recommended weighting scheme: the grid search recovers the a and b that generated the errors,
// runs off towards large a when the errors grow faster than any scheme allows, and the proposal
// limits a at 0.2; the intensity groups of the search and the extinction warning.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/layout/param_block.hpp"
#include "output/weighting_scheme.hpp"

namespace kramol {
namespace {

// Reflections in ten intensity groups whose squared error is exactly σ² + (aP)² + bP (D of
// alternating sign), so the true a and b give a GooF of 1 in every group.
std::vector<SearchReflection> reflections_with_errors(double a, double b, double relative_error = 0.0) {
  std::vector<SearchReflection> out;
  for (int g = 0; g < kVarianceGroups; ++g)
    for (int i = 0; i < 20; ++i) {
      const double p = 5.0 * std::pow(1.8, g) * (1.0 + 0.02 * i);
      const double variance = 1.0 + 0.01 * p;
      double d2 = variance + a * a * p * p + b * p;
      d2 += relative_error * relative_error * p * p * p;  // grows faster than (aP)²
      const float d = static_cast<float>(std::sqrt(d2)) * (i % 2 == 0 ? 1.0f : -1.0f);
      out.push_back({static_cast<float>(p), d, static_cast<float>(variance), g});
    }
  return out;
}

// The starting sums of the analysis pass for these reflections.
WeightingSums starting_sums(const std::vector<SearchReflection>& data) {
  WeightingSums s;
  for (const SearchReflection& r : data) {
    const double p2 = static_cast<double>(r.p) * r.p;
    s.s1 += p2 * p2 / r.variance;
    s.s2 += (static_cast<double>(r.d) * r.d - r.variance) * p2 / r.variance;
    s.s3 += r.p;
  }
  return s;
}

WeightSearch search(const std::vector<SearchReflection>& data) {
  return search_weights(starting_sums(data), static_cast<float>(data.size()), 1.0f, [&](const auto& reflection) {
    for (const SearchReflection& r : data) reflection(r);
  });
}

TEST(WeightingScheme, the_search_recovers_the_scheme_that_made_the_errors) {
  struct Case {
    double a, b;
  };
  for (const Case c : {Case{0.05, 0.0}, Case{0.03, 2.0}, Case{0.12, 0.5}, Case{0.0, 3.0}}) {
    const WeightSearch found = search(reflections_with_errors(c.a, c.b));
    EXPECT_NEAR(found.a, c.a, 0.002) << c.a << " " << c.b;
    EXPECT_NEAR(found.b, c.b, 0.1) << c.a << " " << c.b;
  }
}

TEST(WeightingScheme, errors_that_outgrow_every_scheme_drive_a_beyond_the_proposal_limit) {
  const WeightSearch found = search(reflections_with_errors(0.0, 0.0, 0.5));
  EXPECT_GT(found.a, 0.2f);
  const WeightProposal proposal = propose_weights(found);
  EXPECT_EQ(proposal.a, 0.2f);
  EXPECT_EQ(proposal.b, 0.0f);
  EXPECT_TRUE(proposal.excessive);
}

// No working reflections: b starts at 0 instead of dividing by n = 0, and the search still ends.
TEST(WeightingScheme, a_search_without_reflections_ends_with_finite_values) {
  const WeightSearch found = search_weights({}, 0.0f, 1.0f, [](const auto&) {});
  EXPECT_TRUE(std::isfinite(found.a));
  EXPECT_TRUE(std::isfinite(found.b));
  EXPECT_EQ(found.b, 0.0f);
}

TEST(WeightingScheme, the_proposal_keeps_a_up_to_0_2_and_notes_it_from_0_2_on) {
  struct Case {
    WeightSearch found;
    WeightProposal proposed;
  };
  const Case cases[] = {
      {{0.0388f, 0.0146f}, {0.0388f, 0.0146f, false}},
      {{0.1999f, 3.0f}, {0.1999f, 3.0f, false}},
      {{0.2f, 3.0f}, {0.2f, 3.0f, true}},  // exactly 0.2: unchanged, but noted
      {{0.2001f, 3.0f}, {0.2f, 0.0f, true}},
      {{1.9127f, 0.0f}, {0.2f, 0.0f, true}},
  };
  for (const Case& c : cases) {
    const WeightProposal p = propose_weights(c.found);
    EXPECT_EQ(p.a, c.proposed.a) << c.found.a;
    EXPECT_EQ(p.b, c.proposed.b) << c.found.a;
    EXPECT_EQ(p.excessive, c.proposed.excessive) << c.found.a;
  }
}

// Boundaries as the analysis leaves them when only three groups closed: the rest are open.
TEST(WeightingScheme, a_bin_beyond_the_closed_groups_joins_the_first_open_group) {
  std::array<int, kVarianceGroups> boundary{};
  boundary.fill(kOpenGroupBoundary);
  boundary[0] = 100;
  boundary[1] = 300;
  boundary[2] = 301;
  const std::pair<int, int> cases[] = {{1, 0}, {100, 0}, {101, 1}, {300, 1}, {301, 2}, {302, 3}, {1000, 3}};
  for (const auto& [bin, group] : cases) EXPECT_EQ(search_group(boundary, bin), group) << bin;
}

TEST(WeightingScheme, extinction_is_suspected_only_when_both_strongest_groups_fall_short_without_exti) {
  WorkArray A;
  A.allocate(200);
  auto analysis = [](double k_intensity_last, double k_resolution_last, double count_last) {
    AgreementAnalysis a;
    for (GroupWalk* walk : {&a.intensity, &a.resolution}) {
      const double k_last = walk == &a.intensity ? k_intensity_last : k_resolution_last;
      walk->groups[kVarianceGroups - 2].sums = {10.0, 10.0, 100.0, 100.0};
      walk->groups[kVarianceGroups - 1].sums = {count_last, 10.0, 100.0 * k_last, 100.0};
    }
    return a;
  };
  struct Case {
    const char* name;
    bool exti;
    double k_intensity, k_resolution, count;
    bool suspected;
  };
  const Case cases[] = {
      {"both at 0.95", false, 0.95, 0.95, 10, true},
      {"intensity only", false, 0.9, 1.0, 10, false},
      {"resolution only", false, 1.0, 0.9, 10, false},
      {"EXTI refined", true, 0.5, 0.5, 10, false},
      {"empty last groups", false, 0.0, 0.0, 0, false},
  };
  for (const Case& c : cases) {
    A.real(kExtiSwatG) = c.exti ? 0.001f : kExtiNotGiven;
    EXPECT_EQ(extinction_suspected(A, analysis(c.k_intensity, c.k_resolution, c.count), 1.0f), c.suspected) << c.name;
  }
}

}  // namespace
}  // namespace kramol
