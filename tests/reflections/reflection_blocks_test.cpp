// Reflection blocks: record boundaries and control words, the refined | test | suppressed order,
// twin groups kept whole across records, and the free-R selection by counting.
#include <gtest/gtest.h>

#include <vector>

#include "core/run_services.hpp"
#include "reflections/reflection_store_fixture.hpp"

namespace kramol {
namespace {

using testing::BlockRecord;
using testing::Reflection;
using testing::StoreFixture;

// The three helpers below differ only in the signs of the last two values: refined +/+, test set
// -/-, suppressed +/-. Those signs are the flags finish_blocks sorts on.
constexpr float kLambda = 0.71073f;

Reflection refined(int h, int batch = 1) { return {h, 0, 1, batch, 10.0f * h, 1.0f, 0.1f, kLambda}; }
Reflection test_set(int h, int batch = 1) { return {h, 0, 1, batch, 10.0f * h, 1.0f, -0.1f, -kLambda}; }
Reflection suppressed(int h, int batch = 1) { return {h, 0, 1, batch, 10.0f * h, 1.0f, 0.1f, -kLambda}; }

// Collects only the h index, which each test uses as the identity of a reflection.
std::vector<int> h_of(const std::vector<Reflection>& r) {
  std::vector<int> out;
  for (const Reflection& x : r) out.push_back(x.h);
  return out;
}

// StoreFixture(624) holds 623 reflections per record. A full record has control word 1 and the
// last record has 0, so 1300 reflections give 623 + 623 + 54.
TEST(ReflectionBlocks, FullBufferAndEndOfDataGiveTheRecordsOfTheProtocol) {
  struct Case {
    int stored;
    std::vector<std::pair<int, int>> records;  // (n, control word)
  };
  const Case cases[] = {
      {0, {{0, 0}}},
      {5, {{5, 0}}},
      {623, {{623, 1}, {0, 0}}},   // the end-of-data store fills the buffer
      {624, {{623, 1}, {1, 0}}},   // the 624th store writes the first record
      {1300, {{623, 1}, {623, 1}, {54, 0}}},
  };
  for (const Case& c : cases) {
    StoreFixture f(624);
    for (int i = 1; i <= c.stored; ++i) f.put(refined(i));
    // The 624th store does not fit, so it writes the first record and leaves one reflection in the
    // buffer.
    if (c.stored == 624) {
      EXPECT_EQ(units().record_count(kUnitScratch8), 1u);
      EXPECT_EQ(run_state.block_fill, 1);
    }
    finish_blocks(f.store);
    const std::vector<BlockRecord> blocks = f.blocks();
    ASSERT_EQ(blocks.size(), c.records.size()) << c.stored;
    EXPECT_EQ(run_state.refl_block_count, static_cast<std::int64_t>(c.records.size()));
    int next_h = 1;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b].n, c.records[b].first) << c.stored << " record " << b;
      EXPECT_EQ(blocks[b].more, c.records[b].second) << c.stored << " record " << b;
      // When every reflection is refined, the refined part and the refined-plus-test part both end
      // at n.
      EXPECT_EQ(blocks[b].n_ref, blocks[b].n);
      EXPECT_EQ(blocks[b].n_test, blocks[b].n);
      for (const Reflection& r : blocks[b].reflections) EXPECT_EQ(r.h, next_h++);
    }
  }
}

