// The in-memory reflection blocks of a pass.
#include "structure_factors/pass_block_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "core/run_services.hpp"
#include "core/format.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

// Both sizes are reset to 0 before allocating, so a failed call leaves a store that reports no
// blocks. On success every column is zeroed over its whole length.
bool PassBlockStore::allocate(Word block_length, Word blocks) {
  length_ = 0;
  blocks_ = 0;
  // All blocks lie end to end in one column: 100 cells per block and 5 blocks give 500 cells per
  // column. A count of 0 blocks still gives 1 cell.
  const std::size_t cells = static_cast<std::size_t>(std::max<Word>(1, block_length * blocks));
  try {
    for (auto* c : {&batch_, &h_, &k_, &l_}) c->assign(cells, 0);
    for (auto* c : {&fo2_, &sigma_, &s2_, &lambda_, &fc_b_, &fc2_, &partial_a_, &partial_b_, &fc_factor_}) {
      c->assign(cells, 0.0f);
    }
  } catch (const std::bad_alloc&) {
    // A bad_alloc from any column ends the call here, with the length and the block count still 0.
    return false;
  }
  length_ = block_length;
  blocks_ = blocks;
  return true;
}

BlockColumns PassBlockStore::block(Word b) {
  // Block b starts (b − 1)·length cells into every column, so with length 100, block 3 starts at
  // cell 200. b is not checked against the block count.
  const std::size_t o = static_cast<std::size_t>((b - 1) * length_);
  BlockColumns c;
  c.batch = batch_.data() + o;
  c.h = h_.data() + o;
  c.k = k_.data() + o;
  c.l = l_.data() + o;
  c.fo2 = fo2_.data() + o;
  c.sigma = sigma_.data() + o;
  c.s2 = s2_.data() + o;
  c.lambda = lambda_.data() + o;
  c.fc_b = fc_b_.data() + o;
  c.fc2 = fc2_.data() + o;
  c.partial_a = partial_a_.data() + o;
  c.partial_b = partial_b_.data() + o;
  c.fc_factor = fc_factor_.data() + o;
  c.length = length_;
  return c;
}

void PassBlockStore::load_block(Word b, const ReflectionBuffers& record) {
  const BlockColumns c = block(b);
  // Each record buffer must hold at least length_ elements, because element length_ − 1 carries
  // the control values.
  const Word n = length_;
  std::copy_n(record.refl_batch.data(), n, c.batch);
  std::copy_n(record.refl_h.data(), n, c.h);
  std::copy_n(record.refl_k.data(), n, c.k);
  std::copy_n(record.refl_l.data(), n, c.l);
  std::copy_n(record.refl_fo2.data(), n, c.fo2);
  std::copy_n(record.refl_sigma.data(), n, c.sigma);
  std::copy_n(record.refl_s2.data(), n, c.s2);
  std::copy_n(record.refl_lambda.data(), n, c.lambda);
  // The five computed columns restart at 0 on every load.
  for (float* col : {c.fc_b, c.fc2, c.partial_a, c.partial_b, c.fc_factor}) std::fill_n(col, n, 0.0f);
}

namespace {
// A table value above this marks an empty entry.
constexpr float kEmptyPartialEntry = 8.0e9f;
// A line for a missing reflection is cut to this many characters, and then its trailing blanks are
// stripped.
constexpr std::size_t kPartialLineLength = 128;
}  // namespace

void attach_partial_structure(const BlockColumns& block, int count, const PartialStructureTables& tables,
                              Word& missing) {
  // For hmax = kmax = 10, nh = nk = 21.
  const Word nh = 2 * tables.hmax + 1;
  const Word nk = 2 * tables.kmax + 1;
  for (int j = 0; j < count; ++j) {
    const Word h = block.h[j], k = block.k[j], l = block.l[j];
    // A reflection beyond any table limit is counted as missing without a lookup.
    if (std::abs(h) <= tables.hmax && std::abs(k) <= tables.kmax && std::abs(l) <= tables.lmax) {
      // Example: h = 1, k = 2, l = −1 with nh = nk = 21 gives i = 1 + 21·(2 − 21) = −398. Entry
      // 398 + base is read, and B takes the opposite sign.
      const Word i = h + nh * (k + nk * l);
      const Word e = std::abs(i) + tables.base;
      // The entry must lie inside both tables, and its A value must not be above the empty marker.
      if (e >= 1 && e <= tables.a.length() && e <= tables.b.length() && !(tables.a(e) > kEmptyPartialEntry)) {
        block.partial_a[j] = tables.a(e);
        block.partial_b[j] = i >= 0 ? tables.b(e) : -tables.b(e);
        continue;
      }
    }
    // missing is a running total across blocks and calls, and counting goes on past the listing
    // limit.
    ++missing;
    if (missing > kListedMissingPartials) continue;
    std::string line = format_line("(A,3I4)", kNoPartialLine, h, k, l);
    // A batch of −2 prints as " (twin component  2)": of the I4 field "   2", only the last three
    // characters are kept.
    if (block.batch[j] != 1) {
      const std::string component = format_line("(I4)", std::abs(static_cast<Word>(block.batch[j])));
      line += " (twin component" + component.substr(component.size() - 3) + ")";
    }
    if (line.size() > kPartialLineLength) line.resize(kPartialLineLength);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    units().write(kUnitConsole, "(A)", line);
    units().write(run_state.unit_lst, "(A)", line);
  }
}

void check_missing_partial_structure(Word missing) {
  if (missing <= 0) return;
  std::string count = format_line("(I10)", missing);
  // The leading blanks of the I10 field are removed, so 7 missing reflections print as "7".
  count.erase(0, count.find_first_not_of(' '));
  fatal_error("TERMINATED BECAUSE " + count + " PARTIAL STRUCTURE FACTORS MISSING");
}

}  // namespace kramol
