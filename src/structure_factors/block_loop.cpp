// The parallel block loop and the reduction of its per-thread results.
#include "structure_factors/block_loop.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "core/float_env.hpp"
#include "core/memory_exhaustion.hpp"
#include "core/processor_load.hpp"
#include "structure_factors/fc_finishing.hpp"
#include "structure_factors/final_pass_finishing.hpp"
#include "structure_factors/normal_equations.hpp"

namespace kramol {

namespace {

// Cost model of one more thread, in flops of the pass at the rate of one thread: waking it and
// meeting it at the end of the region, and adding its S words into column 1 afterwards.
constexpr double kThreadStartFlops = 1.0e6;
constexpr double kReductionFlopsPerWord = 20.0;
// Structure-factor flops per reflection, atom and operator (phase, sine and cosine, displacement
// factor), and with the derivative sums of a refinement pass.
constexpr double kFinalPassAtomFlops = 60.0;
constexpr double kRefinementAtomFlops = 200.0;
// Words of one range of the reduction of the share columns (64 KB of column 1).
constexpr Word kReductionRange = Word{1} << 14;

}  // namespace

int pass_thread_count(const PassWork& work, int thread_count) {
  const double per_reflection = (work.full_matrix ? static_cast<double>(work.n) * (work.n + 1) : 4.0 * work.n) +
                                static_cast<double>(work.atom_operators) *
                                    (work.n > 0 ? kRefinementAtomFlops : kFinalPassAtomFlops);
  const double total = per_reflection * static_cast<double>(work.reflections);
  const double extra = kThreadStartFlops + kReductionFlopsPerWord * static_cast<double>(work.store_size);
  // t threads gain over t - 1 while total/(t - 1) - total/t, the time saved, exceeds the cost of
  // the extra thread.
  int threads = 1;
  const Word units = work.n > 0 ? std::max(work.blocks, work.reflections / kMinPieceReflections) : work.blocks;
  const int most = static_cast<int>(std::max<Word>(1, std::min<Word>(thread_count, units)));
  while (threads < most && total / (static_cast<double>(threads) * (threads + 1)) > extra) ++threads;
  return threads;
}

std::vector<std::vector<BlockPiece>> deal_refinement_blocks(const std::vector<int>& refined, int shares, Word min_piece,
                                                            const std::function<bool(Word, int)>& group_ends_before) {
  const Word blocks = static_cast<Word>(refined.size());
  const Word T = std::max(1, shares);
  std::vector<std::vector<BlockPiece>> deal(static_cast<std::size_t>(T));
  const Word whole = blocks / T * T;
  Word rest = 0;
  for (Word b = whole + 1; b <= blocks; ++b) rest += std::max(0, refined[static_cast<std::size_t>(b - 1)]);
  const Word pieces = std::min(T, rest / std::max<Word>(1, min_piece));
  const Word dealt_whole = pieces > blocks - whole ? whole : blocks;
  for (Word b = 1; b <= dealt_whole; ++b) {
    const int total = refined[static_cast<std::size_t>(b - 1)];
    if (total > 0) deal[static_cast<std::size_t>((b - 1) % T)].push_back({b, 0, total});
  }
  if (dealt_whole == blocks) return deal;

  // Piece j ends at reflection (j + 1)·rest/P of the run, or at the end of the twin group there.
  Word b = whole + 1;
  Word run = 0;  // reflections of the run before block b
  int pos = 0;   // next reflection of block b
  for (Word j = 0; j < pieces; ++j) {
    std::vector<BlockPiece>& share = deal[static_cast<std::size_t>(j)];
    const Word end = (j + 1) * rest / pieces;
    while (b <= blocks) {
      const int total = std::max(0, refined[static_cast<std::size_t>(b - 1)]);
      if (run + total <= end) {  // the rest of block b
        if (pos < total) share.push_back({b, pos, total});
        run += total;
        ++b;
        pos = 0;
        continue;
      }
      int cut = std::max(pos, static_cast<int>(end - run));
      while (cut > 0 && cut < total && !group_ends_before(b, cut)) ++cut;
      if (cut > pos) share.push_back({b, pos, cut});
      pos = cut;
      if (pos == total) {
        run += total;
        ++b;
        pos = 0;
      }
      break;
    }
  }
  return deal;
}

ThreadPassSums run_block_loop(const BlockPass& pass, WorkArray& A, ColumnArray& B, AuxRecord& aux,
                              PassBlockStore& store, RealColumn& final_pass_sums, int thread_count,
                              FinalPassCollector* collector) {
  const int shares = std::max(1, std::min(thread_count, B.columns()));
  return run_block_loop_on(pass, A, B, aux, store, final_pass_sums, shares, threads_for_free_processors(shares),
                           collector);
}

ThreadPassSums run_block_loop_on(const BlockPass& pass, WorkArray& A, ColumnArray& B, AuxRecord& aux,
                                 PassBlockStore& store, RealColumn& final_pass_sums, int shares,
                                 int threads, FinalPassCollector* collector) {
  const Word store_size = pass.ls_b_free - 1;  // S
  const Word n = pass.n;
  const Word blocks = store.block_count();
  std::vector<BlockWorkspace> work(static_cast<std::size_t>(shares));
  std::vector<std::string> errors(static_cast<std::size_t>(shares));
  std::atomic<bool> failed{false};

  // A refinement pass: every block made ready on this thread (STIR), then dealt with the last
  // blocks in pieces, so that no share waits idle for the others' last blocks.
  std::vector<std::vector<BlockPiece>> pieces;
  if (!pass.final_pass) {
    std::vector<int> refined(static_cast<std::size_t>(blocks));
    for (Word b = 1; b <= blocks; ++b) {
      refined[static_cast<std::size_t>(b - 1)] = prepare_refinement_block(A, store.block(b));
    }
    // A piece may end after the last member of a twin group (its batch number not negative).
    const auto group_ends_before = [&store](Word b, int p) { return store.block(b).batch[p - 1] >= 0; };
    pieces = deal_refinement_blocks(refined, shares, pass.min_piece, group_ends_before);
  }

  // Share t takes blocks t, t + T, t + 2T, ... (T shares), or its pieces, into column t of B,
  // whichever thread runs it, so the sums depend on the number of shares alone. A thread with no
  // share left helps the shares still running with the tile pairs of their normal matrix (the same
  // bits whoever sums a pair), so the team does not wait for one slow share.
  const int team = std::clamp(threads, 1, shares);
  TilePairSharing sharing(shares);
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int t = 1; t <= shares; ++t) {
      enable_flush_to_zero();
      BlockWorkspace& w = work[static_cast<std::size_t>(t - 1)];
      try {
        w.thread = t;
        w.column = B.column_ptr(t);
        w.scratch = B.column_ptr(omp_get_thread_num() + 1);
        w.column_length = B.column_length();
        w.shared_tiles = team > 1 ? sharing.share(t) : nullptr;
        w.rhs.assign(static_cast<std::size_t>(n), 0.0);
        w.calc.assign(static_cast<std::size_t>(n), 0.0);
        if (collector != nullptr && pass.final_pass) w.final_sums = &collector->thread_sums[static_cast<std::size_t>(t - 1)];
        if (pass.final_pass) {
          for (Word b = t; b <= blocks && !failed.load(std::memory_order_relaxed); b += shares) {
            if (w.final_sums != nullptr) w.twin_lines = &collector->twin_lines[static_cast<std::size_t>(b - 1)];
            process_reflection_block(pass, A, aux, store.block(b), w);
          }
        } else {
          for (const BlockPiece& piece : pieces[static_cast<std::size_t>(t - 1)]) {
            if (failed.load(std::memory_order_relaxed)) break;
            process_refined_reflections(pass, A, aux, store.block(piece.block), piece.from, piece.to, w);
          }
        }
        if (!w.equations_started) std::fill_n(w.column, std::min(store_size, w.column_length), 0.0f);
        // The share's own vectors, stored once.
        for (Word p = 0; p < n; ++p) {
          w.column[p] = static_cast<float>(w.rhs[static_cast<std::size_t>(p)]);
          w.column[pass.ls_vector_base - 1 + p] = static_cast<float>(w.calc[static_cast<std::size_t>(p)]);
        }
      } catch (const std::bad_alloc&) {
        report_memory_exhausted();
      } catch (const std::length_error&) {
        report_memory_exhausted();
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(t - 1)] = e.what();
        failed.store(true);
      }
      sharing.share_done();
    }
    if (team > 1) {
      enable_flush_to_zero();
      sharing.help_until_all_done(omp_get_thread_num() + 1);
    }
  }

  for (const std::string& e : errors) {
    if (!e.empty()) fatal_error(e);
  }

  // Column 1: the matrix (or CGLS diagonal) words in share order, by ranges of words on the team,
  // and the vectors from the doubles.
  float* total = B.column_ptr(1);
  const Word matrix_end = pass.ls_vector_base - 1;
  const Word ranges = (std::max<Word>(0, matrix_end - n) + kReductionRange - 1) / kReductionRange;
