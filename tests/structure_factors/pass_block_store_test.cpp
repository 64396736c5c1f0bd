// The pass block store: loading a block from the reflection record buffers and attaching the
// partial structure factors, with the listing of missing ones and the fatal count.
#include "structure_factors/pass_block_store.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "instructions/reader_harness.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol::testing {
namespace {

constexpr Word kN = 32;

// Tables for |h|, |k|, |l| ≤ 2 with A = 100h + 10k + l + 0.5 and B = 1 + h at the entries of
// non-negative index (the table holds one of each Friedel pair; B changes sign for the other).
struct Tables {
  Tables() : a(kSize), b(kSize) {
    a.fill(9.0e9f);
    for (int h = -2; h <= 2; ++h)
      for (int k = -2; k <= 2; ++k)
        for (int l = -2; l <= 2; ++l) {
          const Word i = h + 5 * (k + 5 * l);
          if (i < 0 || (h == 2 && k == 2 && l == 2)) continue;  // 2 2 2 and -2 -2 -2 stay empty
          a(i + 1) = 100.0f * h + 10.0f * k + l + 0.5f;
          b(i + 1) = 1.0f + h;
        }
  }
  static constexpr Word kSize = 125;
  RealColumn a, b;
  PartialStructureTables view() const { return {a, b, 1, 2, 2, 2}; }
};

struct Loaded {
  Loaded() {
    ReflectionBuffers r;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(kN);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_s2, &r.refl_lambda}) c->allocate(kN);
    for (Word j = 1; j < kN; ++j) {
      r.refl_h(j) = static_cast<int>(j % 5) - 2;
      r.refl_k(j) = static_cast<int>((j / 5) % 5) - 2;
      r.refl_l(j) = 1;
      r.refl_batch(j) = 1;
      r.refl_fo2(j) = static_cast<float>(j);
    }
    r.refl_h(kN) = 31;
    r.refl_k(kN) = 20;
    r.refl_l(kN) = 25;
    r.refl_batch(kN) = 1;
    store.allocate(kN, 2);
    store.load_block(2, r);
    store.block(2).fc2[3] = 5.0f;  // stale values are cleared by the next load
    store.load_block(2, r);
  }
  PassBlockStore store;
};

TEST(PassBlockStore, load_copies_the_record_with_its_control_values_and_clears_the_rest) {
  Loaded l;
  const BlockColumns b = l.store.block(2);
  EXPECT_EQ(b.count(), 31);
  EXPECT_EQ(b.refined_count(), 20);
  EXPECT_EQ(b.kept_count(), 25);
  EXPECT_EQ(b.continuation(), 1);
  EXPECT_EQ(b.fo2[6], 7.0f);
  EXPECT_EQ(b.fc2[3], 0.0f);
  EXPECT_EQ(l.store.block(1).count(), 0);
}

TEST(PassBlockStore, partial_structure_factors_follow_the_index_and_its_friedel_sign) {
  Loaded l;
  Tables t;
  const BlockColumns b = l.store.block(2);
  b.h[0] = 1, b.k[0] = 2, b.l[0] = 0;
  b.h[1] = -1, b.k[1] = -2, b.l[1] = 0;
  Word missing = 0;
  attach_partial_structure(b, 2, t.view(), missing);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(b.partial_a[0], 120.5f);
  EXPECT_EQ(b.partial_b[0], 2.0f);
  EXPECT_EQ(b.partial_a[1], 120.5f);
  EXPECT_EQ(b.partial_b[1], -2.0f);
}

TEST(PassBlockStore, missing_partial_structure_factors_are_listed_twenty_times_then_counted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Loaded l;
  Tables t;
  const BlockColumns b = l.store.block(2);
  for (int j = 0; j < 25; ++j) {
    b.h[j] = 3;  // beyond hmax
    b.k[j] = j;
    b.l[j] = 0;
    b.batch[j] = j == 0 ? -12 : 1;
  }
  std::string console;
  units().set_console([&console](std::string_view s) { console.append(s); });
  Word missing = 0;
  attach_partial_structure(b, 25, t.view(), missing);
  EXPECT_EQ(missing, 25);
  EXPECT_NE(console.find(" No partial structure factors A and B for reflection   3   0   0 (twin component 12)\n"),
            std::string::npos);
  EXPECT_NE(console.find("reflection   3  19   0\n"), std::string::npos);
  EXPECT_EQ(console.find("reflection   3  20   0"), std::string::npos);
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        check_missing_partial_structure(missing);
      },
      ::testing::ExitedWithCode(1), framed_message("TERMINATED BECAUSE 25 PARTIAL STRUCTURE FACTORS MISSING"));
  units().reset_console();
}

}  // namespace
}  // namespace kramol::testing
