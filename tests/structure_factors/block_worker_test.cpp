// The block worker: structure factors against analytic values and a direct double-precision sum,
// every derivative row against a finite difference of Fc², STIR selection and chunking of twin
// groups.
#include "structure_factors/block_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "block_model.hpp"

namespace kramol::testing {
namespace {

constexpr Word kBLength = 20000;

std::string ins(const std::string& latt_symm, const std::string& atoms, const std::string& fvar = "FVAR 1.0\n") {
  return "TITL block\nCELL 0.71073 7.1 8.3 9.2 90 104.5 90\nZERR 4 0.001 0.001 0.001 0 0.01 0\n" + latt_symm +
         "SFAC C O\nUNIT 8 8\nL.S. 4\n" + fvar + atoms + "HKLF 4\nEND\n";
}

const std::vector<Hkl> kReflections = {{1, 0, 0}, {0, 1, 1},  {1, 2, -1}, {2, -1, 3}, {-3, 2, 1},
                                       {0, 4, 2}, {4, 1, -2}, {2, 3, 4},  {-1, -2, 5}, {5, 0, -3}};

// Runs process_reflection_block over one block of `list` and leaves the store and the thread's column for checks.
struct WorkerRun {
  WorkerRun(BlockModel& model, const std::vector<Hkl>& list, bool final_pass,
            const std::function<void(const BlockColumns&)>& prepare = {})
      : pass(model.pass(final_pass, kBLength)), thread(kBLength, pass.n) {
    store.allocate(BlockModel::kBlockLength, 1);
    model.fill_block(store.block(1), list);
    if (prepare) prepare(store.block(1));
    process_reflection_block(pass, model.A(), model.aux(), store.block(1), thread.work);
    layout =
        ChunkLayout{pass.ls_b_free, static_cast<Word>(list.size()), sfac_records(model.A(), run_state).size(), pass.n};
  }
  float a_row(Word p, int i) const { return thread.column[static_cast<std::size_t>(layout.a_row(p) - 1 + i)]; }
  BlockPass pass;
  SingleThread thread;
  PassBlockStore store;
  ChunkLayout layout;
};

void expect_close_vectors(const std::vector<double>& got, const std::vector<double>& want, double rel,
                          const std::string& what) {
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], rel * scale + 1e-9) << what << " reflection " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// One atom in P1 and P-1: |F|² = sof²T²(f² + f''²), times 4cos²φ in P-1.

struct SingleAtomCase {
  const char* name;
  const char* latt;
  bool centrosymmetric;
  bool final_pass;
};

void PrintTo(const SingleAtomCase& c, std::ostream* os) { *os << c.name; }

class BlockWorkerSingleAtom : public ::testing::TestWithParam<SingleAtomCase> {};

TEST_P(BlockWorkerSingleAtom, structure_factor_matches_the_analytic_value) {
  const SingleAtomCase& c = GetParam();
  BlockModel model;
  ASSERT_TRUE(model.load(ins(c.latt, "O1 2 0.1234 0.2345 0.3456 11.0 0.031\n")));
  WorkerRun run(model, kReflections, c.final_pass);
  const WorkArray& A = model.A();
  const Word q = model.atom("O1");
  const ConstSfacView type(A, ConstAtomView(A, q).sfac_record());
  const double pi = std::acos(-1.0);
  for (std::size_t i = 0; i < kReflections.size(); ++i) {
    const Hkl& r = kReflections[i];
    const double s2 = model.s2(r);
    double f = type.constant();
    for (int j = 1; j <= 4; ++j) f += type.gaussian_a(j) * std::exp(-type.gaussian_b(j) * s2);
    const double fdp = type.fdp();
    const double t = std::exp(-8 * pi * pi * 0.031 * s2);
    const double phi = 2 * pi * (r.h * 0.1234 + r.k * 0.2345 + r.l * 0.3456);
    double want = t * t * (f * f + fdp * fdp);
    if (c.centrosymmetric) want *= 4 * std::cos(phi) * std::cos(phi);
    EXPECT_NEAR(run.store.block(1).fc2[i], want, 2e-5 * (want + 1.0)) << r.h << " " << r.k << " " << r.l;
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, BlockWorkerSingleAtom,
                         ::testing::Values(SingleAtomCase{"P1", "LATT -1\n", false, false},
                                           SingleAtomCase{"P1_final", "LATT -1\n", false, true},
                                           SingleAtomCase{"Pbar1", "LATT 1\n", true, false},
                                           SingleAtomCase{"Pbar1_final", "LATT 1\n", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refined parameter and the word that moves it: an atom's free code (its value) or a free
// variable; the model is decoded again after every move.
struct Target {
  Word p;
  std::function<float&()> word;
  double step;
  double row_scale = 1.0;  // the row holds this multiple of the derivative
};

Target code_target(BlockModel& model, Word p, Word atom, Word k, double step) {
  return {p, [&model, atom, k]() -> float& { return AtomView(model.A(), atom).word(k); }, step};
}
Target fvar_target(BlockModel& model, Word p, Word m, double step) {
  return {p, [&model, m]() -> float& { return model.fvar(m); }, step};
}

// The row of the target: the central difference of `expected` (the corrected Fc² of the entries,
// summed in double) with respect to the target's word, times its row scale.
std::vector<double> difference_row(BlockModel& model, const Target& t,
                                   const std::function<std::vector<double>()>& expected) {
  float& w = t.word();
  const float original = w;
  w = original + static_cast<float>(t.step);
  model.number();
  const std::vector<double> plus = expected();
  const float up = w;
  w = original - static_cast<float>(t.step);
  model.number();
  const std::vector<double> minus = expected();
  const float down = w;
  w = original;
  model.number();
  const double delta = static_cast<double>(up) - static_cast<double>(down);
  std::vector<double> row;
  for (std::size_t i = 0; i < plus.size(); ++i) row.push_back(t.row_scale * (plus[i] - minus[i]) / delta);
  return row;
}

// Row p of every entry against its central difference.
void expect_rows_match_differences(BlockModel& model, const WorkerRun& run, const std::vector<Target>& targets,
                                   const std::function<std::vector<double>()>& expected, double rel = 3e-4) {
  for (const Target& t : targets) {
    const std::vector<double> want = difference_row(model, t, expected);
    std::vector<double> got;
    for (std::size_t i = 0; i < want.size(); ++i) got.push_back(run.a_row(t.p, static_cast<int>(i)));
    expect_close_vectors(got, want, rel, "parameter " + std::to_string(t.p));
  }
}

// Conjugate gradients: the chunks keep no derivative rows, only the sums of each parameter.
// A conjugate-gradient pass over one block of `list` (Fo² varying), with its plan of sums.
struct CglsRun {
  CglsRun(BlockModel& model, const std::vector<Hkl>& list, const std::function<void(const BlockColumns&)>& prepare)
      : pass((model.A().real(kLsCycles) = -4.0f, model.pass(false, kBLength))), thread(kBLength, pass.n) {
    plan_streamed_sums(pass, model.A(), kBLength, BlockModel::kBlockLength, plan);
    store.allocate(BlockModel::kBlockLength, 1);
    model.fill_block(store.block(1), list);
    for (std::size_t i = 0; i < list.size(); ++i) store.block(1).fo2[i] = 50.0f + 7.0f * static_cast<float>(i % 5);
    if (prepare) prepare(store.block(1));
    process_reflection_block(pass, model.A(), model.aux(), store.block(1), thread.work);
    const StreamedLayout L{pass.ls_b_free, static_cast<Word>(list.size()), sfac_records(model.A(), run_state).size(),
                           plan.overall_rows, plan.slots};
    const float* obs = thread.column.data() + (L.column(kChunkObs) - 1);
    y.assign(obs, obs + list.size());
  }
  double rhs(Word p) const { return thread.work.rhs[static_cast<std::size_t>(p - 1)]; }
  double calc(Word p) const { return thread.work.calc[static_cast<std::size_t>(p - 1)]; }
  double diagonal(Word p) const { return thread.column[static_cast<std::size_t>(pass.n + p - 1)]; }
  BlockPass pass;
  DerivativeSumPlan plan;
  SingleThread thread;
  PassBlockStore store;
  std::vector<double> y;  // √w·Fo² of the chunk as the finishing leaves it
};

// The sums of a conjugate-gradient pass against rows formed by central differences of `expected`
// (the corrected Fc² whose derivatives the rows are, and, with unit weights, row 1 itself):
// Σ y·D_p, Σ D_1·D_p and Σ D_p² for every target p.
void expect_cgls_sums_match_differences(BlockModel& model, const std::vector<Hkl>& list,
                                        const std::vector<Target>& targets,
                                        const std::function<std::vector<double>()>& expected,
                                        const std::function<void(const BlockColumns&)>& prepare = {}) {
  const CglsRun run(model, list, prepare);
  ASSERT_NE(run.pass.derivative_sums, nullptr);
  const std::vector<double> row1 = expected();
  auto check = [&](Word p, const std::vector<double>& row) {
    double rhs = 0, calc = 0, diagonal = 0, scale_y = 0, scale_c = 0, scale_d = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      rhs += run.y[i] * row[i];
      calc += row1[i] * row[i];
      diagonal += row[i] * row[i];
      scale_y += std::fabs(run.y[i] * row[i]);
      scale_c += std::fabs(row1[i] * row[i]);
      scale_d += row[i] * row[i];
    }
    EXPECT_NEAR(run.rhs(p), rhs, 3e-4 * scale_y + 1e-9) << "right-hand side of parameter " << p;
    EXPECT_NEAR(run.calc(p), calc, 3e-4 * scale_c + 1e-9) << "calculated vector of parameter " << p;
    EXPECT_NEAR(run.diagonal(p), diagonal, 6e-4 * scale_d + 1e-9) << "diagonal of parameter " << p;
  };
  check(1, row1);
  for (const Target& t : targets) check(t.p, difference_row(model, t, expected));
}

// ---------------------------------------------------------------------------------------------
// Several atoms, isotropic and anisotropic, in monoclinic groups against the direct sum.

const char* kAtoms =
    "O1 2 0.1234 0.2345 0.3456 1.0 0.021 0.025 0.030 0.004 0.006 -0.003\n"
    "C1 1 0.3012 0.1456 0.0789 20.5 0.035\n"
    "C2 1 0.4017 0.0532 0.6121 -21.0 0.041\n";

struct GroupCase {
  const char* name;
  const char* latt_symm;
  OperatorSet full;
  bool c_centred = false;
};

// The reflection input removes the reflections that lattice centring extinguishes; the worker
// counts the centring only through the lattice multiplicity.
std::vector<Hkl> reflections_of(const GroupCase& g) {
  std::vector<Hkl> list;
  for (const Hkl& r : kReflections) {
    if (!g.c_centred || (r.h + r.k) % 2 == 0) list.push_back(r);
  }
  for (const Hkl& r : {Hkl{1, 1, 0}, Hkl{3, -1, 2}, Hkl{-2, 4, 3}}) list.push_back(r);
  return list;
}

std::vector<GroupCase> group_cases() {
  const std::array<double, 9> two_b = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
  const std::array<double, 9> mirror_b = {1, 0, 0, 0, -1, 0, 0, 0, 1};
  return {
      {"P21c", "LATT 1\nSYMM -X, 0.5+Y, 0.5-Z\n",
       {op(kIdentity), op(two_b, {0, 0.5, 0.5}), op(kInversion), op(mirror_b, {0, 0.5, 0.5})}},
      {"P21", "LATT -1\nSYMM -X, 0.5+Y, -Z\n", {op(kIdentity), op(two_b, {0, 0.5, 0})}},
      {"C2", "LATT -7\nSYMM -X, Y, -Z\n",
       {op(kIdentity), op(two_b), op(kIdentity, {0.5, 0.5, 0}), op(two_b, {0.5, 0.5, 0})},
       true},
  };
}

void PrintTo(const GroupCase& g, std::ostream* os) { *os << g.name; }

class BlockWorkerMonoclinic : public ::testing::TestWithParam<GroupCase> {};

TEST_P(BlockWorkerMonoclinic, fc2_of_iso_and_aniso_atoms_matches_the_direct_sum) {
  const GroupCase& g = GetParam();
  const std::vector<Hkl> list = reflections_of(g);
  BlockModel model;
  ASSERT_TRUE(model.load(ins(g.latt_symm, kAtoms, "FVAR 1.0 0.7\n")));
  for (bool final_pass : {false, true}) {
    WorkerRun run(model, list, final_pass);
    std::vector<double> got, want;
    for (std::size_t i = 0; i < list.size(); ++i) {
      got.push_back(run.store.block(1).fc2[i]);
      want.push_back(model.fc2(list[i], g.full));
    }
    expect_close_vectors(got, want, 2e-5, final_pass ? "final pass" : "refinement pass");
  }
}

// Every row of a refinement pass is √w·dFc²/dp (w = 1 here): central differences of the direct
// sum, the parameter moved through its code (atom parameters) or its free variable. A
// conjugate-gradient pass, which keeps no rows, sums those rows.
TEST_P(BlockWorkerMonoclinic, every_derivative_row_matches_a_finite_difference) {
  const GroupCase& g = GetParam();
  const std::vector<Hkl> list = reflections_of(g);
  BlockModel model;
  ASSERT_TRUE(model.load(ins(g.latt_symm, kAtoms, "FVAR 1.0 0.7\n")));
  // By the numbering rules: FV 1..2; O1 x y z sof U11..U12 = 3..12; C1 x y z Uiso = 13..16 (sof
  // is 0.5·FV(2)); C2 x y z Uiso = 17..20 (sof is 1 - FV(2)).
  ASSERT_EQ(model.n(), 20);
  WorkerRun run(model, list, false);

  // Row 1 (overall scale): Fc² itself.
  {
    std::vector<double> got, want;
    for (std::size_t i = 0; i < list.size(); ++i) {
      got.push_back(run.a_row(1, static_cast<int>(i)));
      want.push_back(model.fc2(list[i], g.full));
    }
    expect_close_vectors(got, want, 2e-5, "overall scale");
  }

  const Word o1 = model.atom("O1"), c1 = model.atom("C1"), c2 = model.atom("C2");
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3)};
  for (Word k = 0; k < 10; ++k) {
    targets.push_back(code_target(model, 3 + k, o1, kAtomParamCodes + k, k < 3 ? 1e-4 : 2e-4));
  }
  for (Word k = 0; k < 3; ++k) targets.push_back(code_target(model, 13 + k, c1, kAtomParamCodes + k, 1e-4));
  targets.push_back(code_target(model, 16, c1, kAtomCodeU11, 2e-4));
  for (Word k = 0; k < 3; ++k) targets.push_back(code_target(model, 17 + k, c2, kAtomParamCodes + k, 1e-4));
  targets.push_back(code_target(model, 20, c2, kAtomCodeU11, 2e-4));
  const auto fc2 = [&]() {
    std::vector<double> v;
    for (const Hkl& r : list) v.push_back(model.fc2(r, g.full));
    return v;
  };
  expect_rows_match_differences(model, run, targets, fc2);
  expect_cgls_sums_match_differences(model, list, targets, fc2);
}

INSTANTIATE_TEST_SUITE_P(Groups, BlockWorkerMonoclinic, ::testing::ValuesIn(group_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Final pass, non-centrosymmetric: the λ and fc_b columns receive the real part (A⁺ + A⁻)/2 and the
// imaginary part (B⁺ - B⁻)/2 from the sums of h and of its Friedel opposite -h.
TEST(BlockWorkerFinalPass, real_and_imaginary_parts_combine_the_friedel_opposite) {
  const GroupCase g = group_cases()[1];  // P2_1
  BlockModel model;
  ASSERT_TRUE(model.load(ins(g.latt_symm, kAtoms, "FVAR 1.0 0.7\n")));
  WorkerRun run(model, kReflections, true);
  std::vector<double> re, im, want_re, want_im;
  for (std::size_t i = 0; i < kReflections.size(); ++i) {
    const Hkl& r = kReflections[i];
    const std::complex<double> plus = model.structure_factor(r, g.full);
    const std::complex<double> minus = model.structure_factor({-r.h, -r.k, -r.l}, g.full);
    re.push_back(run.store.block(1).lambda[i]);
    im.push_back(run.store.block(1).fc_b[i]);
    want_re.push_back(0.5 * (plus.real() + minus.real()));
    want_im.push_back(0.5 * (plus.imag() - minus.imag()));
  }
  expect_close_vectors(re, want_re, 2e-5, "real part");
  expect_close_vectors(im, want_im, 2e-5, "imaginary part");
}

TEST(BlockWorkerAtoms, an_atom_with_a_negative_eadp_word_contributes_nothing) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins("LATT -1\n", "O1 2 0.1234 0.2345 0.3456 11.0 0.031\nC1 1 0.3 0.1 0.7 11.0 0.04\n")));
  const Word c1 = model.atom("C1");
  float& word = AtomView(model.A(), c1).word(kAtomEadpWord);
  const double alone = [&] {
    word = -std::fabs(word) - 0.001f;
    WorkerRun run(model, kReflections, false);
    return static_cast<double>(run.store.block(1).fc2[3]);
  }();
  const OperatorSet p1 = {op(kIdentity)};
  EXPECT_NEAR(alone, model.fc2(kReflections[3], p1), 2e-5 * alone);  // the direct sum skips C1 too
  word = 0.001f;
  WorkerRun both(model, kReflections, false);
  EXPECT_GT(std::fabs(both.store.block(1).fc2[3] - alone), 1e-3 * alone);
}

// ---------------------------------------------------------------------------------------------
// Rows of the overall block and of the corrections, P2_1/c with the three atoms above.

const char* kP21c = "LATT 1\nSYMM -X, 0.5+Y, 0.5-Z\n";

std::vector<Target> atom_targets(BlockModel& model, Word first) {
  const Word o1 = model.atom("O1"), c1 = model.atom("C1");
  // O1: x, U11 and U12 (numbers first, first + 4, first + 9); C1: Uiso (first + 13).
  return {code_target(model, first, o1, kAtomParamCodes, 1e-4),
          code_target(model, first + 4, o1, kAtomCodeU11, 2e-4),
          code_target(model, first + 9, o1, kAtomCodeU11 + 5, 2e-4),
          code_target(model, first + 13, c1, kAtomCodeU11, 2e-4)};
}

// The correction under test changes Fc² noticeably (so that its rows are not trivially zero).
void expect_correction_matters(BlockModel& model, const std::vector<double>& corrected) {
  const OperatorSet ops = group_cases()[0].full;
  double largest = 0;
  for (std::size_t i = 0; i < corrected.size(); ++i) {
    const double plain = model.fc2(kReflections[i], ops);
    largest = std::max(largest, std::fabs(corrected[i] - plain) / plain);
  }
  EXPECT_GT(largest, 0.01);
}

// HKLF 5 style groups: the members' fractions are BASF (component 2) and 1 - BASF (component 1);
// the entry's Fc² is their weighted sum and the BASF row its derivative.
TEST(BlockWorkerRows, twinned_entries_and_basf_rows_match_finite_differences) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins(kP21c, kAtoms, "FVAR 1.0 0.7\n")));
  RunState& rs = run_state;
  WorkArray& A = model.A();
  const Word basf = rs.restr_end + 1;
  A.real(basf) = 0.3f;
  rs.basf_last = basf;
  A.real(kTwinN) = 2.0f;
  A.real(kTwinFrac1) = 0.7f;
  model.number();
  ASSERT_EQ(model.n(), 21);  // FV 1-2, BASF 3, O1 4-13, C1 14-17, C2 18-21
  const std::vector<Hkl> members = {{1, 2, -1, -2}, {1, 0, 0, 1},  {2, -1, 3, -2}, {0, 1, 1, 1},
                                    {4, 1, -2, 1},  {-3, 2, 1, -2}, {0, 4, 2, 1}};
  WorkerRun run(model, members, false);
  const OperatorSet ops = group_cases()[0].full;
  auto entries = [&]() {
    std::vector<double> v;
    double sum = 0;
    const double b = A.real(basf);
    for (const Hkl& r : members) {
      sum += (r.batch < 0 ? b : 1.0 - b) * model.fc2(r, ops);
      if (r.batch > 0) {
        v.push_back(sum);
        sum = 0;
      }
    }
    return v;
  };
  const std::vector<double> want = entries();
  ASSERT_EQ(want.size(), 4u);
  std::vector<double> fc2, row1;
  for (int j = 0; j < 4; ++j) {
    fc2.push_back(run.store.block(1).fc2[j]);
    row1.push_back(run.a_row(1, j));
  }
  expect_close_vectors(fc2, want, 2e-5, "entry Fc²");
  expect_close_vectors(row1, want, 2e-5, "overall scale");
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3),
                                 {3, [&A, basf]() -> float& { return A.real(basf); }, 1e-3}};
  for (const Target& t : atom_targets(model, 4)) targets.push_back(t);
  expect_rows_match_differences(model, run, targets, entries);
}

