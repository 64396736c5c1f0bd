// The parallel block loop of a structure-factor pass: the reflection blocks of the pass block store
// are dealt into T shares (T = the pass's thread count); each share accumulates into its own column
// of B and its own sums, which are then reduced in share order on the main thread. The threads that
// run the shares are no more than the processors other work leaves free, so a busy machine runs the
// pass on fewer threads with the same results.
#pragma once

#include <functional>
#include <vector>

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
// The loop: shares t = 1..T (T = thread_count) each zero words 1..S of column t of B and process
// blocks t, t + T, t + 2T, ... in order with process_reflection_block (a refinement pass: the
// pieces of deal_refinement_blocks with process_refined_reflections); a share runs on one thread
// from start to end, and the threads take the shares as they come free. A fatal condition met by a
// block is recorded by its share, which stops taking blocks; after the region the error of the
// lowest share goes to fatal_error on the main thread.
//
// The reduction (in share order, so that a given thread count repeats exactly whatever the
// threads that ran it): the normal matrix words of columns 2..T are added into column 1; ls_rhs and ls_calc_vector, carried in
// double per share, are summed in double and stored into column 1 once; the agreement sums
// are added to kNData, kSumWFo4, kSumWFo2Fc2, kSumWFc4 and kSumWFc2; in the final pass the
// absolute-structure sums are added to `final_pass_sums` (5 reals). Returns the total of the share sums. In the final pass
// `collector` (prepared by start_final_pass_sums) receives the final sums of every share and the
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

// A share's piece of a refinement pass: refined reflections from .. to - 1 of block `block`.
struct BlockPiece {
  Word block = 0;
  int from = 0;
  int to = 0;
};

// The deal of a refinement pass over T shares, `refined[b - 1]` the refined reflections of block b:
// the whole rounds of T blocks go block b to share ((b - 1) mod T) + 1, as in every pass; the
// blocks after them, which would leave shares idle, are taken as one run of reflections in block
// order and cut into P ≤ T pieces of nearly equal length (at least `min_piece` reflections each),
// piece j to share j, each cut moved forward to the end of a twin group (`group_ends_before(b, p)`:
// reflection p - 1 of block b closes its group). When P would not exceed the number of those
// blocks they are dealt whole like the others. A block without refined reflections goes to no
// share. Returns the pieces of each share in order; the deal depends on the blocks and T alone.
std::vector<std::vector<BlockPiece>> deal_refinement_blocks(const std::vector<int>& refined, int shares, Word min_piece,
                                                            const std::function<bool(Word, int)>& group_ends_before);

// The threads a pass gains from: at most `thread_count` (-t stays the maximum) and one per
// reflection block (in a refinement pass, one per piece of kMinPieceReflections), and fewer when
// the pass is too small to pay for waking a thread and for adding its share of the normal
// equations into column 1. It depends on the job alone, so a given -t repeats exactly.
int pass_thread_count(const PassWork& work, int thread_count);

ThreadPassSums run_block_loop(const BlockPass& pass, WorkArray& A, ColumnArray& B, AuxRecord& aux,
                              PassBlockStore& store, RealColumn& final_pass_sums, int thread_count,
                              FinalPassCollector* collector = nullptr);

// The same with `shares` shares run on at most `threads` threads.
ThreadPassSums run_block_loop_on(const BlockPass& pass, WorkArray& A, ColumnArray& B, AuxRecord& aux,
                                 PassBlockStore& store, RealColumn& final_pass_sums, int shares, int threads,
                                 FinalPassCollector* collector = nullptr);

}  // namespace kramol
