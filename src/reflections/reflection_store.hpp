// The state of one reflection-input call shared by its steps: the record reader and the
// observation rules store accepted observations in the block buffer or the merge buffer; the
// merge, the block writer and the statistics read the same buffers and counts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  Word b_length = 0;      // words of B column 1 the merge table may use
  Word block_length = 0;  // N = refl_block_length: N - 1 reflections per block
  ReflectionBuffers* buffers = nullptr;  // refl_fc2 is the work column of the merge reader
  WorkArray* A = nullptr;
  ColumnArray* B = nullptr;
  AuxRecord* aux = nullptr;

  // Points the store at the storage of one reflection-input call.
  void bind(Word b_len, Word n, ReflectionBuffers& r, WorkArray& a, ColumnArray& b, AuxRecord& aux_record) {
    b_length = b_len;
    block_length = n;
    buffers = &r;
    A = &a;
    B = &b;
    aux = &aux_record;
  }
  void bind(Workspace& ws) { bind(ws.b_length, ws.refl_block_length, ws.buffers, ws.A, ws.B, ws.aux_param_record); }
  // The control words of the block record in the buffers.
  BlockControlView block_control() const { return BlockControlView(*buffers, block_length); }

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
void write_reflection_block(ReflectionStore& store);

// Merging (merging.cpp).
// One reduced observation to the merge scratch file; s2 carries the sign factor.
void merge_add(ReflectionStore& store, int h, int k, int l, float fo2, float sigma, float s2);
// After the reading summary: average equivalents, store unique reflections (twin components
// when TWIN is given) in blocks, set r_int and r_sigma and write the merge listings.
void merge_reflections(ReflectionStore& store);
// Unmerged data: R(sigma) of the stored observations and the summary line.
void list_unmerged_summary(ReflectionStore& store);

// Statistics and completeness (reflection_statistics.cpp): reads the reflection scratch unit
// through the block buffers and leaves the counts in the aux words from kCompletenessCounts. [KMST]
void count_completeness(ReflectionStore& store);

// The counts of the completeness table in the order of the aux words from kCompletenessCounts:
// found and possible in the point group, in the Laue group and as Friedel pairs, each to d_min
// and to d_full.
enum CompletenessCount : Word {
  kFoundPoint = 0, kFoundPointFull, kPossiblePoint, kPossiblePointFull,
  kFoundLaue, kFoundLaueFull, kPossibleLaue, kPossibleLaueFull,
  kFoundFriedel, kFoundFriedelFull, kPossibleFriedel, kPossibleFriedelFull,
};
using CompletenessCounts = std::array<std::int64_t, kCompletenessCountWords>;
inline constexpr std::int64_t kCountNotFormed = -1;  // a possible count left out, "?" in the table

// The completeness table of the listing, the Friedel rows only for a noncentrosymmetric
// structure. Every count stands in full with a blank before it: the count columns are eight
// wide, and all of them one wider than the widest count where that does not fit.
std::vector<std::string> completeness_table_lines(const CompletenessCounts& count, float d_min, float d_full,
                                                  bool noncentro);

}  // namespace kramol
