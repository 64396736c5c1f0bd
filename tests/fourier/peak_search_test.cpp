// Peak search: a Gaussian on a two-fold axis becomes one peak of site occupation 1/2 on the axis;
// a plateau gives finite positions and keeps one peak per site; peak names follow Q1 .. Q999,
// Q00A .. Q99Z; the densities of the map summary never fill with asterisks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/name_references.hpp"
#include "core/text_utilities.hpp"
#include "fourier/map_fixture.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/peak_listing.hpp"
#include "fourier/peak_search.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::kTwoFoldB;
using testing::MapWorkspace;

struct PeakMap {
  MapWorkspace m{20000, 1000};
  PeakMap() {
    m.set_cell(10.0, 8.0, 9.0, 90.0, 95.0, 90.0);
    m.set_symmetry({kIdentity, kTwoFoldB});
    WorkArray& A = m.A();
    A.real(kFmapCode) = 2.0f;
    A.real(kFmapAxis) = 2.0f;  // sections along b; rows along c, rows stacked along a
    A.real(kFmapSections) = 3.0f;
    A.real(kPlanPeaks) = 20.0f;
    A.real(kGridSectionStep) = 2.0f;
    A.real(kGridFirstAxisStart) = -10.0f;
    A.real(kGridSecondAxisStart) = -10.0f;
    A.real(kGridFirstAxisStep) = 2.0f;
    A.real(kGridSecondAxisStep) = 2.0f;
    A.real(kHighestPeak) = -9.0e9f;
    A.real(kDeepestHole) = 9.0e9f;
  }
  // The three sections at y = 28, 30 and 32 hundredths of `density`(x, y, z).
  template <class F>
  void search(F density) {
    const MapFrame frame = map_frame(m.A());
    const SpaceGroupOperations ops(m.A());
    PeakSearch search(m.ws, frame, ops);
    std::vector<std::vector<float>> sections;
    for (double y : {28.0, 30.0, 32.0}) {
      std::vector<float> s;
      for (int j = 1; j <= kMapRowPoints; ++j)
        for (int i = 1; i <= kMapRowPoints; ++i) {
          const Vec3 p = frame.fractional(y / 100, (-10.0 + 2.0 * (i - 1)) / 100, (-10.0 + 2.0 * (j - 1)) / 100);
          s.push_back(static_cast<float>(density(p)));
        }
      sections.push_back(s);
    }
    search.search_section(sections[0].data(), sections[1].data(), sections[2].data(), 32.0);
  }
};

TEST(PeakSearch, gaussian_on_a_two_fold_axis_is_a_half_occupied_peak_on_the_axis) {
  PeakMap map;
  const SpaceGroupOperations ops(map.m.A());
  const Vec3 centre{0.0, 0.3012, 0.0};
  map.search([&](const Vec3& p) {
    const double d2 = ops.distance_sq({p[0] - centre[0], p[1] - centre[1], p[2] - centre[2]});
    return std::exp(-d2 / (2 * 0.4 * 0.4)) - 0.001;
  });
  const auto peaks = peak_entries(map.m.A(), run_state);
  ASSERT_GE(peaks.size(), 1);
  const PeakEntryView top = peaks[1];
  EXPECT_FLOAT_EQ(top.sof(), 0.5f);
  EXPECT_NEAR(top.coordinate(1), 0.0, 1e-5);
  EXPECT_NEAR(top.coordinate(2), 0.3012, 0.002);
  EXPECT_NEAR(top.coordinate(3), 0.0, 1e-5);
  EXPECT_NEAR(top.height(), 0.999, 0.02);
  EXPECT_FLOAT_EQ(map.m.A().real(kHighestPeak), top.height());
  // The flat background is no peak: holes never enter the list with a positive FMAP code.
  for (Word n = 2; n <= peaks.size(); ++n) EXPECT_GE(peaks[n].height(), 0.0f);
}

