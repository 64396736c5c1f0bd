// The parallel block loop: the normal equations and sums of several blocks do not depend on the
// number of threads beyond rounding, repeat exactly for a given count, and a fatal condition in a
// block ends the run with its message from the main thread.
#include "structure_factors/block_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "block_model.hpp"
#include "core/workspace.hpp"

namespace kramol::testing {
namespace {

const char* kIns =
    "TITL loop\nCELL 0.71073 7.1 8.3 9.2 90 104.5 90\nZERR 4 0.001 0.001 0.001 0 0.01 0\n"
    "LATT 1\nSYMM -X, 0.5+Y, 0.5-Z\nSFAC C O\nUNIT 8 8\nL.S. 4\nFVAR 1.0 0.7\n"
    "O1 2 0.1234 0.2345 0.3456 1.0 0.021 0.025 0.030 0.004 0.006 -0.003\n"
    "C1 1 0.3012 0.1456 0.0789 20.5 0.035\n"
    "C2 1 0.4017 0.0532 0.6121 -21.0 0.041\n"
    "HKLF 4\nEND\n";

// 20 parameters: S = 20·25/2 = 250 words, 2·2 + 2·20 + 37 = 81 words per reflection; 20
// reflections fit, so the chunks hold 16.
constexpr Word kBLength = 250 + 81 * 20;

// Five blocks of up to 39 reflections (the last one shorter), Fo² varying so that the
// right-hand side is not proportional to the calculated vector.
std::vector<std::vector<Hkl>> blocks() {
  std::vector<std::vector<Hkl>> out(1);
  for (int h = 0; h <= 4; ++h)
    for (int k = -3; k <= 3; ++k)
      for (int l = -3; l <= 3; ++l) {
        if (h == 0 && k == 0 && l == 0) continue;
        if (out.back().size() == BlockModel::kBlockLength - 1) out.emplace_back();
        if (out.size() == 5 && out.back().size() == 17) return out;
        out.back().push_back({h, k, l});
      }
  return out;
}

struct LoopRun {
  std::vector<float> equations;  // column 1, words 1..S
  ThreadPassSums sums;
  float n_data = 0, sum_w_fo2_fc2 = 0, sum_w_fc4 = 0;
};

// The loop with `threads` shares, run on `running` threads (all of them when 0), on columns of B
// that start out holding `stale` in every word.
// With `cgls` the pass is a conjugate-gradient one, whose chunks keep no derivative rows.
LoopRun run_loop(BlockModel& model, int threads, int running = 0, float stale = 0.0f,
                 Word min_piece = kMinPieceReflections, bool cgls = false) {
  model.A().real(kLsCycles) = cgls ? -4.0f : 4.0f;
  BlockPass pass = model.pass(false, kBLength);
  pass.min_piece = min_piece;
  DerivativeSumPlan plan;
  if (cgls) {
    plan_streamed_sums(pass, model.A(), kBLength, BlockModel::kBlockLength, plan);
    EXPECT_NE(pass.derivative_sums, nullptr);
  }
  const auto list = blocks();
  PassBlockStore store;
  store.allocate(BlockModel::kBlockLength, static_cast<Word>(list.size()));
  for (std::size_t b = 0; b < list.size(); ++b) {
    const BlockColumns c = store.block(static_cast<Word>(b + 1));
    model.fill_block(c, list[b]);
    for (std::size_t i = 0; i < list[b].size(); ++i) c.fo2[i] = 50.0f + 7.0f * static_cast<float>(i % 5);
  }
  ColumnArray B;
  B.allocate(kBLength, threads);
  for (int t = 1; t <= threads; ++t) std::fill_n(B.column_ptr(t), B.column_length(), stale);
  RealColumn final_sums(kFinalPassSumCount);
  WorkArray& A = model.A();
  for (Word k : {kNData, kSumWFo4, kSumWFo2Fc2, kSumWFc4, kSumWFc2}) A.real(k) = 0.0f;
  LoopRun r;
  r.sums = running == 0 ? run_block_loop(pass, A, B, model.aux(), store, final_sums, threads)
                        : run_block_loop_on(pass, A, B, model.aux(), store, final_sums, threads, running);
  r.equations.assign(B.column_ptr(1), B.column_ptr(1) + (pass.ls_b_free - 1));
  r.n_data = A.real(kNData);
  r.sum_w_fo2_fc2 = A.real(kSumWFo2Fc2);
  r.sum_w_fc4 = A.real(kSumWFc4);
  return r;
}

class BlockLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(model_.load(kIns)); }
  BlockModel model_;
};

