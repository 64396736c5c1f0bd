// Free-variable codes: one real that says both how a parameter is refined (freely, fixed, or
// tied to free variable m as p·FV(m) or p·(1 - FV(m))) and what its value is.
#pragma once

#include "core/work_arrays.hpp"

namespace kramol {

// Codes from here up are special-position constraints, not free-variable codes.
inline constexpr float kSpecialPositionCodeMin = 1.0e6f;
// Codes of smaller magnitude are free (or, from 10 up, fixed) parameters: the value is the code.
inline constexpr float kFreeVariableCodeMin = 5.0f;

// Number m of the free variable that code c refers to (1 for free and fixed parameters).
Word free_variable_number(float code);

// Value of code c given FV(m) (the formula of the code; FV(1) is 1.0 after the set-up).
float decode_free_variable_code(float code, float fv_m);

// Writes every atom's parameter values (from kAtomParamValues) from its codes (from
// kAtomParamCodes; the first kAtomIsotropicParamCount for an isotropic atom) and the free-variable list; stops on an unset free variable or a
// negative occupancy.
void decode_atom_parameters(WorkArray& A);

}  // namespace kramol
