// The main-program variables handed to the phases by reference: the array sizes, the thirteen
// reflection buffers, derivative rows, partial-structure-factor tables and small results.
#pragma once

#include <array>

#include "core/layout/aux_record.hpp"
#include "core/element_table.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Sizes fixed once from the command line.
inline constexpr Word kDefaultALength = 5000000;
inline constexpr Word kDefaultBLength = 8000000;
inline constexpr Word kDefaultDerivRowsLength = 24000;
inline constexpr Word kDefaultReflBlockLength = 624;
inline constexpr int kFinalPassSumCount = 5;

// One block of reflections as parallel columns; the last element of refl_h, refl_k and refl_l
// carries block control values, so a block holds refl_block_length - 1 reflections.
struct ReflectionBuffers {
  IntColumn refl_h, refl_k, refl_l, refl_batch;
  RealColumn refl_fo2, refl_sigma, refl_fc2, refl_s2, refl_lambda, refl_fc_b;
  RealColumn refl_extra_a, refl_extra_b, refl_fc_factor;
};

struct Workspace {
  Word a_length = kDefaultALength;
  Word b_length = kDefaultBLength;
  Word deriv_rows_length = kDefaultDerivRowsLength;
  Word refl_block_length = kDefaultReflBlockLength;

  WorkArray A;
  ColumnArray B;
  RealColumn derivative_rows;
  ReflectionBuffers buffers;

  ElementTable element_table;
  AuxRecord aux_param_record;
  int space_group_index = 0;
  float wigl_value = 0.0f;
  RealColumn final_pass_sums{kFinalPassSumCount};

  // Partial structure factors (one unused element each without a .fab file).
  Word fab_hmax = 0, fab_kmax = 0, fab_lmax = 0, fab_base = 1, fab_size = 1;
  RealColumn fab_a_table, fab_b_table;
};

}  // namespace kramol
