// The final reflection list (`final_reflection_scratch`, scratch unit 2): written once, after the
// block loop of the final pass, one record per reflection block with h, k, l, Fo², σ(Fo²), s², the
// real and imaginary parts of Fc, Fc² and the detwinning factor f of every reflection; read by the
// absolute-structure analysis, the final agreement tables and the reflection merge for the maps.
// Also stores the final agreement sums of the pass and writes the LIST 7 lines of twinned data.
#pragma once

#include "core/layout/aux_record.hpp"
#include "core/workspace.hpp"
#include "core/work_arrays.hpp"
#include "structure_factors/final_pass_finishing.hpp"
#include "structure_factors/pass_block_store.hpp"

namespace kramol {

// final_reflection_record: ten arrays of refl_block_length words, in this order: h, k, l (integer),
// Fo², σ, s², fc_a (read into refl_lambda), fc_b, Fc², fc_factor. Element N of h holds the number
// of reflections of the record, of k the number that the cycles refine (those come first), of l
// a value of at least 1 when another record follows. s² is never negative; a reader that wants
// to be safe against a signed value takes its magnitude.
inline constexpr int kFinalRecordArrays = 10;

// Before the block loop of the final pass: final_pass_sums to 0 and the collector sized for
// `threads` threads and `blocks` blocks.
void start_final_pass_sums(RealColumn& final_pass_sums, FinalPassCollector& collected, int threads, Word blocks);

// After the block loop of the final pass (which has added the absolute-structure sums into
// final_pass_sums) and before the hand-over words: stores the final agreement sums, reduced in
// thread order, into kNFreeAll, kNObsGt, kFc2Max, kS2Max, kFreeRSums, kGtSums and the aux words
// kPairR1Sums..kDfoSumGt; notes a SWAT s² floor on the listing; writes the LIST 7 lines in block
// order to the reflection list file; then rewinds unit 2, writes one record per block of the store
// and rewinds it again.
void write_final_reflection_list(PassBlockStore& store, const FinalPassCollector& collected, WorkArray& A,
                                 AuxRecord& aux);

// Reads the next record of the final reflection list into the reflection buffers (refl_h, refl_k,
// refl_l, refl_fo2, refl_sigma, refl_s2, refl_lambda = fc_a, refl_fc_b, refl_fc2, refl_fc_factor,
// `length` words each); false at the end of the unit, or when a buffer is shorter than `length`.
bool read_final_reflection_record(int unit, ReflectionBuffers& buffers, Word length);
// The same into ten separate columns, for a reader that holds them outside a ReflectionBuffers.
bool read_final_reflection_record(int unit, IntColumn& h, IntColumn& k, IntColumn& l, RealColumn& fo2,
                                  RealColumn& sigma, RealColumn& s2, RealColumn& fc_a, RealColumn& fc_b,
                                  RealColumn& fc2, RealColumn& factor, Word length);

}  // namespace kramol
