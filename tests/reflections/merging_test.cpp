// Merging: weighted means, sigma of the mean and inconsistent equivalents, test-set and working
// observations, twin components, OMIT h k l, R(int)/R(sigma), and a table sliced to fit a small B
// giving exactly the blocks and statistics of one slice.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/run_services.hpp"
#include "reflections/reflection_store_fixture.hpp"

namespace kramol {
namespace {

using testing::Reflection;
using testing::StoreFixture;

struct Observation {
  int h, k, l;
  float fo2, sigma, s2;
};

std::vector<Reflection> merge_all(StoreFixture& f, const std::vector<Observation>& data) {
  for (const Observation& o : data) f.merge_observation(o.h, o.k, o.l, o.fo2, o.sigma, o.s2);
  merge_reflections(f.store);
  finish_blocks(f.store);
  return f.all_reflections();
}

TEST(Merging, EquivalentsAverageWithSigmaOfTheMeanOrTheirScatter) {
  struct Case {
    const char* name;
    std::vector<Observation> data;
    float fo2, sigma;
    std::int64_t inconsistent;
    float r_int;
  };
  // Weights max(I/sigma, 3)/sigma: 100 and 200 with sigma 1 weigh 100 and 200, mean 500/3; the
  // esd of the mean is sum|I - mean| / (n sqrt(n-1)) = 100 / 2 = 50 >= 5 / sqrt(2).
  const Case cases[] = {
      {"three equal", {{1, 2, 3, 100, 10, 0.1f}, {1, 2, 3, 100, 10, 0.1f}, {1, 2, 3, 100, 10, 0.1f}},
       100.0f, 10.0f / std::sqrt(3.0f), 0, 0.0f},
      {"inconsistent pair", {{1, 2, 3, 100, 1, 0.1f}, {1, 2, 3, 200, 1, 0.1f}}, 500.0f / 3.0f, 50.0f, 1,
       100.0f / 300.0f},
      {"measured once", {{1, 2, 3, 100, 4, 0.1f}}, 100.0f, 4.0f, 0, -2.0f},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    const std::vector<Reflection> out = merge_all(f, c.data);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].h, 1);
    EXPECT_EQ(out[0].k, 2);
    EXPECT_EQ(out[0].l, 3);
    EXPECT_EQ(out[0].batch, 1);
    EXPECT_NEAR(out[0].fo2, c.fo2, 1e-3f) << c.name;
    EXPECT_NEAR(out[0].sigma, c.sigma, 1e-4f) << c.name;
    EXPECT_FLOAT_EQ(out[0].lambda, 0.71073f);
    EXPECT_EQ(f.store.unique_count, 1);
    EXPECT_EQ(f.store.inconsistent_count, c.inconsistent) << c.name;
    EXPECT_NEAR(f.A.real(kRInt), c.r_int, 1e-6f) << c.name;
    EXPECT_NEAR(f.A.real(kRSigma), c.sigma / (c.fo2 + 1e-4f), 1e-6f) << c.name;
  }
}

TEST(Merging, SummaryLinesGoToConsoleAndListing) {
  StoreFixture f;
  f.A.real(kMoreLevel) = 3.0f;  // lists the inconsistent equivalents
  merge_all(f, {{1, 2, 3, 100, 1, 0.1f}, {1, 2, 3, 200, 1, 0.1f}, {2, 0, 0, 50, 5, 0.1f}});
  EXPECT_NE(f.console().find(" Data:       2 unique,      0 suppressed   R(int) = 0.3333   R(sigma) ="),
            std::string::npos)
      << f.console();
  EXPECT_NE(f.console().find(" Systematic absence violations:    0    Bad equivalents:    1"), std::string::npos);
  const std::string lst = f.listing();
  EXPECT_NE(lst.find(" Inconsistent equivalents (first 50 only):"), std::string::npos);
  EXPECT_NE(lst.find("   1   2   3      166.67      0.71    2     50.00"), std::string::npos) << lst;
  EXPECT_NE(lst.find("        1  Inconsistent equivalents"), std::string::npos);
  EXPECT_NE(lst.find("        2  Unique reflections, of which       0  suppressed"), std::string::npos);
  EXPECT_NE(lst.find("Friedel opposites merged"), std::string::npos);  // centrosymmetric
}

TEST(Merging, DataMeasuredOnceWithActaWarnThatTheInputLooksMerged) {
  StoreFixture f;
  f.A.real(kActa2Theta) = 50.0f;
  merge_all(f, {{1, 0, 0, 10, 1, 0.1f}, {2, 0, 0, 20, 1, 0.1f}});
  EXPECT_FLOAT_EQ(f.A.real(kRInt), -2.0f);
  EXPECT_NE(f.console().find(" ** WARNING: Input data appear to be merged: CIF file will be incomplete **"),
            std::string::npos);
  EXPECT_NE(f.listing().find("  ** WARNING: Input data appear to be merged:"), std::string::npos);
}

