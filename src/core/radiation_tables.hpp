// Scattering data beyond the element table: f', f'' and absorption for Ga K-alpha (1.3414 Å) and
// In K-alpha (0.5136 Å), and the neutron scattering length and absorption value of every element.
// Rows are numbered as in element_table.hpp: Z = 1..98, then deuterium in row 99.
#pragma once

#include <array>

#include "core/element_table.hpp"

namespace kramol {

inline constexpr float kGaKalphaWavelength = 1.3414f;  // Å
inline constexpr float kInKalphaWavelength = 0.5136f;  // Å

struct DispersionRow {
  float fp;   // f' (electrons)
  float fdp;  // f'' (electrons)
  float mu;   // absorption cross-section per atom (barn)
};

struct NeutronRow {
  float scattering_length;  // bound coherent scattering length (fm)
  // The value the neutron listing prints as the absorption coefficient: the bound coherent
  // cross-section of the same compilation (barn), which is what its reference rows hold.
  float absorption;
};

// Row r of each table at index r - 1.
extern const std::array<DispersionRow, kElementRows> kGaKalphaDispersion;
extern const std::array<DispersionRow, kElementRows> kInKalphaDispersion;
extern const std::array<NeutronRow, kElementRows> kNeutronData;

}  // namespace kramol
