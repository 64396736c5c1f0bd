// Constraint and hydrogen set-up before the first pass (first layer): parameter values from their
// codes, the default X-H distances of riding hydrogens, and the start of the pass counting.
#include <array>
#include <cmath>

#include "constraints/xh_distances.hpp"
#include "control/free_variables.hpp"
#include "control/run_services.hpp"
#include "include/numeric.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/records.hpp"
#include "include/run_state.hpp"

namespace kramol {

namespace {

// Values that make the first stability test of the pass driver pass.
constexpr float kFirstPrevWr2 = 9.0e9f;
constexpr float kFirstWr2 = 8.0e9f;

bool any_riding_hydrogen(WorkArray& A) {
  const RunState& rs = run_state;
  for (Word q = rs.sfac_last + kSfacWords; q <= rs.atom_last; q += kAtomWords) {
    const auto m = trunc_toward_zero(std::fabs(A.real(q + kAtomAfixWord - 1))) / 10;
    if (is_riding_afix_m(static_cast<int>(m))) return true;
  }
  return false;
}

}  // namespace

bool is_riding_afix_m(int m) { return (m >= 1 && m <= 4) || m == 8 || m == 9 || (m >= 12 && m <= 16); }

std::array<float, kXhEntries> default_xh_distances(bool neutron, float temp_celsius) {
  constexpr std::array<float, kXhEntries> kXray = {0.98f, 0.97f, 0.96f, 0.93f, 0.86f, 0.89f, 1.1f, 0.82f, 0.93f, 0.86f};
  constexpr std::array<float, kXhEntries> kNeutron = {1.1f, 1.09f, 1.06f, 1.08f, 1.01f, 1.03f, 1.2f, 0.98f, 1.08f, 1.01f};
  // A TEMP above 9999 stands for -173 degrees; cold data give slightly longer apparent bonds.
  const float t = temp_celsius > 9999.0f ? -173.0f : temp_celsius;
  const float increment = t < -70.0f ? 0.02f : (t < -20.0f ? 0.01f : 0.0f);
  std::array<float, kXhEntries> d = neutron ? kNeutron : kXray;
  for (float& v : d) v += increment;
  return d;
}

void KM3G(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_h*/,
          IntColumn& /*refl_k*/, IntColumn& /*refl_l*/, IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/,
          RealColumn& /*refl_sigma*/, RealColumn& /*refl_fc2*/, RealColumn& /*refl_s2*/,
          RealColumn& /*refl_lambda*/, RealColumn& /*refl_fc_b*/, WorkArray& A, ColumnArray& /*B*/,
          AuxRecord& aux_param_record) {
  KMTIME(8);
  if (any_riding_hydrogen(A)) {
    const auto d = default_xh_distances(aux_param_record(kNeutFlag) > 0.5f, A.real(kTempCelsius));
    for (Word i = 0; i < kXhEntries; ++i) A.real(kXhDistanceTable + i) = d[static_cast<std::size_t>(i)];
  }
  decode_atom_parameters(A);
  A.real(kPrevWr2) = kFirstPrevWr2;
  A.real(kWr2) = kFirstWr2;
  run_state.cycle_counter = 0;
}

}  // namespace kramol