TEST(PeakSearch, plateau_gives_finite_positions_and_one_peak_per_site) {
  PeakMap map;
  map.search([](const Vec3&) { return 1.0; });
  const auto peaks = peak_entries(map.m.A(), run_state);
  ASSERT_EQ(peaks.size(), 20);  // the list is full
  const SpaceGroupOperations ops(map.m.A());
  for (Word n = 1; n <= peaks.size(); ++n) {
    const PeakEntryView p = peaks[n];
    EXPECT_EQ(p.height(), 1.0f);
    for (int c = 1; c <= 3; ++c) EXPECT_TRUE(std::isfinite(p.coordinate(c)));
    for (Word k = 1; k < n; ++k) {
      const Vec3 d{p.coordinate(1) - peaks[k].coordinate(1), p.coordinate(2) - peaks[k].coordinate(2),
                   p.coordinate(3) - peaks[k].coordinate(3)};
      EXPECT_GT(ops.distance_sq(d), special_position_tolerance(map.m.A()));
    }
  }
}

TEST(PeakSearch, an_extremum_near_a_stronger_peak_is_not_listed_though_a_weaker_one_is_nearer) {
  MapWorkspace m(20000, 1000);
  m.set_cell(10, 10, 10, 90, 90, 90);
  m.set_symmetry({kIdentity});
  m.A().real(kPlanPeaks) = 20.0f;
  const MapFrame frame = map_frame(m.A());
  const SpaceGroupOperations ops(m.A());
  PeakSearch search(m.ws, frame, ops);
  search.add_extremum({0.5, 0.5, 0.5}, 1.0);
  search.add_extremum({0.545, 0.5, 0.5}, 0.5);  // 0.45 A away: a peak of its own
  search.add_extremum({0.525, 0.5, 0.5}, 0.7);  // 0.20 A from the weaker, 0.25 A from the stronger
  const auto peaks = peak_entries(m.A(), run_state);
  ASSERT_EQ(peaks.size(), 2);
  EXPECT_EQ(peaks[1].height(), 1.0f);
  EXPECT_EQ(peaks[2].height(), 0.5f);
  // A stronger extremum nearest a weaker peak takes its place.
  search.add_extremum({0.55, 0.5, 0.5}, 0.8);
  EXPECT_EQ(peaks.size(), 2);
  EXPECT_FLOAT_EQ(peak_entries(m.A(), run_state)[2].coordinate(1), 0.55f);
  EXPECT_EQ(peak_entries(m.A(), run_state)[2].height(), 0.8f);
}

TEST(PeakNames, numbers_then_two_digits_and_a_letter) {
  const std::vector<std::pair<Word, const char*>> cases = {
      {0, "Q0"},      {1, "Q1"},      {999, "Q999"},  {1000, "Q00A"}, {1025, "Q00Z"},
      {1026, "Q01A"}, {3598, "Q99Y"}, {3599, "Q99Z"}, {5000, "Q99Z"}, {-12, "Q12"}};
  for (const auto& [n, name] : cases) EXPECT_EQ(peak_name(n), name) << n;
  MapWorkspace m(100, 100);
  run_state.string_references.reset();
  EXPECT_EQ(trim_right(reference_text(peak_name_reference(1026))), "Q01A");
}

// The densities of the result-file line (F7.3) and the CIF items (F9.3): an extremum the map
// never had is "?", a value too wide takes a wider field after a blank, never asterisks.
TEST(PeakLines, map_summary_densities_never_fill_with_asterisks) {
  EXPECT_EQ(density_field(0.404, 7), "  0.404");
  EXPECT_EQ(density_field(-13.218, 7), "-13.218");
  EXPECT_EQ(density_field(1234.5, 7), " 1234.500");
  EXPECT_EQ(density_field(-123456.7, 9), " -123456.700");
  EXPECT_EQ(density_field(std::nan(""), 7), "      ?");
  EXPECT_EQ(extreme_field(-kNoExtreme, 9), "        ?");
  EXPECT_EQ(extreme_field(kNoExtreme, 7), "      ?");
  EXPECT_EQ(extreme_field(-0.25f, 9), "   -0.250");
}

TEST(PeakLines, result_file_line_is_an_atom_line) {
  EXPECT_EQ(peak_result_line("Q1  ", {0.3365, 0.8111, 0.2507}, 11.0, 0.4041),
            "Q1    1   0.3365  0.8111  0.2507  11.00000  0.05    0.40");
}

}  // namespace
}  // namespace kramol
