// Reflection blocks: the block buffer protocol and the records of the reflection scratch file.
// write_reflection_block selects the free-R test set, orders each block refined | test | suppressed with twin
// groups kept whole, and writes it; an incomplete twin group waits for the next record.
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/reflection_records.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {
namespace {

// The eight block columns, moved together.
struct BlockColumns {
  IntColumn& batch;
  IntColumn& h;
  IntColumn& k;
  IntColumn& l;
  RealColumn& fo2;
  RealColumn& sigma;
  RealColumn& s2;
  RealColumn& lambda;

  template <class F>
  void each(F&& f) {
    f(batch);
    f(h);
    f(k);
    f(l);
    f(fo2);
    f(sigma);
    f(s2);
    f(lambda);
  }
  void swap(Word i, Word j) {
    each([&](auto& c) { std::swap(c(i), c(j)); });
  }
  // Positions first..last: the stretch middle..last comes to the front.
  void rotate(Word first, Word middle, Word last) {
    each([&](auto& c) { std::rotate(&c(first), &c(middle), &c(last) + 1); });
  }
  void move(Word from, Word to) {
    each([&](auto& c) { c(to) = c(from); });
  }

  // A twin group ends at its first member whose batch is not negative.
  Word group_end(Word p) const {
    while (batch(p) < 0) ++p;
    return p;
  }
  // First member of the group that ends at `end`, not before `lowest`.
  Word group_start(Word end, Word lowest) const {
    Word s = end;
    while (s > lowest && batch(s - 1) < 0) --s;
    return s;
  }
  // A group is in the front part when the wavelength of its last member is not negative.
  bool front(Word end) const { return !(lambda(end) < 0.0f); }
};

// Orders positions first..last (whole groups) into front-part groups followed by back-part
// groups; returns the first position of the back part. A back-part group is exchanged with the
// last front-part group: position by position when both have the same length, otherwise by
// rotating it to the end of the stretch that ends with that group.
Word partition_groups(BlockColumns& r, Word first, Word last) {
  Word back = last + 1;
  Word p = first;
  while (p < back) {
    const Word e = r.group_end(p);
    if (r.front(e)) {
      p = e + 1;
      continue;
    }
    // Back-part groups just before the boundary already belong to the back part.
    Word ef = back - 1;
    Word sf = back;
    while (ef > e) {
      sf = r.group_start(ef, e + 1);
      if (r.front(ef)) break;
      back = sf;
      ef = sf - 1;
    }
    if (ef <= e) {
      back = p;  // nothing of the front part is left behind this group
      break;
    }
    const Word lg = e - p + 1;
    const Word lf = ef - sf + 1;
    if (lg == lf) {
      for (Word i = 0; i < lg; ++i) r.swap(p + i, sf + i);
      back = sf;
      p = e + 1;
    } else {
      r.rotate(p, e + 1, ef);
      back = ef - lg + 1;
    }
  }
  return back;
}

}  // namespace

void store_reflection(ReflectionStore& store, int h, int k, int l, int batch, float fo2, float sigma,
                      float s2, float lambda) {
  RunState& rs = run_state;
  rs.block_fill += 1;
  if (rs.block_fill >= store.block_length) write_reflection_block(store);
  const Word j = rs.block_fill;
  ReflectionBuffers& r = *store.buffers;
  r.refl_h(j) = h;
  r.refl_k(j) = k;
  r.refl_l(j) = l;
  r.refl_batch(j) = batch;
  r.refl_fo2(j) = fo2;
  r.refl_sigma(j) = sigma;
  r.refl_s2(j) = s2;
  r.refl_lambda(j) = lambda;
}

void finish_blocks(ReflectionStore& store) {
  RunState& rs = run_state;
  rs.block_fill += 1;
  if (rs.block_fill >= store.block_length) write_reflection_block(store);
  write_reflection_block(store);
  // Members kept after the last record: the data ended inside a twin group, which would
  // otherwise be lost without a word.
  if (rs.block_fill > 1) fatal_error(kMsgLastReflectionPositive);
  units().rewind(kUnitScratch8);
}

void write_reflection_block(ReflectionStore& store) {
  RunState& rs = run_state;
  const Word N = store.block_length;
  const Word b = rs.block_fill;
  const float ls_nrf = store.A->real(kLsNrf);
  float& free_r_counter = store.free_r_counter;
  ReflectionBuffers& buffers = *store.buffers;
  IntColumn& refl_batch = buffers.refl_batch;
  RealColumn& refl_s2 = buffers.refl_s2;
  RealColumn& refl_lambda = buffers.refl_lambda;
  BlockColumns r{refl_batch, buffers.refl_h, buffers.refl_k, buffers.refl_l, buffers.refl_fo2, buffers.refl_sigma,
                 refl_s2, refl_lambda};
  const BlockControlView control = store.block_control();

  control.more_records() = b >= N ? kBlockMoreRecords : kBlockLastRecord;
  control.reflection_count() = 0;
  control.refined_count() = 0;
  control.test_set_end() = 0;

  Word n = 0;
  if (b > 1) {
    for (Word j = b - 1; j >= 1; --j) {
      if (refl_batch(j) > 0) {
        n = j;
        break;
      }
    }
    // Every member of the buffer belongs to an open twin group: it can never be closed.
    if (n == 0) fatal_error(kMsgLastReflectionPositive);

    // Free-R test set by counting: every g-th reflection (last members of twin groups only).
    if (ls_nrf <= -1.5f) {
      for (Word j = 1; j <= n; ++j) {
        if (refl_batch(j) < 0) continue;
        free_r_counter += 1.0f;
        if (std::fabs(free_r_counter) <= 0.5f) {
          free_r_counter = ls_nrf;
          if (!(refl_lambda(j) < 0.0f)) {
            refl_s2(j) = -refl_s2(j);
            refl_lambda(j) = -std::fabs(refl_lambda(j));
          }
        }
      }
    }

    // Refined reflections first; then test-set reflections (negative s²) before suppressed ones.
    const Word n_ref = partition_groups(r, 1, n) - 1;
    Word n_test = n_ref;
    if (ls_nrf <= -0.5f) {
      for (Word j = n_ref + 1; j <= n; ++j) {
        if (refl_s2(j) < 0.0f) refl_lambda(j) = std::fabs(refl_lambda(j));
        refl_s2(j) = std::fabs(refl_s2(j));
      }
      n_test = partition_groups(r, n_ref + 1, n) - 1;
    }
    // The file carries no flags: wavelengths and s² are positive.
    for (Word j = 1; j <= n; ++j) {
      refl_lambda(j) = std::fabs(refl_lambda(j));
      refl_s2(j) = std::fabs(refl_s2(j));
    }
    control.reflection_count() = static_cast<std::int32_t>(n);
    control.refined_count() = static_cast<std::int32_t>(n_ref);
    control.test_set_end() = static_cast<std::int32_t>(n_test);
  }

  const auto field = [N](auto& c) { return record_field(c.data(), static_cast<std::size_t>(N)); };
  units().write_record(kUnitScratch8, {field(refl_batch), field(buffers.refl_h), field(buffers.refl_k),
                                       field(buffers.refl_l), field(buffers.refl_fo2), field(buffers.refl_sigma),
                                       field(refl_s2), field(refl_lambda)});
  rs.refl_block_count += 1;

  // The incomplete twin group after n opens the next block.
  Word kept = 0;
  if (b > 1) {
    for (Word j = n + 1; j <= b - 1; ++j) r.move(j, ++kept);
  }
  rs.block_fill = kept + 1;
}

}  // namespace kramol
