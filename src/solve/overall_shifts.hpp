// Shifts of the overall least-squares parameters (scale, free variables, BASF, TDS, ANSC, EXTI or
// SWAT) and the parameter-description list that names every parameter of a full-matrix pass.
#pragma once

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

class ShiftListing;

// Types of `parameter_type_table` stored in `ls_parameter_list` (overall types carry + 0.1).
inline constexpr float kTypeExti = 11.1f;
inline constexpr float kTypeBasf = 12.1f;
inline constexpr float kTypeFvar = 13.1f;
inline constexpr float kTypeOsf = 19.1f;
inline constexpr float kTypeSwat = 24.1f;
inline constexpr float kTypeTds = 27.1f;
inline constexpr float kTypeAnsc = 28.1f;
inline constexpr float kTypeSize = 14.0f;
inline constexpr float kTypeRotX = 15.0f;
inline constexpr float kTypeDist = 18.0f;
inline constexpr float kTypeTors = 21.0f;

// Limits of the overall shifts.
inline constexpr float kMinScaleRatio = 0.5f;
inline constexpr float kBasfLimit = 9.999f;
inline constexpr float kSwatGFactor = 50.0f;
inline constexpr float kSwatUFactor = 1000.0f;
inline constexpr float kInversionTwinCode = 2.2f;

// `ls_parameter_list` of a full-matrix pass: types in B(L .. L+n-1), owners in B(L+n .. L+2n-1).
// Inactive (nothing stored) in conjugate-gradient mode or when column 1 of B has no room.
struct LsParameterList {
  Word base = 0;  // L, 0 when inactive
  Word n = 0;
  void set(ColumnArray& B, Word k, float type, float owner) const {
    if (base == 0 || k < 1 || k > n) return;
    B.real(base + k - 1) = type;
    B.real(base + n + k - 1) = owner;
  }
};

// Standard uncertainty of parameter k from the inverse: sqrt(|V_kk|) x esd_scale.
float parameter_su(const WorkArray& A, const ColumnArray& B, Word n, Word k);

// Before the walk and the overall block of the walk, after solve_normal_equations in a least-squares pass with n
// parameters: sets kOverallScale from the relative scale shift (B(1) becomes the shift of sqrt(k)),
// shifts the free variables, BASF (and the absolute-structure words of an inversion twin), TDS,
// ANSC, EXTI or SWAT g and SWAT U, and in full-matrix mode opens `ls_parameter_list` (advancing
// ls_b_free by 2n) with the overall entries. Each parameter is reported to `listing` when given.
// Returns the list for the atom walk.
LsParameterList apply_overall_shifts(WorkArray& A, ColumnArray& B, AuxRecord& aux, Word n, bool full_matrix,
                                     Word b_length, ShiftListing* listing = nullptr);

}  // namespace kramol
