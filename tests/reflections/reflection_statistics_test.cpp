// Completeness counts: found and possible unique reflections in the point and Laue groups and
// Friedel pairs, on a cubic 5 A cell whose innermost reflections are counted by hand.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "reflections/reflection_store_fixture.hpp"

namespace kramol {
namespace {

using testing::Reflection;
using testing::StoreFixture;

constexpr float kEdge = 5.0f;  // A; with lambda = 1 A, sin²theta = (h² + k² + l²) / 100
using Rotation = std::array<float, 9>;
constexpr Rotation kTwofoldB = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
constexpr Rotation kMirrorB = {1, 0, 0, 0, -1, 0, 0, 0, 1};

struct Crystal {
  bool noncentro = true;
  std::vector<std::pair<Rotation, std::array<float, 3>>> operators;
  std::vector<std::array<float, 3>> centrings;
  float acta_2theta = 0.0f;
};

void set_up(StoreFixture& f, const Crystal& c) {
  f.A.real(kWavelength) = 1.0f;
  for (int i = 0; i < 3; ++i) {
    f.A.real(kCellParams + i) = kEdge;
    f.aux(kRecipMetricOrig + i) = 1.0f / (4.0f * kEdge * kEdge);
  }
  f.A.real(kNoncentroFlag) = c.noncentro ? 1.0f : 0.0f;
  f.A.real(kActa2Theta) = c.acta_2theta;
  for (const auto& [r, t] : c.operators) f.add_operator(r, t);
  for (const auto& t : c.centrings) f.add_centring(t);
}

std::array<float, 12> statistics(StoreFixture& f, const std::vector<std::array<int, 4>>& hkl_batch) {
  for (const auto& r : hkl_batch) f.put(Reflection{r[0], r[1], r[2], r[3], 100.0f, 1.0f, 0.1f, 1.0f});
  finish_blocks(f.store);
  count_completeness(f.store);
  std::array<float, 12> words{};
  for (int w = 0; w < 12; ++w) words[static_cast<std::size_t>(w)] = f.aux(kCompletenessCounts + w);
  return words;
}

// 2 theta for which d_full = 4 A at lambda 1 A: only h² + k² + l² = 1 lies within d_full, as
// within d_min = 5 A of the data (reflection 1 0 0).
const float kTwoThetaD4 = static_cast<float>(2.0 * std::asin(1.0 / 8.0) * 180.0 / 3.14159265358979);

// Possible counts of the six reflections +-100, +-010, +-001 by hand: a 2-fold axis along b
// makes h00 and 00l centric, a mirror normal to b makes 0k0 centric, 2(1) removes 010, C
// centring removes 100 and 010.
TEST(ReflectionStatistics, PossibleCountsOfTheInnermostShell) {
  struct Case {
    const char* name;
    Crystal crystal;
    int laue, point, friedel;
  };
  const Case cases[] = {
      {"P1", {true, {}, {}, kTwoThetaD4}, 3, 6, 3},
      {"P-1", {false, {}, {}, kTwoThetaD4}, 3, 3, 0},
      {"P2", {true, {{kTwofoldB, {0, 0, 0}}}, {}, kTwoThetaD4}, 3, 4, 1},
      {"Pm", {true, {{kMirrorB, {0, 0, 0}}}, {}, kTwoThetaD4}, 3, 5, 2},
      {"P2(1)", {true, {{kTwofoldB, {0, 0.5f, 0}}}, {}, kTwoThetaD4}, 2, 2, 0},
      {"C1", {true, {}, {{0.5f, 0.5f, 0}}, kTwoThetaD4}, 1, 2, 1},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    set_up(f, c.crystal);
    const auto w = statistics(f, {{1, 0, 0, 1}});
    EXPECT_EQ(w[2], c.point) << c.name;     // possible, point group, d >= d_min
    EXPECT_EQ(w[3], c.point) << c.name;     // the same set within d_full
    EXPECT_EQ(w[6], c.laue) << c.name;
    EXPECT_EQ(w[7], c.laue) << c.name;
    EXPECT_EQ(w[10], c.friedel) << c.name;
    EXPECT_EQ(w[11], c.friedel) << c.name;
  }
}

// 1 2 3, its Friedel opposite, a repeat and a 2-fold equivalent.
TEST(ReflectionStatistics, FoundCountsTellFriedelPairsFromRepeats) {
  const std::vector<std::array<int, 4>> data = {{1, 2, 3, 1}, {-1, -2, -3, 1}, {1, 2, 3, 1}, {-1, 2, -3, 1}};
  struct Case {
    bool noncentro;
    int point, laue, friedel;
  };
  for (const Case& c : {Case{true, 2, 1, 1}, Case{false, 1, 1, 0}}) {
    StoreFixture f;
    set_up(f, {c.noncentro, {{kTwofoldB, {0, 0, 0}}}, {}, 0.0f});
    const auto w = statistics(f, data);
    // d(123) = 5/sqrt(14) = 1.34 A, above the default d_full of 0.8333 A: full counts equal.
    EXPECT_EQ(w[0], c.point);
    EXPECT_EQ(w[1], c.point);
    EXPECT_EQ(w[4], c.laue);
    EXPECT_EQ(w[5], c.laue);
    EXPECT_EQ(w[8], c.friedel);
    EXPECT_EQ(w[9], c.friedel);
    const std::string lst = f.listing();
    EXPECT_NE(lst.find(" Reflection statistics for all twin components combined (TWST 0 set)"), std::string::npos);
    EXPECT_NE(lst.find(" Number of data for d > 1.336A (CIF: max) and d > 0.833A (CIF: full)"), std::string::npos)
        << lst;
    EXPECT_EQ(lst.find(" Unique Friedel pairs found") != std::string::npos, c.noncentro);
  }
}

// The completeness table of the listing: counts that fit keep the eight columns of each count; a
// count of 10^7 or more (large cells, many reflections) widens every count column of the table
// alike, so that each count stands in full after at least one blank and the rows stay aligned.
TEST(ReflectionStatistics, CompletenessTableWidensItsColumnsForLargeCounts) {
  struct Case {
    const char* name;
    CompletenessCounts count;  // in the order of CompletenessCount
    bool noncentro;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"counts that fit, centrosymmetric",
       {4797, 2953, 5253, 3094, 4797, 2953, 5253, 3094, 0, 0, 0, 0},
       false,
       {" Unique reflections found (point group)       4797    2953",
        " Unique reflections possible (point group)    5253    3094",
        " Unique reflections found (Laue group)        4797    2953",
        " Unique reflections possible (Laue group)     5253    3094"}},
      {"9999999 still fits",
       {301, 301, 1979901, 9999999, 301, 301, 995162, 5000000, 0, 0, 982805, 4999000},
       true,
       {" Unique reflections found (point group)        301     301",
        " Unique reflections possible (point group) 1979901 9999999",
        " Unique reflections found (Laue group)         301     301",
        " Unique reflections possible (Laue group)   995162 5000000",
        " Unique Friedel pairs found                      0       0",
        " Unique Friedel pairs possible              982805 4999000"}},
      {"possible counts of 10^7",
       {301, 301, 1979901, 53461535, 301, 301, 995162, 26786447, 0, 0, 982805, 26675087},
       true,
       {" Unique reflections found (point group)         301      301",
        " Unique reflections possible (point group)  1979901 53461535",
        " Unique reflections found (Laue group)          301      301",
        " Unique reflections possible (Laue group)    995162 26786447",
        " Unique Friedel pairs found                       0        0",
        " Unique Friedel pairs possible               982805 26675087"}},
      {"possible counts of 10^12 and one not formed",
       {300, 300, 8361108, 1234567890123, 300, 300, 4230074, 617283945061, 0, 0, 4131034, kCountNotFormed},
       true,
       {" Unique reflections found (point group)              300           300",
        " Unique reflections possible (point group)       8361108 1234567890123",
        " Unique reflections found (Laue group)               300           300",
        " Unique reflections possible (Laue group)        4230074  617283945061",
        " Unique Friedel pairs found                            0             0",
        " Unique Friedel pairs possible                   4131034             ?"}},
      {"found counts of 10^7",
       {12345678, 9000000, 12400000, 9100000, 12345678, 9000000, 12400000, 9100000, 0, 0, 0, 0},
       false,
       {" Unique reflections found (point group)    12345678  9000000",
        " Unique reflections possible (point group) 12400000  9100000",
        " Unique reflections found (Laue group)     12345678  9000000",
        " Unique reflections possible (Laue group)  12400000  9100000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected = {" Number of data for d > 2.501A (CIF: max) and d > 0.833A (CIF: full)",
                                         " (ignoring systematic absences):"};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(completeness_table_lines(c.count, 2.5011f, 0.8333333f, c.noncentro), expected);
  }
}

TEST(ReflectionStatistics, NoReflectionsGiveZeroCounts) {
  StoreFixture f;
  set_up(f, {true, {}, {}, 0.0f});
  const auto w = statistics(f, {});
  for (float v : w) EXPECT_EQ(v, 0.0f);
}

TEST(ReflectionStatistics, TwstSelectsOneTwinComponent) {
  StoreFixture f;
  set_up(f, {true, {}, {}, 0.0f});
  f.A.real(kTwinN) = 2.01f;
  run_state.basf_last = run_state.restr_end + 1;  // one BASF value
  f.aux(kTwstComponent) = 2.0f;
  const auto w = statistics(f, {{1, 0, 0, -2}, {2, 0, 0, 1}, {3, 0, 0, -2}, {3, 0, 0, 1}});
  EXPECT_EQ(w[4], 2.0f);  // 1 0 0 and 3 0 0 of component 2
  EXPECT_NE(f.listing().find(" Reflection statistics for twin component 2 only (TWST 2 set)"), std::string::npos);
}

TEST(ReflectionStatisticsDeathTest, TwstComponentWithoutReflectionsStopsTheRun) {
  EXPECT_EXIT(
      {
        StoreFixture f;
        f.console_to_stderr = true;
        set_up(f, {true, {}, {}, 0.0f});
        f.A.real(kTwinN) = 2.01f;
        run_state.basf_last = run_state.restr_end + 1;
        f.aux(kTwstComponent) = 2.0f;
        statistics(f, {{1, 0, 0, 1}, {2, 0, 0, 1}});
      },
      ::testing::ExitedWithCode(1), "No reflections with given TWST component number");
}

}  // namespace
}  // namespace kramol
