// The phase routines that the main program calls in a fixed order, one per subsystem step, with
// the arguments of each in the order the main program passes them (all by reference).
#pragma once

#include "include/aux_record.hpp"
#include "include/element_table.hpp"
#include "include/main_variables.hpp"
#include "include/work_arrays.hpp"

namespace kramol {

// Job control and instruction input.
void KMINIT(Word& a_length, WorkArray& A, ElementTable& element_table, AuxRecord& aux_param_record);
// All arguments are non-const references, so the sizes a_length, b_length and refl_block_length
// may be set or changed here. It receives the k and l index columns but not h, together with the
// Fo², sigma and Fc² columns, the element table and wigl_value.
void KMRDINS(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_k,
             IntColumn& refl_l, RealColumn& refl_fo2, RealColumn& refl_sigma, RealColumn& refl_fc2,
             WorkArray& A, ColumnArray& B, ElementTable& element_table, float& wigl_value,
             AuxRecord& aux_param_record);
// Like KMHKL and KM3H, it takes space_group_index by reference after the three sizes. Its only
// reflection columns are the batch, Fo² and Fc² columns.
void KMSETUP(Word& a_length, Word& b_length, Word& refl_block_length, int& space_group_index,
             IntColumn& refl_batch, RealColumn& refl_fo2, RealColumn& refl_fc2, WorkArray& A,
             ColumnArray& B, AuxRecord& aux_param_record);

// Connectivity and restraint set-up.
void KM3D(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_k,
          IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fc2, WorkArray& A,
          ColumnArray& B, float& wigl_value, AuxRecord& aux_param_record);
// Of the reflection columns it takes only h, k and batch: neither l nor any intensity column is
// passed.
void KMREST(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_h,
            IntColumn& refl_k, IntColumn& refl_batch, WorkArray& A, ColumnArray& B,
            AuxRecord& aux_param_record);

// Reflection data.
void KMHKL(Word& a_length, Word& b_length, Word& refl_block_length, int& space_group_index,
           IntColumn& refl_h, IntColumn& refl_k, IntColumn& refl_l, IntColumn& refl_batch,
           RealColumn& refl_fo2, RealColumn& refl_sigma, RealColumn& refl_fc2,
           RealColumn& refl_s2, RealColumn& refl_lambda, WorkArray& A, ColumnArray& B,
           AuxRecord& aux_param_record);

// Constraints and hydrogen placement.
void KM3G(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_h,
          IntColumn& refl_k, IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fo2,
          RealColumn& refl_sigma, RealColumn& refl_fc2, RealColumn& refl_s2,
          RealColumn& refl_lambda, RealColumn& refl_fc_b, WorkArray& A, ColumnArray& B,
          AuxRecord& aux_param_record);

// Structure factors, derivatives and normal equations: one pass.
void KM3H(Word& a_length, Word& b_length, Word& refl_block_length, int& space_group_index,
          Word& fab_size, Word& fab_base, Word& fab_hmax, Word& fab_kmax, Word& fab_lmax,
          Word& deriv_rows_length, IntColumn& refl_h, IntColumn& refl_k, IntColumn& refl_l,
          IntColumn& refl_batch, RealColumn& refl_fo2, RealColumn& refl_sigma,
          RealColumn& refl_fc2, RealColumn& refl_s2, RealColumn& refl_lambda,
          RealColumn& refl_fc_b, WorkArray& A, ColumnArray& B, RealColumn& derivative_rows,
          AuxRecord& aux_param_record, RealColumn& fab_a_table, RealColumn& fab_b_table,
          RealColumn& final_pass_sums, RealColumn& refl_extra_a, RealColumn& refl_extra_b,
          RealColumn& refl_fc_factor);

// Restraints in the normal equations.
void KMAPRS(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_h,
            IntColumn& refl_k, IntColumn& refl_batch, RealColumn& refl_fo2,
            RealColumn& refl_sigma, RealColumn& refl_s2, RealColumn& refl_lambda, WorkArray& A,
            ColumnArray& B, AuxRecord& aux_param_record);

// Least-squares solution and cycle completion.
void KMSH(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_h,
          IntColumn& refl_k, IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fo2,
          RealColumn& refl_sigma, RealColumn& refl_fc2, RealColumn& refl_s2,
          RealColumn& refl_lambda, RealColumn& refl_fc_b, RealColumn& refl_extra_a,
          RealColumn& refl_extra_b, WorkArray& A, ColumnArray& B, AuxRecord& aux_param_record,
          RealColumn& final_pass_sums);

// CIF and final tables.
void KMCIF(Word& a_length, Word& refl_block_length, int& space_group_index,
           IntColumn& refl_batch, WorkArray& A, AuxRecord& aux_param_record);
// Its parameter list matches KMFM's one for one, including the extra A and B columns and the Fc
// factor column before the aux record. The same arguments can therefore be passed to both.
void KMTABLE(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_h,
             IntColumn& refl_k, IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fo2,
             RealColumn& refl_sigma, RealColumn& refl_fc2, RealColumn& refl_s2,
             RealColumn& refl_lambda, RealColumn& refl_fc_b, WorkArray& A, ColumnArray& B,
             RealColumn& refl_extra_a, RealColumn& refl_extra_b, RealColumn& refl_fc_factor,
             AuxRecord& aux_param_record);

// Fourier maps, peaks and reflection lists.
void KMFM(Word& a_length, Word& b_length, Word& refl_block_length, IntColumn& refl_h,
          IntColumn& refl_k, IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fo2,
          RealColumn& refl_sigma, RealColumn& refl_fc2, RealColumn& refl_s2,
          RealColumn& refl_lambda, RealColumn& refl_fc_b, WorkArray& A, ColumnArray& B,
          RealColumn& refl_extra_a, RealColumn& refl_extra_b, RealColumn& refl_fc_factor,
          AuxRecord& aux_param_record);
// Declared [[noreturn]]: the call never returns to its caller, so no code after it in the caller
// runs. Unlike KMFM it takes no s² column and none of the extra or factor columns.
[[noreturn]] void KMFO(Word& a_length, Word& b_length, Word& refl_block_length,
                       IntColumn& refl_h, IntColumn& refl_k, IntColumn& refl_l,
                       IntColumn& refl_batch, RealColumn& refl_fo2, RealColumn& refl_sigma,
                       RealColumn& refl_fc2, RealColumn& refl_lambda, RealColumn& refl_fc_b,
                       WorkArray& A, ColumnArray& B, AuxRecord& aux_param_record);

}  // namespace kramol

namespace kramol {
// Partial structure factors from job.fab, expanded over the symmetry operators into the two
// direct-address tables of the main-program variables.
void read_partial_structure_factors(MainVariables& mv);
}  // namespace kramol
