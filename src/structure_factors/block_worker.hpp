// The block worker process_reflection_block: everything one reflection block contributes to a structure-factor pass.
// Refinement pass: A and B of every refined reflection summed over atoms and symmetry operators,
// the derivatives of A and B with respect to every refined parameter (chain rules of coordinate_derivatives/displacement_derivatives),
// the finishing (finish_untwinned_fc2 untwinned, finish_twinned_fc2 twinned) that turns them into rows √w·dFc²/dp of the
// corrected Fc², the rows of the overall block, and the chunk's share of the thread's normal
// equations (accumulate_normal_equations). Final pass: Fc of every reflection and of its Friedel opposite, finished by
// the final-pass finishing and stored in the block's columns for the final reflection list.
//
// Cost model per reflection and atom: isotropic atom, one exp (isotropic_displacement_factors) plus per operator 28 flops
// and one sin/cos (phase_terms) and 12 flops for the coordinate accumulators; an anisotropic atom adds
// one exp and 19 flops (anisotropic_displacement_factors) and 30 flops (Uij accumulators) per operator. The operator indices
// (transformed_indices) are formed once per chunk, not per atom. Per refined parameter in an atom's chain-rule
// lists 4 flops; then accumulate_normal_equations with n(n + 1) flops per reflection dominates for large n.
// A conjugate-gradient pass of untwinned data keeps no rows (process_streamed_chunk): per reflection,
// atom and operator two sin/cos and 27 flops (79 with the sin/cos arithmetic), per reflection and
// refined parameter in an atom's lists 2 flops and 3 double-precision sums.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "structure_factors/atom_derivatives.hpp"
#include "structure_factors/derivative_sums.hpp"
#include "structure_factors/normal_equations.hpp"
#include "structure_factors/parameter_numbering.hpp"
#include "structure_factors/pass_block_store.hpp"
#include "structure_factors/pass_sums.hpp"

namespace kramol {

struct FinalPassSums;  // final_pass_finishing.hpp

inline constexpr std::string_view kMsgChunkTooSmall = "km3ha: ARRAY B TOO SMALL FOR THIS PROBLEM";

// STIR: s²max = 0.25/d² for a resolution limit d of at least this (A).
inline constexpr float kStirMinimumDmin = 0.0001f;
inline constexpr float kStirS2Numerator = 0.25f;  // s²max = 0.25/d²

// Columns of the derivative chunk (each m words, column c from word ls_b_free + c·m of the
// thread's column of B); T = number of scattering types, n = refined parameters.
inline constexpr Word kChunkContribA = 0;    // one atom and operator: contribution to A ...
inline constexpr Word kChunkContribB = 1;    // ... and to B
inline constexpr Word kChunkPhaseDerivA = 2;  // their derivatives with respect to the phase
inline constexpr Word kChunkPhaseDerivB = 3;
inline constexpr Word kChunkAtomA = 4;        // A, B of the current atom; final pass: of -h -k -l
inline constexpr Word kChunkAtomB = 5;
inline constexpr Word kChunkA = 6;            // A, B of the reflection; chain factors after finish_untwinned_fc2
inline constexpr Word kChunkB = 7;
inline constexpr Word kChunkT = 8;            // displacement factor times occupancy
inline constexpr Word kChunkChain = 9;        // finish_twinned_fc2 chain factor; final pass: real part of Fc
inline constexpr Word kChunkUDeriv = 10;      // SWAT U row; final pass: imaginary part of Fc
inline constexpr Word kChunkGDeriv = 11;      // EXTI or SWAT g row; final pass: the weight
inline constexpr Word kChunkObs = 12;         // √w·Fo² after finishing
inline constexpr Word kChunkH = 13;           // 2π·h, 2π·k, 2π·l
inline constexpr Word kChunkK = 14;
inline constexpr Word kChunkL = 15;
inline constexpr Word kChunkFc2Base = 16;     // weighted Fc² for the TDS and ANSC rows
inline constexpr Word kChunkFormFactors = 17;  // 17 + 2(t - 1): f0 + f', then f'' of type t
inline constexpr Word kChunkFixedColumns = 37;  // 17 + 20 accumulators; then 2T more
inline constexpr int kAtomAccumulators = 10;   // x y z sof U11 U22 U33 U23 U13 U12, each A then B

// The columns every chunk of m reflections in a thread's column starts with: the fixed columns
// and the form factors.
struct ChunkColumns {
  Word first = 0;  // word of column 0 (ls_b_free)
  Word m = 0;
  Word sfac_types = 0;