TEST(ReflectionBlocks, BlockIsOrderedRefinedThenTestThenSuppressedWithPositiveFlags) {
  StoreFixture f(624);
  f.A.real(kLsNrf) = -1.0f;  // test set flagged by the reading
  for (const Reflection& r : {suppressed(1), refined(2), test_set(3), refined(4), suppressed(5), test_set(6),
                              refined(7)})
    f.put(r);
  finish_blocks(f.store);
  const std::vector<BlockRecord> blocks = f.blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // n_ref ends the refined part and n_test ends the test part, so here refined is 0..2, test is
  // 3..4 and suppressed is 5..6.
  const BlockRecord& b = blocks[0];
  EXPECT_EQ(b.n, 7);
  EXPECT_EQ(b.n_ref, 3);
  EXPECT_EQ(b.n_test, 5);
  std::vector<int> refined_h, test_h, suppressed_h;
  for (int j = 0; j < b.n; ++j) {
    const int h = b.reflections[static_cast<std::size_t>(j)].h;
    (j < b.n_ref ? refined_h : j < b.n_test ? test_h : suppressed_h).push_back(h);
    // After sorting, the signs that carried the flags are made positive again.
    EXPECT_GT(b.reflections[static_cast<std::size_t>(j)].lambda, 0.0f);
    EXPECT_GT(b.reflections[static_cast<std::size_t>(j)].s2, 0.0f);
  }
  // Only which part each reflection is in is checked, not the order inside that part.
  std::sort(refined_h.begin(), refined_h.end());
  std::sort(test_h.begin(), test_h.end());
  std::sort(suppressed_h.begin(), suppressed_h.end());
  EXPECT_EQ(refined_h, (std::vector<int>{2, 4, 7}));
  EXPECT_EQ(test_h, (std::vector<int>{3, 6}));
  EXPECT_EQ(suppressed_h, (std::vector<int>{1, 5}));
}

TEST(ReflectionBlocks, BackPartAlreadyAtTheEndLeavesTheFrontCountRight) {
  StoreFixture f(624);
  // Suppressed reflections already at the end are not moved, and with no test part n_test equals
  // n_ref.
  for (const Reflection& r : {refined(1), refined(2), suppressed(3), suppressed(4)}) f.put(r);
  finish_blocks(f.store);
  const BlockRecord b = f.blocks()[0];
  EXPECT_EQ(h_of(b.reflections), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(b.n_ref, 2);
  EXPECT_EQ(b.n_test, 2);
}

TEST(ReflectionBlocks, TwinGroupWhoseLastMemberIsInTheTestSetMovesWhole) {
  StoreFixture f(624);
  f.A.real(kLsNrf) = -1.0f;
  // A negative batch continues a twin group and a positive one closes it. Here 20/21 is a group
  // whose closing member is in the test set, and 40/41/42 is a group of three refined reflections.
  for (const Reflection& r : {refined(1), refined(20, -2), test_set(21), refined(3), refined(40, -3),
                              refined(41, -2), refined(42), refined(5)})
    f.put(r);
  finish_blocks(f.store);
  const BlockRecord b = f.blocks()[0];
  ASSERT_EQ(b.n, 8);
  EXPECT_EQ(b.n_ref, 6);
  EXPECT_EQ(b.n_test, 8);
  // The test group closes the block, its members consecutive and in their order.
  EXPECT_EQ(b.reflections[6].h, 20);
  EXPECT_EQ(b.reflections[6].batch, -2);
  EXPECT_EQ(b.reflections[7].h, 21);
  EXPECT_EQ(b.reflections[7].batch, 1);
  // The three-member group of the front part stays together.
  const std::vector<int> front = h_of({b.reflections.begin(), b.reflections.begin() + 6});
  const auto at = std::find(front.begin(), front.end(), 40);
  ASSERT_NE(at, front.end());
  // This makes sure at + 1 and at + 2 both lie inside the refined part before they are read.
  ASSERT_LE(at + 2, front.end() - 1);
  EXPECT_EQ(*(at + 1), 41);
  EXPECT_EQ(*(at + 2), 42);
}

TEST(ReflectionBlocks, TwinGroupCutByTheBufferEndIsWrittenWholeInTheNextRecord) {
  StoreFixture f(8);  // seven reflections per block
  for (int i = 1; i <= 6; ++i) f.put(refined(i));
  // The group 70/71/72 would be cut by the seventh slot, so the first record stops after 6 and the
  // group goes into the next record.
  for (const Reflection& r : {refined(70, -3), refined(71, -2), refined(72)}) f.put(r);
  finish_blocks(f.store);
  const std::vector<BlockRecord> blocks = f.blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].n, 6);
  EXPECT_EQ(blocks[0].more, 1);
  EXPECT_EQ(h_of(blocks[1].reflections), (std::vector<int>{70, 71, 72}));
  EXPECT_EQ(blocks[1].reflections[0].batch, -3);
  EXPECT_EQ(blocks[1].reflections[2].batch, 1);
  EXPECT_EQ(blocks[1].more, 0);
}