// ABIN: F = F(atoms) + FV(3)·exp(-8π²·FV(4)·s²)·(A_p + iB_p).
TEST(BlockWorkerRows, partial_structure_rows_match_finite_differences) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins(kP21c, kAtoms, "FVAR 1.0 0.7 0.8 0.03\n")));
  model.aux()(kAbinFvar1) = 3.0f;
  model.aux()(kAbinFvar2) = 4.0f;
  ASSERT_EQ(model.n(), 22);  // FV 1-4, O1 5-14, C1 15-18, C2 19-22
  auto partial_a = [](std::size_t i) { return 3.0 + static_cast<double>(i); };
  auto partial_b = [](std::size_t i) { return 1.0 - 0.5 * static_cast<double>(i); };
  WorkerRun run(model, kReflections, false, [&](const BlockColumns& b) {
    for (std::size_t i = 0; i < kReflections.size(); ++i) {
      b.partial_a[i] = static_cast<float>(partial_a(i));
      b.partial_b[i] = static_cast<float>(partial_b(i));
    }
  });
  const OperatorSet ops = group_cases()[0].full;
  const double eight_pi2 = 8 * std::acos(-1.0) * std::acos(-1.0);
  auto fc2 = [&]() {
    std::vector<double> v;
    for (std::size_t i = 0; i < kReflections.size(); ++i) {
      const double t = model.fvar(3) * std::exp(-eight_pi2 * model.fvar(4) * model.s2(kReflections[i]));
      v.push_back(std::norm(model.structure_factor(kReflections[i], ops) +
                            t * std::complex<double>(partial_a(i), partial_b(i))));
    }
    return v;
  };
  std::vector<double> got;
  for (std::size_t i = 0; i < kReflections.size(); ++i) got.push_back(run.store.block(1).fc2[i]);
  expect_close_vectors(got, fc2(), 2e-5, "Fc² with the partial structure");
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3), fvar_target(model, 3, 3, 1e-3),
                                 fvar_target(model, 4, 4, 1e-4)};
  for (const Target& t : atom_targets(model, 5)) targets.push_back(t);
  expect_rows_match_differences(model, run, targets, fc2);
  expect_cgls_sums_match_differences(model, kReflections, targets, fc2, [&](const BlockColumns& b) {
    for (std::size_t i = 0; i < kReflections.size(); ++i) {
      b.partial_a[i] = static_cast<float>(partial_a(i));
      b.partial_b[i] = static_cast<float>(partial_b(i));
    }
  });
}