TEST_F(BlockLoop, normal_equations_agree_for_one_and_several_threads) {
  ASSERT_EQ(model_.n(), 20);
  const BlockPass pass = model_.pass(false, kBLength);
  ASSERT_EQ(pass.chunk_length, 16);
  const LoopRun one = run_loop(model_, 1);
  double scale = 0;
  for (float v : one.equations) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  ASSERT_GT(scale, 0.0);
  for (int threads : {2, 3, 8}) {
    const LoopRun many = run_loop(model_, threads);
    ASSERT_EQ(many.equations.size(), one.equations.size());
    for (std::size_t i = 0; i < one.equations.size(); ++i) {
      EXPECT_NEAR(many.equations[i], one.equations[i], 2e-6 * std::fabs(one.equations[i]) + 1e-7 * scale)
          << threads << " threads, word " << i + 1;
    }
    EXPECT_EQ(many.n_data, one.n_data);
    EXPECT_NEAR(many.sum_w_fo2_fc2, one.sum_w_fo2_fc2, 1e-6 * one.sum_w_fo2_fc2);
  }
}

// The last blocks cut into pieces (pieces of at least 8 reflections: 3 shares take 3 whole blocks
// and 3 pieces of the last two, 8 shares take 8 pieces of all five) give the equations and sums of
// whole blocks, beyond rounding.
TEST_F(BlockLoop, pieces_of_the_last_blocks_give_the_equations_of_whole_blocks) {
  const LoopRun one = run_loop(model_, 1);
  double scale = 0;
  for (float v : one.equations) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  for (int threads : {3, 8}) {
    const LoopRun pieces = run_loop(model_, threads, 0, 0.0f, 8);
    const LoopRun whole = run_loop(model_, threads);
    EXPECT_NE(pieces.equations, whole.equations) << threads << " shares: the pieces were not cut";
    for (std::size_t i = 0; i < one.equations.size(); ++i) {
      EXPECT_NEAR(pieces.equations[i], one.equations[i], 2e-6 * std::fabs(one.equations[i]) + 1e-7 * scale)
          << threads << " shares, word " << i + 1;
    }
    EXPECT_EQ(pieces.n_data, one.n_data);
    EXPECT_NEAR(pieces.sum_w_fo2_fc2, one.sum_w_fo2_fc2, 1e-6 * one.sum_w_fo2_fc2);
  }
}

// Fewer threads than shares (a busy machine) give the same bits as one thread per share, with
// whole blocks and with pieces.
TEST_F(BlockLoop, a_given_thread_count_repeats_exactly_on_any_number_of_threads) {
  for (Word min_piece : {kMinPieceReflections, Word{8}}) {
    const LoopRun first = run_loop(model_, 3, 0, 0.0f, min_piece);
    for (int running : {3, 2, 1}) {
      const LoopRun again = run_loop(model_, 3, running, 0.0f, min_piece);
      EXPECT_EQ(first.equations, again.equations) << running << " threads";
      EXPECT_EQ(first.sum_w_fo2_fc2, again.sum_w_fo2_fc2) << running << " threads";
      EXPECT_EQ(first.sum_w_fc4, again.sum_w_fc4) << running << " threads";
    }
  }
}

