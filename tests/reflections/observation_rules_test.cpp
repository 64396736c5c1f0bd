// The rules between a reflection record and its block: HKLF transformation, resolution limits,
// twin components, absences, reduction, OMIT h k l and OMIT s, twin groups; and the set-up before
// reading (anisotropic-scaling pattern, BASF and OMIT lists, floating origin, HKLF code checks).
#include "reflections/observation_rules.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "instructions/reader_harness.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "restraints/restraint_list.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol {
namespace {

using testing::ReaderHarness;
using testing::TopologyHarness;


// A monoclinic cell with the symmetry lines `symmetry`, the instructions `lines`, one carbon atom
// and `hklf`.
std::string job(const std::string& lines, const std::string& hklf = "HKLF 4",
                const std::string& atom = "C1 1 0.1 0.2 0.3 11 0.05", const std::string& symmetry = "") {
  // Assembles the instruction text in a fixed order: title, a cell with wavelength 0.71073 and a =
  // 10, b = 11, c = 12, beta = 100, ZERR, the optional symmetry lines, SFAC/UNIT, the extra
  // `lines`, the atom, the HKLF line and END.
  return "TITL rules\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n" + symmetry +
         "SFAC C H O\nUNIT 8 8 4\n" + lines + atom + "\n" + hklf + "\nEND\n";
}

// The operator -x, 1/2+y, -z is used below for the 0 k 0 absences with k odd, for reduction with
// MERG 1 and as the polar axis along b for the floating origin.
constexpr const char* kP21 = "LATT -1\nSYMM -X, 1/2+Y, -Z\n";
constexpr const char* kAtom = "C1 1 0.1 0.2 0.3 11 0.05";

// One buffer row as stored() reads it back, with the batch and the signed wavelength that mark
// twin components, the test set and suppression.
struct Stored {
  int h, k, l, batch;
  float fo2, sigma, s2, lambda;
};

// Calls must run load, then rules(code), then add: load binds the store to the harness arrays and
// fresh buffers, and add dereferences the ObservationRules made by rules(), so add before rules()
// has no object.
class RulesFixture {
 public:
  // Rows per column; every test stores only a handful of reflections.
  static constexpr Word kBlock = 64;

  bool load(const std::string& ins) {
    if (!testing::run_to_restraints(t_, ins)) return false;
    // Runs after the restraint list exists, because the BASF values and OMIT triples are placed
    // after restr_end.
    copy_basf_and_omit_lists(t_.A(), t_.B());
    ReflectionBuffers& r = buffers_;
    for (IntColumn* c : {&r.refl_h, &r.refl_k, &r.refl_l, &r.refl_batch}) c->allocate(kBlock);
    for (RealColumn* c : {&r.refl_fo2, &r.refl_sigma, &r.refl_fc2, &r.refl_s2, &r.refl_lambda}) c->allocate(kBlock);
    store_.bind(ReaderHarness::kBLength, kBlock, r, t_.A(), t_.B(), t_.reader().aux_record());
    // block_fill lives in the global run_state, so each load resets it and stored() sees only this
    // fixture's rows.
    run_state.block_fill = 0;
    return true;
  }
  ObservationRules& rules(int code = 4) {
    // The code check runs first because it may rewrite MERG, the twin count and aux words that the
    // new ObservationRules reads; a second call replaces the object, so its counters start from
    // zero.
    check_hklf_code(code, t_.A(), t_.reader().aux_record());
    rules_ = std::make_unique<ObservationRules>(store_, code);
    return *rules_;
  }
  void add(int h, int k, int l, float fo2 = 100.0f, float sigma = 1.0f, int batch = 1, float sign = 1.0f) {
    Observation o;
    o.h = h, o.k = k, o.l = l, o.fo2 = fo2, o.sigma = sigma, o.batch = batch, o.sign = sign;
    o.lambda = t_.A().real(kWavelength);
    rules_->add(o);
  }
  std::vector<Stored> stored() {
    std::vector<Stored> out;
    const ReflectionBuffers& r = buffers_;
    // Rows are numbered from 1 up to block_fill.
    for (Word p = 1; p <= run_state.block_fill; ++p) {
      out.push_back({r.refl_h(p), r.refl_k(p), r.refl_l(p), r.refl_batch(p), r.refl_fo2(p), r.refl_sigma(p),
                     r.refl_s2(p), r.refl_lambda(p)});
    }
    return out;
  }
  std::string listing() {
    // The listing unit is flushed first so the returned text holds every line written so far.
    units().flush(kUnitLst);
    return t_.reader().listing();
  }
  WorkArray& A() { return t_.A(); }
  ReflectionStore& store() { return store_; }
  ObservationRules& current() { return *rules_; }

