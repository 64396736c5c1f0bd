// Restraint pass (first layer): turns the agreement sums of the pass into wR2 and the goodness of
// fit; no restraint equations yet.
#include <cmath>

#include "control/run_services.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"

namespace kramol {

void KMAPRS(Word& /*a_length*/, Word& /*b_length*/, Word& /*refl_block_length*/, IntColumn& /*refl_h*/,
            IntColumn& /*refl_k*/, IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/,
            RealColumn& /*refl_sigma*/, RealColumn& /*refl_s2*/, RealColumn& /*refl_lambda*/, WorkArray& A,
            ColumnArray& /*B*/, AuxRecord& /*aux_param_record*/) {
  KMTIME(29);
  KMTIME(13);
  // During the pass A(126) = sum w Fo^4, A(127) = sum w Fo² Fc², A(128) = sum w Fc^4 and
  // A(169) = sum w Fc²; sum w (Fo² - Fc²)² follows from them.
  const double w_fo4 = A.real(kWr2);
  const double w_fo2fc2 = A.real(kGoof);
  const double w_fc4 = A.real(kWdelta2Sum);
  const double w_delta2 = std::max(0.0, w_fo4 - 2.0 * w_fo2fc2 + w_fc4);
  const double n_data = A.real(kNData);
  A.real(kWdelta2Sum) = static_cast<float>(w_delta2);
  A.real(kWr2) = w_fo4 > 0.0 ? static_cast<float>(std::sqrt(w_delta2 / w_fo4)) : 0.0f;
  A.real(kGoof) = n_data > 0.0 ? static_cast<float>(std::sqrt(w_delta2 / n_data)) : 0.0f;
  A.real(kNLsParams) = static_cast<float>(run_state.ls_param_total);
}

}  // namespace kramol