// No share relies on a cleared column: the first chunk stores its sums, and the shares that get no
// block (8 shares, 5 blocks) clear theirs, which column 1 adds up.
TEST_F(BlockLoop, columns_holding_stale_words_give_the_same_equations) {
  for (int threads : {1, 8}) {
    const LoopRun clean = run_loop(model_, threads);
    const LoopRun stale = run_loop(model_, threads, 0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(stale.equations, clean.equations) << threads << " shares";
  }
}

// With unit weights the first right-hand-side word is Σ Fo²·Fc² and the first calculated-vector
// word Σ Fc⁴: the agreement sums kSumWFo2Fc2 and kSumWFc4 of the same reflections.
TEST_F(BlockLoop, overall_scale_equations_match_the_agreement_sums) {
  const LoopRun r = run_loop(model_, 3);
  const BlockPass pass = model_.pass(false, kBLength);
  Word count = 0;
  for (const auto& b : blocks()) count += static_cast<Word>(b.size());
  EXPECT_EQ(r.n_data, static_cast<float>(count));
  EXPECT_NEAR(r.equations[0], r.sum_w_fo2_fc2, 1e-5 * r.sum_w_fo2_fc2);
  EXPECT_NEAR(r.equations[static_cast<std::size_t>(pass.ls_vector_base - 1)], r.sum_w_fc4, 1e-5 * r.sum_w_fc4);
}

TEST_F(BlockLoop, the_final_pass_stores_fc2_and_leaves_the_equations_empty) {
  const BlockPass pass = model_.pass(true, kBLength);
  EXPECT_EQ(pass.ls_b_free, 1);
  PassBlockStore store;
  store.allocate(BlockModel::kBlockLength, 2);
  const auto list = blocks();
  for (Word b = 1; b <= 2; ++b) model_.fill_block(store.block(b), list[static_cast<std::size_t>(b - 1)]);
  store.block(1).continuation() = 1;
  ColumnArray B;
  B.allocate(kBLength, 4);
  RealColumn final_sums(kFinalPassSumCount);
  run_block_loop(pass, model_.A(), B, model_.aux(), store, final_sums, 4);
  const OperatorSet p21c = {op(kIdentity), op({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5, 0.5}), op(kInversion),
                            op({1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0.5, 0.5})};
  for (Word b = 1; b <= 2; ++b) {
    const BlockColumns c = store.block(b);
    for (std::size_t i = 0; i < list[static_cast<std::size_t>(b - 1)].size(); i += 7) {
      const double want = model_.fc2(list[static_cast<std::size_t>(b - 1)][i], p21c);
      EXPECT_NEAR(c.fc2[i], want, 2e-5 * want + 1e-3);
      EXPECT_NEAR(c.lambda[i] * c.lambda[i], want, 2e-5 * want + 1e-3);  // centrosymmetric: Fc = A
      EXPECT_EQ(c.fc_factor[i], 1.0f);
    }
    EXPECT_EQ(c.kept_count(), b == 1 ? 1 : 0);  // the continuation flag for the final list
  }
  for (Word i = 1; i <= kFinalPassSumCount; ++i) EXPECT_EQ(final_sums(i), 0.0f);
}

TEST_F(BlockLoop, an_error_in_a_block_ends_the_run_from_the_main_thread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BlockPass pass = model_.pass(false, kBLength);
  PassBlockStore store;
  store.allocate(BlockModel::kBlockLength, 3);
  const auto list = blocks();
  for (Word b = 1; b <= 3; ++b) model_.fill_block(store.block(b), list[static_cast<std::size_t>(b - 1)]);
  // Block 2: one twin group of 20 members, longer than the chunk of 16.
  for (int i = 0; i < 19; ++i) store.block(2).batch[i] = -2;
  ColumnArray B;
  B.allocate(kBLength, 3);
  RealColumn final_sums(kFinalPassSumCount);
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        run_block_loop(pass, model_.A(), B, model_.aux(), store, final_sums, 3);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), framed_message(std::string(kMsgChunkTooSmall)));
}

