// Standard uncertainty of a quantity that depends linearly (or to first order) on the refined
// parameters, from the inverse normal matrix; and the time of day for the cycle line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/work_arrays.hpp"

namespace kramol {

// sqrt(|cᵀ V c|) x scale over the terms (coefficient c_t, parameter number q_t) that both lists
// hold, V the packed inverse `ls_inverse` that solve_normal_equations leaves in B for the cycle
// completion. A term whose number is not a parameter of this pass (<= 0 for a fixed quantity, or
// above n) adds nothing. Callers pass `esd_scale` (kEsdScale) as scale. Valid after
// solve_normal_equations in a full-matrix pass. [KMSU]
float linear_function_su(std::span<const float> coefficients, std::span<const std::int32_t> numbers,
                         float scale, Word n, const ColumnArray& B);

// The local time of day as "hh:mm:ss", every field with its leading zero. [KMTOD]
std::string time_of_day();

}  // namespace kramol