// EXTI x = g: the observation equation compares Fo²·√q with Fc² (q = 1 + g·t, t = 0.001·Fc²·λ³/
// sin 2θ); with σ = 1 its weight is 1/q, and every row is √q·∂(Fc²/√q)/∂p times √w = ∂(Fc²/√q)/∂p.
TEST(BlockWorkerRows, extinction_rows_match_finite_differences_of_the_corrected_fc2) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins(kP21c, kAtoms, "FVAR 1.0 0.7\n")));
  model.A().real(kExtiSwatG) = 0.05f;
  model.number();
  ASSERT_EQ(model.n(), 21);  // FV 1-2, EXTI 3, O1 4-13, C1 14-17, C2 18-21
  WorkerRun run(model, kReflections, false);
  const OperatorSet ops = group_cases()[0].full;
  const double lambda = model.A().real(kWavelength);
  auto corrected = [&]() {
    std::vector<double> v;
    for (const Hkl& r : kReflections) {
      const double f2 = model.fc2(r, ops);
      const double x = model.s2(r) * lambda * lambda;
      const double t = 0.0005 * lambda * lambda * lambda * f2 / std::sqrt(x * (1 - x));
      v.push_back(f2 / std::sqrt(1 + model.A().real(kExtiSwatG) * t));
    }
    return v;
  };
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3),
                                 {3, [&model]() -> float& { return model.A().real(kExtiSwatG); }, 1e-3}};
  for (const Target& t : atom_targets(model, 4)) targets.push_back(t);
  expect_correction_matters(model, corrected());
  expect_rows_match_differences(model, run, targets, corrected);
  expect_cgls_sums_match_differences(model, kReflections, targets, corrected);
}