// Conjugate gradients keep no derivative rows: their right-hand side, calculated vector and
// diagonal are those of the full-matrix pass (its matrix diagonal), also where a parameter's row
// collects terms of several atoms (a hydrogen riding on C1 moves with it; C2 takes C1's Uiso);
// and they repeat exactly for a given thread count, on any number of threads and stale columns.
const char* kSharedIns =
    "TITL loop\nCELL 0.71073 7.1 8.3 9.2 90 104.5 90\nZERR 4 0.001 0.001 0.001 0 0.01 0\n"
    "LATT 1\nSYMM -X, 0.5+Y, 0.5-Z\nSFAC C O H\nUNIT 8 8 8\nL.S. 4\nFVAR 1.0 0.7\nEADP C1 C2\n"
    "O1 2 0.1234 0.2345 0.3456 1.0 0.021 0.025 0.030 0.004 0.006 -0.003\n"
    "C1 1 0.3012 0.1456 0.0789 20.5 0.035\n"
    "AFIX 3\nH1 3 0.3521 0.2012 0.0234 20.5 -1.2\nAFIX 0\n"
    "C2 1 0.4017 0.0532 0.6121 -21.0 0.035\n"
    "HKLF 4\nEND\n";

TEST(BlockLoopConjugateGradients, sums_are_those_of_the_full_matrix_pass) {
  for (const char* ins : {kIns, kSharedIns}) {
    BlockModel model;
    ASSERT_TRUE(model.load(ins));
    const Word n = model.n();
    const LoopRun full = run_loop(model, 1);
    for (int threads : {1, 3}) {
      const LoopRun cg = run_loop(model, threads, 0, 0.0f, kMinPieceReflections, true);
      ASSERT_EQ(cg.equations.size(), static_cast<std::size_t>(3 * n));
      for (Word p = 1; p <= n; ++p) {
        const float diagonal = full.equations[static_cast<std::size_t>(p + p * (2 * n - p + 1) / 2 - 1)];
        const float rhs = full.equations[static_cast<std::size_t>(p - 1)];
        const float calc = full.equations[full.equations.size() - static_cast<std::size_t>(n - p + 1)];
        EXPECT_NEAR(cg.equations[static_cast<std::size_t>(p - 1)], rhs, 2e-5 * std::fabs(rhs) + 1e-6)
            << "right-hand side " << p;
        EXPECT_NEAR(cg.equations[static_cast<std::size_t>(n + p - 1)], diagonal, 2e-5 * diagonal)
            << "diagonal " << p;
        EXPECT_NEAR(cg.equations[static_cast<std::size_t>(2 * n + p - 1)], calc, 2e-5 * std::fabs(calc) + 1e-6)
            << "calculated vector " << p;
      }
      EXPECT_EQ(cg.n_data, full.n_data);
    }
  }
}

TEST(BlockLoopConjugateGradients, a_thread_count_repeats_exactly_on_any_number_of_threads_and_stale_columns) {
  BlockModel model;
  ASSERT_TRUE(model.load(kSharedIns));
  for (Word min_piece : {kMinPieceReflections, Word{8}}) {
    const LoopRun first = run_loop(model, 3, 0, 0.0f, min_piece, true);
    for (int running : {2, 1}) {
      const LoopRun again =
          run_loop(model, 3, running, std::numeric_limits<float>::quiet_NaN(), min_piece, true);
      EXPECT_EQ(first.equations, again.equations) << running << " threads";
      EXPECT_EQ(first.sum_w_fo2_fc2, again.sum_w_fo2_fc2) << running << " threads";
    }
  }
}

