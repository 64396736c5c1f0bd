// Decoding of free-variable codes into parameter values.
#include "core/free_variables.hpp"

#include <cmath>
#include <string>

#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {

Word free_variable_number(float code) {
  const Word i = trunc_toward_zero(std::fabs(code) * 0.1f - 0.5f);
  return (i < 0 ? 0 : i) + 1;
}

// Worked example: code 21 and free variable 0.3 give s = 0.5, g = 6 and w = 5.3, so (0.3) * (1) =
// 0.3; code -21 gives s = -0.5 and g = -6, so (-0.7) * (-1) = 0.7, that is 1 minus the variable.
float decode_free_variable_code(float code, float fv_m) {
  const float s = (code + 5.0f < 0.0f) ? -0.5f : 0.5f;
  const float g = std::fmod(code + 5.0f, 10.0f);
  const float w = std::fmod(fv_m + 5.0f, 10.0f);
  return (s + w - 5.5f) * (g - 10.0f * s);
}

void decode_atom_parameters(WorkArray& A) {
  const RunState& rs = run_state;
  for (AtomView atom : atom_records(A, rs)) {
    // Isotropic atoms decode only the leading kAtomIsotropicParamCount codes.
    const int last_code = atom.anisotropic() ? kAtomParamCount : kAtomIsotropicParamCount;
    for (int k = 1; k <= last_code; ++k) {
      const float c = atom.code(k);
      // Special-position codes (1e6 and above) are decoded by the constraint set-up, not here.
      if (std::fabs(c) >= kSpecialPositionCodeMin) continue;
      const Word m = free_variable_number(c);
      // Numbers beyond the stored count stop the run instead of reading an unset word.
      if (m > free_variable_count(rs)) fatal_error("UNSET FREE VARIABLE FOR ATOM " + reference_text(atom.name_ref()));
      atom.value(k) = decode_free_variable_code(c, A.real(free_variable_word(m, rs)));
    }
    // Checked after decoding, so an occupancy made negative by a free variable is also caught.
    if (atom.sof() < 0.0f) fatal_error("NEGATIVE OCCUPANCY FOR ATOM " + reference_text(atom.name_ref()));
  }
}

}  // namespace kramol
