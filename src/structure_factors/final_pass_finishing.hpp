// Finishing of the final structure-factor pass (finish_final_pass_columns): Fc of every reflection from the sums for
// h k l and its Friedel opposite, the twin components combined into one entry per observed
// intensity, the anisotropic scaling, extinction or solvent correction and batch scales of the
// refinement passes, the weights, the final agreement sums (R1, wR2, free-R, PAIR, Fo² > 2σ), the
// quantities of the classical absolute-structure fit Fo² ∝ Fc² + x·(|F(-h)|² − |F(h)|²), and the
// reflection-list lines of twinned data under LIST 7.
//
// Cost model per reflection: about 40 flops, two square roots and the exp of ANSC or SWAT when
// they are used; a LIST 7 line costs one formatted record. Negligible beside the structure factor.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "structure_factors/block_worker.hpp"
#include "structure_factors/pass_sums.hpp"

namespace kramol {

// Reflection-list lines of twinned data: at most this many components per line.
inline constexpr int kTwinLineMaxComponents = 18;
// Component value of a component that contributes nothing to the observation.
inline constexpr float kTwinLineAbsent = -1.0f;
// Line layouts, with two decimals and, when a value would overflow F11.2, without decimals.
inline constexpr std::string_view kTwinLineLayout = "(3(I4,'$'),20(F11.2,'$'))";
inline constexpr std::string_view kTwinLineLayoutLarge = "(3(I4,'$'),20(F11.0,'$'))";
// A value at or above this does not fit F11.2 (12 characters).
inline constexpr float kTwinLineLargeValue = 1.0e8f;
inline constexpr int kListTwinLines = 7;  // LIST code of the twin reflection lines
// Divisors of the twin combination and of the component shares.
inline constexpr float kTwinMinimumPositiveSum = 0.000001f;
inline constexpr float kTwinLineMinimumSum = 0.00000001f;

// Listing note of the final pass when SWAT is in use (the cycles take s² as it is).
inline constexpr std::string_view kSwatFloorNote =
    " Final pass: SWAT correction with (sin(theta)/lambda)**2 not below";
inline constexpr std::string_view kSwatFloorNoteLayout = "(/A,F9.5)";  // the note and kSwatS2Floor

// The final agreement sums of one thread (kNData and the agreement sums go to the thread's ThreadPassSums), in
// double, reduced in thread order and stored once after the block loop.
struct FinalPassSums {
  double n_free_all = 0.0;        // kNFreeAll
  double n_obs_gt = 0.0;          // kNObsGt
  float fc2_max = 0.0f;           // kFc2Max
  float s2_max = 0.0f;            // kS2Max
  // kFreeRFoGt, kFreeRDeltaGt, kFreeRFoAll, kFreeRDeltaAll
  double free_fo_gt = 0.0, free_delta_gt = 0.0, free_fo_all = 0.0, free_delta_all = 0.0;
  double free_count_gt = 0.0;                                                             // kFreeRCountGt
  double gt_w_fo4 = 0.0, gt_w_fo2_fc2 = 0.0, gt_w_fc4 = 0.0;                              // kGtWFo4..kGtWFc4
  double fo_sum = 0.0, delta_sum = 0.0;                                   // kGtFoSum, kGtDeltaSum
  // aux kPairR1Sums.., indexed by word - kPairR1Sums.
  std::array<double, kPairR1SumWords> pair{};
  double r1_gt = 0.0, dfo_sum_gt = 0.0;  // aux kR1Gt, kDfoSumGt

  void add(const FinalPassSums& other);
};

inline FinalPassSums reduce_final_pass_sums(std::span<const FinalPassSums> per_thread) {
  return reduce_in_thread_order(per_thread);
}

// Sets the statistics words of the final pass from the total (each rounded to single precision
// once; the driver has zeroed them before the pass and nothing else adds to them).
void store_final_pass_sums(WorkArray& A, AuxRecord& aux, const FinalPassSums& total);

// The LIST 7 lines of one block, in chunk order.
using TwinLines = std::vector<std::string>;

// Finishes one final-pass chunk (positions 1..refined refined, ..kept free-R test set, the rest
// not refined). On return: fc2, fo2, sigma, fc_factor, the real and imaginary parts of Fc, the
// weight, and (non-centrosymmetric) a_minus = the Friedel difference |F(-h)|² − |F(h)|² and, for
// the refined entries, abs_u = ρ·Fc², abs_v = ρ·(Friedel difference), obs = ρ·Fo² with
// ρ = √w·max(1, fc_factor). Twinned data (nint(kTwinN) ≠ 0): the groups are combined into entries
// at positions 1..G of every column, `refined` is the number of refined entries and `kept` G;
// untwinned data: `kept` = m. kNData and the agreement sums go to `sums`, every other statistic to
// `final_sums`.
// With twinned data and LIST 7 the reflection-list lines are appended to `twin_lines` (if given). [KMSF]
void finish_final_pass_columns(FinalChunk& chunk, const WorkArray& A, const AuxRecord& aux, ThreadPassSums& sums,
          FinalPassSums& final_sums, TwinLines* twin_lines);

// Adds the refined entries of a finished chunk to the five sums of the absolute-structure fit
// (s0 = Σu·y, s1 = Σy·v, s2 = Σu², s3 = Σu·v, s4 = Σv²); nothing for a centrosymmetric structure.
void add_absolute_structure_sums(const FinalChunk& chunk, const WorkArray& A, ThreadPassSums& sums);

// One LIST 7 line: h k l, the observation, its σ and one value per component (already on the
// observed scale), compacted: blanks dropped, ".00" and a trailing zero after the decimal point
// removed, fields separated by one blank.
std::string twin_reflection_line(int h, int k, int l, float observation, float sigma,
                                 std::span<const float> components);

// What the threads of the final pass leave for the main thread: the final sums of each thread (in
// thread order) and the LIST 7 lines of each block (in block order), so that neither the totals nor
// the order of the lines depends on which thread finishes first. Thread t finishes its chunks with
// finish_final_pass_columns(chunk, A, aux, its ThreadPassSums, thread_sums[t - 1], &twin_lines[b - 1]) for block b.
struct FinalPassCollector {
  std::vector<FinalPassSums> thread_sums;
  std::vector<TwinLines> twin_lines;
  // Sized and emptied on the main thread before the block loop.
  void prepare(int threads, Word blocks);
};

// Writes the LIST 7 lines of every block to the reflection list file, in block order.
void write_twin_reflection_lines(std::span<const TwinLines> per_block, int unit);

}  // namespace kramol
