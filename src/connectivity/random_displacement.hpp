// Random displacement of the starting model (WIGL d dU): free coordinates move by up to d A along
// each cell axis and free diagonal displacement parameters scale by 1 +- 2dU (stage 7 of build_connectivity).
#pragma once

#include <cstdint>

#include "core/work_arrays.hpp"

namespace kramol {

// The three linear congruential generators, all seeded alike. States stay within their moduli for
// any seed (64-bit intermediates, negative seeds folded into range).
class WiglGenerators {
 public:
  explicit WiglGenerators(std::int64_t seed) : g1_(seed), g2_(seed), g3_(seed) {}
  float next1() { return step(g1_, 3877, 29573, kModulus1); }
  float next2() { return step(g2_, 3613, 45289, kModulus2); }
  float next3() { return step(g3_, 1366, 150889, kModulus3); }
  static constexpr std::int64_t kModulus1 = 139968, kModulus2 = 214326, kModulus3 = 714025;

 private:
  static float step(std::int64_t& g, std::int64_t a, std::int64_t c, std::int64_t m) {
    // Reduce first so that a·g + c fits in 64 bits whatever the seed.
    const std::int64_t reduced = ((g % m) + m) % m;
    g = (a * reduced + c) % m;
    return static_cast<float>(g) / static_cast<float>(m);
  }
  std::int64_t g1_, g2_, g3_;
};

// The seed: 1; the clock (hundredths of a second since midnight, mod 139968) when min(dU, d) < 0;
// the -m value when -g is 2 or more.
std::int64_t wigl_seed(float d, float wigl_value);

// Stage 7 of build_connectivity: d from kWiglDWork, dU = wigl_value; changes the code words (and, for
// coordinates, the values and the Cartesian words from kAtomCartesian).
void apply_random_displacement(WorkArray& A, float wigl_value);

}  // namespace kramol