 private:
  TopologyHarness t_;
  ReflectionStore store_;
  ReflectionBuffers buffers_;
  std::unique_ptr<ObservationRules> rules_;
};


TEST(ObservationRules, hklf_matrix_of_halves_rejects_odd_indices_and_halves_even_ones) {
  RulesFixture f;
  // The matrix halves each index: 1 0 0 becomes 0.5 0 0 and is rejected as non-integral, 2 0 0
  // becomes 1 0 0 and is stored.
  ASSERT_TRUE(f.load(job("MERG 0\nMORE 3\n", "HKLF 4 1 0.5 0 0 0 0.5 0 0 0 0.5")));
  auto& r = f.rules();
  f.add(1, 0, 0);
  f.add(2, 0, 0);
  const auto s = f.stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].h, 1);
  EXPECT_EQ(s[0].k, 0);
  EXPECT_EQ(r.count(kRejectNonIntegral), 1);
  EXPECT_EQ(r.read_count(), 2);
  EXPECT_EQ(r.rejected_count(), 1);
  EXPECT_NE(f.listing().find("  0.50  0.00  0.00      100.00      1.00     non-integral transformed indices"),
            std::string::npos);
}

TEST(ObservationRules, shel_and_omit_limits_keep_reflections_exactly_at_the_limit) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("MERG 0\n")));
  WorkArray& A = f.A();
  // sin²theta of (1 0 0) and (0 2 0) as the rules compute it: ratio 1, G1 h² and G2 k².
  const float s100 = A.real(kRecipMetric) * 1.0f * 1.0f;
  const float s020 = A.real(kRecipMetric + 1) * 2.0f * 2.0f;
  // The upper SHEL limit is the larger of the two values, so neither reflection lies above it.
  A.real(kShelSin2Upper) = s020 > s100 ? s020 : s100;
  A.real(kShelSin2Lower) = s100;
  A.real(kOmitSin2Limit) = s020;
  auto& r = f.rules();
  f.add(1, 0, 0);   // at the lower SHEL limit
  f.add(0, 2, 0);   // at the OMIT limit
  f.add(0, 1, 0);   // below the lower SHEL limit (b* < a*: G2 < G1)
  // With lambda 0.71073 and a* of about 0.1015, G1 is about 0.0013, so 50 0 0 gives sin²theta of
  // about 3.3.
  f.add(50, 0, 0);  // sin(theta) > 1
  ASSERT_LT(A.real(kRecipMetric + 1), A.real(kRecipMetric));
  EXPECT_EQ(f.stored().size(), 2u);
  EXPECT_EQ(r.count(kRejectOutsideShel), 1);
  EXPECT_EQ(r.count(kRejectSinThetaAboveOne), 1);
  EXPECT_EQ(r.rejected_count(), 2);
  // Second pass: the OMIT limit moves just below sin²theta of 1 0 0 and SHEL is opened to 0..1, so
  // only the OMIT limit can reject it.
  A.real(kOmitSin2Limit) = s100 * 0.999f;
  A.real(kShelSin2Upper) = 1.0f;
  A.real(kShelSin2Lower) = 0.0f;
  auto& r2 = f.rules();
  f.add(1, 0, 0);
  EXPECT_EQ(r2.count(kRejectOutsideOmit), 1);
}

TEST(ObservationRules, twin_law_gives_components_with_batches_minus_2_and_plus_1) {
  RulesFixture f;
  // h' = (h, -k, h/2 - l): integral images for even h only.
  ASSERT_TRUE(f.load(job("MERG 0\nTWIN 1 0 0 0 -1 0 0.5 0 -1 2\n")));
  auto& r = f.rules();
  f.add(2, 1, 1, 50.0f, 2.0f);
  f.add(1, 1, 1, 40.0f, 2.0f);
  const auto s = f.stored();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ((std::vector<int>{s[0].h, s[0].k, s[0].l, s[0].batch}), (std::vector<int>{2, -1, 0, -2}));
  EXPECT_EQ((std::vector<int>{s[1].h, s[1].k, s[1].l, s[1].batch}), (std::vector<int>{2, 1, 1, 1}));
  EXPECT_FLOAT_EQ(s[0].fo2, 50.0f);
  // The non-integral image is dropped: a one-member group with batch +1.
  EXPECT_EQ((std::vector<int>{s[2].h, s[2].k, s[2].l, s[2].batch}), (std::vector<int>{1, 1, 1, 1}));
  // The dropped image has its own count, but the observation itself is stored, so rejected_count
  // stays 0.
  EXPECT_EQ(r.count(kRejectTwinComponent), 1);
  EXPECT_EQ(r.rejected_count(), 0);
}

