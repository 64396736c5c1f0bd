// Default X-H distances of idealised hydrogen atoms.
#include "constraints/xh_distances.hpp"

namespace kramol {

std::array<float, kXhEntries> default_xh_distances(bool neutron, float temp_celsius) {
  constexpr std::array<float, kXhEntries> kXray = {0.98f, 0.97f, 0.96f, 0.93f, 0.86f, 0.89f, 1.1f, 0.82f, 0.93f, 0.86f};
  constexpr std::array<float, kXhEntries> kNeutron = {1.1f, 1.09f, 1.06f, 1.08f, 1.01f, 1.03f, 1.2f, 0.98f, 1.08f, 1.01f};
  // Cold data give slightly longer apparent bonds.
  const float t = effective_temperature(temp_celsius);
  const float increment = t < -70.0f ? 0.02f : (t < -20.0f ? 0.01f : 0.0f);
  std::array<float, kXhEntries> d = neutron ? kNeutron : kXray;
  for (float& v : d) v += increment;
  return d;
}

}  // namespace kramol
