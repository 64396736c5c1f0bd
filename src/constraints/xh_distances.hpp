// Default X-H distances of idealised hydrogen atoms, by idealisation code and radiation.
#pragma once

#include <array>

#include "core/afix_codes.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr Word kXhEntries = 10;

// A TEMP above this stands for the given low temperature (degrees Celsius).
inline constexpr float kTempStandInLimit = 9999.0f;
inline constexpr float kTempStandIn = -173.0f;

// The TEMP value in degrees Celsius that the distances use.
inline float effective_temperature(float temp_celsius) {
  return temp_celsius > kTempStandInLimit ? kTempStandIn : temp_celsius;
}

// The ten distances in A for X-ray or neutron data at the TEMP value given in degrees Celsius.
std::array<float, kXhEntries> default_xh_distances(bool neutron, float temp_celsius);

}  // namespace kramol