  Word column(Word c) const { return first + c * m; }
  Word form_factor(Word t) const { return column(kChunkFormFactors + 2 * (t - 1)); }
  Word form_factor_dp(Word t) const { return form_factor(t) + m; }
};

// The chunk of m reflections in a thread's column.
struct ChunkLayout : ChunkColumns {
  Word n = 0;

  // Accumulator k (0 = x .. 9 = U12), part 0 = A, 1 = B.
  Word accumulator(int k, int part) const { return column(kChunkFormFactors + 2 * sfac_types + 2 * k + part); }
  Word a_row(Word p) const { return column(kChunkFixedColumns - 1 + 2 * sfac_types + p); }
  Word b_row(Word p) const { return column(kChunkFixedColumns - 1 + 2 * sfac_types + n + p); }
  // Final pass: the absolute-structure quantities u and v follow the accumulators.
  Word abs_u() const { return column(kChunkFixedColumns + 2 * sfac_types); }
  Word abs_v() const { return abs_u() + m; }
  // Words the chunk occupies from `first` on.
  Word words(bool final_pass) const {
    return m * (kChunkFixedColumns + 2 * sfac_types + 2 * n + (final_pass ? 2 : 0));
  }
};

// The chunk of a conjugate-gradient pass that keeps no derivative rows (derivative_sums.hpp):
// columns 0 .. 16 and the form factors as in ChunkLayout, then per scattering type the chain
// products P and Q (chain_products), the ten derivatives of the current atom (atom_gradients), s²
// of the chunk, the rows 1..R of the overall block and the open rows (slots) of the plan. Its
// columns are `m` (the reflections) rounded up to whole tiles of the fused kernels apart: their
// last tile runs at full width.
inline constexpr Word kStreamedGradients = 10;
struct StreamedLayout : ChunkColumns {
  Word overall_rows = 0;
  Word slots = 0;

  // m reflections from word `first_word`; ChunkColumns::m is m rounded up to whole tiles.
  StreamedLayout(Word first_word, Word m, Word types, Word overall, Word open_rows);

