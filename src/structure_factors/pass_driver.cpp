// Per-pass driver run_refinement_pass: counts the pass and decides whether it is a least-squares cycle or the final
// structure-factor calculation, prepares the atom model of the pass (BLOC selection, EXYZ and EADP
// links, decoding and numbering of the parameters), idealises the hydrogens, writes the result and
// PDB files, sizes the least-squares storage, loads every reflection block into memory with its
// partial structure factors, runs the parallel block loop and leaves the hand-over words.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/phases.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/block_loop.hpp"
#include "structure_factors/final_reflection_list.hpp"
#include "constraints/hydrogen_placement.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_block_store.hpp"
#include "structure_factors/pass_control.hpp"
#include "output/result_file.hpp"

namespace kramol {

namespace {

// Time-profile phases switched by the driver.

// wR2 may grow by at most this much from one pass to the next.
constexpr float kUnstableRise = 0.2f;

// Reads the reflection_scratch records into the eight buffers and copies each into its column of
// the store (fc_b, Fc², the partial structure factors and fc_factor stay 0 from the allocation).
// With ABIN the partial structure factors are attached: to the refined reflections of a block in a
// least-squares pass, to every reflection in the final pass, whose list carries them all.
void load_reflection_blocks(PassBlockStore& store, bool final, bool with_partials,
                            const PartialStructureTables& tables, IntColumn& refl_batch, IntColumn& refl_h,
                            IntColumn& refl_k, IntColumn& refl_l, RealColumn& refl_fo2, RealColumn& refl_sigma,
                            RealColumn& refl_s2, RealColumn& refl_lambda) {
  Units& u = units();
  const Word N = store.block_length();
  const auto n = static_cast<std::size_t>(N);
  u.rewind(kUnitScratch8);
  Word missing = 0;
  for (Word b = 1; b <= store.block_count(); ++b) {
    // A record short of the count leaves its block empty (count 0): nothing is computed for it.
    if (!u.read_record(kUnitScratch8,
                       {record_field_out(refl_batch.data(), n), record_field_out(refl_h.data(), n),
                        record_field_out(refl_k.data(), n), record_field_out(refl_l.data(), n),
                        record_field_out(refl_fo2.data(), n), record_field_out(refl_sigma.data(), n),
                        record_field_out(refl_s2.data(), n), record_field_out(refl_lambda.data(), n)})) {
      break;
    }
    const BlockColumns c = store.block(b);
    std::copy_n(refl_batch.data(), N, c.batch);
    std::copy_n(refl_h.data(), N, c.h);
    std::copy_n(refl_k.data(), N, c.k);
    std::copy_n(refl_l.data(), N, c.l);
    std::copy_n(refl_fo2.data(), N, c.fo2);
    std::copy_n(refl_sigma.data(), N, c.sigma);
    std::copy_n(refl_s2.data(), N, c.s2);
    std::copy_n(refl_lambda.data(), N, c.lambda);
    if (with_partials) {
      const int looked_up = std::clamp<int>(final ? c.count() : c.refined_count(), 0, static_cast<int>(N - 1));
      attach_partial_structure(c, looked_up, tables, missing);
    }
  }
  u.rewind(kUnitScratch8);
  check_missing_partial_structure(missing);
}

}  // namespace

int final_pass_number(float ls_cycles) { return static_cast<int>(trunc_toward_zero(std::fabs(ls_cycles) + 1.1f)); }

bool is_final_pass(const WorkArray& A) { return run_state.cycle_counter >= final_pass_number(A.real(kLsCycles)); }

float first_twin_fraction(const WorkArray& A) {
  const RunState& rs = run_state;
  float f = 1.0f;
  for (Word k = rs.restr_end + 1; k <= rs.basf_last; ++k) f -= A.real(k);
  return f;
}

void follow_symmetry_equivalents(WorkArray& A) {
  const RunState& rs = run_state;
  const Word first_atom = rs.sfac_last + kSfacWords;
  for (Word r = rs.fvar_last + 1; r <= rs.symequiv_last; r += kSymequivWords) {
    const Word o = trunc_toward_zero(A.real(r + kSymequivSourceAtom - 1));
    // A record whose source is not an atom record keeps its position.
    if (o < first_atom || o > rs.atom_last || (o - first_atom) % kAtomWords != 0) continue;
    const float x = A.real(o + kAtomX - 1), y = A.real(o + kAtomY - 1), z = A.real(o + kAtomZ - 1);
    for (Word i = 0; i < 3; ++i) {
      const Word row = r + kSymequivRotation - 1 + 3 * i;
      A.real(r + kSymequivX - 1 + i) =
          A.real(row) * x + A.real(row + 1) * y + A.real(row + 2) * z + A.real(r + kSymequivTranslation - 1 + i);
    }
  }
}

void run_refinement_pass(Workspace& ws) {
  Word& a_length = ws.a_length;
  Word& b_length = ws.b_length;
  Word& refl_block_length = ws.refl_block_length;
  int& space_group_index = ws.space_group_index;
  Word& fab_base = ws.fab_base;
  Word& fab_hmax = ws.fab_hmax;
  Word& fab_kmax = ws.fab_kmax;
  Word& fab_lmax = ws.fab_lmax;
  Word& deriv_rows_length = ws.deriv_rows_length;
  IntColumn& refl_h = ws.buffers.refl_h;
  IntColumn& refl_k = ws.buffers.refl_k;
  IntColumn& refl_l = ws.buffers.refl_l;
  IntColumn& refl_batch = ws.buffers.refl_batch;
  RealColumn& refl_fo2 = ws.buffers.refl_fo2;
  RealColumn& refl_sigma = ws.buffers.refl_sigma;
  RealColumn& refl_s2 = ws.buffers.refl_s2;
  RealColumn& refl_lambda = ws.buffers.refl_lambda;
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RealColumn& fab_a_table = ws.fab_a_table;
  RealColumn& fab_b_table = ws.fab_b_table;
  RealColumn& final_pass_sums = ws.final_pass_sums;
  RunState& rs = run_state;
  Units& u = units();

  // Every reflection block of the pass is held in memory; the store lives until the call ends.
  PassBlockStore store;
  if (!store.allocate(refl_block_length, static_cast<Word>(std::max<std::int64_t>(0, rs.refl_block_count)))) {
    // Ends at once like the other memory failures of the run, with the failure status.
    u.write(kUnitConsole, "(/A)", kTooMuchData);
    flush_console();
    end_program(1);
  }

  // The pass and its kind.
  switch_phase(TimePhase::kSetUpLeastSquares);
  const int final_pass = final_pass_number(A.real(kLsCycles));
  const int anis_delay = anisotropy_delay(A);
  rs.cycle_counter += 1;
  if (rs.atom_last < rs.sfac_last) fatal_error(kMsgNoAtomsForSfls);
  const bool final = rs.cycle_counter == final_pass;

  // The atom model of the pass: what is refined, links, twin fraction, values and numbering.
  const int type_switch = select_pass_parameters(A, rs.cycle_counter, final);
  link_exyz_eadp(A);
  if (aux_param_record(kNeutFlag) >= 0.5f) neutron_riding_check(A);
  A.real(kTwinFrac1) = first_twin_fraction(A);
  const PassNumbering numbering = number_pass_parameters(A, aux_param_record, rs.cycle_counter, anis_delay);

  // Symmetry equivalents follow the new coordinates; hydrogens; result and PDB files.
  follow_symmetry_equivalents(A);
  idealize_hydrogens(A, aux_param_record, a_length, final_pass);
  A.real(kBlocTypeSwitch) = static_cast<float>(type_switch);
  write_result_file(A, aux_param_record, a_length, space_group_index, final_pass);

  // Stability, and the files of a cycle are rewritten by the next pass.
  Word n = numbering.n;
  if (!final) {
    // A NaN comparison does not stop the run.
    if (A.real(kWr2) > A.real(kPrevWr2) + kUnstableRise) fatal_error(kMsgRefinementUnstable);
    u.rewind(kUnitRes);
    if (std::fabs(A.real(kWpdbLevel)) > 0.5f) u.rewind(kUnitPdb);
  } else {
    n = 0;
  }
  A.real(kPrevWr2) = A.real(kWr2);

  // Storage of the normal equations and the heading of the pass.
  const LsStorage storage = size_ls_storage(A, n, final, b_length, refl_block_length, deriv_rows_length);
  const Word a_used = rs.work_top + n <= a_length ? rs.work_top + n : rs.work_top;
  const Word b_used =
      storage.chunk_length * (storage.words_per_reflection + (final ? kFinalPassExtraColumns : 0)) +
      storage.store_size;
  if (final) {
    u.write(rs.unit_lst, kFinalPassHeading, rs.title_text, numbering.total, storage.chunk_length,
            rs.string_references.count, a_used, b_used);
  } else if (std::fabs(A.real(kMoreLevel)) > 0.5f) {
    u.write(rs.unit_lst, kCycleHeading, rs.cycle_counter, storage.chunk_length, rs.string_references.count, a_used,
            b_used);
  }

  // The sums of the pass start from zero.
  A.fill_real(kNFreeAll, kNFreeAll + 11, 0.0f);
  A.real(kWfc2Sum) = 0.0f;
  switch_phase(TimePhase::kStructureFactors);
  if (final) {
    A.fill_real(kFreeRSums, kFreeRSums + 4, 0.0f);
    A.fill_real(kGtSums, kGtSums + 4, 0.0f);
    for (Word k = kPairR1Sums; k <= kR1Gt; ++k) aux_param_record(k) = 0.0f;
  }

  // The reflection blocks, with the partial structure factors of ABIN.
  const PartialStructureTables tables{fab_a_table, fab_b_table, fab_base, fab_hmax, fab_kmax, fab_lmax};
  load_reflection_blocks(store, final, nint(aux_param_record(kAbinFvar1)) != 0, tables, refl_batch, refl_h, refl_k,
                         refl_l, refl_fo2, refl_sigma, refl_s2, refl_lambda);

  // Final pass: its sums, and three blank lines close the instruction part of the result file.
  FinalPassCollector final_collected;
  if (final) {
    start_final_pass_sums(final_pass_sums, final_collected, rs.thread_count, store.block_count());
    u.write(kUnitRes, "(A/A/A)", "", " ", " ");
  }

  // The block loop; the thread columns of B and the thread sums are reduced in thread order.
  const BlockPass pass = make_block_pass(A, aux_param_record, storage, n, numbering.exti_param_number, final);
  run_block_loop(pass, A, B, aux_param_record, store, final_pass_sums, rs.thread_count, &final_collected);
  // The final reflection list of the final pass (unit 2), with the final agreement sums.
  if (final) write_final_reflection_list(store, final_collected, A, aux_param_record);

  // Hand-over to the restraint pass and the solver.
  set_pass_hand_over(storage, numbering, n);
}

}  // namespace kramol