// Batch scales of untwinned data: the observation equation compares Fo² with s_b·Fc² (s_b the
// BASF value of the batch, 1 for batch 1); every row is ∂(s_b·Fc²)/∂p.
TEST(BlockWorkerRows, batch_scale_rows_match_finite_differences) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins(kP21c, kAtoms, "FVAR 1.0 0.7\n")));
  RunState& rs = run_state;
  const Word basf = rs.restr_end + 1;
  model.A().real(basf) = 0.8f;
  rs.basf_last = basf;
  model.number();
  ASSERT_EQ(model.n(), 21);  // FV 1-2, BASF 3, O1 4-13, C1 14-17, C2 18-21
  std::vector<Hkl> list = kReflections;
  for (std::size_t i = 0; i < list.size(); i += 2) list[i].batch = 2;
  WorkerRun run(model, list, false);
  const OperatorSet ops = group_cases()[0].full;
  auto scaled = [&]() {
    std::vector<double> v;
    for (const Hkl& r : list) v.push_back((r.batch == 2 ? model.A().real(basf) : 1.0) * model.fc2(r, ops));
    return v;
  };
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3),
                                 {3, [&model, basf]() -> float& { return model.A().real(basf); }, 1e-3}};
  for (const Target& t : atom_targets(model, 4)) targets.push_back(t);
  expect_rows_match_differences(model, run, targets, scaled);
  expect_cgls_sums_match_differences(model, list, targets, scaled);
}

