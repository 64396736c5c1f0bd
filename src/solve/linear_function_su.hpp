// Standard uncertainty of a quantity that depends linearly (or to first order) on the refined
// parameters, from the inverse normal matrix; and the time of day for the cycle line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "include/work_arrays.hpp"

namespace kramol {

// KMSU: su = sqrt(|cᵀ V c|) x scale over the first m terms (coefficient c_t, parameter number
// q_t), V the packed inverse `ls_inverse` that KMLS leaves in B for the cycle completion. A term
// whose number is not a parameter of this pass (<= 0 for a fixed quantity, or above n) adds
// nothing. Callers pass `esd_scale` A(131) as scale. Valid after KMLS in a full-matrix pass.
void KMSU(std::span<const float> coefficients, std::span<const std::int32_t> numbers, float scale, float& su,
          Word n, Word m, Word b_length, const ColumnArray& B);

// KMTOD: the local time of day as "hh:mm:ss", every field with its leading zero.
void KMTOD(std::string& time_text);

}  // namespace kramol
