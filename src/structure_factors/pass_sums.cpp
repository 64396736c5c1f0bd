// Reduction and storing of the per-thread sums of a structure-factor pass.
#include "structure_factors/pass_sums.hpp"

#include <atomic>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

// The fields are added one by one, and abs_structure element by element. The rounding of the total
// therefore follows the order of the calls.
void ThreadPassSums::add(const ThreadPassSums& other) {
  n_data += other.n_data;
  sum_w_fo4 += other.sum_w_fo4;
  sum_w_fo2_fc2 += other.sum_w_fo2_fc2;
  sum_w_fc4 += other.sum_w_fc4;
  sum_w_fc2 += other.sum_w_fc2;
  for (std::size_t k = 0; k < abs_structure.size(); ++k) abs_structure[k] += other.abs_structure[k];
  extinction_floored += other.extinction_floored;
  zero_weight_denominators += other.zero_weight_denominators;
}

void store_agreement_sums(WorkArray& A, const ThreadPassSums& total) {
  // Each double sum is added to the word's present value in double and rounded to float once. The
  // word therefore accumulates rather than being overwritten.
  const auto add_once = [&A](Word word, double sum) {
    A.real(word) = static_cast<float>(static_cast<double>(A.real(word)) + sum);
  };
  add_once(kNData, total.n_data);
  add_once(kSumWFo4, total.sum_w_fo4);
  add_once(kSumWFo2Fc2, total.sum_w_fo2_fc2);
  add_once(kSumWFc4, total.sum_w_fc4);
  add_once(kSumWFc2, total.sum_w_fc2);
}

void report_pass_warnings(const ThreadPassSums& total) {
  static std::atomic<bool> extinction_warned{false};
  // exchange(true) returns false only for the first caller, so the warning appears once per
  // process, even when passes run at the same time.
  if (total.extinction_floored > 0 && !extinction_warned.exchange(true)) {
    for (int unit : {run_state.unit_lst, kUnitConsole}) {
      // Units numbered 0 or below are skipped.
      if (unit > 0) units().write(unit, "(/A/)", kExtinctionFloorWarning);
    }
    flush_console();
  }
}

}  // namespace kramol