// SWAT g, U: Fc² × (1 - g·exp(-8π²U·s²))²; the g row holds 50 and the U row 1000 times the
// derivative, as the shift application expects.
TEST(BlockWorkerRows, solvent_rows_match_finite_differences_with_their_scalings) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins(kP21c, kAtoms, "FVAR 1.0 0.7\n")));
  model.A().real(kExtiSwatG) = 0.7f;
  model.A().real(kSwatU) = 0.5f;
  model.number();
  ASSERT_EQ(model.n(), 22);  // FV 1-2, SWAT g 3, U 4, O1 5-14, C1 15-18, C2 19-22
  WorkerRun run(model, kReflections, false);
  const OperatorSet ops = group_cases()[0].full;
  const double eight_pi2 = 8 * std::acos(-1.0) * std::acos(-1.0);
  auto corrected = [&]() {
    std::vector<double> v;
    for (const Hkl& r : kReflections) {
      const double e = std::exp(-eight_pi2 * model.A().real(kSwatU) * model.s2(r));
      const double c = 1 - model.A().real(kExtiSwatG) * e;
      v.push_back(c * c * model.fc2(r, ops));
    }
    return v;
  };
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3),
                                 {3, [&model]() -> float& { return model.A().real(kExtiSwatG); }, 1e-3, 50.0},
                                 {4, [&model]() -> float& { return model.A().real(kSwatU); }, 1e-3, 1000.0}};
  for (const Target& t : atom_targets(model, 5)) targets.push_back(t);
  expect_correction_matters(model, corrected());
  expect_rows_match_differences(model, run, targets, corrected);
  expect_cgls_sums_match_differences(model, kReflections, targets, corrected);
}

