// The block worker process_reflection_block: structure factors, derivative rows and normal equations of one block.
#include "structure_factors/block_worker.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/cell_geometry.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "structure_factors/fc_finishing.hpp"
#include "structure_factors/final_pass_finishing.hpp"
#include "structure_factors/normal_equations.hpp"
#include "structure_factors/sf_kernels.hpp"
#include "structure_factors/vector_kernels.hpp"

namespace kramol {

namespace {

constexpr int kOperatorColumns = 4;  // H', K', L' and the phase shift of one operator
constexpr int kCoordinateAccumulators = 3;
constexpr int kAnisoTerms = 6;
// Time-profile phases around the normal-equation update (thread 1 only).

inline float* word_ptr(float* column, Word k) { return column + (k - 1); }

void zero(float* p, Word count) {
  if (count > 0) std::memset(p, 0, static_cast<std::size_t>(count) * sizeof(float));
}

// The chain rules of every atom that contributes: computed once per block, not per chunk.
void collect_atoms(const BlockPass& pass, const WorkArray& A, BlockWorkspace& work) {
  work.atoms.clear();
  for (const ConstAtomView atom : atom_records(A, run_state)) {
    if (atom.word(kAtomEadpWord) < 0.0f) continue;  // left out of the structure factor
    BlockWorkspace::AtomTerms t;
    t.atom = atom.base();
    t.anisotropic = atom.anisotropic();
    t.sfac_index = sfac_record_number(atom.sfac_record(), run_state);
    if (!pass.final_pass) {
      t.dx = coordinate_derivatives(A, t.atom);
      t.du = displacement_derivatives(A, t.atom);
    }
    work.atoms.push_back(t);
  }
}

// Rows p of the chain rule: the free variables and every parameter after the overall block.
inline bool chain_ruled(const BlockPass& pass, Word p) { return p <= pass.fvar_count || p > pass.overall_last; }

// Overall-block rows that follow the finishing for `entries` entries: TDS, ANSC, EXTI or SWAT.
// `fixed` is column 0 of the chunk, whose columns are m words apart.
void fill_overall_rows(const BlockPass& pass, const WorkArray& A, const AuxRecord& aux, const DerivativeRows& rows,
                       const float* fixed, Word m, const float* s2, int entries) {
  auto column = [&](Word c) { return fixed + c * m; };
  const float* base = column(kChunkFc2Base);
  const int tds = tds_parameter_count(aux);
  const Word first_tds = pass.fvar_count + pass.basf_count + 1;
  if (tds > 0 && first_tds + tds - 1 <= pass.n) {
    fill_tds_rows(rows, first_tds, tds, aux(kTdsParams), base, s2, entries);
  }
  const std::int64_t ansc = nint(aux(kAnscNparam));
  const Word first_ansc = first_tds + std::max(0, tds);
  if (ansc > 0 && first_ansc + ansc - 1 <= pass.n) {
    fill_ansc_rows(rows, first_ansc, base, column(kChunkH), column(kChunkK), column(kChunkL), aux, entries);
  }
  const Word g = pass.exti_param_number;
  if (g > 0 && g <= pass.n) {
    std::memcpy(rows.row(g), column(kChunkGDeriv), static_cast<std::size_t>(entries) * sizeof(float));
    if (swat_given(A) && g + 1 <= pass.n) {
      std::memcpy(rows.row(g + 1), column(kChunkUDeriv), static_cast<std::size_t>(entries) * sizeof(float));
    }
  }
}

// accumulate_normal_equations for the chunk (the share's first chunk stores its sums over whatever the column held),
// with the chunk's right-hand side and calculated vector moved into the thread's double sums (the words stay 0 in the
// column between chunks).
void accumulate_chunk(const BlockPass& pass, const ChunkLayout& L, int entries, BlockWorkspace& work) {
  const Word n = pass.n;
  if (n < 1 || entries < 1) return;
  if (work.thread == 1) switch_phase(TimePhase::kSumMatrices);
  const NormalEquationChunk rows{.parameters = n, .reflections = entries, .derivative_rows = L.a_row(1),
                                 .row_stride = L.m, .observed = L.column(kChunkObs), .calc_vector = pass.ls_vector_base};
  accumulate_normal_equations(rows, pass.ls_cycles, work.scratch, work.column,
                              work.equations_started ? ChunkSums::kAdd : ChunkSums::kStore, work.shared_tiles);
  work.equations_started = true;
  float* rhs = work.column;
  float* calc = word_ptr(work.column, pass.ls_vector_base);
  for (Word p = 0; p < n; ++p) {
    work.rhs[static_cast<std::size_t>(p)] += rhs[p];
    work.calc[static_cast<std::size_t>(p)] += calc[p];
    rhs[p] = 0.0f;
    calc[p] = 0.0f;
  }
  if (work.thread == 1) switch_phase(TimePhase::kStructureFactors);
}

// What every chunk of a block shares: the pass, the arrays, the block and the thread's workspace.
struct BlockContext {
  const BlockPass& pass;
  WorkArray& A;
  AuxRecord& aux;
  const BlockColumns& block;
  BlockWorkspace& work;
  Word sfac_types;
  Word operators;
  float nu;
};

// The finishing columns both forms share: the chunk's working columns and the block's reflection
// columns from position `pos`.
template <typename Layout>
FinishingColumns finishing_columns(const BlockContext& context, const Layout& L, Word pos, float* row1) {
  float* col = context.work.scratch;
  auto c = [&](Word k) { return word_ptr(col, L.column(k)); };
  FinishingColumns f;
  f.chain = c(kChunkChain);
  f.u_deriv = c(kChunkUDeriv);
  f.g_deriv = c(kChunkGDeriv);
  f.obs = c(kChunkObs);
  f.fc2_base = c(kChunkFc2Base);
  f.row1 = row1;
  f.fo2 = context.block.fo2 + pos;
  f.sigma = context.block.sigma + pos;
  f.fc2 = context.block.fc2 + pos;
  f.s2 = context.block.s2 + pos;
  f.lambda = context.block.lambda + pos;
  f.h2pi = c(kChunkH);
  f.k2pi = c(kChunkK);
  f.l2pi = c(kChunkL);
  return f;
}

// Refinement pass, untwinned: finish_untwinned_fc2, chain rule, overall rows, normal equations.
void finish_untwinned(BlockContext& context, const ChunkLayout& L, Word pos, float* row1) {
  const BlockPass& pass = context.pass;
  float* col = context.work.scratch;
  const int m = static_cast<int>(L.m);
  auto c = [&](Word k) { return word_ptr(col, L.column(k)); };
  FinishingColumns f = finishing_columns(context, L, pos, row1);
  f.a = c(kChunkA);
  f.b = c(kChunkB);
  f.batch = context.block.batch + pos;
  f.m = m;
  finish_untwinned_fc2(f, context.A, context.aux, context.work.sums);
  for (Word p = 2; p <= pass.n; ++p) {
    if (chain_ruled(pass, p)) apply_chain_factors(word_ptr(col, L.a_row(p)), word_ptr(col, L.b_row(p)), f.a, f.b, m);
  }
  if (pass.n >= 1) {
    const DerivativeRows rows{word_ptr(col, L.a_row(1)), L.m};
    fill_batch_scale_rows(rows, pass.fvar_count, f.batch, row1, context.A, m);
  }
  fill_overall_rows(pass, context.A, context.aux, DerivativeRows{word_ptr(col, L.a_row(1)), L.m},
                    word_ptr(col, L.column(0)), L.m, f.s2, m);
  accumulate_chunk(pass, L, m, context.work);
}

// Refinement pass, twinned: the members of each twin group are combined into one entry (the
// fraction-weighted sum of their intensities), then finish_twinned_fc2, overall rows and normal equations.
void finish_twinned(BlockContext& context, const ChunkLayout& L, Word pos, float* row1) {
  const BlockPass& pass = context.pass;
  float* col = context.work.scratch;
  const int m = static_cast<int>(L.m);
  auto c = [&](Word k) { return word_ptr(col, L.column(k)); };
  float* a = c(kChunkA);
  float* b = c(kChunkB);
  // B row p = A·dA/dp + B·dB/dp = (1/2) d|F|²/dp of each member; the A rows collect the entries.
  for (Word p = 2; p <= pass.n; ++p) {
    if (!chain_ruled(pass, p)) continue;
    apply_chain_factors(word_ptr(col, L.b_row(p)), word_ptr(col, L.a_row(p)), b, a, m);
    zero(word_ptr(col, L.a_row(p)), m);
  }
  const DerivativeRows rows{word_ptr(col, L.a_row(1)), L.m};
  const BlockColumns& blk = context.block;
  float* h2pi = c(kChunkH);
  float* k2pi = c(kChunkK);
  float* l2pi = c(kChunkL);
  int entries = 0;
  double fc2_sum = 0.0;
  for (int i = 0; i < m; ++i) {
    const Word r = pos + i;
    const int component = std::abs(blk.batch[r]);
    const float fraction = twin_fraction(component, context.A);
    const float f2 = a[i] * a[i] + b[i] * b[i];
    fc2_sum += static_cast<double>(fraction) * f2;
    for (Word p = 2; p <= pass.n; ++p) {
      if (chain_ruled(pass, p)) word_ptr(col, L.a_row(p))[entries] += fraction * word_ptr(col, L.b_row(p))[i];
    }
    add_twin_basf_terms(rows, pass.fvar_count, pass.basf_count, component, f2, entries);
    if (blk.batch[r] >= 0) {  // the last member carries the observation
      const Word j = pos + entries;
      blk.fo2[j] = blk.fo2[r];
      blk.sigma[j] = blk.sigma[r];
      blk.s2[j] = blk.s2[r];
      blk.lambda[j] = blk.lambda[r];
      blk.h[j] = blk.h[r];
      blk.k[j] = blk.k[r];
      blk.l[j] = blk.l[r];
      h2pi[entries] = h2pi[i];
      k2pi[entries] = k2pi[i];
      l2pi[entries] = l2pi[i];
      blk.fc2[j] = static_cast<float>(fc2_sum);
      fc2_sum = 0.0;
      ++entries;
    }
  }
  FinishingColumns f = finishing_columns(context, L, pos, row1);
  f.m = entries;
  finish_twinned_fc2(f, context.A, context.aux, context.work.sums);
  for (Word p = 2; p <= pass.n; ++p) {
    float* row = word_ptr(col, L.a_row(p));
    for (int j = 0; j < entries; ++j) row[j] *= f.chain[j];
  }
  fill_overall_rows(pass, context.A, context.aux, rows, word_ptr(col, L.column(0)), L.m, f.s2, entries);
  accumulate_chunk(pass, L, entries, context.work);
}

// Moves `count` entries of a final-pass chunk from `from` to `to` (to ≤ from) in the columns of the
// final reflection list.
void move_entries(const BlockColumns& blk, Word from, Word to, int count) {
  if (from == to) return;
  for (int i = 0; i < count; ++i) {
    blk.h[to + i] = blk.h[from + i];
    blk.k[to + i] = blk.k[from + i];
    blk.l[to + i] = blk.l[from + i];
    blk.fo2[to + i] = blk.fo2[from + i];
    blk.sigma[to + i] = blk.sigma[from + i];
    blk.s2[to + i] = blk.s2[from + i];
    blk.lambda[to + i] = blk.lambda[from + i];
    blk.fc_b[to + i] = blk.fc_b[from + i];
    blk.fc2[to + i] = blk.fc2[from + i];
    blk.fc_factor[to + i] = blk.fc_factor[from + i];
  }
}

struct FinalCounts {
  Word front = 0;    // next free position for twin entries
  int refined = 0;   // refined entries so far
};

void finish_final(BlockContext& context, const ChunkLayout& L, Word pos, int refined, int kept,
                  FinalCounts& counts) {
  float* col = context.work.scratch;
  auto c = [&](Word k) { return word_ptr(col, L.column(k)); };
  const BlockColumns& blk = context.block;
  FinalChunk f;
  f.a_plus = c(kChunkA);
  f.b_plus = c(kChunkB);
  f.a_minus = c(kChunkAtomA);
  f.b_minus = c(kChunkAtomB);
  f.fc_real = c(kChunkChain);
  f.fc_imag = c(kChunkUDeriv);
  f.weight = c(kChunkGDeriv);
  f.abs_u = word_ptr(col, L.abs_u());
  f.abs_v = word_ptr(col, L.abs_v());
  f.obs = c(kChunkObs);
  f.fo2 = blk.fo2 + pos;
  f.sigma = blk.sigma + pos;
  f.fc2 = blk.fc2 + pos;
  f.s2 = blk.s2 + pos;
  f.lambda = blk.lambda + pos;
  f.h2pi = c(kChunkH);
  f.k2pi = c(kChunkK);
  f.l2pi = c(kChunkL);
  f.batch = blk.batch + pos;
  f.h = blk.h + pos;
  f.k = blk.k + pos;
  f.l = blk.l + pos;
  f.fc_factor = blk.fc_factor + pos;
  f.m = static_cast<int>(L.m);
  f.refined = refined;
  f.kept = kept;
  if (context.work.final_sums != nullptr) {
    BlockWorkspace& work = context.work;
    finish_final_pass_columns(f, context.A, context.aux, work.sums, *work.final_sums, work.twin_lines);
  } else {
    finish_final_chunk(f, context.A);
  }
  const int entries = f.kept;
  std::memcpy(blk.lambda + pos, f.fc_real, static_cast<std::size_t>(entries) * sizeof(float));
  std::memcpy(blk.fc_b + pos, f.fc_imag, static_cast<std::size_t>(entries) * sizeof(float));
  if (context.pass.twin_code != 0) {
    move_entries(blk, pos, counts.front, entries);
    counts.front += entries;
    counts.refined += f.refined;
  }
  add_absolute_structure_sums(f, context.A, context.work.sums);
}

// Form factors of every scattering type for the chunk at block position `pos`.
void chunk_form_factors(const BlockContext& context, const ChunkColumns& L, float* col, Word pos, int m) {
  const auto types = sfac_records(context.A, run_state);
  for (Word t = 1; t <= context.sfac_types; ++t) {
    form_factors(word_ptr(col, L.form_factor(t)), word_ptr(col, L.form_factor_dp(t)), context.block.s2 + pos,
                 context.block.lambda + pos, types[t].base(), m, context.A);
  }
}

// The 2π-scaled indices of the m reflections of the chunk and, once for the chunk, the indices and
// phase shift of every listed operator in the thread's operator columns, `stride` apart (≥ m; the
// lanes after m hold zeros).
OperatorColumns chunk_operator_columns(BlockContext& context, const ChunkColumns& L, float* col, Word pos, int m,
                                       int stride) {
  const BlockColumns& blk = context.block;
  float* H = word_ptr(col, L.column(kChunkH));
  float* K = word_ptr(col, L.column(kChunkK));
  float* Lc = word_ptr(col, L.column(kChunkL));
  two_pi_indices(H, K, Lc, blk.h + pos, blk.k + pos, blk.l + pos, m);
  const std::size_t op_words = static_cast<std::size_t>(kOperatorColumns * stride);
  std::vector<float>& indices = context.work.operator_indices;
  indices.assign(op_words * static_cast<std::size_t>(context.operators), 0.0f);
  const auto operators = symop_records(context.A, run_state);
  for (Word o = 0; o < context.operators; ++o) {
    float* base = indices.data() + o * op_words;
    transformed_indices(base, base + stride, base + 2 * stride, base + 3 * stride, H, K, Lc,
                        operators[o + 1].words(), m);
  }
  return OperatorColumns{indices.data(), static_cast<int>(context.operators), stride};
}

// The free variables of a partial structure (ABIN): its scale FV(k1), its displacement FV(k2) when
// k2 > 1; both 0 without one.
struct PartialStructureRows {
  Word k1 = 0;
  Word k2 = 0;
};

// The partial structure's A and B into the atom columns (4, 5), zero without one; with ABIN the
// reflection columns 6 and 7 keep its displacement factor and the derivative of its logarithm (1
// and 0 when k2 ≤ 1), which the rows of k1 and k2 use.
PartialStructureRows add_partial_structure(const BlockContext& context, const ChunkColumns& L, float* col, Word pos,
                                           int m) {
  float* atom_a = word_ptr(col, L.column(kChunkAtomA));
  float* atom_b = word_ptr(col, L.column(kChunkAtomB));
  float* sum_a = word_ptr(col, L.column(kChunkA));
  float* sum_b = word_ptr(col, L.column(kChunkB));
  const std::int64_t abin = nint(context.aux(kAbinFvar1));
  if (abin == 0) return {};
  PartialStructureRows r{static_cast<Word>(std::abs(abin)), static_cast<Word>(nint(context.aux(kAbinFvar2)))};
  const WorkArray& A = context.A;
  const float scale = A.real(context.pass.fvar_base + r.k1);
  if (r.k2 > 1) {
    partial_structure_displacement(sum_a, sum_b, context.block.s2 + pos, A.real(context.pass.fvar_base + r.k2), m);
  } else {
    for (int i = 0; i < m; ++i) {
      sum_a[i] = 1.0f;
      sum_b[i] = 0.0f;
    }
  }
  scaled_multiply_add_pair(atom_a, atom_b, sum_a, context.block.partial_a + pos, context.block.partial_b + pos, scale,
                           m);
  return r;
}

// Adds s·src to `row` (or stores it there), m reflections.
void add_scaled(float* __restrict row, const float* __restrict src, float s, int m, bool store) {
  if (store) {
    for (int i = 0; i < m; ++i) row[i] = s * src[i];
  } else {
    for (int i = 0; i < m; ++i) row[i] = sfmath::fmadd(s, src[i], row[i]);
  }
}

// The conjugate-gradient sums of `count` complete rows: Σ √w·Fo²·D_p and Σ √w·Fc²·D_p into the
// share's double vectors, Σ D_p² added to its diagonal word n + p.
void add_complete_rows(const BlockPass& pass, BlockWorkspace& work, const Word* parameters, int count, Word m) {
  work.complete_sums.resize(static_cast<std::size_t>(count));
  parameter_row_sums(work.wide_obs.data(), work.wide_calc.data(), work.complete_rows.data(), count, m,
                     work.complete_sums.data());
  float* diagonal = work.column + pass.n;
  for (int r = 0; r < count; ++r) {
    const auto p = static_cast<std::size_t>(parameters[r] - 1);
    const ParameterRowSums& s = work.complete_sums[static_cast<std::size_t>(r)];
    work.rhs[p] += s.y;
    work.calc[p] += s.c;
    diagonal[p] += static_cast<float>(s.d);
  }
}

// A conjugate-gradient chunk of untwinned data without derivative rows. The atoms are summed into
// A and B first (atom_structure_factor); once finish_untwinned_fc2 has turned A and B into chain factors, a
// second pass over the atoms forms each atom's derivatives of the weighted corrected Fc²
// (atom_gradients), adds them with the chain-rule coefficients to the rows of the parameters
// still open, and takes the sums of every row whose last atom this was; the rows of the overall
// block are summed at the end. Cost per reflection, atom and operator: two sin/cos and 27 flops,
// 66 more flops and two exp for an anisotropic atom.
void process_streamed_chunk(BlockContext& context, Word pos, int m) {
  const BlockPass& pass = context.pass;
  const DerivativeSumPlan& plan = *pass.derivative_sums;
  const WorkArray& A = context.A;
  BlockWorkspace& work = context.work;
  const BlockColumns& blk = context.block;
  const StreamedLayout L{pass.ls_b_free, m, context.sfac_types, plan.overall_rows, plan.slots};
  if (L.first - 1 + L.words() > work.column_length) throw BlockWorkerError(kMsgChunkTooSmall);
  float* col = work.scratch;
  auto c = [&](Word k) { return word_ptr(col, L.column(k)); };
  const Word n = pass.n;
  if (!work.equations_started) {
    std::fill_n(work.column, pass.ls_b_free - 1, 0.0f);  // the diagonal words are added to from now on
    work.equations_started = true;
  }

  const int stride = static_cast<int>(L.m);
  zero(c(kChunkAtomA), m);
  zero(c(kChunkAtomB), m);
  chunk_form_factors(context, L, col, pos, m);
  const OperatorColumns ops = chunk_operator_columns(context, L, col, pos, m, stride);
  float* s2 = word_ptr(col, L.s2());
  std::copy_n(blk.s2 + pos, m, s2);
  std::fill(s2 + m, s2 + stride, 0.0f);
  float* sum_a = c(kChunkA);
  float* sum_b = c(kChunkB);
  // The rows of the partial structure's free variables as A and B parts (columns 0 .. 3) until
  // the chain factors are known.
  const PartialStructureRows abin = add_partial_structure(context, L, col, pos, m);
  const bool k2_row = abin.k2 > 1 && abin.k2 <= n && abin.k2 != abin.k1;
  const bool k1_row = abin.k1 > 1 && abin.k1 <= n;
  if (k2_row) multiply_pair(c(kChunkContribA), c(kChunkContribB), sum_b, c(kChunkAtomA), c(kChunkAtomB), m);
  if (k1_row) multiply_pair(c(kChunkPhaseDerivA), c(kChunkPhaseDerivB), sum_a, blk.partial_a + pos, blk.partial_b + pos, m);
  std::memcpy(sum_a, c(kChunkAtomA), static_cast<std::size_t>(m) * sizeof(float));
  std::memcpy(sum_b, c(kChunkAtomB), static_cast<std::size_t>(m) * sizeof(float));

  // A and B.
  auto f = [&](const StreamedAtom& atom) { return word_ptr(col, L.form_factor(atom.sfac_index)); };
  auto fdp = [&](const StreamedAtom& atom) { return word_ptr(col, L.form_factor_dp(atom.sfac_index)); };
  for (const StreamedAtom& atom : plan.atoms) {
    const float* P = ConstAtomView(A, atom.atom).values();
    atom_structure_factor(sum_a, sum_b, ops, atom_scatterer(A, P, atom.anisotropic), s2, f(atom), fdp(atom),
                          context.nu, m);
  }

  // Finishing: the chain factors, √w·Fo², row 1 and the rows of the overall block.
  auto overall_row = [&](Word p) { return word_ptr(col, L.overall_row(p)); };
  for (Word p = 2; p <= plan.overall_rows; ++p) zero(overall_row(p), m);
  FinishingColumns fin = finishing_columns(context, L, pos, overall_row(1));
  fin.a = sum_a;
  fin.b = sum_b;
  fin.batch = blk.batch + pos;
  fin.m = m;
  finish_untwinned_fc2(fin, A, context.aux, work.sums);
  const DerivativeRows overall{overall_row(1), L.m};  // rows `stride` apart
  auto chained_row = [&](Word p, Word a_part, Word b_part) {
    std::memcpy(overall_row(p), c(a_part), static_cast<std::size_t>(m) * sizeof(float));
    apply_chain_factors(overall_row(p), c(b_part), sum_a, sum_b, m);
  };
  if (k2_row) chained_row(abin.k2, kChunkContribA, kChunkContribB);
  if (k1_row) chained_row(abin.k1, kChunkPhaseDerivA, kChunkPhaseDerivB);
  fill_batch_scale_rows(overall, pass.fvar_count, fin.batch, overall_row(1), A, m);
  fill_overall_rows(pass, A, context.aux, overall, c(0), L.m, fin.s2, m);

  // The atoms' derivatives into the open rows, each row summed once complete.
  for (Word t = 1; t <= context.sfac_types; ++t) {
    chain_products(word_ptr(col, L.chain_p(t)), word_ptr(col, L.chain_q(t)), sum_a, sum_b,
                   word_ptr(col, L.form_factor(t)), word_ptr(col, L.form_factor_dp(t)), context.nu, stride);
  }
  const float* obs = c(kChunkObs);
  work.wide_obs.assign(obs, obs + m);
  work.wide_calc.assign(overall_row(1), overall_row(1) + m);
  float* g[kStreamedGradients];
  for (Word k = 0; k < kStreamedGradients; ++k) g[k] = word_ptr(col, L.gradient(k));
  std::vector<Word>& parameters = work.complete_parameters;
  for (const StreamedAtom& atom : plan.atoms) {
    const float* P = ConstAtomView(A, atom.atom).values();
    atom_gradients(g, ops, atom_scatterer(A, P, atom.anisotropic), word_ptr(col, L.chain_p(atom.sfac_index)),
                   word_ptr(col, L.chain_q(atom.sfac_index)), s2, m);
    for (std::int32_t k = 0; k < atom.terms; ++k) {
      const RowTerm& term = plan.terms[static_cast<std::size_t>(atom.first_term + k)];
      float* row = term.overall ? overall_row(term.row + 1) : word_ptr(col, L.slot(term.row));
      add_scaled(row, g[term.source], term.coefficient, m, term.store);
    }
    if (atom.releases == 0) continue;
    work.complete_rows.clear();
    parameters.clear();
    for (std::int32_t k = 0; k < atom.releases; ++k) {
      const RowRelease& r = plan.releases[static_cast<std::size_t>(atom.first_release + k)];
      work.complete_rows.push_back(word_ptr(col, L.slot(r.slot)));
      parameters.push_back(r.parameter);
    }
    add_complete_rows(pass, work, parameters.data(), atom.releases, m);
  }
  work.complete_rows.clear();
  parameters.clear();
  for (Word p = 1; p <= plan.overall_rows; ++p) {
    work.complete_rows.push_back(overall_row(p));
    parameters.push_back(p);
  }
  add_complete_rows(pass, work, parameters.data(), static_cast<int>(plan.overall_rows), m);
}

// One chunk of m reflections from block position `pos` (0-based).
void process_chunk(BlockContext& context, Word pos, int m, int refined, int kept, FinalCounts& counts) {
  const BlockPass& pass = context.pass;
  const bool final_pass = pass.final_pass;
  const WorkArray& A = context.A;
  BlockWorkspace& work = context.work;
  const BlockColumns& blk = context.block;
  if (pass.derivative_sums != nullptr && !final_pass) {
    process_streamed_chunk(context, pos, m);
    return;
  }
  const ChunkLayout L{pass.ls_b_free, m, context.sfac_types, pass.n};
  if (L.first - 1 + L.words(final_pass) > work.column_length) throw BlockWorkerError(kMsgChunkTooSmall);
  float* col = work.scratch;
  auto c = [&](Word k) { return word_ptr(col, L.column(k)); };
  const float* s2 = blk.s2 + pos;
  const Word n = pass.n;

  for (Word k = kChunkAtomA; k <= kChunkB; ++k) zero(c(k), m);
  chunk_form_factors(context, L, col, pos, m);
  float* rows = n > 0 ? word_ptr(col, L.a_row(1)) : nullptr;
  // The first term of a derivative row is stored, later ones added; rows no atom reaches are
  // cleared after the atoms, so the rows are not cleared all before.
  work.row_written.assign(static_cast<std::size_t>(n + 1), 0);
  float* row1 = rows;
  if (row1 == nullptr) {
    work.row1_scratch.assign(static_cast<std::size_t>(m), 0.0f);
    row1 = work.row1_scratch.data();
  }
  auto a_row = [&](Word p) { return word_ptr(col, L.a_row(p)); };
  auto b_row = [&](Word p) { return word_ptr(col, L.b_row(p)); };
  auto add_to_row = [&](Word p, const float* d_a, const float* d_b, float coefficient) {
    char& written = work.row_written[static_cast<std::size_t>(p)];
    if (written != 0) {
      axpy_pair(a_row(p), b_row(p), d_a, d_b, coefficient, m);
    } else {
      scale_pair(a_row(p), b_row(p), d_a, d_b, coefficient, m);
      written = 1;
    }
  };

  // Indices and phase shift of every operator, once for the chunk.
  const std::size_t op_words = static_cast<std::size_t>(kOperatorColumns * m);
  chunk_operator_columns(context, L, col, pos, m, m);

  // Partial structure (ABIN): scale FV(k1), displacement FV(k2) when k2 > 1.
  float* atom_a = c(kChunkAtomA);
  float* atom_b = c(kChunkAtomB);
  float* sum_a = c(kChunkA);
  float* sum_b = c(kChunkB);
  const PartialStructureRows abin = add_partial_structure(context, L, col, pos, m);
  if (!final_pass) {
    if (abin.k2 > 1 && abin.k2 <= n) {
      multiply_pair(a_row(abin.k2), b_row(abin.k2), sum_b, atom_a, atom_b, m);
      work.row_written[static_cast<std::size_t>(abin.k2)] = 1;
    }
    if (abin.k1 > 1 && abin.k1 <= n) {
      multiply_pair(a_row(abin.k1), b_row(abin.k1), sum_a, blk.partial_a + pos, blk.partial_b + pos, m);
      work.row_written[static_cast<std::size_t>(abin.k1)] = 1;
    }
  }
  std::memcpy(sum_a, atom_a, static_cast<std::size_t>(m) * sizeof(float));
  std::memcpy(sum_b, atom_b, static_cast<std::size_t>(m) * sizeof(float));
  if (final_pass) {
    for (int i = 0; i < m; ++i) atom_b[i] = -atom_b[i];
  }

  // Atoms.
  float* T = c(kChunkT);
  float* c0 = c(kChunkContribA);
  float* c1 = c(kChunkContribB);
  float* c2 = c(kChunkPhaseDerivA);
  float* c3 = c(kChunkPhaseDerivB);
  float coeff[kAnisoTerms];
  const ConstCellWords cell(A);
  for (int j = 0; j < kAnisoTerms; ++j) coeff[j] = cell.recip_metric(j);
  auto acc = [&](int k, int part) { return word_ptr(col, L.accumulator(k, part)); };
  for (const BlockWorkspace::AtomTerms& atom : work.atoms) {
    const float* P = ConstAtomView(A, atom.atom).values();
    const float* f = word_ptr(col, L.form_factor(atom.sfac_index));
    const float* fdp = word_ptr(col, L.form_factor_dp(atom.sfac_index));
    bool coordinate[kCoordinateAccumulators] = {false, false, false};
    bool aniso_terms = false;
    float* aniso_a[kAnisoTerms] = {};
    float* aniso_b[kAnisoTerms] = {};
    if (!final_pass) {
      zero(atom_a, m);
      zero(atom_b, m);
      for (int i = 0; i < kCoordinateAccumulators; ++i) coordinate[i] = atom.dx.axis(i).n > 0;
      // Only the accumulators that the chain rule reads are cleared (A and B lie side by side);
      // the coordinate ones are stored by the first operator, the occupancy one and the
      // isotropic U one written whole below.
      for (int i = 0; i < kCoordinateAccumulators; ++i) {
        if (coordinate[i] && context.operators == 0) zero(acc(i, 0), 2 * m);
      }
      for (int k = 1; k < kDisplacementPositions; ++k) {
        const bool written_whole = k == 1 && !atom.anisotropic;
        if (atom.du.parameter[static_cast<std::size_t>(k)] != 0 && !written_whole) zero(acc(3 + k, 0), 2 * m);
      }
      if (atom.anisotropic && atom.du.count >= 2) {
        for (int j = 0; j < kAnisoTerms; ++j) {
          if (atom.du.parameter[static_cast<std::size_t>(j + 1)] == 0) continue;
          aniso_a[j] = acc(4 + j, 0);
          aniso_b[j] = acc(4 + j, 1);
          aniso_terms = true;
        }
      }
    }
    if (!atom.anisotropic) isotropic_displacement_factors(T, s2, P, m);
    for (Word o = 0; o < context.operators; ++o) {
      const float* Hp = work.operator_indices.data() + o * op_words;
      const float* Kp = Hp + m;
      const float* Lp = Hp + 2 * m;
      const float* t = Hp + 3 * m;
      if (atom.anisotropic) anisotropic_displacement_factors(T, Hp, Kp, Lp, A, P, m);
      if (final_pass) {
        final_phase_terms(sum_a, sum_b, atom_a, atom_b, Hp, Kp, Lp, t, T, f, fdp, P, context.nu, m);
        continue;
      }
      phase_terms(atom_a, atom_b, c0, c1, c2, c3, Hp, Kp, Lp, t, T, f, fdp, P, context.nu, m);
      const float* index[kCoordinateAccumulators] = {Hp, Kp, Lp};
      for (int i = 0; i < kCoordinateAccumulators; ++i) {
        if (!coordinate[i]) continue;
        if (o == 0) {
          multiply_pair(acc(i, 0), acc(i, 1), index[i], c2, c3, m);
        } else {
          multiply_add_pair(acc(i, 0), acc(i, 1), index[i], c2, c3, m);
        }
      }
      if (aniso_terms) accumulate_aniso_derivatives(aniso_a, aniso_b, coeff, Hp, Kp, Lp, c0, c1, m);
    }
    if (final_pass) continue;
    add_pair(sum_a, sum_b, atom_a, atom_b, m);
    const DisplacementDerivatives& du = atom.du;
    if (du.parameter[0] != 0) scale_pair(acc(3, 0), acc(3, 1), atom_a, atom_b, 1.0f / P[3], m);
    if (!atom.anisotropic && du.parameter[1] != 0) {
      scaled_multiply_pair(acc(4, 0), acc(4, 1), s2, atom_a, atom_b, -kEightPiSquared, m);
    }
    // Chain rule into the rows of the refined parameters.
    for (int i = 0; i < kCoordinateAccumulators; ++i) {
      const SparseDerivatives& list = atom.dx.axis(i);
      for (int e = 0; e < list.n; ++e) {
        const Word p = list.parameter[static_cast<std::size_t>(e)];
        if (p < 1 || p > n) continue;
        add_to_row(p, acc(i, 0), acc(i, 1), list.coefficient[static_cast<std::size_t>(e)]);
      }
    }
    for (int k = 0; k < kDisplacementPositions; ++k) {
      const Word p = du.parameter[static_cast<std::size_t>(k)];
      if (p < 1 || p > n) continue;
      add_to_row(p, acc(3 + k, 0), acc(3 + k, 1), du.coefficient[static_cast<std::size_t>(k)]);
    }
  }
  for (Word p = 1; p <= n; ++p) {
    if (work.row_written[static_cast<std::size_t>(p)] != 0) continue;
    zero(a_row(p), m);
    zero(b_row(p), m);
  }

  if (final_pass) {
    finish_final(context, L, pos, refined, kept, counts);
  } else if (pass.twin_code != 0) {
    finish_twinned(context, L, pos, row1);
  } else {
    finish_untwinned(context, L, pos, row1);
  }
}

}  // namespace

BlockPass make_block_pass(const WorkArray& A, const AuxRecord& aux, const LsStorage& storage, Word n,
                          Word exti_param_number, bool final_pass) {
  const RunState& rs = run_state;
  BlockPass p;
  p.final_pass = final_pass;
  p.n = final_pass ? 0 : n;
  p.fvar_count = free_variable_count(rs);
  p.basf_count = basf_value_count(rs);
  p.overall_last = overall_parameter_block(A, aux).last_number;
  p.exti_param_number = final_pass ? 0 : exti_param_number;
  p.ls_vector_base = storage.vector_base;
  p.ls_b_free = storage.b_free;
  p.chunk_length = storage.chunk_length;
  p.twin_code = static_cast<int>(trunc_toward_zero(A.real(kTwinN)));
  p.ls_cycles = A.real(kLsCycles);
  p.fvar_base = rs.fvar_base;
  return p;
}

void plan_streamed_sums(BlockPass& pass, const WorkArray& A, Word column_length, Word block_length,
                        DerivativeSumPlan& plan) {
  if (pass.final_pass || pass.ls_cycles >= 0.0f || pass.twin_code != 0 || pass.n < 1) return;
  plan = plan_derivative_sums(A, pass.n, std::min(pass.overall_last, pass.n));
  const Word per_reflection =
      StreamedLayout::words_per_reflection(sfac_records(A, run_state).size(), plan.overall_rows, plan.slots);
  // Whole tiles of the fused kernels fit, so the chunk's padded columns do too.
  const Word room = (column_length - (pass.ls_b_free - 1)) / per_reflection;
  const Word m = std::min({kStreamedChunkLength, block_length - 1, room - room % kFusedTileLanes});
  if (m < 8) return;
  pass.chunk_length = m;
  pass.derivative_sums = &plan;
}

StreamedLayout::StreamedLayout(Word first_word, Word m, Word types, Word overall, Word open_rows)
    : ChunkColumns{first_word, fused_column_length(static_cast<int>(m)), types}, overall_rows(overall), slots(open_rows) {}

int select_stir_reflections(const WorkArray& A, const BlockColumns& blk, int count) {
  const float d = A.real(kStirDmin);
  if (!(d >= kStirMinimumDmin)) return count;
  const float s2_max = kStirS2Numerator / (d * d);
  int kept = 0;
  int start = 0;
  while (start < count) {
    int last = start;
    while (last < count - 1 && blk.batch[last] < 0) ++last;
    // A twin group is kept or dropped whole, by the s² of the member that carries the observation.
    if (!(blk.s2[last] > s2_max)) {
      for (int r = start; r <= last; ++r, ++kept) {
        if (r == kept) continue;
        blk.batch[kept] = blk.batch[r];
        blk.h[kept] = blk.h[r];
        blk.k[kept] = blk.k[r];
        blk.l[kept] = blk.l[r];
        blk.fo2[kept] = blk.fo2[r];
        blk.sigma[kept] = blk.sigma[r];
        blk.s2[kept] = blk.s2[r];
        blk.lambda[kept] = blk.lambda[r];
        blk.partial_a[kept] = blk.partial_a[r];
        blk.partial_b[kept] = blk.partial_b[r];
      }
    }
    start = last + 1;
  }
  return kept;
}

void finish_final_chunk(FinalChunk& f, const WorkArray& A) {
  const bool noncentro = A.real(kNoncentroFlag) > 0.5f;
  for (int i = 0; i < f.m; ++i) {
    const float ap = f.a_plus[i], bp = f.b_plus[i], am = f.a_minus[i], bm = f.b_minus[i];
    const float fc2 = ap * ap + bp * bp;
    f.fc2[i] = fc2;
    f.fc_factor[i] = 1.0f;
    if (noncentro) {
      f.fc_real[i] = 0.5f * (ap + am);
      f.fc_imag[i] = 0.5f * (bp - bm);
      f.a_minus[i] = (am * am + bm * bm) - fc2;
    } else {
      f.fc_real[i] = ap;
      f.fc_imag[i] = 0.0f;
    }
    f.weight[i] = 0.0f;
    f.abs_u[i] = 0.0f;
    f.abs_v[i] = 0.0f;
    f.obs[i] = 0.0f;
  }
  f.kept = f.m;
}

namespace {

// The context of one block, with the chain rules of its atoms collected.
BlockContext start_block(const BlockPass& pass, WorkArray& A, AuxRecord& aux, const BlockColumns& blk,
                         BlockWorkspace& work) {
  if (pass.derivative_sums == nullptr || pass.final_pass) collect_atoms(pass, A, work);
  return BlockContext{pass, A, aux, blk, work, sfac_records(A, run_state).size(), symop_records(A, run_state).size(),
                      A.real(kNoncentroFlag) > 0.5f ? 1.0f : 0.0f};
}

// Reflections pos .. pos + count - 1 of the block in chunks of at most the pass's chunk length, a
// twin group never split between chunks; the first `refined_left` of them refined and the first
// `kept_left` kept (final pass).
void process_chunks(BlockContext& context, Word pos, int count, int refined_left, int kept_left, FinalCounts& counts) {
  int remaining = count;
  const int chunk_length = static_cast<int>(std::max<Word>(0, context.pass.chunk_length));
  const bool streamed = context.pass.derivative_sums != nullptr && !context.pass.final_pass;
  while (remaining > 0) {
    int m = std::min(remaining, chunk_length);
    if (streamed && chunk_length > 0) {
      // Equal chunks of whole tiles: no short chunk pays the per-chunk work for a few reflections.
      const int chunks = (remaining + chunk_length - 1) / chunk_length;
      m = std::min(m, fused_column_length((remaining + chunks - 1) / chunks));
    }
    while (m > 0 && context.block.batch[pos + m - 1] < 0) --m;
    if (m == 0) throw BlockWorkerError(kMsgChunkTooSmall);
    const int refined = std::clamp(refined_left, 0, m);
    const int kept = std::clamp(kept_left, 0, m);
    refined_left -= m;
    kept_left -= m;
    remaining -= m;
    process_chunk(context, pos, m, refined, kept, counts);
    pos += m;
  }
}

}  // namespace

void process_reflection_block(const BlockPass& pass, WorkArray& A, AuxRecord& aux, const BlockColumns& blk, BlockWorkspace& work) {
  if (!pass.final_pass) {
    process_refined_reflections(pass, A, aux, blk, 0, prepare_refinement_block(A, blk), work);
    return;
  }
  const int total = std::clamp(static_cast<int>(blk.count()), 0, static_cast<int>(blk.length - 1));
  BlockContext context = start_block(pass, A, aux, blk, work);
  FinalCounts counts;
  process_chunks(context, 0, total, blk.refined_count(), blk.kept_count(), counts);
  if (pass.twin_code != 0) {
    blk.count() = static_cast<std::int32_t>(counts.front);
    blk.refined_count() = counts.refined;
  }
  // The final reflection list reads the block writer's continuation flag from l(N).
  blk.kept_count() = blk.continuation();
}

int prepare_refinement_block(const WorkArray& A, const BlockColumns& blk) {
  const int total = std::clamp(static_cast<int>(blk.refined_count()), 0, static_cast<int>(blk.length - 1));
  blk.kept_count() = blk.continuation();
  return select_stir_reflections(A, blk, total);
}

void process_refined_reflections(const BlockPass& pass, WorkArray& A, AuxRecord& aux, const BlockColumns& blk,
                                 int from, int to, BlockWorkspace& work) {
  BlockContext context = start_block(pass, A, aux, blk, work);
  FinalCounts counts;
  process_chunks(context, from, to - from, to - from, to - from, counts);
}

}  // namespace kramol