TEST(ObservationRules, absences_of_the_screw_axis_and_the_centred_lattice) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("MERG 0\n", "HKLF 4", kAtom, kP21)));
  auto& r = f.rules();
  // Absent because k is odd; Fo² = 100 with sigma 1 is above 3 sigma, so it also counts as a
  // violation, while 0 5 0 with Fo² = 1 does not.
  f.add(0, 3, 0, 100.0f, 1.0f);  // absent, a violation
  f.add(0, 5, 0, 1.0f, 1.0f);    // absent and weak
  f.add(0, 4, 0);
  f.add(1, 3, 0);
  EXPECT_EQ(f.stored().size(), 2u);
  EXPECT_EQ(r.count(kRejectAbsent), 2);
  EXPECT_EQ(r.violations(), 1);
  EXPECT_NE(f.listing().find("   0   3   0      100.00      1.00     systematically absent but >3sig(I)"),
            std::string::npos);

  RulesFixture g;
  ASSERT_TRUE(g.load(job("MERG 0\n", "HKLF 4", kAtom, "LATT 2\n")));
  auto& body = g.rules();
  // With LATT 2 the reflections rejected here are those with h+k+l odd: 1 0 0 and 1 1 1 go, 1 1 0
  // stays.
  g.add(1, 0, 0);
  g.add(1, 1, 0);
  g.add(1, 1, 1);
  EXPECT_EQ(g.stored().size(), 1u);
  EXPECT_EQ(body.count(kRejectAbsent), 2);
}

TEST(ObservationRules, merg_1_reduces_to_the_unique_set_and_omit_hkl_removes_equivalents) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("MERG 1\nOMIT 1 2 3\n", "HKLF 4", kAtom, kP21)));
  auto& r = f.rules();
  // Under the monoclinic Laue group -h k -l is equivalent to h k l, so the reduced index matches
  // the OMIT triple.
  f.add(-1, 2, -3);  // reduces to 1 2 3: omitted
  f.add(-2, 1, -1);  // reduces to 2 1 1
  const auto s = f.stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ((std::vector<int>{s[0].h, s[0].k, s[0].l}), (std::vector<int>{2, 1, 1}));
  EXPECT_EQ(r.rejected_count(), 1);
  // Rejected by OMIT h k l without a count line of its own.
  for (int c = 0; c < kRejectionClassCount; ++c) EXPECT_EQ(r.count(static_cast<RejectionClass>(c)), 0);

  RulesFixture g;
  ASSERT_TRUE(g.load(job("MERG 0\n", "HKLF 4", kAtom, kP21)));
  g.rules();
  g.add(-2, 1, -1);
  g.add(0, 3, 0);  // absence tests still run without reduction
  const auto t = g.stored();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ((std::vector<int>{t[0].h, t[0].k, t[0].l}), (std::vector<int>{-2, 1, -1}));
}

TEST(ObservationRules, omit_s_raises_weak_data_or_suppresses_them) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("MERG 0\n")));
  f.rules();
  // Fo² = -5 with sigma 2 is stored as -2, still as a working reflection with positive wavelength.
  f.add(1, 0, 0, -5.0f, 2.0f);
  auto s = f.stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FLOAT_EQ(s[0].fo2, -2.0f);
  EXPECT_GT(s[0].lambda, 0.0f);
  EXPECT_EQ(f.store().suppressed, 0);

  RulesFixture g;
  ASSERT_TRUE(g.load(job("MERG 0\nOMIT 4\n")));
  g.rules();
  // With OMIT 4, Fo² = 3 is at most 2 sigma = 4, so the row is kept but marked suppressed by a
  // negative wavelength.
  g.add(1, 0, 0, 3.0f, 2.0f);
  g.add(2, 0, 0, 30.0f, 2.0f);
  s = g.stored();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FLOAT_EQ(s[0].fo2, 3.0f);
  EXPECT_FLOAT_EQ(s[0].lambda, -g.A().real(kWavelength));
  EXPECT_GT(s[1].lambda, 0.0f);
  EXPECT_EQ(g.store().suppressed, 1);
  // Suppressed rows still enter the R(sigma) sums: 3 + 30 = 33 and 2 + 2 = 4.
  EXPECT_DOUBLE_EQ(g.store().rsigma_sum_fo2, 33.0);
  EXPECT_DOUBLE_EQ(g.store().rsigma_sum_sigma, 4.0);
}