// ANSC: Fc² × exp(0.8π²·Σ U_j·G_j·(index product j of the 2π-scaled indices)), six free terms; the
// ANSC rows hold half the derivative.
TEST(BlockWorkerRows, anisotropic_scaling_rows_match_finite_differences_with_their_scaling) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins(kP21c, kAtoms, "FVAR 1.0 0.7\n")));
  AuxRecord& aux = model.aux();
  const float u[6] = {0.01f, 0.02f, 0.015f, 0.002f, 0.003f, -0.001f};
  aux(kAnscNparam) = 6.0f;
  for (Word j = 0; j < 6; ++j) {
    aux(kAnscParams + j) = u[j];
    aux(kAnscEqualsMap + j) = 0.0f;
    aux(kAnscParamMap + j) = static_cast<float>(j + 1);
  }
  model.number();
  ASSERT_EQ(model.n(), 26);  // FV 1-2, ANSC 3-8, O1 9-18, C1 19-22, C2 23-26
  WorkerRun run(model, kReflections, false);
  const OperatorSet ops = group_cases()[0].full;
  const double two_pi = 2 * std::acos(-1.0);
  const double kAnsc = 0.8 * std::acos(-1.0) * std::acos(-1.0);
  auto corrected = [&]() {
    std::vector<double> v;
    for (const Hkl& r : kReflections) {
      const double h = two_pi * r.h, k = two_pi * r.k, l = two_pi * r.l;
      const double q[6] = {h * h, k * k, l * l, k * l, h * l, h * k};
      double e = 0;
      for (Word j = 0; j < 6; ++j) e += double(aux(kAnscParams + j)) * aux(kRecipMetricOrig + j) * q[j];
      v.push_back(std::exp(kAnsc * e) * model.fc2(r, ops));
    }
    return v;
  };
  std::vector<Target> targets = {fvar_target(model, 2, 2, 1e-3)};
  for (Word j = 0; j < 6; ++j) {
    targets.push_back({3 + j, [&aux, j]() -> float& { return aux(kAnscParams + j); }, 1e-4, 0.5});
  }
  for (const Target& t : atom_targets(model, 9)) targets.push_back(t);
  expect_correction_matters(model, corrected());
  expect_rows_match_differences(model, run, targets, corrected);
  expect_cgls_sums_match_differences(model, kReflections, targets, corrected);
}

