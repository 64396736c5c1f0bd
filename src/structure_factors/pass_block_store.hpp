// The reflection blocks of one structure-factor pass held in memory: thirteen columns of
// refl_block_length cells per block (batch, h, k, l, Fo², σ, s², λ, fc_b, Fc², the partial
// structure's A and B, fc_factor), filled by the pass driver from the reflection scratch file and
// worked on in place by the block worker of the thread that owns the block.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/workspace.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// One block of the store: pointers to element 1 of each column (element N = `length` carries the
// block control values: h(N) reflections, k(N) refined, l(N) refined + free-R; batch(N) the
// continuation flag of the block writer).
struct BlockColumns {
  std::int32_t* batch = nullptr;
  std::int32_t* h = nullptr;
  std::int32_t* k = nullptr;
  std::int32_t* l = nullptr;
  float* fo2 = nullptr;
  float* sigma = nullptr;
  float* s2 = nullptr;
  float* lambda = nullptr;  // final pass: the real part A of Fc
  float* fc_b = nullptr;    // imaginary part B of Fc (final pass)
  float* fc2 = nullptr;
  float* partial_a = nullptr;  // partial structure factors, 0 without ABIN
  float* partial_b = nullptr;
  float* fc_factor = nullptr;
  Word length = 0;  // N = refl_block_length

  // Control values (element N of h, k, l and batch).
  std::int32_t& count() const { return h[length - 1]; }
  std::int32_t& refined_count() const { return k[length - 1]; }
  std::int32_t& kept_count() const { return l[length - 1]; }
  std::int32_t& continuation() const { return batch[length - 1]; }
};

class PassBlockStore {
 public:
  // Allocates `blocks` blocks of `block_length` cells per column, zeroed; false on failure.
  bool allocate(Word block_length, Word blocks);
  Word block_length() const { return length_; }
  Word block_count() const { return blocks_; }

  // Column view of block b (1-based).
  BlockColumns block(Word b);

  // Copies the eight buffers of one reflection_scratch record (all N elements, the control values
  // included) into block b and sets fc_b, Fc², the partial structure factors and fc_factor to 0.
  void load_block(Word b, const ReflectionBuffers& record);

 private:
  Word length_ = 0;
  Word blocks_ = 0;
  std::vector<std::int32_t> batch_, h_, k_, l_;
  std::vector<float> fo2_, sigma_, s2_, lambda_, fc_b_, fc2_, partial_a_, partial_b_, fc_factor_;
};

// The partial-structure-factor tables (ABIN) as the main program holds them: entry
// |h + nh·(k + nk·l)| + base, nh = 2·hmax + 1, nk = 2·kmax + 1; B changes sign for a negative index.
struct PartialStructureTables {
  const RealColumn& a;
  const RealColumn& b;
  Word base = 1, hmax = 0, kmax = 0, lmax = 0;
};

inline constexpr std::string_view kNoPartialLine = " No partial structure factors A and B for reflection";
inline constexpr int kListedMissingPartials = 20;  // missing reflections listed per pass

// Looks up the partial structure factors of the first `count` reflections of a loaded block (the
// refined ones, k(N), in a refinement pass; all h(N) in the final pass, so that every reflection of
// the final list gets its partial contribution). A reflection without an entry is counted in
// `missing`; the first 20 of the pass are listed on the console and the listing.
void attach_partial_structure(const BlockColumns& block, int count, const PartialStructureTables& tables,
                              Word& missing);

// After the last block: stops the run with "TERMINATED BECAUSE n PARTIAL STRUCTURE FACTORS MISSING"
// when any reflection had no entry.
void check_missing_partial_structure(Word missing);

}  // namespace kramol
