// Free-variable codes: one real that says both how a parameter is refined (freely, fixed, or
// tied to free variable m as p·FV(m) or p·(1 - FV(m))) and what its value is.
#pragma once

#include <cmath>

#include "core/work_arrays.hpp"

namespace kramol {

// Codes from here up are special-position constraints, not free-variable codes.
inline constexpr float kSpecialPositionCodeMin = 1.0e6f;
// Codes of smaller magnitude are free (or, from 10 up, fixed) parameters: the value is the code.
inline constexpr float kFreeVariableCodeMin = 5.0f;

// A code below 5 in magnitude is a freely refined parameter of the atom itself.
inline bool is_free_parameter_code(float c) { return std::fabs(c) < kFreeVariableCodeMin; }
// Uiso codes from -5 to -0.5 make the atom's Uiso ride on the last non-riding atom. One test,
// ends included, for the value, the count, the numbering, the chain rules and the CIF alike.
inline bool is_riding_uiso_code(float c) { return std::fabs(c + 2.75f) <= 2.25f; }

// Number m of the free variable that code c refers to (1 for free and fixed parameters).
Word free_variable_number(float code);

// How code c ties its parameter: 0 free, 1 fixed, m >= 2 tied to free variable m.
inline Word free_variable_tie(float code) { return is_free_parameter_code(code) ? 0 : free_variable_number(code); }
inline bool is_fixed_parameter_code(float code) { return free_variable_tie(code) == 1; }

// A restraint target given as a code 10m + r: m as free_variable_tie has it (below 2 the target is
// the number itself), r, and half the sign of code + 5 (the negative half asks for r (FV(m) - 1)).
struct TargetCode {
  Word m = 0;
  float r = 0.0f;
  float sign_half = 0.5f;
};
inline TargetCode decode_target_code(float code) {
  TargetCode t;
  t.m = free_variable_tie(code);
  t.sign_half = code + 5.0f >= 0.0f ? 0.5f : -0.5f;
  t.r = std::fmod(code + 5.0f, 10.0f) - 10.0f * t.sign_half;
  return t;
}

// Value of code c given FV(m) (the formula of the code; FV(1) is 1.0 after the set-up).
float decode_free_variable_code(float code, float fv_m);

// Writes every atom's parameter values (from kAtomParamValues) from its codes (from
// kAtomParamCodes; the first kAtomIsotropicParamCount for an isotropic atom) and the free-variable list; stops on an unset free variable or a
// negative occupancy.
void decode_atom_parameters(WorkArray& A);

}  // namespace kramol