// A working and a test-set observation (negative s²) merge into a working reflection; only when
// all are in the test set does the merged reflection stay in it.
TEST(Merging, TestSetObservationsStayInTheTestSetOnlyWhenAllAre) {
  StoreFixture f;
  f.A.real(kLsNrf) = -1.0f;
  merge_all(f, {{1, 0, 0, 100, 1, 0.2f}, {1, 0, 0, 100, 1, -0.2f}, {2, 0, 0, 100, 1, -0.3f},
                {2, 0, 0, 100, 1, -0.3f}});
  const auto blocks = f.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  const auto& b = blocks[0];
  ASSERT_EQ(b.n, 2);
  EXPECT_EQ(b.n_ref, 1);
  EXPECT_EQ(b.n_test, 2);
  EXPECT_EQ(b.reflections[0].h, 1);
  EXPECT_FLOAT_EQ(b.reflections[0].s2, 0.2f);
  EXPECT_EQ(b.reflections[1].h, 2);
  EXPECT_FLOAT_EQ(b.reflections[1].s2, 0.3f);
  EXPECT_GT(b.reflections[1].lambda, 0.0f);
}

// TWIN with N = 2 (law k h -l): the twin image first with batch -2, then the reflection with +1.
// With a 2(1) axis along b the image 0 1 0 of 1 0 0 is absent and the group has one member.
TEST(Merging, TwinComponentsFollowEachUniqueReflection) {
  StoreFixture f;
  f.A.real(kTwinN) = 2.0f;
  f.A.real(kTwinMatrix + 1) = 1.0f;  // row 1: 0 1 0 (words not set stay 0)
  f.A.real(kTwinMatrix + 3) = 1.0f;  // row 2: 1 0 0
  f.A.real(kTwinMatrix + 8) = -1.0f; // row 3: 0 0 -1
  f.add_operator({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0});
  const std::vector<Reflection> out =
      merge_all(f, {{2, 1, 3, 40, 2, 0.1f}, {1, 0, 0, 90, 3, 0.05f}, {1, 0, 0, 90, 3, 0.05f}});
  ASSERT_EQ(out.size(), 3u);
  // Map order: l slowest, so 1 0 0 comes first.
  EXPECT_EQ((std::vector<int>{out[0].h, out[0].k, out[0].l, out[0].batch}), (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ((std::vector<int>{out[1].h, out[1].k, out[1].l, out[1].batch}), (std::vector<int>{1, 2, -3, -2}));
  EXPECT_EQ((std::vector<int>{out[2].h, out[2].k, out[2].l, out[2].batch}), (std::vector<int>{2, 1, 3, 1}));
  EXPECT_FLOAT_EQ(out[1].fo2, 40.0f);
  EXPECT_FLOAT_EQ(out[1].sigma, 2.0f);
  EXPECT_EQ(f.store.unique_count, 2);
}

TEST(Merging, OmittedReflectionIsNeitherStoredNorCounted) {
  StoreFixture f;
  f.add_omit_hkl(2, 0, 0);
  const std::vector<Reflection> out =
      merge_all(f, {{1, 0, 0, 10, 1, 0.1f}, {2, 0, 0, 20, 1, 0.1f}, {2, 0, 0, 22, 1, 0.1f}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].h, 1);
  EXPECT_EQ(f.store.unique_count, 1);
  EXPECT_NEAR(f.A.real(kRSigma), 1.0f / (10.0f + 1e-4f), 1e-6f);
}

TEST(Merging, OmitSSuppressesWeakMergedReflections) {
  StoreFixture f;
  f.A.real(kOmitSHalf) = 2.0f;  // OMIT 4: Fo² <= 2 sigma is suppressed
  merge_all(f, {{1, 0, 0, 3, 2, 0.1f}, {2, 0, 0, 30, 2, 0.1f}});
  const auto b = f.blocks()[0];
  EXPECT_EQ(b.n_ref, 1);
  EXPECT_EQ(b.reflections[0].h, 2);
  EXPECT_EQ(b.reflections[1].h, 1);
  EXPECT_EQ(f.store.suppressed, 1);
}

TEST(Merging, UnmergedDataGetRSigmaOfTheStoredObservations) {
  StoreFixture f;
  run_state.instr_list_top = 345;
  run_state.work_top = 998;
  f.store.suppressed = 3;
  f.store.rsigma_sum_sigma = 50.0;
  f.store.rsigma_sum_fo2 = 1000.0;
  list_unmerged_summary(f.store);
  EXPECT_FLOAT_EQ(f.A.real(kRInt), -1.0f);
  EXPECT_NEAR(f.A.real(kRSigma), 50.0 / (1000.0 + 1e-4), 1e-7);
  const std::string lst = f.listing();
  EXPECT_NE(lst.find("       3  Data suppressed,     R(sigma) = 0.0500"), std::string::npos) << lst;
  EXPECT_NE(lst.find(" Maximum memory for data reduction =     1000 /      345"), std::string::npos) << lst;
}

// Random data over an index box; several unique reflections measured up to four times, a few in
// the test set.
std::vector<Observation> generated_data(int seed, bool sparse) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> times(1, 4);
  std::uniform_real_distribution<float> intensity(-5.0f, 500.0f);
  std::uniform_real_distribution<float> sigma(0.5f, 10.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<Observation> data;
  for (int l = 0; l <= 7; ++l) {
    if (sparse && l != 0 && l != 7) continue;
    for (int k = 0; k <= 5; ++k) {
      for (int h = -6; h <= 6; ++h) {
        if (pick(rng) < 3) continue;  // not measured
        const float s2 = pick(rng) == 0 ? -0.05f : 0.05f;
        const float base = intensity(rng);
        for (int t = times(rng); t > 0; --t) data.push_back({h, k, l, base + intensity(rng) * 0.1f, sigma(rng), s2});
      }
    }
  }
  std::shuffle(data.begin(), data.end(), rng);
  return data;
}

struct MergeOutcome {
  std::vector<Reflection> reflections;
  float r_int = 0, r_sigma = 0;
  std::int64_t unique = 0, inconsistent = 0;
  Word peak_b = 0;
};

MergeOutcome merge_with_b_length(const std::vector<Observation>& data, Word b_length) {
  StoreFixture f(16, b_length);
  f.A.real(kLsNrf) = -1.0f;
  MergeOutcome m;
  m.reflections = merge_all(f, data);
  m.r_int = f.A.real(kRInt);
  m.r_sigma = f.A.real(kRSigma);
  m.unique = f.store.unique_count;
  m.inconsistent = f.store.inconsistent_count;
  m.peak_b = f.store.peak_b;
  return m;
}

// The index box holds 13 x 6 x 8 = 624 positions; B lengths of a few hundred words need several
// slices, and the sparse data (l = 0 and 7 only) jump over gaps longer than B.
TEST(Merging, SlicesOfASmallBGiveTheBlocksAndStatisticsOfOneSlice) {
  for (const bool sparse : {false, true}) {
    const std::vector<Observation> data = generated_data(sparse ? 11 : 7, sparse);
    const MergeOutcome whole = merge_with_b_length(data, 100000);
    ASSERT_GT(whole.unique, 100);
    EXPECT_LT(whole.peak_b, 624 + 8 * 624 + 1);
    for (const Word b_length : {Word{9}, Word{40}, Word{200}, Word{700}}) {
      const MergeOutcome sliced = merge_with_b_length(data, b_length);
      EXPECT_LE(sliced.peak_b, b_length);
      ASSERT_EQ(sliced.reflections.size(), whole.reflections.size()) << b_length;
      for (std::size_t i = 0; i < whole.reflections.size(); ++i) {
        const Reflection& a = whole.reflections[i];
        const Reflection& b = sliced.reflections[i];
        ASSERT_EQ((std::vector<int>{a.h, a.k, a.l, a.batch}), (std::vector<int>{b.h, b.k, b.l, b.batch}))
            << "b_length " << b_length << " reflection " << i;
        EXPECT_EQ(a.fo2, b.fo2);
        EXPECT_EQ(a.sigma, b.sigma);
        EXPECT_EQ(a.s2, b.s2);
        EXPECT_EQ(a.lambda, b.lambda);
      }
      EXPECT_EQ(sliced.r_int, whole.r_int);
      EXPECT_EQ(sliced.r_sigma, whole.r_sigma);
      EXPECT_EQ(sliced.unique, whole.unique);
      EXPECT_EQ(sliced.inconsistent, whole.inconsistent);
    }
  }
}

TEST(MergingDeathTest, BTooSmallForOneSlotStopsTheRun) {
  EXPECT_EXIT(
      {
        StoreFixture f(16, 8);
        f.console_to_stderr = true;
        merge_all(f, {{1, 0, 0, 10, 1, 0.1f}});
      },
      ::testing::ExitedWithCode(1), "ARRAY B TOO SMALL");
}

}  // namespace
}  // namespace kramol
