// Stable counting sort (stable_counting_sort): count the keys, turn the counts into starting positions, place
// every index at the next free position of its key.
#include "core/counting_sort.hpp"

#include <algorithm>
#include <limits>

#include "core/run_services.hpp"

namespace kramol {

void stable_counting_sort(Word n, const std::int32_t* in_list, std::int32_t* out_list, const std::int32_t* key) {
  if (n <= 0) return;
  const auto key_of = [&](Word i) { return key[in_list[i] - 1]; };
  std::int32_t lo = std::numeric_limits<std::int32_t>::max();
  std::int32_t hi = std::numeric_limits<std::int32_t>::min();
  for (Word i = 0; i < n; ++i) {
    lo = std::min(lo, key_of(i));
    hi = std::max(hi, key_of(i));
  }
  // In 64 bits: keys at both ends of the 32-bit range span more than 2^31 values.
  const Word range = static_cast<Word>(hi) - static_cast<Word>(lo) + 1;
  Column<Word> start;
  if (!start.allocate(range)) fatal_error(kMsgCannotAllocateSort);

  for (Word i = 0; i < n; ++i) ++start(key_of(i) - lo + 1);
  Word before = 0;
  for (Word k = 1; k <= range; ++k) {
    const Word count = start(k);
    start(k) = before;
    before += count;
  }
  for (Word i = 0; i < n; ++i) {
    Word& next = start(key_of(i) - lo + 1);
    out_list[next] = in_list[i];
    ++next;
  }
}

void stable_counting_sort(Word n, const IntColumn& in_list, IntColumn& out_list, const IntColumn& key) {
  if (n <= 0) return;
  stable_counting_sort(n, in_list.data(), out_list.data(), key.data());
}

}  // namespace kramol
