// Record layouts of the reflection phase: the reflection block record of the reflection scratch
// unit (read by the statistics, the constraint set-up and every pass), the record of the merge
// scratch unit and the merge slot in column 1 of B.
#pragma once

#include <cstdint>

#include "core/work_arrays.hpp"

namespace kramol {

// reflection_block_record: the eight block columns of N words each, in this order. Elements
// 1..n hold reflections; element N of the four integer columns holds the control words.
inline constexpr int kBlockColumns = 8;
// Control word of refl_batch(N): another record follows, or this is the last record.
inline constexpr std::int32_t kBlockMoreRecords = 1;
inline constexpr std::int32_t kBlockLastRecord = 0;
// refl_h(N) = n (reflections in the block), refl_k(N) = n_ref (1..n_ref refined),
// refl_l(N) = n_test (n_ref+1..n_test free-R test set, n_test+1..n suppressed).
inline Word block_control_word(Word refl_block_length) { return refl_block_length; }

// merge_scratch record: an integer and a real array of N words. Observation triples (h, k, l and
// Fo², sigma, s²) start at words 1, 4, 7, ...; word N of the integer array is the control word.
inline constexpr Word kMergeTripleWords = 3;
inline constexpr Word kMergeTripleH = 0;       // h, k, l at c, c+1, c+2 of the integer array
inline constexpr Word kMergeTripleFo2 = 0;     // Fo², sigma, s² at c, c+1, c+2 of the real array
inline constexpr Word kMergeTripleSigma = 1;
inline constexpr Word kMergeTripleS2 = 2;
// The writer's cursor before the first triple of a record; also the control word of a last
// record that holds no triple.
inline constexpr std::int32_t kMergeCursorStart = -2;
// Control word of every record but the last.
inline constexpr std::int32_t kMergeMoreRecords = 0;
// A record is written once the cursor reaches N - kMergeRecordMargin.
inline constexpr Word kMergeRecordMargin = 5;

// merge_slot_entry: 8 words per unique reflection in B column 1. Words 4, 5 and 7 change meaning
// between the passes over the merge scratch unit.
inline constexpr Word kMergeSlotWords = 8;
inline constexpr Word kSlotH = 1;               // 1..3: h, k, l (reals)
inline constexpr Word kSlotWeightSum = 4;       // pass 1: sum w
inline constexpr Word kSlotAbsDeviationSum = 4; // pass 2: sum |I - mean|
inline constexpr Word kSlotWeightedSum = 5;     // pass 1: sum w I
inline constexpr Word kSlotMean = 5;            // after pass 1: weighted mean of I
inline constexpr Word kSlotCount = 6;           // number of observations
inline constexpr Word kSlotIntensitySum = 7;    // pass 1: sum I
inline constexpr Word kSlotInverseVarianceSum = 7;  // pass 2: sum 1/sigma²
inline constexpr Word kSlotS2Max = 8;           // largest signed s² of the observations

}  // namespace kramol