// ---------------------------------------------------------------------------------------------
// STIR and chunking.

TEST(BlockWorkerStir, drops_reflections_beyond_the_limit_and_whole_twin_groups) {
  WorkArray A(kParamBlockWithIdentity);
  PassBlockStore store;
  store.allocate(12, 1);
  const BlockColumns b = store.block(1);
  // s² and batch: 0.1, 0.5 (dropped), group {0.9, 0.2} kept by its last member, group {0.1, 0.6}
  // dropped by its last member, 0.3.
  const float s2[] = {0.1f, 0.5f, 0.9f, 0.2f, 0.1f, 0.6f, 0.3f};
  const int batch[] = {1, 1, -2, 1, -2, 1, 1};
  for (int i = 0; i < 7; ++i) {
    b.s2[i] = s2[i];
    b.batch[i] = batch[i];
    b.h[i] = i;
    b.partial_a[i] = static_cast<float>(10 * i);
  }
  A.real(kStirDmin) = 0.0f;
  EXPECT_EQ(select_stir_reflections(A, b, 7), 7);
  A.real(kStirDmin) = static_cast<float>(std::sqrt(0.25 / 0.45));  // s²max = 0.45
  ASSERT_EQ(select_stir_reflections(A, b, 7), 4);
  const int kept_h[] = {0, 2, 3, 6};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b.h[i], kept_h[i]);
    EXPECT_EQ(b.partial_a[i], 10.0f * kept_h[i]);
  }
}

