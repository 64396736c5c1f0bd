// Stable order of equal keys, sorting on several keys, key ranges and the empty list.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "core/run_services.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/counting_sort.hpp"

namespace kramol {
namespace {

using Ints = std::vector<std::int32_t>;

Ints identity_list(std::size_t n) {
  Ints v(n);
  std::iota(v.begin(), v.end(), 1);
  return v;
}

Ints sorted(const Ints& in, const Ints& key) {
  Ints out(in.size(), -7);
  stable_counting_sort(static_cast<Word>(in.size()), in.data(), out.data(), key.data());
  return out;
}

struct SortCase {
  const char* name;
  Ints key;       // key(i) of index i = 1..n
  Ints in;        // the list to sort
  Ints expected;  // worked out by hand
};

TEST(CountingSort, OrdersByKeyAndKeepsEqualKeysInInputOrder) {
  const std::vector<SortCase> cases = {
      {"worked example", {3, 1, 3, 2}, {1, 2, 3, 4}, {2, 4, 1, 3}},
      {"all keys equal keep the input order", {5, 5, 5, 5}, {3, 1, 4, 2}, {3, 1, 4, 2}},
      {"Friedel halves -1 before +1", {1, -1, 1, -1, 1}, {1, 2, 3, 4, 5}, {2, 4, 1, 3, 5}},
      {"negative, zero and positive", {0, -3, 2, -3, 0, -1}, {1, 2, 3, 4, 5, 6}, {2, 4, 6, 1, 5, 3}},
      // Beyond +-99999, the values the minimum and maximum scans start from.
      {"keys beyond 99999", {100000, -100000, 0, 100000}, {1, 2, 3, 4}, {2, 3, 1, 4}},
      // A narrow range far from zero: the counting array spans hi - lo + 1 keys only.
      {"range far from zero", {2000000001, 2000000000, 2000000001}, {1, 2, 3}, {2, 1, 3}},
      {"single entry", {-42}, {1}, {1}},
      // The list may be a subset of the keyed items, in any order, and may repeat an index.
      {"subset in scrambled order", {9, 4, 7, 4, 1, 8}, {6, 2, 4, 2, 5}, {5, 2, 4, 2, 6}},
  };
  for (const SortCase& c : cases) {
    const Ints in_before = c.in;
    const Ints key_before = c.key;
    EXPECT_EQ(sorted(c.in, c.key), c.expected) << c.name;
    EXPECT_EQ(c.in, in_before) << c.name;
    EXPECT_EQ(c.key, key_before) << c.name;
  }
}

TEST(CountingSort, EmptyListLeavesOutputUntouched) {
  const Ints key = {1, 2};
  const Ints in = {2, 1};
  Ints out = {-7, -7};
  stable_counting_sort(0, in.data(), out.data(), key.data());
  EXPECT_EQ(out, (Ints{-7, -7}));
  stable_counting_sort(-1, in.data(), out.data(), key.data());
  EXPECT_EQ(out, (Ints{-7, -7}));
}

// Reflections 1..8 as (h, k, l); sorted by h, then k, then l they come out in (l, k, h) order.
TEST(CountingSort, SuccessiveKeysLeastSignificantFirstGiveLexicalOrder) {
  IntColumn h(8), k(8), l(8), list(8), work(8);
  const int hkl[8][3] = {{1, 0, 1}, {-1, 2, 0}, {0, 0, 1}, {2, -1, 0},
                         {-1, 0, 1}, {0, 2, 0}, {1, -1, 0}, {0, 0, 1}};
  for (Word i = 1; i <= 8; ++i) {
    h(i) = hkl[i - 1][0];
    k(i) = hkl[i - 1][1];
    l(i) = hkl[i - 1][2];
    list(i) = static_cast<std::int32_t>(i);
  }
  stable_counting_sort(8, list, work, h);
  stable_counting_sort(8, work, list, k);
  stable_counting_sort(8, list, work, l);
  // l = 0: (1,-1,0) 7, (2,-1,0) 4, (-1,2,0) 2, (0,2,0) 6; l = 1: (-1,0,1) 5, (0,0,1) 3 and 8 in
  // their input order, (1,0,1) 1.
  const Ints expected = {7, 4, 2, 6, 5, 3, 8, 1};
  for (Word i = 1; i <= 8; ++i) EXPECT_EQ(work(i), expected[static_cast<std::size_t>(i - 1)]) << i;
}

// A million reflections sorted on four keys as the statistics do, against the library's stable
// sort on the key tuple; also shows that the linear sort handles the large data sets.
TEST(CountingSort, MillionReflectionsOnFourKeysMatchStableLexicalSort) {
  constexpr std::size_t n = 1000000;
  std::mt19937 gen(12345);
  std::uniform_int_distribution<std::int32_t> index(-40, 40), shell(0, 3000);
  Ints h(n), k(n), l(n), s(n);
  for (std::size_t i = 0; i < n; ++i) {
    h[i] = index(gen);
    k[i] = index(gen);
    l[i] = index(gen) / 4;
    s[i] = shell(gen);
  }
  Ints list = identity_list(n), work(n);
  stable_counting_sort(static_cast<Word>(n), list.data(), work.data(), s.data());
  stable_counting_sort(static_cast<Word>(n), work.data(), list.data(), h.data());
  stable_counting_sort(static_cast<Word>(n), list.data(), work.data(), k.data());
  stable_counting_sort(static_cast<Word>(n), work.data(), list.data(), l.data());

  Ints expected = identity_list(n);
  std::stable_sort(expected.begin(), expected.end(), [&](std::int32_t a, std::int32_t b) {
    const auto key = [&](std::int32_t i) {
      const auto j = static_cast<std::size_t>(i - 1);
      return std::make_tuple(l[j], k[j], h[j], s[j]);
    };
    return key(a) < key(b);
  });
  EXPECT_TRUE(list == expected);
}

void limit_address_space(rlim_t bytes) {
  rlimit limit{};
  limit.rlim_cur = bytes;
  limit.rlim_max = bytes;
  setrlimit(RLIMIT_AS, &limit);
}

TEST(CountingSortDeathTest, CountingArrayThatCannotBeAllocatedStopsTheRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit leaves no room for the sanitizer's shadow memory";
#endif
  // Keys 4e9 apart need a 32 GB counting array; the address space is limited to 4 GB.
  const Ints key = {-2000000000, 2000000000};
  const Ints in = {1, 2};
  Ints out(2);
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view text) { std::cerr << text; });
        run_state.job_name = "job";
        run_state.unit_lst = 0;
        limit_address_space(4ULL << 30);
        stable_counting_sort(2, in.data(), out.data(), key.data());
      },
      ::testing::ExitedWithCode(1), "\n \\*\\* CANNOT ALLOCATE MEMORY IN SUBROUTINE INSORT \\*\\*\n");
}

}  // namespace
}  // namespace kramol
