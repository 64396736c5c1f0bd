// Final reflection list: records written from the pass block store and read back whole, with the
// control words of an empty block and of the last block; the final sums stored once from the
// thread sums; the LIST 7 lines written in block order; the SWAT note on the listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/workspace.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/final_pass_finishing.hpp"
#include "structure_factors/final_reflection_list.hpp"
#include "structure_factors/pass_block_store.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

constexpr Word kN = 8;  // refl_block_length

class FinalListFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_unit_lst_ = run_state.unit_lst;
    units().close_all();
    units().open_scratch(kUnitScratch2);
    units().create(kUnitFcf, (dir_ / "job.fcf").string());
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    A_.allocate(400);
    aux_.clear();
    A_.real(kExtiSwatG) = kExtiNotGiven;
    A_.real(kSwatU) = kNotGivenNegative;
    ReflectionBuffers& r = buffers_;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(kN);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2, &r.refl_s2, &r.refl_lambda, &r.refl_fc_b,
                          &r.refl_fc_factor}) {
      c->allocate(kN);
    }
  }
  void TearDown() override {
    units().close_all();
    run_state.unit_lst = saved_unit_lst_;
  }
  // Fills block b with `count` reflections as the block worker leaves them after the final pass.
  void fill(PassBlockStore& store, Word b, int count, int refined, int continuation) {
    const BlockColumns c = store.block(b);
    for (int i = 0; i < count; ++i) {
      const float v = static_cast<float>(100 * b + i);
      c.h[i] = static_cast<std::int32_t>(b), c.k[i] = i, c.l[i] = -i;
      c.fo2[i] = v, c.sigma[i] = 0.1f * v, c.s2[i] = 0.01f * (i + 1), c.lambda[i] = v + 0.5f;
      c.fc_b[i] = -v, c.fc2[i] = v + 0.25f, c.fc_factor[i] = 1.0f;
    }
    c.count() = count;
    c.refined_count() = refined;
    c.kept_count() = continuation;
  }
  std::string read_text(const char* name) {
    units().flush_all();
    return testing::read_file(dir_ / name);
  }

  testing::ScratchDir dir_;
  WorkArray A_;
  AuxRecord aux_;
  ReflectionBuffers buffers_;
  int saved_unit_lst_ = 0;
};

TEST_F(FinalListFixture, RecordsReadBackBlockByBlockWithTheirControlWords) {
  PassBlockStore store;
  ASSERT_TRUE(store.allocate(kN, 3));
  fill(store, 1, 3, 2, 1);
  fill(store, 2, 0, 0, 1);  // a block without reflections keeps its place
  fill(store, 3, 1, 1, 0);
  FinalPassCollector collected;
  collected.prepare(2, 3);
  write_final_reflection_list(store, collected, A_, aux_);

  const int expected_count[3] = {3, 0, 1};
  const int expected_refined[3] = {2, 0, 1};
  const int expected_more[3] = {1, 1, 0};
  ReflectionBuffers& r = buffers_;
  for (Word b = 1; b <= 3; ++b) {
    ASSERT_TRUE(read_final_reflection_record(kUnitScratch2, r, kN)) << b;
    EXPECT_EQ(r.refl_h(kN), expected_count[b - 1]);
    EXPECT_EQ(r.refl_k(kN), expected_refined[b - 1]);
    EXPECT_EQ(r.refl_l(kN), expected_more[b - 1]);
    for (int i = 1; i <= expected_count[b - 1]; ++i) {
      const float v = static_cast<float>(100 * b + i - 1);
      EXPECT_EQ(r.refl_h(i), b);
      EXPECT_EQ(r.refl_k(i), i - 1);
      EXPECT_EQ(r.refl_l(i), 1 - i);
      EXPECT_EQ(r.refl_fo2(i), v);
      EXPECT_EQ(r.refl_sigma(i), 0.1f * v);
      EXPECT_EQ(r.refl_s2(i), 0.01f * i);
      EXPECT_EQ(r.refl_lambda(i), v + 0.5f);  // fc_a
      EXPECT_EQ(r.refl_fc_b(i), -v);
      EXPECT_EQ(r.refl_fc2(i), v + 0.25f);
      EXPECT_EQ(r.refl_fc_factor(i), 1.0f);
    }
  }
  EXPECT_FALSE(read_final_reflection_record(kUnitScratch2, r, kN));
  // A reader that rewinds finds the list again from its start.
  units().rewind(kUnitScratch2);
  ASSERT_TRUE(read_final_reflection_record(kUnitScratch2, r, kN));
  EXPECT_EQ(r.refl_h(kN), 3);
}

