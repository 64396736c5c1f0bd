// WIGL: shakes the free coordinates and diagonal displacement parameters of the starting model.
#include "connectivity/random_displacement.hpp"

#include <algorithm>
#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "connectivity/symmetry_equivalents.hpp"

namespace kramol {

namespace {
// A code below this magnitude is a freely refined value; fixed and tied codes are 10 or more.
constexpr float kFreeCodeLimit = 3.5f;
constexpr float kNoShake = 1e-8f;
}  // namespace

std::int64_t wigl_seed(float d, float wigl_value) {
  const RunState& rs = run_state;
  std::int64_t seed = 1;
  if (std::min(wigl_value, d) < 0.0f) {
    seed = nint(100.0 * read_local_clock().seconds_of_day) % WiglGenerators::kModulus1;
  }
  // A free-R group run repeats its displacement.
  if (rs.refl_group_count >= 2) seed = rs.refl_group_current;
  return seed;
}

void apply_random_displacement(WorkArray& A, float wigl_value) {
  const RunState& rs = run_state;
  const AtomClasses classes(rs);
  const float d = A.real(kWiglDWork);
  const float du = wigl_value;
  WiglGenerators gen(wigl_seed(d, du));
  auto shaken = [&](const AtomView& atom) {
    return !classes.hydrogen_type(atom.sfac_record()) && trunc_toward_zero(atom.word(kAtomGroupWord)) == 0;
  };

  if (std::abs(d) >= kNoShake) {
    for (const AtomView atom : atom_records(A, rs)) {
      if (!shaken(atom)) continue;
      // Every moved atom takes one value of each generator, used or not.
      const float u[3] = {gen.next1(), gen.next2(), gen.next3()};
      float xyz[3];
      for (int k = 0; k < 3; ++k) {
        float& code = atom.code(k + 1);
        float& value = atom.value(k + 1);
        if (std::abs(code) < kFreeCodeLimit) {
          code = code + (u[k] - 0.5f) * 2.0f * d / ConstCellWords(A).edge(k);
          value = code;
        }
        xyz[k] = value;
      }
      set_atom_cartesian(atom, to_cartesian(A, xyz[0], xyz[1], xyz[2]));
    }
  }

  if (std::abs(du) >= kNoShake) {
    for (const AtomView atom : atom_records(A, rs)) {
      if (!shaken(atom)) continue;
      auto scale = [&](float& code, float u) { code = code * (1.0f + 4.0f * du * (u - 0.5f)); };
      float& u11 = atom.word(kAtomCodeU11);
      if (std::abs(u11) < kFreeCodeLimit) scale(u11, gen.next1());
      if (!atom.anisotropic()) continue;
      float& u22 = atom.word(kAtomCodeU11 + 1);
      if (std::abs(u22) < kFreeCodeLimit) scale(u22, gen.next2());
      float& u33 = atom.word(kAtomCodeU11 + 2);
      if (std::abs(u33) < kFreeCodeLimit) scale(u33, gen.next3());
    }
  }
}

}  // namespace kramol
