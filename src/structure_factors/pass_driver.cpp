// Per-pass driver run_refinement_pass: counts the pass and decides whether it is a least-squares cycle or the final
// structure-factor calculation, prepares the atom model of the pass (BLOC selection, EXYZ and EADP
// links, decoding and numbering of the parameters), idealises the hydrogens, writes the result and
// PDB files, sizes the least-squares storage, loads every reflection block into memory with its
// partial structure factors, runs the parallel block loop and leaves the hand-over words.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "structure_factors/pass_driver.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/reflection_records.hpp"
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

// Reads the reflection_scratch records into the eight buffers and loads each into its block of
// the store.
// With ABIN the partial structure factors are attached: to the refined reflections of a block in a
// least-squares pass, to every reflection in the final pass, whose list carries them all.
void load_reflection_blocks(Workspace& ws, PassBlockStore& store, bool final) {
  Units& u = units();
  ReflectionBuffers& r = ws.buffers;
  const bool with_partials = nint(ws.aux_param_record(kAbinFvar1)) != 0;
  const PartialStructureTables tables{ws.fab_a_table, ws.fab_b_table, ws.fab_base, ws.fab_hmax, ws.fab_kmax,
                                      ws.fab_lmax};
  const Word N = store.block_length();
  const auto n = static_cast<std::size_t>(N);
  u.rewind(kUnitScratch8);
  Word missing = 0;
  for (Word b = 1; b <= store.block_count(); ++b) {
    // A record short of the count leaves its block empty (count 0): nothing is computed for it.
    if (!u.read_record(kUnitScratch8,
                       {record_field_out(r.refl_batch.data(), n), record_field_out(r.refl_h.data(), n),
                        record_field_out(r.refl_k.data(), n), record_field_out(r.refl_l.data(), n),
                        record_field_out(r.refl_fo2.data(), n), record_field_out(r.refl_sigma.data(), n),
                        record_field_out(r.refl_s2.data(), n), record_field_out(r.refl_lambda.data(), n)})) {
      break;
    }
    store.load_block(b, r);
    const BlockColumns c = store.block(b);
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
  float f = 1.0f;
  for (float basf : ConstBasfList(A, run_state)) f -= basf;
  return f;
}

void follow_symmetry_equivalents(WorkArray& A) {
  for (SymequivView record : symequiv_records(A, run_state)) {
    // A record whose source is not an atom record keeps its position.
    if (!is_atom_record(record.source_atom(), run_state)) continue;
    const ConstAtomView atom(A, record.source_atom());
    const float x = atom.x(), y = atom.y(), z = atom.z();
    for (int i = 1; i <= 3; ++i) {
      record.coordinate(i) = record.rotation(i, 1) * x + record.rotation(i, 2) * y + record.rotation(i, 3) * z +
                             record.translation(i);
    }
  }
}

void run_refinement_pass(Workspace& ws) {
  WorkArray& A = ws.A;
  AuxRecord& aux_param_record = ws.aux_param_record;
  RunState& rs = run_state;
  Units& u = units();

  // Every reflection block of the pass is held in memory; the store lives until the call ends.
  PassBlockStore store;
  if (!store.allocate(ws.refl_block_length, static_cast<Word>(std::max<std::int64_t>(0, rs.refl_block_count)))) {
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
  idealize_hydrogens(ws, final_pass);
  A.real(kBlocTypeSwitch) = static_cast<float>(type_switch);
  write_result_file(ws, final_pass);

  // Stability, and the files of a cycle are rewritten by the next pass.
  Word n = numbering.n;
  if (!final) {
    // A NaN comparison does not stop the run.
    if (A.real(kWr2) > A.real(kPrevWr2) + kUnstableRise) fatal_error(kMsgRefinementUnstable);
    // The first pass writes the model the run started from. It never replaces the earlier
    // job.res and job.pdb: a run that stops before its first cycle is done (data that cannot be
    // refined, a signal) keeps them.
    const auto restart = [&u, &rs](int unit) { return rs.cycle_counter > 1 ? u.rewind(unit) : u.drop_content(unit); };
    restart(kUnitRes);
    if (std::fabs(A.real(kWpdbLevel)) > 0.5f) restart(kUnitPdb);
  } else {
    // The refined model is whole: a run that fails from here on still installs it (the lines
    // that follow HKLF are never read back). A run without a cycle (L.S. 0) refined nothing and,
    // like a run that fails before its first cycle is done, keeps the earlier files.
    if (rs.cycle_counter > 1) {
      u.mark_whole(kUnitRes);
      u.mark_whole(kUnitPdb);
    }
    n = 0;
  }
  A.real(kPrevWr2) = A.real(kWr2);

  // Storage of the normal equations and the heading of the pass.
  const LsStorage storage = size_ls_storage(ws, n, final);
  const Word a_used = rs.work_top + n <= A.length() ? rs.work_top + n : rs.work_top;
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
  A.real(kSumWFc2) = 0.0f;
  switch_phase(TimePhase::kStructureFactors);
  if (final) {
    A.fill_real(kFreeRSums, kFreeRSums + 4, 0.0f);
    A.fill_real(kGtSums, kGtSums + 4, 0.0f);
    for (Word k = kPairR1Sums; k <= kSumFoGt; ++k) aux_param_record(k) = 0.0f;
  }

  // The reflection blocks, with the partial structure factors of ABIN.
  load_reflection_blocks(ws, store, final);

  // Final pass: its sums, and three blank lines close the instruction part of the result file.
  FinalPassCollector final_collected;
  if (final) {
    start_final_pass_sums(ws.final_pass_sums, final_collected, rs.thread_count, store.block_count());
    u.write(kUnitRes, "(A/A/A)", "", " ", " ");
  }

  // The block loop; the thread columns of B and the thread sums are reduced in thread order.
  BlockPass pass = make_block_pass(A, aux_param_record, storage, n, numbering.exti_param_number, final);
  DerivativeSumPlan derivative_sums;
  plan_streamed_sums(pass, A, ws.B.column_length(), ws.refl_block_length, derivative_sums);
  PassWork work;
  for (Word b = 1; b <= store.block_count(); ++b) work.reflections += store.block(b).count();
  work.blocks = store.block_count();
  work.n = pass.n;
  work.full_matrix = pass.ls_cycles >= 0.0f;
  work.atom_operators = atom_records(A, rs).size() * symop_records(A, rs).size();
  work.store_size = pass.ls_b_free - 1;
  const int threads = pass_thread_count(work, rs.thread_count);
  run_block_loop(pass, A, ws.B, aux_param_record, store, ws.final_pass_sums, threads, &final_collected);
  // The final reflection list of the final pass (unit 2), with the final agreement sums.
  if (final) write_final_reflection_list(store, final_collected, A, aux_param_record);

  // Hand-over to the restraint pass and the solver.
  set_pass_hand_over(storage, numbering, n);
}

}  // namespace kramol