// The plan keeps a row open from its parameter's first atom to its last: C1's coordinates until
// its riding hydrogen, its Uiso until C2; every parameter after the overall block is summed once.
TEST(BlockLoopConjugateGradients, rows_stay_open_from_the_first_to_the_last_atom_of_their_parameter) {
  BlockModel model;
  ASSERT_TRUE(model.load(kSharedIns));
  const Word n = model.n();
  ASSERT_EQ(n, 19);  // FV 1-2, O1 3-12, C1 13-16, C2 17-19 (its Uiso is C1's)
  const DerivativeSumPlan plan = plan_derivative_sums(model.A(), n, 2);
  ASSERT_EQ(plan.atoms.size(), 4u);  // O1, C1, H1, C2
  std::vector<int> released_after(static_cast<std::size_t>(n + 1), -1);
  for (std::size_t j = 0; j < plan.atoms.size(); ++j) {
    const StreamedAtom& a = plan.atoms[j];
    for (std::int32_t k = 0; k < a.releases; ++k) {
      const Word p = plan.releases[static_cast<std::size_t>(a.first_release + k)].parameter;
      EXPECT_EQ(released_after[static_cast<std::size_t>(p)], -1) << "parameter " << p << " summed twice";
      released_after[static_cast<std::size_t>(p)] = static_cast<int>(j);
    }
  }
  for (Word p = 3; p <= 12; ++p) EXPECT_EQ(released_after[static_cast<std::size_t>(p)], 0) << p;
  for (Word p = 13; p <= 15; ++p) EXPECT_EQ(released_after[static_cast<std::size_t>(p)], 2) << p;  // after H1
  EXPECT_EQ(released_after[16], 3);  // C1's Uiso after C2
  for (Word p = 17; p <= 19; ++p) EXPECT_EQ(released_after[static_cast<std::size_t>(p)], 3) << p;
  EXPECT_LE(plan.slots, 10);  // O1's ten rows at most, reused for the later atoms
}

}  // namespace
TEST(PassThreads, threads_follow_the_work_of_the_pass) {
  struct Case {
    const char* what;
    PassWork work;
    int thread_count;
    int want_min, want_max;
  };
  // work: reflections, blocks, n, full matrix, atoms x operators, S
  const Case cases[] = {
      {"2,033 parameters, 59,253 reflections", {59253, 96, 2033, true, 416, 2069595}, 8, 8, 8},
      {"224 parameters, 18,544 reflections", {18544, 30, 224, true, 90, 25872}, 8, 8, 8},
      {"more threads than blocks: the blocks in pieces", {3667, 6, 319, true, 252, 52000}, 8, 8, 8},
      {"a final pass: whole blocks", {3667, 6, 0, true, 252, 0}, 8, 1, 6},
      {"-t1", {59253, 96, 2033, true, 416, 2069595}, 1, 1, 1},
      {"one block", {200, 1, 50, true, 40, 1400}, 8, 1, 1},
      {"a few reflections of a small model", {40, 4, 12, true, 8, 120}, 8, 1, 1},
      {"a final pass of a small model", {2000, 4, 0, true, 16, 0}, 8, 1, 3},
  };
  for (const Case& c : cases) {
    const int threads = pass_thread_count(c.work, c.thread_count);
    EXPECT_GE(threads, c.want_min) << c.what;
    EXPECT_LE(threads, c.want_max) << c.what;
  }
}

