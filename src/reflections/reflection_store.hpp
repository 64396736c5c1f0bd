// The state of one reflection-input call shared by its steps: the record reader and the
// observation rules store accepted observations in the block buffer or the merge buffer; the
// merge, the block writer and the statistics read the same buffers and counts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/layout/aux_record.hpp"
#include "core/workspace.hpp"
#include "core/work_arrays.hpp"
#include "core/layout/reflection_records.hpp"

namespace kramol {

inline constexpr std::string_view kMsgLastReflectionPositive =
    "LAST REFLECTION MUST HAVE POSITIVE TWIN COMPONENT NUMBER";

// Start of the index range the merge tracks (no observation yet).
inline constexpr std::int32_t kMergeIndexUnset = 1 << 30;

struct ReflectionStore {
  // Storage handed to read_reflections.
  Word a_length = 0;
  Word b_length = 0;
  Word block_length = 0;  // N = refl_block_length: N - 1 reflections per block
  IntColumn* refl_h = nullptr;
  IntColumn* refl_k = nullptr;
  IntColumn* refl_l = nullptr;
  IntColumn* refl_batch = nullptr;
  RealColumn* refl_fo2 = nullptr;
  RealColumn* refl_sigma = nullptr;
  RealColumn* refl_fc2 = nullptr;  // work column of the merge reader
  RealColumn* refl_s2 = nullptr;
  RealColumn* refl_lambda = nullptr;
  WorkArray* A = nullptr;
  ColumnArray* B = nullptr;
  AuxRecord* aux = nullptr;

  // Points the store at the storage of one reflection-input call.
  void bind(Word a_len, Word b_len, Word n, IntColumn& h, IntColumn& k, IntColumn& l, IntColumn& batch,
            RealColumn& fo2, RealColumn& sigma, RealColumn& fc2, RealColumn& s2, RealColumn& lambda,
            WorkArray& a, ColumnArray& b, AuxRecord& aux_record) {
    a_length = a_len;
    b_length = b_len;
    block_length = n;
    refl_h = &h;
    refl_k = &k;
    refl_l = &l;
    refl_batch = &batch;
    refl_fo2 = &fo2;
    refl_sigma = &sigma;
    refl_fc2 = &fc2;
    refl_s2 = &s2;
    refl_lambda = &lambda;
    A = &a;
    B = &b;
    aux = &aux_record;
  }
  void bind(Word a_len, Word b_len, Word n, ReflectionBuffers& r, WorkArray& a, ColumnArray& b, AuxRecord& aux_record) {
    bind(a_len, b_len, n, r.refl_h, r.refl_k, r.refl_l, r.refl_batch, r.refl_fo2, r.refl_sigma, r.refl_fc2, r.refl_s2,
         r.refl_lambda, a, b, aux_record);
  }

  // Free-R selection counter, advanced across all blocks.
  float free_r_counter = 0.0f;

  // Counts and sums shared by reading, merging and the summaries.
  std::int64_t suppressed = 0;          // OMIT s during reading and merge output
  std::int64_t absence_violations = 0;  // systematically absent with Fo² >= 3 sigma
  double rsigma_sum_sigma = 0.0;        // R(sigma) = sum sigma / sum Fo²
  double rsigma_sum_fo2 = 0.0;
  Word peak_b = 0;                      // largest word of B used by the data reduction

  // Merge and blocks: the merge scratch writer, the index range it saw and the merge counts.
  std::int32_t merge_cursor = kMergeCursorStart;  // word before the next triple of the record
  std::int64_t merge_observations = 0;  // observations written to the merge scratch unit
  std::array<std::int32_t, 3> merge_index_min{kMergeIndexUnset, kMergeIndexUnset, kMergeIndexUnset};
  std::array<std::int32_t, 3> merge_index_max{-kMergeIndexUnset, -kMergeIndexUnset, -kMergeIndexUnset};
  IntColumn merge_index_work;           // integer triples of the merge reader (N words)
  std::int64_t unique_count = 0;        // unique reflections stored by the merge
  std::int64_t inconsistent_count = 0;  // merged reflections with inconsistent equivalents
};

// Block buffer protocol (reflection_blocks.cpp).
// Store one reflection at the next buffer position, writing a block record first when full.
void store_reflection(ReflectionStore& store, int h, int k, int l, int batch, float fo2,
                      float sigma, float s2, float lambda);
// End of the data: the last blocks (the file always ends with a record whose control word is 0),
// then the reflection scratch file is rewound.
void finish_blocks(ReflectionStore& store);
// One record of the reflection scratch file from the buffer (free-R flags, refined | test |
// suppressed order); the incomplete twin group at the end stays in the buffer. [KMHKLBF]
void write_reflection_block(float& free_r_counter, float& ls_nrf, Word& refl_block_length, IntColumn& refl_h,
             IntColumn& refl_k, IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fo2,
             RealColumn& refl_sigma, RealColumn& refl_s2, RealColumn& refl_lambda);

// Merging (merging.cpp).
// One reduced observation to the merge scratch file; s2 carries the sign factor.
void merge_add(ReflectionStore& store, int h, int k, int l, float fo2, float sigma, float s2);
// After the reading summary: average equivalents, store unique reflections (twin components
// when TWIN is given) in blocks, set r_int and r_sigma and write the merge listings.
void merge_reflections(ReflectionStore& store);
// Unmerged data: R(sigma) of the stored observations and the summary line.
void list_unmerged_summary(ReflectionStore& store);

// Statistics and completeness (reflection_statistics.cpp). [KMST]
void count_completeness(Word& refl_block_length, Word& unused, IntColumn& refl_h, IntColumn& refl_k,
          IntColumn& refl_l, IntColumn& refl_batch, RealColumn& refl_fo2, RealColumn& refl_sigma,
          RealColumn& refl_s2, RealColumn& refl_lambda, WorkArray& A, AuxRecord& aux_param_record);

}  // namespace kramol
