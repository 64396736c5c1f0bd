// Grouping of DELU/RIGU/SIMU pair records by first atom: the replayed exchange scan gives the
// record order of the scan itself, which fixes the listing and the order of the restraint sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "restraints/pair_grouping.hpp"

namespace kramol {
namespace {

// The scan as the tidying step describes it, rescanning the ungrouped records for each atom.
std::vector<Word> exchange_scan(const std::vector<Word>& first_atoms) {
  const auto count = static_cast<Word>(first_atoms.size());
  std::vector<Word> record(first_atoms.size());
  std::iota(record.begin(), record.end(), Word{0});
  auto key = [&](Word i) { return first_atoms[static_cast<std::size_t>(record[static_cast<std::size_t>(i)])]; };
  for (Word lo = 0; lo < count;) {
    Word smallest = key(lo);
    for (Word i = lo + 1; i < count; ++i) smallest = std::min(smallest, key(i));
    Word g = lo;
    for (Word end = count; g < end;) {
      if (key(g) == smallest) {
        ++g;
      } else {
        --end;
        std::swap(record[static_cast<std::size_t>(g)], record[static_cast<std::size_t>(end)]);
      }
    }
    lo = g;
  }
  return record;
}

TEST(PairGrouping, replay_gives_the_order_of_the_exchange_scan) {
  const std::vector<std::vector<Word>> cases = {
      {},
      {7},
      {3, 3, 3, 3},
      {1, 2, 3, 4, 5},
      {5, 4, 3, 2, 1},
      {1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4},  // one pass written in atom order
      {2, 1, 2, 1, 2, 1, 3, 1, 3},                  // interleaved first atoms
      {1, 3, 5, 1, 2, 4, 2, 3, 1, 5, 4, 4},         // two entries of one pass, concatenated
      {9, 1, 9, 9, 1, 9, 9, 9, 1},
  };
  for (const auto& keys : cases) {
    EXPECT_EQ(exchange_grouping_order(keys), exchange_scan(keys)) << "case of " << keys.size() << " records";
  }
}

TEST(PairGrouping, replay_matches_the_scan_on_random_lists) {
  std::mt19937 random(20261214);
  for (int trial = 0; trial < 400; ++trial) {
    const int count = std::uniform_int_distribution<int>(1, 120)(random);
    const int atoms = std::uniform_int_distribution<int>(1, 40)(random);
    std::vector<Word> keys(static_cast<std::size_t>(count));
    for (Word& k : keys) k = 1 + 32 * std::uniform_int_distribution<int>(0, atoms - 1)(random);
    if (trial % 2 == 1) std::sort(keys.begin(), keys.begin() + count / 2);  // a sorted run, then a mixed one
    ASSERT_EQ(exchange_grouping_order(keys), exchange_scan(keys)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace kramol
