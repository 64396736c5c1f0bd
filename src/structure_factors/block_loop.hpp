// The parallel block loop of a structure-factor pass (the only parallel region of a run): every
// reflection block of the pass block store goes to the block worker on the thread that owns it,
// each thread accumulating into its own column of B and its own sums, which are then reduced in
// thread order on the main thread.
#pragma once

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "structure_factors/block_worker.hpp"
#include "structure_factors/pass_block_store.hpp"
#include "structure_factors/pass_sums.hpp"

namespace kramol {

struct FinalPassCollector;  // final_pass_finishing.hpp

// Runs the block loop of one pass and its reduction.
//
// Before the call the driver has: numbered the parameters of the pass (n, 0 in the final pass),
// sized the least-squares storage (LsStorage of size_ls_storage), zeroed the statistics words of
// the pass, loaded every reflection block into `store` with its partial structure factors, and
// built `pass` with make_block_pass. B must have at least `thread_count` columns.
//
// The loop: threads t = 1..T (T = thread_count) each zero words 1..S of column t of B and process
// blocks t, t + T, t + 2T, ... in order with process_reflection_block. A fatal condition met by a block is recorded
// by its thread, which stops taking blocks; after the region the error of the lowest thread
// number goes to fatal_error on the main thread.
//
// The reduction (in thread order, so that a given thread count repeats exactly): the normal
// matrix words of columns 2..T are added into column 1; ls_rhs and ls_calc_vector, carried in
// double per thread, are summed in double and stored into column 1 once; the agreement sums
// are added to kNData, kSumWFo4, kSumWFo2Fc2, kSumWFc4 and kSumWFc2; in the final pass the
// absolute-structure sums are added to `final_pass_sums` (5 reals). Returns the total of the thread sums. In the final pass
// `collector` (prepared by start_final_pass_sums) receives the final sums of every thread and the
// twin reflection lines of every block.
// The size of a pass, for choosing its threads.
struct PassWork {
  Word reflections = 0;
  Word blocks = 0;
  Word n = 0;                // refined parameters (0 in the final pass)
  bool full_matrix = true;   // the packed matrix is accumulated (not CGLS)
  Word atom_operators = 0;   // atoms x symmetry operators of the structure-factor sum
  Word store_size = 0;       // S, the words of one thread's normal equations
};

// The threads a pass gains from: at most `thread_count` (-t stays the maximum) and one per
// reflection block, and fewer when the pass is too small to pay for waking a thread and for
// adding its share of the normal equations into column 1. It depends on the job alone, so a
// given -t repeats exactly.
int pass_thread_count(const PassWork& work, int thread_count);

ThreadPassSums run_block_loop(const BlockPass& pass, WorkArray& A, ColumnArray& B, AuxRecord& aux,
                              PassBlockStore& store, RealColumn& final_pass_sums, int thread_count,
                              FinalPassCollector* collector = nullptr);

}  // namespace kramol
