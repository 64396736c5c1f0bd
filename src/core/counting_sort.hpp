// Stable counting sort of an index list by an integer key of the indexed items (reflection
// indices, s classes). Sorting on several keys is one call per key, least significant first.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgCannotAllocateSort = "CANNOT ALLOCATE MEMORY IN SUBROUTINE INSORT";

// out_list(1..n) receives in_list(1..n) ordered by ascending key(in_list(i)); equal keys keep
// their order from in_list. The values of in_list are 1-based indices into key. in_list and
// out_list must not overlap; n <= 0 leaves out_list untouched. Time and memory are linear in n
// plus the key range; a counting array that cannot be allocated stops the run.
// The pointers address element 1 of each list. [INSORT]
void stable_counting_sort(Word n, const std::int32_t* in_list, std::int32_t* out_list, const std::int32_t* key);
void stable_counting_sort(Word n, const IntColumn& in_list, IntColumn& out_list, const IntColumn& key);

}  // namespace kramol
