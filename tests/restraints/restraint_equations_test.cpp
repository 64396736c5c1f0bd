// Restraint equations: merging of sparse derivative lists (merge_sparse_derivatives) and one weighted equation in the
// packed full matrix or the conjugate-gradient row store (add_restraint_equation), checked against hand values.
#include "restraints/restraint_equations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "solve/conjugate_gradients.hpp"

namespace kramol {
namespace {

// Three parameters give a packed layout of n(n+3)/2 = 9 words: words 1 to 3 hold the right-hand
// side and words 4 to 9 hold the upper triangle of the matrix.
constexpr Word kN = 3;
// Word count handed to the function as the end of B; the overflow test places rows just below it.
constexpr Word kBLength = 200;

// Each test gets a fresh B of kBLength words, and the checks of untouched words rely on those
// words starting at zero.
class RestraintEquationTest : public ::testing::Test {
 protected:
  void SetUp() override { B.allocate(kBLength, 1); }
  // Passes the fixed n and B length, so tests vary only the derivatives, weight, error and row
  // pointer. A row_next of 0 selects the full matrix, while a start at the row store selects
  // conjugate-gradient rows.
  void add(const std::vector<float>& d, const std::vector<std::int32_t>& p, float w, float e, Word& row_next) {
    add_restraint_equation(d, p, w, e, kN, row_next, kBLength, B);
  }
  ColumnArray B;
};

// n = 3, parameters (1, 3), d = (2, -1), w = 0.5, e = 0.1: rhs -w e d = (-0.1, 0, 0.05); matrix
// w d dᵀ = 2 at (1,1), -1 at (1,3), 0.5 at (3,3), in words 4, 6 and 9 of the packed triangle.
TEST_F(RestraintEquationTest, full_matrix_receives_weighted_outer_product_and_rhs) {
  // Zero selects full-matrix mode, and that mode leaves the pointer at zero.
  Word row_next = 0;
  add({2.0f, -1.0f}, {1, 3}, 0.5f, 0.1f, row_next);
  EXPECT_EQ(ls_matrix_word(kN, 1, 1), 4);
  EXPECT_EQ(ls_matrix_word(kN, 1, 3), 6);
  EXPECT_EQ(ls_matrix_word(kN, 3, 3), 9);
  // The triangle runs row by row: (1,1), (1,2), (1,3), (2,2), (2,3), (3,3) fill words 4 to 9. Word
  // 10 lies past the packed matrix and must stay zero.
  const std::vector<float> expected = {-0.1f, 0.0f, 0.05f, 2.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.5f, 0.0f};
  for (Word k = 1; k <= static_cast<Word>(expected.size()); ++k) EXPECT_FLOAT_EQ(B.real(k), expected[k - 1]) << k;
  EXPECT_EQ(row_next, 0);
}

TEST_F(RestraintEquationTest, conjugate_gradient_row_holds_count_numbers_and_root_weighted_values) {
  // Rows start at this word, and the right-hand side words 1 to n are still updated in this mode.
  const Word store = restraint_row_store_word(kN);
  Word row_next = store;
  add({2.0f, -1.0f}, {1, 3}, 0.5f, 0.1f, row_next);
  EXPECT_FLOAT_EQ(B.real(1), -0.1f);
  EXPECT_FLOAT_EQ(B.real(3), 0.05f);
  // A row is a count word of m + 0.1 (2 entries give 2.1), then each parameter number + 0.1, then
  // each √w·d, then a zero end word.
  EXPECT_FLOAT_EQ(B.real(store), 2.1f);
  EXPECT_FLOAT_EQ(B.real(store + 1), 1.1f);
  EXPECT_FLOAT_EQ(B.real(store + 2), 3.1f);
  EXPECT_NEAR(B.real(store + 3), 2.0 * std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(B.real(store + 4), -std::sqrt(0.5), 1e-6);
  EXPECT_EQ(B.real(store + 5), 0.0f);
  // The pointer stops on the end word, so the next row starts by overwriting it.
  EXPECT_EQ(row_next, store + 5);
  // The matrix words (here the diagonal of conjugate gradients) are untouched.
  for (Word k = kN + 1; k < store; ++k) EXPECT_EQ(B.real(k), 0.0f) << k;
}

TEST_F(RestraintEquationTest, successive_rows_follow_each_other_with_one_end_word) {
  const Word store = restraint_row_store_word(kN);
  Word row_next = store;
  add({1.0f, 1.0f}, {1, 2}, 1.0f, 0.0f, row_next);
  // The 7 stands in the word where the next row's count will go, so the check shows that the count
  // replaces it.
  B.real(store + 5) = 7.0f;  // stale word: the next row's count overwrites the end mark
  add({1.0f}, {3}, 1.0f, 0.0f, row_next);
  // The second row has one entry: count 1.1, parameter 3.1, value √1·1 = 1, then the end mark at
  // store + 8.
  EXPECT_FLOAT_EQ(B.real(store + 5), 1.1f);
  EXPECT_FLOAT_EQ(B.real(store + 6), 3.1f);
  EXPECT_FLOAT_EQ(B.real(store + 7), 1.0f);
  EXPECT_EQ(B.real(store + 8), 0.0f);
  EXPECT_EQ(row_next, store + 8);
}

// A parameter repeated in a list (an atom on a special position, SUMP terms) enters as the sum of
// its derivatives: w (1 + 1)² = 4 on the diagonal, not 1 + 1 + 1.
TEST_F(RestraintEquationTest, repeated_parameter_is_merged_in_both_modes) {
  Word row_next = 0;
  // Parameter 2 merges to a derivative of 2, and parameter 1 keeps 0.5. With w = e = 1: rhs(2) =
  // -2, (1,2) = 0.5·2 = 1, and (1,1) = 0.25.
  add({1.0f, 1.0f, 0.5f}, {2, 2, 1}, 1.0f, 1.0f, row_next);
  EXPECT_FLOAT_EQ(B.real(ls_matrix_word(kN, 2, 2)), 4.0f);
  EXPECT_FLOAT_EQ(B.real(ls_matrix_word(kN, 1, 2)), 1.0f);
  EXPECT_FLOAT_EQ(B.real(ls_matrix_word(kN, 1, 1)), 0.25f);
  EXPECT_FLOAT_EQ(B.real(2), -2.0f);

  ColumnArray cg;
  cg.allocate(kBLength, 1);
  const Word store = restraint_row_store_word(kN);
  row_next = store;
  const std::vector<float> values{1.0f, 1.0f, 0.5f};
  const std::vector<std::int32_t> numbers{2, 2, 1};
  add_restraint_equation(values, numbers, 1.0f, 1.0f, kN, row_next, kBLength, cg);
  // The merged list has two entries, and parameter 2 keeps the first place with value √1·2 = 2.
  EXPECT_FLOAT_EQ(cg.real(store), 2.1f);
  EXPECT_FLOAT_EQ(cg.real(store + 1), 2.1f);
  EXPECT_FLOAT_EQ(cg.real(store + 3), 2.0f);
  EXPECT_EQ(row_next, store + 5);
  EXPECT_FLOAT_EQ(cg.real(2), -2.0f);
}

TEST_F(RestraintEquationTest, empty_list_and_cancelling_repeats_change_nothing) {
  Word row_next = restraint_row_store_word(kN);
  // An empty list writes nothing. The pair +1, -1 on parameter 2 merges to zero and is dropped, so
  // no row or end word appears.
  add({}, {}, 1.0f, 1.0f, row_next);
  add({1.0f, -1.0f}, {2, 2}, 1.0f, 1.0f, row_next);
  EXPECT_EQ(row_next, restraint_row_store_word(kN));
  for (Word k = 1; k <= kBLength; ++k) ASSERT_EQ(B.real(k), 0.0f) << k;
}

// The row store test counts the 0 word that ends the store: a row of m = 2 at r needs
// r + 5 <= b_length.
TEST(RestraintEquationDeathTest, row_store_overflow_stops_and_a_row_with_room_for_its_end_fits) {
  ColumnArray B;
  B.allocate(kBLength, 1);
  const std::vector<float> values{1.0f, 2.0f};
  const std::vector<std::int32_t> numbers{1, 2};
  // Starting at 195: count at 195, numbers at 196 and 197, values at 198 and 199, and the end word
  // at 200 = kBLength, which still fits.
  Word row_next = kBLength - 5;
  add_restraint_equation(values, numbers, 1.0f, 0.0f, kN, row_next, kBLength, B);
  EXPECT_EQ(row_next, kBLength);
  EXPECT_EQ(B.real(kBLength), 0.0f);
  // The death test runs in a child process, and the console is sent to stderr so its message can
  // be matched. A row started at 196 would need its end word at 201, past kBLength.
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        run_state.unit_lst = 0;
        Word r = kBLength - 4;
        add_restraint_equation(values, numbers, 1.0f, 0.0f, kN, r, kBLength, B);
      },
      ::testing::ExitedWithCode(1), "\n \\*\\* ARRAY B TOO SMALL TO STORE RESTRAINTS \\*\\*\n");
}

// An accumulated list, an input list scaled by factor, and the expected list in storage order.
struct SparseMergeCase {
  const char* name;
  std::vector<float> acc_values;
  std::vector<std::int32_t> acc_numbers;
  std::vector<float> in_values;
  std::vector<std::int32_t> in_numbers;
  float factor;
  std::vector<float> want_values;
  std::vector<std::int32_t> want_numbers;
};

TEST(SparseMerge, merges_scales_and_drops_small_entries) {
  // The input is tested before scaling, so 0.99e-4 is skipped even though it would reach 0.0099
  // after scaling. A merged sum of magnitude 1e-4 is removed, and a removal moves the last entry
  // into the freed slot: 5, 6, 7 become 7, 6.
  const std::vector<SparseMergeCase> cases = {
      {"appends_and_scales", {}, {}, {1.0f, -2.0f}, {4, 7}, 0.5f, {0.5f, -1.0f}, {4, 7}},
      {"merges_same_parameter", {1.0f}, {7}, {2.0f}, {7}, 1.0f, {3.0f}, {7}},
      {"factor_zero_removes_only_new_entries", {1.0f}, {3}, {2.0f, 5.0f}, {3, 8}, 0.0f, {1.0f}, {3}},
      {"cancelling_sum_moves_last_entry_into_its_place", {1.0f, 2.0f, 3.0f}, {5, 6, 7}, {-1.0f}, {5}, 1.0f,
       {3.0f, 2.0f}, {7, 6}},
      {"input_exactly_at_limit_is_merged", {}, {}, {1.0e-4f}, {2}, 2.0f, {2.0e-4f}, {2}},
      {"input_below_limit_is_skipped", {}, {}, {0.99e-4f}, {2}, 100.0f, {}, {}},
      {"sum_exactly_at_limit_is_removed", {}, {}, {1.0e-4f}, {2}, 1.0f, {}, {}},
  };
  for (const SparseMergeCase& c : cases) {
    // Both arrays have capacity 8, matching the last argument of the merge.
    std::vector<float> values(8, 0.0f);
    std::vector<std::int32_t> numbers(8, 0);
    int count = static_cast<int>(c.acc_values.size());
    for (std::size_t i = 0; i < c.acc_values.size(); ++i) {
      values[i] = c.acc_values[i];
      numbers[i] = c.acc_numbers[i];
    }
    // The call returns the new entry count, which covers both appended and removed entries.
    count = merge_sparse_derivatives(values, numbers, count, c.in_values, c.in_numbers, c.factor, 8);
    ASSERT_EQ(count, static_cast<int>(c.want_values.size())) << c.name;
    for (std::size_t i = 0; i < c.want_values.size(); ++i) {
      EXPECT_FLOAT_EQ(values[i], c.want_values[i]) << c.name;
      EXPECT_EQ(numbers[i], c.want_numbers[i]) << c.name;
    }
  }
}

}  // namespace
}  // namespace kramol
