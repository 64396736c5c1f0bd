// Record layouts of the reflection phase: the reflection block record of the reflection scratch
// unit (read by the statistics, the constraint set-up and every pass), the record of the merge
// scratch unit, the merge slot in column 1 of B, and the BASF and OMIT h k l lists in A, with the
// views that name their words.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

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

// The control words of the block record held in the reflection buffers.
class BlockControlView {
 public:
  BlockControlView(ReflectionBuffers& r, Word refl_block_length)
      : r_(&r), control_(block_control_word(refl_block_length)) {}
  // kBlockMoreRecords or kBlockLastRecord.
  std::int32_t& more_records() const { return r_->refl_batch(control_); }
  std::int32_t& reflection_count() const { return r_->refl_h(control_); }  // n
  std::int32_t& refined_count() const { return r_->refl_k(control_); }     // n_ref
  std::int32_t& test_set_end() const { return r_->refl_l(control_); }      // n_test

 private:
  ReflectionBuffers* r_;
  Word control_;
};

// merge_scratch record: an integer and a real array of N words. Observation triples (h, k, l and
// Fo², sigma, s²) start at words 1, 4, 7, ...; word N of the integer array is the control word.
inline constexpr Word kMergeTripleWords = 3;
inline constexpr Word kMergeTripleH = 1;       // 1..3: h, k, l in the integer array
inline constexpr Word kMergeTripleFo2 = 1;     // Fo², sigma, s² at 1, 2, 3 of the real array
inline constexpr Word kMergeTripleSigma = 2;
inline constexpr Word kMergeTripleS2 = 3;
// The writer's cursor before the first triple of a record; also the control word of a last
// record that holds no triple.
inline constexpr std::int32_t kMergeCursorStart = -2;
// Control word of every record but the last.
inline constexpr std::int32_t kMergeMoreRecords = 0;
// A record is written once the cursor reaches N - kMergeRecordMargin.
inline constexpr Word kMergeRecordMargin = 5;
inline Word merge_control_word(Word refl_block_length) { return refl_block_length; }

// One observation triple of a merge_scratch record, from word `first` of both arrays.
class MergeTripleView {
 public:
  MergeTripleView(IntColumn& index, RealColumn& value, Word first) : index_(&index), value_(&value), first_(first) {}
  // Index i = 1..3 (h, k, l).
  std::int32_t& index(int i) const { return (*index_)(first_ + (kMergeTripleH - 1) + (i - 1)); }
  float& fo2() const { return (*value_)(first_ + kMergeTripleFo2 - 1); }
  float& sigma() const { return (*value_)(first_ + kMergeTripleSigma - 1); }
  float& s2() const { return (*value_)(first_ + kMergeTripleS2 - 1); }

 private:
  IntColumn* index_;
  RealColumn* value_;
  Word first_;
};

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

class MergeSlotView : public RecordView<ColumnArray> {
 public:
  using RecordView<ColumnArray>::RecordView;
  // Index i = 1..3 (h, k, l) as a real.
  float& index(int i) const { return word(kSlotH + i - 1); }
  float& weight_sum() const { return word(kSlotWeightSum); }
  float& abs_deviation_sum() const { return word(kSlotAbsDeviationSum); }
  float& weighted_sum() const { return word(kSlotWeightedSum); }
  float& mean() const { return word(kSlotMean); }
  float& count() const { return word(kSlotCount); }
  float& intensity_sum() const { return word(kSlotIntensitySum); }
  float& inverse_variance_sum() const { return word(kSlotInverseVarianceSum); }
  float& s2_max() const { return word(kSlotS2Max); }
};

// The `count` slots that follow the occupancy map B(1..map_end).
inline RecordRange<MergeSlotView> merge_slots(ColumnArray& B, Word map_end, Word count) {
  return {B, map_end + 1, map_end + kMergeSlotWords * (count - 1) + 1, kMergeSlotWords};
}

// basf_list: the BASF values in A(restr_end + 1 .. basf_last), basf_value_count(rs) of them; value k
// is the scale of batch k + 1, or the fraction of twin component k + 1.

template <class Array>
class BasicBasfList {
 public:
  explicit BasicBasfList(Array& a, const RunState& rs)
      : a_(&a), first_(rs.restr_end + 1), count_(basf_value_count(rs)) {}
  Word size() const { return count_; }
  // Value k = 1..size().
  decltype(auto) operator[](Word k) const { return a_->real(first_ + k - 1); }
  auto* begin() const { return a_->real_ptr(first_); }
  auto* end() const { return begin() + count_; }

 private:
  Array* a_;
  Word first_;
  Word count_;
};
using BasfList = BasicBasfList<WorkArray>;
using ConstBasfList = BasicBasfList<const WorkArray>;

// omit_hkl_entry: the h k l of one OMIT h k l instruction, 3 words after the BASF list; work_top
// holds the first word of the last entry.
inline constexpr Word kOmitHklWords = 3;
inline constexpr Word kOmitHklIndices = 1;  // 1..3: h, k, l

template <class Array>
class BasicOmitHklView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  // Index i = 1..3 (h, k, l) as a real.
  decltype(auto) index(int i) const { return this->word(kOmitHklIndices + i - 1); }
};
using OmitHklView = BasicOmitHklView<WorkArray>;
using ConstOmitHklView = BasicOmitHklView<const WorkArray>;

inline Word first_omit_hkl_entry(const RunState& rs) { return rs.basf_last + 1; }
inline RecordRange<ConstOmitHklView> omit_hkl_entries(const WorkArray& A, const RunState& rs) {
  return {A, first_omit_hkl_entry(rs), rs.work_top, kOmitHklWords};
}

}  // namespace kramol