TEST(BlockWorkerChunks, a_twin_group_longer_than_a_chunk_stops_the_worker) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins("LATT -1\n", "O1 2 0.1234 0.2345 0.3456 11.0 0.031\n")));
  BlockPass pass = model.pass(false, kBLength);
  pass.chunk_length = 8;
  PassBlockStore store;
  store.allocate(BlockModel::kBlockLength, 1);
  std::vector<Hkl> group;
  for (int i = 0; i < 9; ++i) group.push_back({1, i, 0, i < 8 ? -2 : 1});
  model.fill_block(store.block(1), group);
  SingleThread thread(kBLength, pass.n);
  try {
    process_reflection_block(pass, model.A(), model.aux(), store.block(1), thread.work);
    ADD_FAILURE() << "no error";
  } catch (const BlockWorkerError& e) {
    EXPECT_EQ(std::string(e.what()), kMsgChunkTooSmall);
  }
}

TEST(BlockWorkerChunks, chunks_of_any_length_give_the_same_fc2) {
  BlockModel model;
  ASSERT_TRUE(model.load(ins("LATT 1\nSYMM -X, 0.5+Y, 0.5-Z\n", kAtoms, "FVAR 1.0 0.7\n")));
  std::vector<float> reference;
  for (Word chunk : {39, 8, 3}) {
    BlockPass pass = model.pass(false, kBLength);
    pass.chunk_length = chunk;
    PassBlockStore store;
    store.allocate(BlockModel::kBlockLength, 1);
    model.fill_block(store.block(1), kReflections);
    SingleThread thread(kBLength, pass.n);
    process_reflection_block(pass, model.A(), model.aux(), store.block(1), thread.work);
    std::vector<float> fc2(store.block(1).fc2, store.block(1).fc2 + kReflections.size());
    if (reference.empty()) reference = fc2;
    for (std::size_t i = 0; i < fc2.size(); ++i) EXPECT_FLOAT_EQ(fc2[i], reference[i]) << "chunk " << chunk;
  }
}

// Derivative rows and atom accumulators take their first term by storing it, not by adding it to
// cleared words: stale values in the chunk's columns (a previous chunk's) must not reach the rows
// or the normal equations. Free variable 3 is refined but reaches no atom: its rows stay zero.
TEST(BlockWorkerChunks, stale_words_in_the_chunk_columns_change_nothing) {
  const GroupCase g = group_cases().front();
  const std::vector<Hkl> list = reflections_of(g);
  BlockModel model;
  ASSERT_TRUE(model.load(ins(g.latt_symm, kAtoms, "FVAR 1.0 0.7 0.3\n")));
  WorkerRun clean(model, list, false);
  const BlockPass pass = model.pass(false, kBLength);
  SingleThread stale(kBLength, pass.n);
  std::fill(stale.column.begin() + (pass.ls_b_free - 1), stale.column.end(), 1.0e30f);
  PassBlockStore store;
  store.allocate(BlockModel::kBlockLength, 1);
  model.fill_block(store.block(1), list);
  process_reflection_block(pass, model.A(), model.aux(), store.block(1), stale.work);
  for (Word p = 1; p <= pass.n; ++p) {
    for (int i = 0; i < static_cast<int>(list.size()); ++i) {
      EXPECT_EQ(stale.column[static_cast<std::size_t>(clean.layout.a_row(p) - 1 + i)], clean.a_row(p, i))
          << "row " << p << " reflection " << i;
    }
  }
  for (Word k = 0; k < pass.ls_b_free - 1; ++k) {
    EXPECT_EQ(stale.column[static_cast<std::size_t>(k)], clean.thread.column[static_cast<std::size_t>(k)]) << "word " << k + 1;
  }
}

}  // namespace
}  // namespace kramol::testing
