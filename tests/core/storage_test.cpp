// Storage conventions: 1-based cells, integers kept in real words, rounding helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <iterator>

#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/units.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {
namespace {

TEST(Storage, nint_rounds_halves_away_from_zero_trunc_cuts_toward_zero_and_both_saturate) {
  const std::tuple<double, std::int64_t, std::int64_t> cases[] = {
      {2.5, 3, 2}, {-2.5, -3, -2}, {0.49999997, 0, 0}, {-0.5, -1, 0}, {1.9, 2, 1}, {-1.9, -2, -1}, {0.0, 0, 0},
      // x + 0.5 would round up here; and an odd integer beyond 2^52, where halves no longer exist.
      {0.49999999999999994, 0, 0}, {4503599627370497.0, 4503599627370497, 4503599627370497}, {-7.5, -8, -7},
      // Beyond 9.2e18 (and for NaN) both saturate, so that a caller may negate or take the magnitude.
      {9.1e18, 9100000000000000000, 9100000000000000000}, {1e19, 9200000000000000000, 9200000000000000000},
      {-1e38, -9200000000000000000, -9200000000000000000}, {-HUGE_VAL, -9200000000000000000, -9200000000000000000},
      {std::nan(""), 0, 0},
  };
  for (const auto& [x, rounded, cut] : cases) {
    EXPECT_EQ(nint(x), rounded) << x;
    EXPECT_EQ(trunc_toward_zero(x), cut) << x;
  }
}

TEST(Storage, integers_in_real_words_read_back_exactly_up_to_two_to_the_24) {
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{57}, std::int64_t{201}, std::int64_t{65535}, std::int64_t{1000003}, kExactRealLimit - 1}) {
    EXPECT_EQ(decode_int(encode_int(n)), n) << n;
  }
}

TEST(Storage, arrays_are_numbered_from_one_and_columns_are_private_per_thread) {
  WorkArray a(10);
  a.real(1) = 1.5f;
  a.real(10) = 2.5f;
  EXPECT_EQ(*a.real_ptr(1), 1.5f);
  EXPECT_EQ(a.real_ptr(10) - a.real_ptr(1), 9);
  a.integer(5) = 42;
  EXPECT_EQ(a.integer(5), 42);

  ColumnArray b;
  ASSERT_TRUE(b.allocate(4, 3));
  b.real(4, 2) = 7.0f;
  b.real(1, 3) = 8.0f;
  EXPECT_EQ(b.column_ptr(2)[3], 7.0f);
  EXPECT_EQ(b.column_ptr(3)[0], 8.0f);
  EXPECT_EQ(b.real(4), 0.0f);

  EXPECT_EQ(symop_count(201), 1);
  EXPECT_EQ(symop_count(201 + 3 * kSymopWords), 4);
}


TEST(Storage, record_ranges_visit_each_record_of_a_list_once_in_order) {
  WorkArray a(1000);
  RunState rs;
  rs.sfac_last = 300;                   // atoms from word 316
  rs.atom_last = 316 + 2 * kAtomWords;  // three atoms
  for (int i = 0; i < 3; ++i) a.real(316 + i * kAtomWords + kAtomX - 1) = 0.1f * static_cast<float>(i + 1);
  std::vector<Word> bases;
  std::vector<float> xs;
  for (AtomView atom : atom_records(a, rs)) {
    bases.push_back(atom.base());
    xs.push_back(atom.x());
    atom.sof() = 11.0f;  // writes through the view
  }
  EXPECT_EQ(bases, (std::vector<Word>{316, 348, 380}));
  EXPECT_EQ(xs, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(a.real(348 + kAtomSof - 1), 11.0f);
  const WorkArray& c = a;
  EXPECT_EQ(atom_records(c, rs).size(), 3);
  EXPECT_EQ(atom_records(c, rs)[2].base(), 348);
  // The standard algorithms take the range's iterators.
  const auto atoms = atom_records(c, rs);
  const auto second = std::find_if(atoms.begin(), atoms.end(), [](ConstAtomView v) { return v.x() > 0.15f; });
  ASSERT_NE(second, atoms.end());
  EXPECT_EQ((*second).base(), 348);
  EXPECT_EQ(std::count_if(atoms.begin(), atoms.end(), [](ConstAtomView v) { return v.x() > 0.15f; }), 2);
  EXPECT_EQ(std::distance(atoms.begin(), atoms.end()), 3);

  rs.atom_last = rs.sfac_last;  // empty list: the last record lies before the first
  EXPECT_TRUE(atom_records(a, rs).empty());
  for (AtomView atom : atom_records(a, rs)) ADD_FAILURE() << atom.base();
}

TEST(Storage, word_copy_and_clear_touch_exactly_n_words) {
  for (std::int64_t n : {-1, 0, 5}) {
    std::array<std::int32_t, 7> source{11, 12, 13, 14, 15, 16, 17};
    std::array<std::int32_t, 7> copied{-1, -1, -1, -1, -1, -1, -1};
    std::array<float, 7> cleared{1, 1, 1, 1, 1, 1, 1};
    copy_words(source.data() + 1, copied.data() + 1, n);
    zero_words(cleared.data() + 1, n);
    for (std::int64_t i = 0; i < 7; ++i) {
      const bool inside = i >= 1 && i <= n;
      EXPECT_EQ(copied[static_cast<std::size_t>(i)], inside ? source[static_cast<std::size_t>(i)] : -1) << n << ' ' << i;
      EXPECT_EQ(cleared[static_cast<std::size_t>(i)], inside ? 0.0f : 1.0f) << n << ' ' << i;
    }
  }
}

}  // namespace
}  // namespace kramol

namespace kramol {
namespace {

TEST(StorageDeathTest, integers_beyond_the_exact_range_stop_the_run) {
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view t) { std::cerr << t; });
        encode_int(kExactRealLimit);
      },
      ::testing::ExitedWithCode(1), "POINTER OR COUNT TOO LARGE FOR A REAL WORD");
  EXPECT_EXIT(encode_int(-kExactRealLimit - 5), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kramol

// A constant 3x3 matrix copied word by word into A (as the twin law is) must arrive intact; some
// compilers' masked vector stores write a wrong tail for this loop.
namespace {
__attribute__((noinline)) void copy_twin_law(kramol::WorkArray& a) {
  const float law[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) a.real(kramol::kTwinMatrix + i) = law[i];
}
}  // namespace

TEST(Storage, a_constant_matrix_copied_into_A_arrives_intact) {
  kramol::WorkArray a(200);
  copy_twin_law(a);
  const float expected[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(a.real(kramol::kTwinMatrix + i), expected[i]) << "element " << i;
}