TEST(ObservationRules, test_set_sign_marks_s2_and_wavelength) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("MERG 0\n")));
  f.rules();
  f.add(1, 0, 0, 10.0f, 1.0f, 1, -1.0f);
  const auto s = f.stored();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_LT(s[0].s2, 0.0f);
  const float lambda = f.A().real(kWavelength);
  EXPECT_FLOAT_EQ(s[0].lambda, -lambda);
  // |s2| times lambda² equals G1 h² for 1 0 0, so s2 holds sin²theta/lambda² with its sign marking
  // the test set.
  EXPECT_FLOAT_EQ(-s[0].s2 * lambda * lambda, f.A().real(kRecipMetric));
}

TEST(ObservationRules, rejected_last_member_closes_the_twin_group) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("BASF 0.3\n", "HKLF 5")));
  auto& r = f.rules(5);
  // For HKLF 5 the code check has set MERG to 0.
  EXPECT_FLOAT_EQ(f.A().real(kMergCode), 0.0f);
  f.add(1, 0, 0, 10.0f, 1.0f, -2);
  f.add(60, 0, 0, 10.0f, 1.0f, 1);  // sin(theta) > 1: the stored member closes the group
  auto s = f.stored();
  ASSERT_EQ(s.size(), 1u);
  // The stored member ends the group and takes the positive batch 2, the magnitude of its -2.
  EXPECT_EQ(s[0].batch, 2);
  EXPECT_EQ(r.rejected_count(), 0);
  f.add(60, 0, 0, 10.0f, 1.0f, -2);  // dropped without a count
  f.add(70, 0, 0, 10.0f, 1.0f, 1);   // nothing of this observation stored: rejected
  EXPECT_EQ(f.stored().size(), 1u);
  // Four records make two observations, each ended by a positive batch; only the second, with
  // nothing stored, counts as rejected.
  EXPECT_EQ(r.read_count(), 2);
  EXPECT_EQ(r.rejected_count(), 1);
  EXPECT_EQ(r.count(kRejectSinThetaAboveOne), 1);
}

TEST(ObservationRules, reflection_0_0_0_is_rejected) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("MERG 0\n")));
  auto& r = f.rules();
  f.add(0, 0, 0);
  EXPECT_TRUE(f.stored().empty());
  EXPECT_EQ(r.rejected_count(), 1);
}

TEST(ObservationRules, basf_values_and_omit_triples_follow_the_restraint_list) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("BASF 0.3 0.2\nOMIT 1 2 3\nOMIT -4 5 6\n", "HKLF 4")));
  const RunState& rs = run_state;
  WorkArray& A = f.A();
  EXPECT_EQ(rs.basf_last, rs.restr_end + 2);
  EXPECT_FLOAT_EQ(A.real(rs.restr_end + 1), 0.3f);
  EXPECT_FLOAT_EQ(A.real(rs.restr_end + 2), 0.2f);
  // The OMIT triples follow the BASF values and work_top points at the first word of the last
  // triple: basf_last + 3n - 2, here +4 for n = 2 and -2 for n = 0 below.
  EXPECT_EQ(rs.work_top, rs.basf_last + 4);
  EXPECT_FLOAT_EQ(A.real(rs.work_top), -4.0f);
  EXPECT_FLOAT_EQ(A.real(rs.work_top + 2), 6.0f);

  RulesFixture g;
  ASSERT_TRUE(g.load(job("")));
  EXPECT_EQ(run_state.basf_last, run_state.restr_end);
  EXPECT_EQ(run_state.work_top, run_state.basf_last - 2);
}