#pragma omp parallel for schedule(static) num_threads(std::clamp(threads, 1, shares)) if (shares > 1 && ranges > 1)
  for (Word r = 0; r < ranges; ++r) {
    const Word first = n + r * kReductionRange;
    const Word last = std::min(first + kReductionRange, matrix_end);
    for (int t = 2; t <= shares; ++t) {
      const float* share = B.column_ptr(t);
      for (Word i = first; i < last; ++i) total[i] += share[i];
    }
  }
  for (Word p = 0; p < n; ++p) {
    double rhs = 0.0, calc = 0.0;
    for (const BlockWorkspace& w : work) {
      rhs += w.rhs[static_cast<std::size_t>(p)];
      calc += w.calc[static_cast<std::size_t>(p)];
    }
    total[p] = static_cast<float>(rhs);
    total[pass.ls_vector_base - 1 + p] = static_cast<float>(calc);
  }

  std::vector<ThreadPassSums> sums;
  sums.reserve(work.size());
  for (const BlockWorkspace& w : work) sums.push_back(w.sums);
  const ThreadPassSums all = reduce_pass_sums(sums);
  store_agreement_sums(A, all);
  check_weighted_sums(A);
  report_pass_warnings(all);
  if (pass.final_pass) {
    for (int i = 0; i < kFinalPassSumCount && i < final_pass_sums.length(); ++i) {
      const double sum = all.abs_structure[static_cast<std::size_t>(i)];
      final_pass_sums(i + 1) = static_cast<float>(static_cast<double>(final_pass_sums(i + 1)) + sum);
    }
  }
  return all;
}

}  // namespace kramol