TEST_F(FinalListFixture, ListReplacesEarlierRecordsOfTheUnit) {
  // Unit 2 held the merge records before; a store without blocks still leaves one empty record.
  const std::vector<std::int32_t> stale(kN, 7);
  for (int i = 0; i < 4; ++i) units().write_record(kUnitScratch2, {record_field(stale.data(), stale.size())});
  PassBlockStore store;
  ASSERT_TRUE(store.allocate(kN, 0));
  FinalPassCollector collected;
  collected.prepare(1, 0);
  write_final_reflection_list(store, collected, A_, aux_);
  EXPECT_EQ(units().record_count(kUnitScratch2), 1u);
  ASSERT_TRUE(read_final_reflection_record(kUnitScratch2, buffers_, kN));
  EXPECT_EQ(buffers_.refl_h(kN), 0);
  EXPECT_EQ(buffers_.refl_l(kN), 0);
  // Buffers shorter than the record are not filled with misplaced arrays.
  units().rewind(kUnitScratch2);
  EXPECT_FALSE(read_final_reflection_record(kUnitScratch2, buffers_, kN + 1));
}

TEST_F(FinalListFixture, SumsOfTheThreadsAreStoredOnceAndTwinLinesKeepBlockOrder) {
  PassBlockStore store;
  ASSERT_TRUE(store.allocate(kN, 3));
  fill(store, 1, 1, 1, 1);
  fill(store, 2, 1, 1, 1);
  fill(store, 3, 1, 1, 0);
  FinalPassCollector collected;
  RealColumn final_pass_sums(kFinalPassSumCount);
  final_pass_sums.fill(3.0f);
  start_final_pass_sums(final_pass_sums, collected, 2, 3);
  for (Word i = 1; i <= kFinalPassSumCount; ++i) EXPECT_EQ(final_pass_sums(i), 0.0f);
  ASSERT_EQ(collected.thread_sums.size(), 2u);
  ASSERT_EQ(collected.twin_lines.size(), 3u);
  // Thread 2 happened to finish block 2 before thread 1 finished block 1 and 3.
  collected.twin_lines[1] = {"2 0 0 20. 2. 20."};
  collected.twin_lines[0] = {"1 0 0 10. 1. 10.", "1 0 1 11. 1. 11."};
  collected.twin_lines[2] = {"3 0 0 30. 3. 30."};
  collected.thread_sums[0].n_obs_gt = 3;
  collected.thread_sums[1].n_obs_gt = 4;
  collected.thread_sums[0].fc2_max = 50.0f;
  collected.thread_sums[1].fc2_max = 80.0f;
  collected.thread_sums[0].pair[static_cast<std::size_t>(kPairOtCountAll - kPairR1Sums)] = 2;
  collected.thread_sums[1].pair[static_cast<std::size_t>(kPairOtCountAll - kPairR1Sums)] = 5;
  collected.thread_sums[1].dfo_sum_gt = 1.5;
  aux_(kDfoSumGt) = 99.0f;  // whatever the word held before, the pass total replaces it
  write_final_reflection_list(store, collected, A_, aux_);

  EXPECT_EQ(read_text("job.fcf"), "1 0 0 10. 1. 10.\n1 0 1 11. 1. 11.\n2 0 0 20. 2. 20.\n3 0 0 30. 3. 30.\n");
  EXPECT_FLOAT_EQ(A_.real(kNObsGt), 7.0f);
  EXPECT_FLOAT_EQ(A_.real(kFc2Max), 80.0f);
  EXPECT_FLOAT_EQ(aux_(kPairOtCountAll), 7.0f);
  EXPECT_FLOAT_EQ(aux_(kDfoSumGt), 1.5f);
  // No SWAT: no note on the listing.
  EXPECT_EQ(read_text("job.lst").find(kSwatFloorNote), std::string::npos);
}

TEST_F(FinalListFixture, ListingNotesTheSwatFloorOfTheFinalPass) {
  A_.real(kExtiSwatG) = 0.8f;
  A_.real(kSwatU) = 2.5f;
  A_.real(kSwatS2Floor) = 0.0123f;
  PassBlockStore store;
  ASSERT_TRUE(store.allocate(kN, 1));
  fill(store, 1, 1, 1, 0);
  FinalPassCollector collected;
  collected.prepare(1, 1);
  write_final_reflection_list(store, collected, A_, aux_);
  EXPECT_NE(read_text("job.lst").find(std::string(kSwatFloorNote) + "  0.01230"), std::string::npos);
}

}  // namespace
}  // namespace kramol