TEST(ObservationRules, floating_origin_projector_of_a_polar_group) {
  RulesFixture f;
  ASSERT_TRUE(f.load(job("L.S. 1\n", "HKLF 4", kAtom, kP21)));
  // Reads the symmetry and atoms that load left in A, so it runs after load.
  set_up_floating_origin(f.A());
  // The mean of x,y,z and -x,1/2+y,-z projects on b.
  EXPECT_FLOAT_EQ(f.A().real(kFloatOriginTrace), 1.0f);
  EXPECT_FLOAT_EQ(f.A().real(kFloatOriginProj + 4), 1.0f);  // P22
  EXPECT_NE(f.listing().find(" Floating origin restraints generated"), std::string::npos);

  RulesFixture g;  // a fixed y pins the origin
  ASSERT_TRUE(g.load(job("L.S. 1\n", "HKLF 4", "C1 1 0.1 10.2 0.3 11 0.05", kP21)));
  set_up_floating_origin(g.A());
  EXPECT_FLOAT_EQ(g.A().real(kFloatOriginTrace), 0.0f);
  EXPECT_EQ(g.listing().find("Floating origin"), std::string::npos);
}

TEST(ObservationRules, free_r_counter_selects_a_test_set_for_every_m) {
  struct Case {
    int m;
    float nrf, start;
  } const cases[] = {{0, -10, -10}, {10, -10, -10}, {3, -10, -7}, {13, -10, -7}, {2, 0, 2}, {1, -1, 0}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(free_r_counter_start(c.m, c.nrf), c.start) << c.m << ' ' << c.nrf;
}

// m and n are the constraint-map and parameter words expected in aux for terms 1..6; terms lists
// the ANSC numbers that get a restraint record.
struct AnscCase {
  int space_group;
  std::array<int, 6> m, n;
  std::vector<int> terms;  // independent terms with restraint records
};

// For group 75, m = {1,1,3,0,0,0} makes term 2 follow term 1 and terms 4 to 6 vanish, leaving
// records for terms 1 and 3 only.
TEST(AnisotropicScaling, pattern_parameters_and_restraint_records) {
  const AnscCase cases[] = {
      {2, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {3, {1, 2, 3, 0, 5, 0}, {1, 2, 3, 0, 4, 0}, {1, 2, 3, 5}},
      {75, {1, 1, 3, 0, 0, 0}, {1, 1, 2, 0, 0, 0}, {1, 3}},
      {150, {1, 1, 3, 0, 0, 1}, {1, 1, 2, 0, 0, 1}, {1, 3}},
      {160, {1, 1, 1, 4, 4, 4}, {1, 1, 1, 2, 2, 2}, {1, 4}},
  };
  constexpr Word kRestrEnd = 500;
  for (const AnscCase& c : cases) {
    SCOPED_TRACE(c.space_group);
    WorkArray A(1000);
    AuxRecord aux;
    aux(kAnscNparam) = 6.0f;
    aux(kAnsrSu) = 0.001f;
    // restr_end is global and is reset per case so each record block starts at word 500.
    run_state.restr_end = kRestrEnd;
    set_up_anisotropic_scaling(c.space_group, A, aux);
    EXPECT_FLOAT_EQ(aux(kAnscNparam), static_cast<float>(c.terms.size()));
    for (int t = 0; t < 6; ++t) {
      EXPECT_FLOAT_EQ(aux(kAnscConstraintMap + t), static_cast<float>(c.m[t]));
      EXPECT_FLOAT_EQ(aux(kAnscConstraintMap + kAnscParamCount + t), static_cast<float>(c.n[t]));
    }
    ASSERT_EQ(run_state.restr_end, kRestrEnd + kAnscRecordWords * static_cast<Word>(c.terms.size()));
    // The word at the new restr_end must be 0 after the last record.
    EXPECT_FLOAT_EQ(A.real(run_state.restr_end), 0.0f);
    for (std::size_t i = 0; i < c.terms.size(); ++i) {
      RestraintRecordView r(A, kRestrEnd + kAnscRecordWords * static_cast<Word>(i));
      const int t = c.terms[i];
      EXPECT_FLOAT_EQ(r.word(kRestrType), 49.0f);
      EXPECT_FLOAT_EQ(r.word(kRestrLength), 6.0f);
      EXPECT_FLOAT_EQ(r.word(kAnscMarker), 9.0e9f);
      EXPECT_FLOAT_EQ(r.word(kAnscSigma), 0.001f);
      EXPECT_FLOAT_EQ(r.word(kAnscParameter), static_cast<float>(c.n[t - 1]));
      // ANSC numbers 1..6 are aux words 2..7.
      EXPECT_FLOAT_EQ(r.word(kAnscTerm), static_cast<float>(t + 1));
    }
  }
}

TEST(AnisotropicScaling, no_records_below_the_sigma_limit_and_fatal_groups) {
  WorkArray A(1000);
  AuxRecord aux;
  aux(kAnscNparam) = 6.0f;
  aux(kAnsrSu) = 0.0f;
  run_state.restr_end = 500;
  // With a zero su no record is written, yet the parameter count of group 14 still drops from 6 to
  // 4.
  set_up_anisotropic_scaling(14, A, aux);
  EXPECT_EQ(run_state.restr_end, 500);
  EXPECT_FLOAT_EQ(aux(kAnscNparam), 4.0f);
  const auto fails = [](int sg, Word a_length, std::string_view message) {
    WorkArray a(a_length);
    AuxRecord x;
    x(kAnscNparam) = 6.0f;
    x(kAnsrSu) = 0.01f;
    run_state.restr_end = 500;
    // Console output goes to stderr so EXPECT_EXIT can match the framed message in the child's
    // output.
    units().set_console([](std::string_view s) { std::cerr << s; });
    EXPECT_EXIT(set_up_anisotropic_scaling(sg, a, x), ::testing::ExitedWithCode(1),
                testing::framed_message(std::string(message)));
    units().reset_console();
  };
  fails(0, 1000, kMsgAnscNeedsStandardGroup);
  fails(221, 1000, kMsgAnscCubic);
  // Group 2 needs six records after word 500, which do not fit in an A of 520 words.
  fails(2, 520, kMsgReflectionArrayATooSmall);
}

// message names the expected fatal text; merg_after and twin_n_after are the words an accepted
// case must leave.
struct CodeCase {
  const char* what;
  int code;
  float twin_n;
  int basf;
  bool laue;
  std::string_view message;  // empty: accepted
  float merg_after, twin_n_after;
};

TEST(HklfCodeChecks, twin_basf_laue_and_merg) {
  const CodeCase cases[] = {
      {"unknown code", 7, 0, 0, false, kMsgUnknownHklfCode, 0, 0},
      {"TWIN with HKLF 5", 5, 2.01f, 0, false, kMsgIllegalTwinHklf, 0, 0},
      {"TWIN with HKLF 2", 2, 2.01f, 0, false, kMsgIllegalTwinHklf, 0, 0},
      {"TWIN 2 with 2 BASF", 4, 2.01f, 2, false, kMsgWrongBasfCount, 0, 0},
      {"BASF with HKLF 6", 6, 0, 1, false, kMsgBasfWithHklf6, 0, 0},
      {"LAUE with HKLF 4", 4, 0, 0, true, kMsgLaueNeedsHklf2, 0, 0},
      {"TWIN 3 with 2 BASF", 4, 3.01f, 2, false, "", 2, 3.01f},
      {"BASF without TWIN", 4, 0, 1, false, "", 0, 0},
      {"HKLF 5 with 2 BASF", 5, 0, 2, false, "", 0, 3.01f},
      {"HKLF 6", 6, 0, 0, false, "", 0, -999.1f},
      {"LAUE with HKLF 2", 2, 0, 0, true, "", 2, 0},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    WorkArray A(1000);
    AuxRecord aux;
    // MERG starts at 2 so a case that resets it to 0 shows up.
    A.real(kMergCode) = 2.0f;
    A.real(kTwinN) = c.twin_n;
    run_state.restr_end = 500;
    run_state.basf_last = 500 + c.basf;
    run_state.atom_last = 300;
    // The LAUE flag of a case reaches the check only through fvar_base relative to atom_last, 340
    // against 320.
    run_state.fvar_base = c.laue ? 340 : 320;
    if (!c.message.empty()) {
      units().set_console([](std::string_view s) { std::cerr << s; });
      EXPECT_EXIT(check_hklf_code(c.code, A, aux), ::testing::ExitedWithCode(1),
                  testing::framed_message(std::string(c.message)));
      units().reset_console();
      continue;
    }
    check_hklf_code(c.code, A, aux);
    EXPECT_FLOAT_EQ(A.real(kMergCode), c.merg_after);
    EXPECT_FLOAT_EQ(A.real(kTwinN), c.twin_n_after);
    // Codes 5 and 6 also set the component count in aux: BASF count + 1, or 2 without BASF.
    if (c.code >= 5) {
      EXPECT_FLOAT_EQ(aux(kTwinComponents), c.basf > 0 ? c.basf + 1.0f : 2.0f);
    }
  }
}

}  // namespace
}  // namespace kramol
