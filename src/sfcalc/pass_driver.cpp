// Per-pass driver (first layer): counts the pass, decides whether it is the final structure-factor
// pass, tests stability, writes the pass heading and zeroes the sums of the pass.
#include <cmath>

#include "control/run_services.hpp"
#include "include/aux_record.hpp"
#include "include/numeric.hpp"
#include "include/param_block.hpp"
#include "include/phases.hpp"
#include "include/run_state.hpp"
#include "include/units.hpp"
#include "sfcalc/hydrogen_placement.hpp"
#include "sfcalc/pass_control.hpp"
#include "sfcalc/result_file.hpp"

namespace kramol {

int final_pass_number(float ls_cycles) { return static_cast<int>(trunc_toward_zero(std::fabs(ls_cycles) + 1.1f)); }

bool is_final_pass(const WorkArray& A) { return run_state.cycle_counter >= final_pass_number(A.real(kLsCycles)); }

void KM3H(Word& a_length, Word& /*b_length*/, Word& /*refl_block_length*/, int& space_group_index,
          Word& /*fab_size*/, Word& /*fab_base*/, Word& /*fab_hmax*/, Word& /*fab_kmax*/, Word& /*fab_lmax*/,
          Word& /*deriv_rows_length*/, IntColumn& /*refl_h*/, IntColumn& /*refl_k*/, IntColumn& /*refl_l*/,
          IntColumn& /*refl_batch*/, RealColumn& /*refl_fo2*/, RealColumn& /*refl_sigma*/,
          RealColumn& /*refl_fc2*/, RealColumn& /*refl_s2*/, RealColumn& /*refl_lambda*/,
          RealColumn& /*refl_fc_b*/, WorkArray& A, ColumnArray& /*B*/, RealColumn& /*derivative_rows*/,
          AuxRecord& aux_param_record, RealColumn& /*fab_a_table*/, RealColumn& /*fab_b_table*/,
          RealColumn& /*final_pass_sums*/, RealColumn& /*refl_extra_a*/, RealColumn& /*refl_extra_b*/,
          RealColumn& /*refl_fc_factor*/) {
  RunState& rs = run_state;
  Units& u = units();
  KMTIME(9);
  const int final_pass = final_pass_number(A.real(kLsCycles));
  rs.cycle_counter += 1;
  if (rs.atom_last < rs.sfac_last) KMERROR("NO ATOMS FOR SFLS");
  const bool final = rs.cycle_counter == final_pass;

  // Steps 10-11: idealised hydrogen positions, then the result file and the PDB file of the pass.
  idealize_hydrogens(A, aux_param_record, a_length, final_pass);
  write_result_file(A, aux_param_record, a_length, space_group_index, final_pass);

  Word n_refined = 0;
  if (!final) {
    // Stability: wR2 may not grow by more than 0.2 from one pass to the next (NaN does not stop).
    if (A.real(kWr2) > A.real(kPrevWr2) + 0.2f) KMERROR("REFINEMENT UNSTABLE");
    u.rewind(kUnitRes);
    if (std::fabs(A.real(kWpdbLevel)) > 0.5f) u.rewind(kUnitPdb);
  }
  A.real(kPrevWr2) = A.real(kWr2);

  const Word a_used = rs.work_top + n_refined <= a_length ? rs.work_top + n_refined : rs.work_top;
  const Word b_used = rs.ls_store_size;
  if (final) {
    u.write(rs.unit_lst,
            "(//' Final Structure Factor Calculation for ',A//' Total number of l.s. parameters =',I6,"
            "'  Maximum ','vector length =',I5,'   Memory required =',2(I7,' /'),I9)",
            rs.title_text, rs.ls_param_total, rs.deriv_chunk_length, rs.string_references.count, a_used, b_used);
  } else if (std::fabs(A.real(kMoreLevel)) > 0.5f) {
    u.write(rs.unit_lst,
            "(//' Least-squares cycle',I4,'   Maximum ','vector length =',I5,'   Memory required =',2(I7,' /'),I9)",
            rs.cycle_counter, rs.deriv_chunk_length, rs.string_references.count, a_used, b_used);
  }

  A.fill_real(kNFreeAll, kNFreeAll + 11, 0.0f);
  A.real(kWfc2Sum) = 0.0f;
  KMTIME(11);
  if (final) {
    A.fill_real(kFreeRSums, kFreeRSums + 4, 0.0f);
    A.fill_real(kGtSums, kGtSums + 4, 0.0f);
    for (Word k = kPairR1Sums; k <= kR1Gt; ++k) aux_param_record(k) = 0.0f;
    // Three blank lines close the instruction part of the result file.
    u.write(kUnitRes, "(A/A/A)", "", " ", " ");
  }
  rs.ls_param_count = n_refined;
}

}  // namespace kramol