  Word chain_p(Word t) const { return column(kChunkFormFactors + 2 * sfac_types + 2 * (t - 1)); }
  Word chain_q(Word t) const { return chain_p(t) + m; }
  Word gradient(Word k) const { return column(kChunkFormFactors + 4 * sfac_types + k); }
  Word s2() const { return gradient(kStreamedGradients); }
  Word overall_row(Word p) const { return s2() + p * m; }
  Word slot(Word s) const { return overall_row(overall_rows + 1) + s * m; }
  static Word words_per_reflection(Word sfac_types, Word overall_rows, Word slots) {
    return kChunkFormFactors + 4 * sfac_types + kStreamedGradients + 1 + overall_rows + slots;
  }
  Word words() const { return m * words_per_reflection(sfac_types, overall_rows, slots); }
};

// Reflections of a chunk without derivative rows, at most: the columns an atom reads (the
// operators' indices, the chain products of its type, its derivatives and open rows, some 30
// columns) stay near the first-level cache. A block is cut into equal chunks of whole tiles.
inline constexpr Word kStreamedChunkLength = 256;

// Fewest reflections of a piece cut from the last blocks of a refinement pass (the block loop):
// each piece pays for its own pass over the share's normal matrix.
inline constexpr Word kMinPieceReflections = 256;

// The pass as every block of it sees it, fixed on the main thread before the parallel loop.
struct BlockPass {
  bool final_pass = false;
  Word n = 0;                  // refined parameters (0 in the final pass)
  Word fvar_count = 0;         // F: free variables, FV(1) the overall scale
  Word basf_count = 0;
  Word overall_last = 0;       // K: last number of the overall block
  Word exti_param_number = 0;  // EXTI x or SWAT g, 0 when not refined
  Word ls_vector_base = 0;
  Word ls_b_free = 0;
  Word chunk_length = 0;       // deriv_chunk_length (the streamed length with derivative_sums)
  int twin_code = 0;           // trunc(kTwinN): non-zero for twinned data
  float ls_cycles = 0.0f;      // kLsCycles: < 0 for conjugate gradients
  Word fvar_base = 0;          // the free variables follow from fvar_base + 1
  Word min_piece = kMinPieceReflections;  // of the last blocks in the block loop (tests set less)
  // Conjugate gradients on untwinned data: the plan of the sums that replace the derivative rows
  // (plan_streamed_sums); null when the chunks keep their rows.
  const DerivativeSumPlan* derivative_sums = nullptr;
};

// The pass of the block loop from the run state and the storage of the pass (numbering and sizing
// done): n refined parameters, 0 in the final pass.
BlockPass make_block_pass(const WorkArray& A, const AuxRecord& aux, const LsStorage& storage, Word n,
                          Word exti_param_number, bool final_pass);

// A conjugate-gradient pass of untwinned data with n ≥ 1 (an untouched pass otherwise): makes
// `plan` the pass's derivative_sums and sets the chunk length for it, kStreamedChunkLength or what
// the thread's column of B (`column_length` words) and the block length N hold. The chunks keep
// their derivative rows when not even eight reflections fit. [KMLSACC]
void plan_streamed_sums(BlockPass& pass, const WorkArray& A, Word column_length, Word block_length,
                        DerivativeSumPlan& plan);

// What a thread keeps while it works through its blocks.
struct BlockWorkspace {
  int thread = 1;            // t, 1-based: which column of B is its own
  float* column = nullptr;   // the share's column of B (word k at column[k - 1]): words 1..S
  float* scratch = nullptr;  // the column of B of the thread running the share: the chunk words,
                             // from ls_b_free on (a busy machine runs several shares on one thread)
  Word column_length = 0;
  // Words 1..S of the column hold sums: the share's first chunk stores them, so that the column
  // needs no clearing before it; a share without a chunk clears its column after its last block.
  bool equations_started = false;
  // The share's tile pairs open to idle threads of the block loop (none when it runs alone).
  SharedTilePairs* shared_tiles = nullptr;
  ThreadPassSums sums;
  // The thread's right-hand side and calculated vector, summed over its chunks in double and
  // stored into its column once after its last block.
  std::vector<double> rhs;
  std::vector<double> calc;
  // Scratch: operator indices of the chunk, atom chain rules of the block.
  std::vector<float> operator_indices;
  struct AtomTerms {
    Word atom = 0;
    Word sfac_index = 0;
    bool anisotropic = false;
    CoordinateDerivatives dx;
    DisplacementDerivatives du;
  };
  std::vector<AtomTerms> atoms;
  std::vector<float> row1_scratch;  // row 1 when a refinement pass has no refined parameter
  std::vector<char> row_written;    // derivative row p already holds a term in this chunk
  // Conjugate-gradient sums without rows: √w·Fo² and √w·Fc² of the chunk in double, the rows and
  // sums of one group of complete rows.
  std::vector<double> wide_obs;
  std::vector<double> wide_calc;
  std::vector<const float*> complete_rows;
  std::vector<Word> complete_parameters;
  std::vector<ParameterRowSums> complete_sums;
  // Final pass: the thread's final sums and the twin reflection lines of the current block; without
  // them the final-pass chunk gets the least finishing (finish_final_chunk).
  FinalPassSums* final_sums = nullptr;
  std::vector<std::string>* twin_lines = nullptr;
};

// A fatal condition met inside the parallel block loop; the loop leaves the region and reports the
// message through fatal_error on the main thread.
class BlockWorkerError : public std::runtime_error {
 public:
  explicit BlockWorkerError(std::string_view message) : std::runtime_error(std::string(message)) {}
};

// Processes one block (process_reflection_block). Reads A and aux, writes the block's columns,
// work.scratch from ls_b_free on (the chunk words), the share's normal equations in work.column
// (words 1..S, except ls_rhs and ls_calc_vector, which go to work.rhs/work.calc), work.sums. Throws BlockWorkerError with "km3ha: ARRAY B TOO
// SMALL FOR THIS PROBLEM" when a twin group does not fit into a chunk (or, as a guard, when a
// chunk would run past the end of the thread's column). [KM3HA]
void process_reflection_block(const BlockPass& pass, WorkArray& A, AuxRecord& aux, const BlockColumns& block, BlockWorkspace& work);

// A refinement-pass block made ready before the block loop deals it: its refined reflections
// (k(N), at most N - 1) after the STIR selection, which moves the kept ones forward; l(N) takes the
// block writer's continuation flag. Returns the refined reflections left.
int prepare_refinement_block(const WorkArray& A, const BlockColumns& block);

// The refinement pass over refined reflections from .. to - 1 (0-based) of a block made ready by
// prepare_refinement_block: what process_reflection_block does for the whole block, for a piece of
// it (a piece starts and ends at twin-group boundaries). [KM3HA]
void process_refined_reflections(const BlockPass& pass, WorkArray& A, AuxRecord& aux, const BlockColumns& block,
                                 int from, int to, BlockWorkspace& work);

// The columns of one final-pass chunk (chunk column numbers in brackets), as the final-pass
// finishing receives them; every reflection column starts at the chunk's first reflection.
struct FinalChunk {
  float* a_plus = nullptr;    // [6] A of h k l
  float* b_plus = nullptr;    // [7] B of h k l
  float* a_minus = nullptr;   // [4] A of -h -k -l; out: the Friedel difference |F(-h)|² - |F(h)|²
  float* b_minus = nullptr;   // [5]
  float* fc_real = nullptr;   // [9] out
  float* fc_imag = nullptr;   // [10] out
  float* weight = nullptr;    // [11] out
  float* abs_u = nullptr;     // absolute-structure quantities u, v out
  float* abs_v = nullptr;
  float* obs = nullptr;       // [12] out: the weighted observation y of the absolute-structure fit
  float* fo2 = nullptr;
  float* sigma = nullptr;
  float* fc2 = nullptr;
  float* s2 = nullptr;
  float* lambda = nullptr;
  float* h2pi = nullptr;      // [13..15]
  float* k2pi = nullptr;
  float* l2pi = nullptr;
  std::int32_t* batch = nullptr;
  std::int32_t* h = nullptr;
  std::int32_t* k = nullptr;
  std::int32_t* l = nullptr;
  float* fc_factor = nullptr;
  int m = 0;
  int refined = 0;  // in/out: refined entries of the chunk
  int kept = 0;     // in: refined + free-R; out: the number of entries
};

// Final-pass finishing hook, called once per final-pass chunk. Until the full final-pass
// finishing exists it does the least the final reflection list needs: Fc² = A² + B², the real and
// imaginary parts of Fc and the Friedel difference, fc_factor = 1, u = v = y = 0 (no
// absolute-structure sums), no agreement sums, no twin combination (kept = m entries).
void finish_final_chunk(FinalChunk& chunk, const WorkArray& A);

// STIR selection of a refinement pass: of the first `count` reflections of the block, the twin
// groups (single reflections for untwinned data) whose last member has s² > 0.25/d² (d = kStirDmin,
// used when at least 0.0001) are dropped and the rest moved forward in order, in the ten
// per-reflection columns. Returns the number kept.
int select_stir_reflections(const WorkArray& A, const BlockColumns& block, int count);

}  // namespace kramol
