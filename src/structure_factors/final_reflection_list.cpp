// The final reflection list on scratch unit 2 and what the final pass stores after its block loop.
#include "structure_factors/final_reflection_list.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/fc_finishing.hpp"

namespace kramol {

// Must run on the main thread before the block loop. It zeroes the final-pass sums column and
// sizes the collector to one FinalPassSums per thread (at least one) and one empty line list per
// block; the threads then fill these by index.
void start_final_pass_sums(RealColumn& final_pass_sums, FinalPassCollector& collected, int threads, Word blocks) {
  final_pass_sums.fill(0.0f);
  collected.prepare(threads, blocks);
}

// Runs after the block loop. The per-thread sums are reduced in thread order before they are
// stored, so the totals do not depend on which thread finished first. Then come the SWAT note, the
// twin lines and the scratch-unit records.
void write_final_reflection_list(PassBlockStore& store, const FinalPassCollector& collected, WorkArray& A,
                                 AuxRecord& aux) {
  Units& u = units();
  store_final_pass_sums(A, aux, reduce_final_pass_sums(collected.thread_sums));

  const CorrectionTerms terms = read_correction_terms(A, aux);
  if (terms.solvent && run_state.unit_lst > 0) {
    u.write(run_state.unit_lst, kSwatFloorNoteLayout, kSwatFloorNote, A.real(kSwatS2Floor));
  }

  // The lines go out in block order, not thread order, which fixes the order of the LIST 7 lines.
  write_twin_reflection_lines(collected.twin_lines, kUnitFcf);

  const Word n = store.block_length();
  const auto count = static_cast<std::size_t>(n);
  // The unit is rewound before writing so that the records replace what it held, and again at the
  // end so that readers start at the first record.
  u.rewind(kUnitScratch2);
  for (Word b = 1; b <= store.block_count(); ++b) {
    const BlockColumns c = store.block(b);
    // Each block becomes one record of ten fields, each block_length long; the seventh field holds
    // lambda and the eighth fc_b.
    u.write_record(kUnitScratch2, {record_field(c.h, count), record_field(c.k, count), record_field(c.l, count),
                                   record_field(c.fo2, count), record_field(c.sigma, count),
                                   record_field(c.s2, count), record_field(c.lambda, count),
                                   record_field(c.fc_b, count), record_field(c.fc2, count),
                                   record_field(c.fc_factor, count)});
  }
  if (store.block_count() == 0) {
    // Without blocks one empty record (count 0, no continuation), so that no reader meets the
    // merge records the unit held before.
    const std::vector<std::int32_t> zeros(std::max<std::size_t>(count, 1), 0);
    const auto field = record_field(zeros.data(), zeros.size());
    u.write_record(kUnitScratch2, {field, field, field, field, field, field, field, field, field, field});
  }
  u.rewind(kUnitScratch2);
}

// Gives false without reading when length is not positive or any of the ten buffers holds fewer
// than length elements; otherwise gives the result of read_record.
bool read_final_reflection_record(int unit, IntColumn& h, IntColumn& k, IntColumn& l, RealColumn& fo2,
                                  RealColumn& sigma, RealColumn& s2, RealColumn& fc_a, RealColumn& fc_b,
                                  RealColumn& fc2, RealColumn& factor, Word length) {
  // Buffers shorter than the record would misplace every array after the first short one.
  const Word fit = std::min({h.length(), k.length(), l.length(), fo2.length(), sigma.length(), s2.length(),
                             fc_a.length(), fc_b.length(), fc2.length(), factor.length()});
  if (length <= 0 || fit < length) return false;
  const auto count = static_cast<std::size_t>(length);
  return units().read_record(
      unit, {record_field_out(h.data(), count), record_field_out(k.data(), count),
             record_field_out(l.data(), count), record_field_out(fo2.data(), count),
             record_field_out(sigma.data(), count), record_field_out(s2.data(), count),
             record_field_out(fc_a.data(), count), record_field_out(fc_b.data(), count),
             record_field_out(fc2.data(), count), record_field_out(factor.data(), count)});
}

// refl_lambda takes the fc_a place, matching the seventh field, which is written from lambda.
bool read_final_reflection_record(int unit, ReflectionBuffers& r, Word length) {
  return read_final_reflection_record(unit, r.refl_h, r.refl_k, r.refl_l, r.refl_fo2, r.refl_sigma, r.refl_s2,
                                      r.refl_lambda, r.refl_fc_b, r.refl_fc2, r.refl_fc_factor, length);
}

void for_each_final_record(Workspace& ws, const std::function<void(Word count, Word working)>& record) {
  const Word n = ws.refl_block_length;
  Units& u = units();
  u.rewind(kUnitScratch2);
  // The words read at index n of the h, k and l columns control the loop: the reflection count,
  // the working count, and whether another record follows.
  while (read_final_reflection_record(kUnitScratch2, ws.buffers, n)) {
    // The control words of a record are not trusted beyond the record's length.
    const Word count = std::min<Word>(ws.buffers.refl_h(n), n - 1);
    if (count <= 0) break;
    record(count, std::clamp<Word>(ws.buffers.refl_k(n), 0, count));
    // An l word below 1 ends the loop after this record.
    if (ws.buffers.refl_l(n) < 1) break;
  }
  u.rewind(kUnitScratch2);
}

}  // namespace kramol
