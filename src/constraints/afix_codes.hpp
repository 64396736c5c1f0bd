// Reading an atom's AFIX word (mn + 0.1 d, negative while ANIS is pending; AtomView::afix_word):
// the group code m, the idealisation code n and the distance d.
#pragma once

#include <cmath>

#include "core/numeric.hpp"

namespace kramol {

inline int afix_m(float word) { return static_cast<int>(trunc_toward_zero(std::fabs(word) * 0.1f)); }
inline int afix_mn(float word) { return static_cast<int>(trunc_toward_zero(std::fabs(word))); }
inline int afix_n(float word) { return afix_mn(word) % 10; }
// The distance given with AFIX or HFIX; 0.2 or less selects the default.
inline float afix_distance(float word) {
  const float a = std::fabs(word);
  return 10.0f * (a - std::trunc(a));
}

}  // namespace kramol