// Free-R selection by counting with -g g and -m m: the counter starts at m - g.
TEST(ReflectionBlocks, FreeRCountingSelectsEveryGthReflectionAcrossBlocks) {
  struct Case {
    int g, m;
    std::vector<int> selected;
  };
  const Case cases[] = {{10, 0, {10, 20, 30}}, {10, 3, {7, 17, 27}}, {4, 0, {4, 8, 12, 16, 20, 24, 28, 32}}};
  for (const Case& c : cases) {
    // 35 reflections at seven per record make five records, so the counter has to carry over from
    // one record to the next.
    StoreFixture f(8);  // many blocks: the counter runs on across them
    f.A.real(kLsNrf) = static_cast<float>(-c.g);
    // For example, g = 10 and m = 3 start the counter at -7, so reflections 7, 17 and 27 are
    // chosen; with m = 0 it starts at -10, so 10, 20 and 30 are chosen.
    f.store.free_r_counter = static_cast<float>(c.m - c.g);
    for (int i = 1; i <= 35; ++i) f.put(refined(i));
    finish_blocks(f.store);
    std::vector<int> selected;
    for (const BlockRecord& b : f.blocks()) {
      for (int j = b.n_ref; j < b.n_test; ++j) selected.push_back(b.reflections[static_cast<std::size_t>(j)].h);
      // No reflection here is suppressed, so the test part reaches the end of the block.
      EXPECT_EQ(b.n_test, b.n);
    }
    std::sort(selected.begin(), selected.end());
    EXPECT_EQ(selected, c.selected) << "g " << c.g << " m " << c.m;
  }
}

TEST(ReflectionBlocks, FreeRCountingCountsTwinGroupsOnceAndKeepsSuppressedOnesSuppressed) {
  StoreFixture f(624);
  f.A.real(kLsNrf) = -3.0f;
  f.store.free_r_counter = -3.0f;
  for (int g = 1; g <= 6; ++g) {
    // Six two-member groups are counted with g = 3. The third group (30/31) is chosen, while the
    // sixth would be chosen too but stays suppressed because its closing member is suppressed.
    f.put(refined(10 * g, -2));
    f.put(g == 6 ? suppressed(10 * g + 1) : refined(10 * g + 1));
  }
  finish_blocks(f.store);
  const BlockRecord b = f.blocks()[0];
  EXPECT_EQ(b.n, 12);
  // The refined part holds groups 1, 2, 4 and 5, which is eight reflections.
  EXPECT_EQ(b.n_ref, 8);
  EXPECT_EQ(b.n_test, 10);
  EXPECT_EQ(h_of({b.reflections.begin() + 8, b.reflections.begin() + 10}), (std::vector<int>{30, 31}));
  EXPECT_EQ(h_of({b.reflections.begin() + 10, b.reflections.end()}), (std::vector<int>{60, 61}));
}

TEST(ReflectionBlocksDeathTest, DataEndingInsideATwinGroupStopTheRun) {
  struct Case {
    int block_length;
    std::vector<Reflection> data;
  };
  // The first data set ends inside an open group. The second has a group of nine, which cannot fit
  // in a record that holds seven.
  const Case cases[] = {
      {624, {refined(1), refined(2, -2)}},                    // last component negative
      {8, {refined(1, -9), refined(2, -8), refined(3, -7), refined(4, -6), refined(5, -5), refined(6, -4),
           refined(7, -3), refined(8, -2), refined(9)}},      // a group longer than a block
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          StoreFixture f(c.block_length);
          f.console_to_stderr = true;
          for (const Reflection& r : c.data) f.put(r);
          finish_blocks(f.store);
        },
        ::testing::ExitedWithCode(1), "LAST REFLECTION MUST HAVE POSITIVE TWIN COMPONENT NUMBER");
  }
}

}  // namespace
}  // namespace kramol
