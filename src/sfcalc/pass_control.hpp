// Pass bookkeeping shared by the pass driver and the cycle end.
#pragma once

#include "include/work_arrays.hpp"

namespace kramol {

// Number of the final pass: the least-squares cycles (A(177), signed, + 0.1) plus one.
int final_pass_number(float ls_cycles);

// True when the current pass is the final structure-factor pass.
bool is_final_pass(const WorkArray& A);

}  // namespace kramol
