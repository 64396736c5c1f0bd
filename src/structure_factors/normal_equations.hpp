// Normal-equation accumulation (accumulate_normal_equations): adds one chunk of weighted derivative rows to a thread's
// right-hand side, packed normal matrix (or, in conjugate-gradient mode, its diagonal) and
// calculated-value vector, in the column layout of the least-squares storage.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/work_arrays.hpp"

namespace kramol {

// How a chunk's sums meet the words of the column: added to them, or stored over them by the first
// chunk of a share, whose column is not cleared beforehand (a store of x gives the bits of 0 + x).
enum class ChunkSums { kAdd, kStore };

// The tile pairs of one packed block of a chunk: a pair is a group of rows of the upper triangle
// against one group of lanes at or after it, each element summed by one tile over the block's
// reflections in their order. A block's pairs may be taken by several threads: which thread sums a
// pair does not change any bit of the triangle.
struct TilePair {
  std::int32_t row_group = 0;
  std::int32_t lane_group = 0;
};
struct ChunkTiles {
  const float* panel = nullptr;  // the packed block: lane group g at panel + g·kc·lanes
  float* matrix = nullptr;       // the packed upper triangle
  Word n = 0;
  Word kc = 0;                   // reflections of the block
  std::uint32_t set_lanes = 0;   // every lane on the share's first block (its sums stored, not added)
  const std::vector<TilePair>* pairs = nullptr;
};

// One share's block of tile pairs, open to the threads of the block loop that have no share left.
// The share's own thread opens it, takes pairs with the helpers and closes it; it waits until
// every helper has left before it packs its next block.
struct alignas(64) SharedTilePairs {
  ChunkTiles tiles;                 // written by the owner before `open`
  std::atomic<std::size_t> next{0}; // the next pair not taken
  std::atomic<int> helpers{0};      // helpers inside the pairs
  std::atomic<bool> open{false};
};

// The shares of one block loop and how many of them are done. A thread whose shares are done
// helps with the tile pairs of those still accumulating until every share is done.
class TilePairSharing {
 public:
  explicit TilePairSharing(int shares);
  SharedTilePairs* share(int t) { return &slots_[static_cast<std::size_t>(t - 1)]; }  // t 1-based
  void share_done() { done_.fetch_add(1, std::memory_order_acq_rel); }
  // Takes open tile pairs of any share (from share `first` on) until every share is done.
  void help_until_all_done(int first);

 private:
  int shares_;
  std::unique_ptr<SharedTilePairs[]> slots_;
  std::atomic<int> done_{0};
};

// Where one chunk's rows lie and its sums go: n refined parameters, m reflections, derivative rows
// from word d of the chunk `row_stride` words apart, √w·Fo² from word o, and ls_calc_vector from
// word ls_vector_base of the column.
struct NormalEquationChunk {
  Word parameters = 0;      // n
  Word reflections = 0;     // m
  Word derivative_rows = 0; // d
  Word row_stride = 0;
  Word observed = 0;        // o
  Word calc_vector = 0;     // ls_vector_base
};

// Adds the contribution of m reflections to the normal equations held in `column` (word k of the
// share's column of B is column[k - 1]), or stores it there (ChunkSums::kStore: when m ≥ 1 every
// word from 1 to ls_vector_base + n - 1 is written, whatever it held). Run by the block worker
// after the finishing routine has weighted the chunk, whose words lie in `chunk` (a column of B
// laid out alike, word k at chunk[k - 1]): D_p(i) = K(d + (p-1)·stride + i - 1) is √w·dFc²/dp of
// reflection i (row 1 is √w·Fc², the overall-scale derivative), y(i) = K(o + i - 1) is √w·Fo².
//   ls_rhs C(1..n) += Σ y·D_p;  ls_calc_vector C(ls_vector_base ..) += Σ D_1·D_p;
//   full matrix (ls_cycles ≥ 0): ls_matrix (p, q), p ≤ q, += Σ D_p·D_q, packed from C(n + 1);
//   conjugate gradients (ls_cycles < 0): ls_diagonal C(n + 1 .. 2n) += Σ D_p². [KMLSACC]
// With `shared`, the tile pairs of the full matrix are open to the helpers of the block loop while
// the share's thread sums them (the same bits as without).
void accumulate_normal_equations(const NormalEquationChunk& rows, float ls_cycles, const float* chunk, float* column,
                                 ChunkSums mode = ChunkSums::kAdd, SharedTilePairs* shared = nullptr);

// The conjugate-gradient sums of one complete derivative row D of a chunk of m reflections, in
// double: Σ y·D and Σ c·D (y = √w·Fo², c = √w·Fc², widened to double) and Σ D².
struct ParameterRowSums {
  double y = 0.0;
  double c = 0.0;
  double d = 0.0;
};
// The sums of `count` rows into out[0 .. count - 1], rows sharing the loads of y and c; eight
// partial sums each, added in order, so that every instruction set gives the same bits.
void parameter_row_sums(const double* y, const double* c, const float* const* rows, int count, Word m,
                        ParameterRowSums* out);

// Tile widths of the matrix kernels this processor runs, widest (the one used) first.
std::vector<int> accumulation_kernel_widths();
// Makes the kernel of that tile width the one used (for tests that compare the kernels; not
// while threads accumulate). False when the processor does not run it.
bool select_accumulation_kernel(int tile_width);

}  // namespace kramol