// The deal of a refinement pass: every refined reflection in exactly one piece, the pieces of a
// share in block order, the whole rounds as before, and the run after them cut evenly at twin-group
// ends among the shares.
TEST(RefinementDeal, the_last_blocks_are_cut_into_even_pieces_at_group_ends) {
  struct Case {
    const char* what;
    std::vector<int> refined;
    int shares;
    Word min_piece;
    int group;           // reflections of a twin group (1: untwinned)
    bool expect_pieces;  // the last blocks are cut (not dealt whole)
  };
  const std::vector<int> sucrose(30, 623);
  std::vector<int> sucrose_last(sucrose);
  sucrose_last.back() = 477;
  const Case cases[] = {
      {"30 blocks, 8 shares", sucrose_last, 8, 256, 1, true},
      {"whole rounds only", std::vector<int>(16, 623), 8, 256, 1, false},
      {"6 blocks, 8 shares", std::vector<int>(6, 611), 8, 256, 1, true},
      {"a short last block: no more pieces than blocks", {623, 623, 300}, 2, 256, 1, false},
      {"twin groups of 3", std::vector<int>(11, 621), 4, 256, 3, true},
      {"an empty block among the last", {623, 623, 623, 623, 0, 623, 623}, 4, 256, 1, true},
      {"one share", sucrose_last, 1, 256, 1, false},
  };
  for (const Case& c : cases) {
    const auto ends = [&c](Word, int p) { return p % c.group == 0; };
    const auto deal = deal_refinement_blocks(c.refined, c.shares, c.min_piece, ends);
    ASSERT_EQ(deal.size(), static_cast<std::size_t>(c.shares)) << c.what;
    const Word blocks = static_cast<Word>(c.refined.size());
    const Word whole = blocks / c.shares * c.shares;
    std::vector<std::vector<int>> seen(c.refined.size());
    for (std::size_t b = 0; b < c.refined.size(); ++b) seen[b].assign(static_cast<std::size_t>(c.refined[b]), 0);
    bool cut = false;
    Word least = 1 << 30, most = 0;
    for (int t = 1; t <= c.shares; ++t) {
      const auto& share = deal[static_cast<std::size_t>(t - 1)];
      Word reflections = 0;
      for (std::size_t i = 0; i < share.size(); ++i) {
        const BlockPiece& p = share[i];
        ASSERT_GE(p.block, 1) << c.what;
        ASSERT_LE(p.block, blocks) << c.what;
        ASSERT_LT(p.from, p.to) << c.what;
        if (i > 0) {
          EXPECT_TRUE(share[i - 1].block < p.block || share[i - 1].to <= p.from) << c.what;
        }
        if (p.block <= whole) {
          EXPECT_EQ((p.block - 1) % c.shares + 1, t) << c.what << ": a whole round";
        }
        if (p.from != 0 || p.to != c.refined[static_cast<std::size_t>(p.block - 1)]) {
          cut = true;
          EXPECT_GT(p.block, whole) << c.what;
          EXPECT_EQ(p.from % c.group, 0) << c.what << ": a twin group split";
          EXPECT_EQ(p.to % c.group, 0) << c.what << ": a twin group split";
        }
        for (int r = p.from; r < p.to; ++r) ++seen[static_cast<std::size_t>(p.block - 1)][static_cast<std::size_t>(r)];
        reflections += p.to - p.from;
      }
      least = std::min(least, reflections);
      most = std::max(most, reflections);
    }
    for (const auto& block : seen) {
      for (int count : block) {
        ASSERT_EQ(count, 1) << c.what << ": a reflection not dealt exactly once";
      }
    }
    EXPECT_EQ(cut, c.expect_pieces) << c.what;
    // With pieces every share gets its whole rounds and nearly one piece: the shares differ by
    // less than a twin group and a rounding step (an empty block may leave less to cut).
    if (c.expect_pieces && c.refined.size() >= static_cast<std::size_t>(c.shares)) {
      EXPECT_LE(most - least, c.group + 1) << c.what;
    }
  }
  // 30 blocks on 8 shares: the 3,592 reflections of the last six in eight pieces of 449.
  const auto deal = deal_refinement_blocks(sucrose_last, 8, 256, [](Word, int) { return true; });
  for (const auto& share : deal) {
    Word reflections = 0;
    for (const BlockPiece& p : share) reflections += p.to - p.from;
    EXPECT_EQ(reflections, 3 * 623 + 449);
  }
}

}  // namespace kramol::testing
