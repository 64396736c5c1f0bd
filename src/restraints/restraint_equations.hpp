// Restraint equations in the normal equations: merge_sparse_derivatives merges scaled sparse derivative lists into the
// list of one restrained quantity, add_restraint_equation adds one weighted equation (w d dᵀ to the packed matrix and
// -w e d to the right-hand side, or a sparse row of the conjugate-gradient row store).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/work_arrays.hpp"

namespace kramol {

// Entries whose (unscaled) input value or merged sum is this small carry no information.
inline constexpr float kSparseDropLimit = 1.0e-4f;

inline constexpr std::string_view kMsgRestraintStoreFull = "ARRAY B TOO SMALL TO STORE RESTRAINTS";
// A merged derivative list longer than the work arrays it is built in (refl_block_length words).
inline constexpr std::string_view kMsgDerivativeListTooLong = "DERIVATIVE LIST TOO LONG FOR REFLECTION BUFFERS";

// restraint_row_entry of m parameters: [m + 0.1][p_1 + 0.1 .. p_m + 0.1][d_1 √w .. d_m √w].
inline constexpr float kRowWordOffset = 0.1f;
inline Word restraint_row_words(Word m) { return 2 * m + 1; }

// acc += factor × in over the first acc_count entries of the accumulator (0 before the first call
// for a quantity); returns the new count. Inputs below kSparseDropLimit are skipped, sums at or
// below it removed (the last entry moves into their place). `length` bounds the accumulator; a list
// that would grow past it ends the run. [KMSV]
[[nodiscard]] int merge_sparse_derivatives(std::span<float> acc_values, std::span<std::int32_t> acc_numbers,
                                           int acc_count, std::span<const float> in_values,
                                           std::span<const std::int32_t> in_numbers, float factor,
                                           Word length);

// One restraint equation with the derivatives `values` of the parameters `numbers`, weight w and
// error e = calculated - target. row_next > 0 (conjugate gradients) appends a row at row_next
// and advances it; otherwise the packed full matrix of order n receives the equation. A parameter
// number that occurs more than once has its derivatives summed first (an atom on a special
// position, ISOR or SIMU components, SUMP terms), so the equation is w·(Σd)², not a sum of products.
// Ends the run with kMsgRestraintStoreFull when the row and its 0 terminator pass b_length. [KMRB]
void add_restraint_equation(std::span<const float> values, std::span<const std::int32_t> numbers, float weight,
                            float error, Word n, Word& row_next, Word b_length, ColumnArray& B);

}  // namespace kramol
