// Per-thread sums of a structure-factor pass: the agreement sums of the weighting (reflections
// used, Σw·Fo⁴, Σw·Fo²·Fc², Σw·Fc⁴, Σw·Fc²) and the five sums of the classical absolute-structure
// fit, carried in double by each thread without locks and reduced in thread order after the
// parallel loop, so that the totals do not depend on the order in which threads finish.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

struct ThreadPassSums {
  double n_data = 0.0;         // kNData: reflections used
  double sum_w_fo4 = 0.0;      // kSumWFo4: Σ w·Fo⁴
  double sum_w_fo2_fc2 = 0.0;  // kSumWFo2Fc2: Σ w·Fo²·Fc²
  double sum_w_fc4 = 0.0;      // kSumWFc4: Σ w·Fc⁴
  double sum_w_fc2 = 0.0;      // kSumWFc2: Σ w·Fc²
  // s0 = Σu·y, s1 = Σy·v, s2 = Σu², s3 = Σu·v, s4 = Σv² of the final pass.
  std::array<double, 5> abs_structure{};
  // Reflections whose extinction term 1 + g·t was floored (a negative EXTI on strong data).
  std::int64_t extinction_floored = 0;
  // Reflections whose weight denominator was not positive; they get the weight 0.
  std::int64_t zero_weight_denominators = 0;

  void add(const ThreadPassSums& other);
};

// Total of per-thread sums (any type with add()), added in thread order, so that a given thread
// count repeats exactly.
template <class Sums>
Sums reduce_in_thread_order(std::span<const Sums> per_thread) {
  Sums total;
  for (const Sums& t : per_thread) total.add(t);
  return total;
}
inline ThreadPassSums reduce_pass_sums(std::span<const ThreadPassSums> per_thread) {
  return reduce_in_thread_order(per_thread);
}

// Adds the agreement sums to kNData, kSumWFo4, kSumWFo2Fc2, kSumWFc4 and kSumWFc2, each rounded to
// single precision once.
void store_agreement_sums(WorkArray& A, const ThreadPassSums& total);

inline constexpr std::string_view kExtinctionFloorWarning =
    " ** Warning: EXTI correction limited for strong reflections (negative extinction parameter) **";

// Writes the extinction warning to the listing and the console the first time in a run that a
// pass floored the extinction term; later passes stay silent.
void report_pass_warnings(const ThreadPassSums& total);

}  // namespace kramol
