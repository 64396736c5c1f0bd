// Partial structure factors: reading the free-format file and filling the direct-address tables.
#include "reflections/partial_structure_factors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string_view>

#include "core/layout/param_block.hpp"
#include "core/units.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

// The fixture gives every test one symmetry operator, the identity, in the first operator slot of
// a fresh workspace; tests that need a second operator write it into the next slot and move
// run_state.symop_last.
class PartialTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity operator at kFirstSymop, the only one.
    ws_.A.allocate(400);
    SymopView identity(ws_.A, kFirstSymop);
    for (int i = 1; i <= 3; ++i) identity.rotation(i, i) = 1.0f;
    run_state.symop_last = kFirstSymop;
  }
  // run_state is global, so resetting it here stops a symop_last moved by one test from reaching
  // the next.
  void TearDown() override { run_state = RunState{}; }
  Workspace ws_;
};

TEST_F(PartialTables, single_reflection_with_the_identity) {
  // One record, 1 0 0 with A = 1 and B = 0, gives hmax 1 and kmax = lmax = 0; the entry of h k l
  // is h + nh·k + … + fab_base with nh = 2·hmax + 1 = 3, so 1 0 0 lands on 1 + 1 = 2.
  build_partial_tables({{1, 0, 0, 1.0f, 0.0f}}, false, ws_);
  EXPECT_EQ(ws_.fab_hmax, 1);
  EXPECT_EQ(ws_.fab_kmax, 0);
  EXPECT_EQ(ws_.fab_lmax, 0);
  EXPECT_EQ(ws_.fab_base, 1);
  EXPECT_EQ(ws_.fab_size, 4);
  EXPECT_EQ(ws_.fab_a_table(2), 1.0f);
  EXPECT_EQ(ws_.fab_b_table(2), 0.0f);
  // Entries no reflection reaches keep a value above 8e9, which marks them as empty.
  for (Word e : {1, 3, 4}) EXPECT_GT(ws_.fab_a_table(e), 8.0e9f) << e;
}

TEST_F(PartialTables, negative_index_stores_the_friedel_opposite) {
  // The record for -1 0 0 is stored at the entry of 1 0 0, with B negated (2 becomes -2) and A
  // kept.
  build_partial_tables({{-1, 0, 0, 1.0f, 2.0f}}, false, ws_);
  EXPECT_EQ(ws_.fab_a_table(2), 1.0f);
  EXPECT_EQ(ws_.fab_b_table(2), -2.0f);
}

TEST_F(PartialTables, translation_with_phase_pi_negates_both_parts) {
  // Second operator: -x, y + 1/2, -z; for 0 1 0 the phase is pi and the index maps to 0 1 0.
  run_state.symop_last = kFirstSymop + kSymopWords;
  SymopView op(ws_.A, run_state.symop_last);
  op.rotation(1, 1) = -1.0f;
  op.rotation(2, 2) = 1.0f;
  op.rotation(3, 3) = -1.0f;
  op.translation(2) = 0.5f;
  // The rotation maps 0 1 0 onto itself, and the translation gives the phase 2π·(1·0.5) = π, so A
  // = 3 and B = 1 turn into -3 and -1.
  build_partial_tables({{0, 1, 0, 3.0f, 1.0f}}, false, ws_);
  // The second operator writes the same entry last.
  const Word nh = 2 * ws_.fab_hmax + 1;
  // With hmax 0, nh is 1, so 0 1 0 sits one entry past fab_base.
  const Word e = nh * 1 + ws_.fab_base;
  EXPECT_NEAR(ws_.fab_a_table(e), -3.0f, 1e-5f);
  EXPECT_NEAR(ws_.fab_b_table(e), -1.0f, 1e-5f);
}

TEST_F(PartialTables, negative_abin_in_a_noncentrosymmetric_structure_lengthens_the_tables) {
  // With the flag set, a layer of negative l is kept in front of fab_base: h and k each run over
  // -1..1, which gives 3·3 = 9 entries, so fab_base is 10 and the table ends two layers later.
  build_partial_tables({{1, 1, 1, 1.0f, 0.5f}}, true, ws_);
  const Word nhk = 3 * 3;
  EXPECT_EQ(ws_.fab_base, nhk * 1 + 1);
  EXPECT_EQ(ws_.fab_size, 2 * nhk + ws_.fab_base);
  // Nothing is written in front of fab_base by this single record, so every entry there stays
  // empty.
  for (Word e = 1; e < ws_.fab_base; ++e) EXPECT_GT(ws_.fab_a_table(e), 8.0e9f);
}

TEST_F(PartialTables, a_corrupt_record_with_huge_indices_stops_the_run) {
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view text) { std::cerr << text; });
        build_partial_tables({{2000000, 2000000, 2000000, 1.0f, 0.0f}}, false, ws_);
      },
      ::testing::ExitedWithCode(1), "CANNOT ALLOCATE MEMORY FOR PARTIAL STRUCTURE FACTORS");
}

TEST(PartialRecords, free_format_records_continue_across_lines_and_stop_at_000) {
  std::vector<PartialRecord> records;
  // Commas and blanks both separate values, and a record may run over several lines, so the second
  // record is 2 0 0 0.5 0.25; the first 0 0 0 ends the list, and 5 5 5 is never read.
  ASSERT_TRUE(parse_partial_records({"1 2 3 4.5 -1", "2,0,0", " 0.5, 0.25", "0 0 0 0 0", "5 5 5 1 1"}, records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].h, 2);
  EXPECT_EQ(records[1].a, 0.5f);
  EXPECT_EQ(records[1].b, 0.25f);
  records.clear();
  // A token that does not read as a number makes the whole parse fail.
  EXPECT_FALSE(parse_partial_records({"1 2 x 4 5"}, records));
  records.clear();
  // A terminator as the first record gives an empty list, and this still counts as success.
  ASSERT_TRUE(parse_partial_records({"0 0 0 1 1", "1 1 1 1 1"}, records));
  EXPECT_TRUE(records.empty());
}

TEST(PartialRecords, a_number_that_is_no_number_or_out_of_range_is_named_with_its_line) {
  using Kind = PartialRecordError::Kind;
  struct Case {
    std::vector<std::string> lines;
    Kind kind;
    std::size_t line;
    std::string token;
  };
  const std::vector<Case> cases = {
      {{"1 0 0 2 1", "2 0 0 NaN 0"}, Kind::kNotANumber, 2, "NaN"},
      {{"1 0 0 2 1", "2,0,0", "1e39,0"}, Kind::kOutOfRange, 3, "1e39"},    // infinite in single precision
      {{"1 0 0 2 -2e18"}, Kind::kOutOfRange, 1, "-2e18"},                 // its square would overflow
      {{"1 0 0 inf 0"}, Kind::kOutOfRange, 1, "inf"},
      {{"3e9 0 0 1 0"}, Kind::kOutOfRange, 1, "3e9"},                     // not an int index
      {{"1 0 0 2 1", "1 0 x 1 1"}, Kind::kUnreadable, 2, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    std::vector<PartialRecord> records;
    PartialRecordError error;
    // The optional error argument is filled with the kind of fault, its line counted from 1, and
    // the token that caused it.
    EXPECT_FALSE(parse_partial_records(c.lines, records, &error));
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.token, c.token);
  }
  // The largest values in range are kept as they are.
  std::vector<PartialRecord> records;
  // An index of -99 and values of ±1e18 are still in range.
  ASSERT_TRUE(parse_partial_records({"-99 0 0 1e18 -1e18"}, records));
  EXPECT_EQ(records[0].a, 1e18f);
}

}  // namespace
}  // namespace kramol
