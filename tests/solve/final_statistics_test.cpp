// Final statistics: R1, wR2 and S from the sums of the final pass, the report and result-file
// lines, the classical absolute-structure fit and its gates, and the DFIX/DANG deviations.
#include "solve/final_statistics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/keyword_codes.hpp"
#include "restraints/restraint_list.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::read_file;

// Length of the work array that SetUp allocates and stores in ws.a_length.
constexpr Word kALength = 2000;
constexpr Word kBlockLength = 16;
constexpr Word kAnomalousSfac = 305;  // the one scattering type of the absolute-structure cases

// The patterns of the acceptance check that reads job.res and job.lst.
constexpr const char* kR1Pattern =
    R"(R1\s*=\s*([-\d.]+)\s+for\s+(\d+)\s+Fo > 4sig\(Fo\)\s+and\s+([-\d.]+)\s+for all\s+(\d+)\s+data)";
// Group 1 captures wR2, group 2 GooF and group 3 the restrained GooF, as the result-file test
// reads them.
constexpr const char* kWr2Pattern = R"(wR2\s*=\s*([-\d.]+),\s*GooF = S =\s*([-\d.]+),\s*Restrained GooF =\s*([-\d.]+))";
// Group 1 captures the parameter count and group 2 the restraint count.
constexpr const char* kCountsPattern = R"((\d+)\s+parameters refined using\s+(\d+)\s+restraints)";

// Calls of the quotient method seen by the tests.
int quotient_calls = 0;
// Block length seen by the stub at the moment of its call, so a test can check that
// ws.refl_block_length is already set when the quotient method runs.
Word quotient_block_length = 0;
// Stub that SetUp installs through set_quotient_method, so the Friedel-quotient step is only
// counted and not run; the counters are reset in each SetUp.
void record_quotient_call(Workspace& ws) {
  ++quotient_calls;
  quotient_block_length = ws.refl_block_length;
}

// Each test starts from a reset run_state, fresh job.lst and job.res units, console text captured
// into console_, unit overall and e.s.d. scales, zeroed fit sums and the counting stub in place of
// the quotient method.
class FinalStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closing every unit first keeps files from an earlier test, or from an earlier pass of the
    // gate loop that calls SetUp again, out of this one.
    units().close_all();
    run_state = RunState{};
    console_.clear();
    units().set_console([this](std::string_view s) { console_.append(s); });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    units().create(kUnitRes, (dir_ / "job.res").string());
    run_state.unit_lst = kUnitLst;
    ws.a_length = kALength;
    ws.refl_block_length = kBlockLength;
    A.allocate(kALength);
    aux.clear();
    // Both scales are 1 by default, so a sum divided by the scale is left unchanged unless a test
    // sets another value.
    A.real(kOverallScaleCopy) = 1.0f;
    A.real(kEsdScale) = 1.0f;
    sums.fill(0.0f);
    quotient_calls = 0;
    quotient_block_length = 0;
    set_quotient_method(&record_quotient_call);
  }
  void TearDown() override {
    // The stub is removed before the units close, so no later test inherits it.
    set_quotient_method(nullptr);
    units().close_all();
    units().reset_console();
  }

  void run() { write_final_statistics(ws); }
  void deviations() { write_distance_restraint_deviations(A); }
  // The unit is flushed before the file is read back, so buffered lines are included.
  std::string listing() {
    units().flush(kUnitLst);
    return read_file(dir_ / "job.lst");
  }
  std::string result_file() {
    units().flush(kUnitRes);
    return read_file(dir_ / "job.res");
  }

  // A non-centrosymmetric structure with one anomalous scatterer.
  void anomalous_structure() {
    // sfac_last is set so that the one scattering-type record lies at kAnomalousSfac; a nonzero
    // f'' and the non-centrosymmetric flag are the conditions that the gate test switches off one
    // at a time.
    run_state.latt_last = 301;
    run_state.sfac_last = kAnomalousSfac;
    SfacView(A, kAnomalousSfac).fdp() = 0.006f;
    A.real(kNoncentroFlag) = 1.0f;
  }

  testing::ScratchDir dir_;
  Workspace ws;
  WorkArray& A = ws.A;
  AuxRecord& aux = ws.aux_param_record;
  // Column entries 1 to 5 hold s0 to s4.
  RealColumn& sums = ws.final_pass_sums;  // s0..s4 of the classical fit
  std::string console_;
};

// Sums of a hand-worked case: k = 2, Σw(Fo²/k)² = 100, Σw(Fo²/k)Fc² = 98, ΣwFc⁴ = 100, so
// Σw(Fo²/k - Fc²)² = 4.
struct StatisticsCase {
  const char* name;
  float n_obs_gt, n_params, restraints, chi2;
  float wr2_gt, goof_gt, restrained_goof_gt;
};

// With k = 2 the raw sums 400, 196 and 100 become 100, 98 and 100, so wR2 = sqrt(4/100) = 0.2. For
// the first case GooF = sqrt(4/(90-10)) = 0.2236068 and restrained GooF = sqrt((4+6)/(80+5)) =
// 0.3429972. With 10 observations and 10 parameters both show 99.9999. One restraint with chi² 5
// still leaves sqrt((4+5)/1) = 3 for the restrained GooF.
TEST_F(FinalStatisticsTest, wr2_and_goodness_of_fit_of_the_observed_reflections) {
  const StatisticsCase cases[] = {
      {"degrees_of_freedom", 90.0f, 10.0f, 5.0f, 6.0f, 0.2f, 0.2236068f, 0.3429972f},
      {"no_degrees_of_freedom", 10.0f, 10.0f, 0.0f, 0.0f, 0.2f, 99.9999f, 99.9999f},
      {"only_restraints_left", 10.0f, 10.0f, 1.0f, 5.0f, 0.2f, 99.9999f, 3.0f},
  };
  for (const StatisticsCase& c : cases) {
    SCOPED_TRACE(c.name);
    A.real(kOverallScaleCopy) = 2.0f;
    A.real(kGtWFo4) = 400.0f;
    A.real(kGtWFo2Fc2) = 196.0f;
    A.real(kGtWFc4) = 100.0f;
    A.real(kNObsGt) = c.n_obs_gt;
    A.real(kNLsParams) = c.n_params;
    A.real(kRestraintCount) = c.restraints;
    A.real(kRestraintChi2) = c.chi2;
    run();
    // kGtWFo4Scaled holds the raw sum divided by k², 400/4.
    EXPECT_FLOAT_EQ(A.real(kGtWFo4Scaled), 100.0f);
    EXPECT_NEAR(A.real(kWr2Gt), c.wr2_gt, 1e-6);
    EXPECT_NEAR(A.real(kGtGoof), c.goof_gt, 1e-6);
    EXPECT_NEAR(A.real(kGtRestrainedGoof), c.restrained_goof_gt, 1e-6);
  }
}

// With every sum zero, wR2 and both R1 values come out as 0 instead of 0/0. GooF takes the
// no-degrees-of-freedom marker, and the data-to-parameter ratio is 0.
TEST_F(FinalStatisticsTest, no_observed_reflection_gives_zero_wr2_and_no_nan) {
  run();
  EXPECT_EQ(A.real(kWr2Gt), 0.0f);
  EXPECT_EQ(A.real(kGtGoof), kNoDegreesOfFreedom);
  EXPECT_EQ(A.real(kR1All), 0.0f);
  EXPECT_EQ(aux(kR1Gt), 0.0f);
  EXPECT_FLOAT_EQ(A.real(kDataDofRatio), 0.0f);
}

// R1 = 16/800 = 0.02 for the observed data and 30/1000 = 0.03 for all data. The PAIR quotients are
// 5/100 = 0.05 and 20/200 = 0.1. The counts 90.9 and 100.9 print truncated as 90 and 100.
TEST_F(FinalStatisticsTest, r1_lines_truncate_counts_and_pair_sums_are_divided_without_pair) {
  aux(kSumFoGt) = 800.0f;
  aux(kDfoSumGt) = 16.0f;
  A.real(kGtFoSum) = 1000.0f;
  A.real(kGtDeltaSum) = 30.0f;
  A.real(kNObsGt) = 90.9f;
  A.real(kNData) = 100.9f;
  aux(kPairOtFoGt) = 100.0f;
  aux(kPairOtDeltaGt) = 5.0f;
  aux(kPairOtFoAll) = 200.0f;
  aux(kPairOtDeltaAll) = 20.0f;
  A.real(kNLsParams) = 10.0f;
  run();
  EXPECT_FLOAT_EQ(aux(kR1Gt), 0.02f);
  EXPECT_FLOAT_EQ(A.real(kR1All), 0.03f);
  EXPECT_FLOAT_EQ(aux(kPairR1GtResult), 0.05f);
  EXPECT_FLOAT_EQ(aux(kPairR1AllResult), 0.1f);
  // The stored ratio uses the untruncated counts, so only the printed text is truncated.
  EXPECT_FLOAT_EQ(A.real(kDataDofRatio), 100.9f / 90.9f);
  EXPECT_NE(console_.find(" R1 = 0.0200 for 90 Fo > 4sig(Fo) and 0.0300 for all 100 data\n"), std::string::npos)
      << console_;
  // The PAIR results are stored but not printed here, and with no free-reflection setting there is
  // no Free line either.
  EXPECT_EQ(console_.find("PAIR"), std::string::npos);
  EXPECT_EQ(console_.find("Free"), std::string::npos);
}

// R1(Free) = 10/400 = 0.025 and 20/500 = 0.04, and the count 41.95 prints rounded as 42, not
// truncated. The PAIR free line gives 3/100 = 0.03 and 4/100 = 0.04, with 9.95 rounded to 10.
TEST_F(FinalStatisticsTest, free_reflection_lines_round_their_counts_and_need_free_reflections) {
  A.real(kFreeRFoGt) = 400.0f;
  A.real(kFreeRDeltaGt) = 10.0f;
  A.real(kFreeRFoAll) = 500.0f;
  A.real(kFreeRDeltaAll) = 20.0f;
  A.real(kFreeRCountGt) = 41.95f;
  A.real(kNFreeAll) = 50.0f;
  aux(kPairS2Limit) = 0.25f;
  aux(kPairFrFoGt) = 100.0f;
  aux(kPairFrDeltaGt) = 3.0f;
  aux(kPairFrFoAll) = 100.0f;
  aux(kPairFrDeltaAll) = 4.0f;
  aux(kPairFrCountGt) = 9.95f;
  aux(kPairFrCountAll) = 12.0f;

  A.real(kLsNrf) = 0.0f;  // no free reflections: neither line, PAIR or not
  run();
  EXPECT_EQ(console_.find("Free"), std::string::npos);
  EXPECT_EQ(listing().find("Nfree"), std::string::npos);

  console_.clear();
  // A negative kLsNrf shows both free lines on the console and the two Nfree lines, in E format,
  // on the listing.
  A.real(kLsNrf) = -1.0f;
  run();
  EXPECT_NE(console_.find(" R1(Free) = 0.0250 for 42 Fo > 4sig(Fo) and 0.0400 for all 50 data\n"), std::string::npos)
      << console_;
  EXPECT_NE(console_.find(" PAIR R1(Free) = 0.0300 for 10 Fo > 4sig(Fo) and 0.0400 for all 12 data\n"),
            std::string::npos)
      << console_;
  const std::string lst = listing();
  EXPECT_NE(lst.find(" Nfree(I>2sig)     42   Sum|Fo-Fc| 0.100000E+02   Sum(Fo) 0.400000E+03\n"
                     " Nfree(all)        50   Sum|Fo-Fc| 0.200000E+02   Sum(Fo) 0.500000E+03\n"),
            std::string::npos)
      << lst;
}

// The lines the acceptance check reads, with its own patterns.
TEST_F(FinalStatisticsTest, result_file_gets_the_rem_lines_after_the_model) {
  units().write(kUnitRes, "(A)", "HKLF 4");
  run_state.title_text = "sucrose";
  run_state.title_text.resize(kTitleLength, ' ');
  A.real(kWr2) = 0.0630f;
  A.real(kGoof) = 1.080f;
  A.real(kRestrainedGoof) = 1.079f;
  aux(kSumFoGt) = 1000.0f;
  aux(kDfoSumGt) = 22.6f;
  A.real(kGtFoSum) = 1000.0f;
  A.real(kGtDeltaSum) = 23.4f;
  A.real(kNObsGt) = 18043.0f;
  A.real(kNData) = 18544.0f;
  A.real(kNLsParams) = 224.0f;
  A.real(kRestraintCount) = 1.0f;
  run();
  const std::string res = result_file();
  const std::string expected =
      "HKLF 4\n"
      " \n"
      "REM sucrose\n"
      "REM wR2 = 0.0630, GooF = S = 1.080, Restrained GooF = 1.079 for all data\n"
      "REM R1 = 0.0226 for 18043 Fo > 4sig(Fo) and 0.0234 for all 18544 data\n"
      "REM 224 parameters refined using 1 restraints\n"
      " \n";
  EXPECT_EQ(res, expected);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(res, m, std::regex(kR1Pattern)));
  // Group 1 is R1 for the observed data and group 4 the count of all data.
  EXPECT_EQ(m[1], "0.0226");
  EXPECT_EQ(m[4], "18544");
  ASSERT_TRUE(std::regex_search(res, m, std::regex(kWr2Pattern)));
  EXPECT_EQ(m[3], "1.079");
  ASSERT_TRUE(std::regex_search(res, m, std::regex(kCountsPattern)));
  EXPECT_EQ(m[1], "224");
  // The listing has the same lines without "REM".
  const std::string lst = listing();
  EXPECT_NE(lst.find("\n R1 = 0.0226 for 18043 Fo > 4sig(Fo) and 0.0234 for all 18544 data\n"), std::string::npos);
}

// Absurd data give figures wider than their fields: job.res keeps them in full, never as
// asterisks, and the next run reads past its REM lines.
TEST_F(FinalStatisticsTest, figures_too_wide_for_their_fields_are_written_in_full) {
  // 12345.678 prints as 12345.6777, the float nearest to it given four decimals. A NaN restrained
  // GooF prints as "?". R1 = 1000/1 and 2.5e5/1 keep every digit. 12345678 is below 2^24, so it
  // survives as a float.
  A.real(kWr2) = 12345.678f;
  A.real(kGoof) = 123456.5f;
  A.real(kRestrainedGoof) = std::nanf("");
  aux(kSumFoGt) = 1.0f;
  aux(kDfoSumGt) = 1000.0f;
  A.real(kGtFoSum) = 1.0f;
  A.real(kGtDeltaSum) = 2.5e5f;
  A.real(kNObsGt) = 7.0f;
  A.real(kNData) = 9.0f;
  A.real(kNLsParams) = 12345678.0f;
  run();
  const std::string res = result_file();
  EXPECT_EQ(res.find('*'), std::string::npos) << res;
  EXPECT_NE(res.find("REM wR2 = 12345.6777, GooF = S = 123456.500, Restrained GooF = ? for all data\n"), std::string::npos)
      << res;
  EXPECT_NE(res.find("REM R1 = 1000.0000 for 7 Fo > 4sig(Fo) and 250000.0000 for all 9 data\n"), std::string::npos) << res;
  EXPECT_NE(res.find("REM 12345678 parameters refined using 0 restraints\n"), std::string::npos) << res;
}

// The s.u. is shown in units of the third decimal of x: 0.023 gives 23 and 0.0005 gives 1. An s.u.
// of 1.5, or a negative one, shows 999. x is clamped to the range -99.999 to 999.999. The text
// stops before the closing parenthesis, which the caller adds.
TEST(FlackText, su_digits_move_against_the_parenthesis) {
  struct Case {
    float x, su;
    const char* text;
  };
  const Case cases[] = {
      {0.012f, 0.023f, " Flack x =    0.012(23"},
      {0.012f, 0.0005f, " Flack x =    0.012(1"},
      {-0.05f, 1.5f, " Flack x =   -0.050(999"},
      {0.3f, 0.456f, " Flack x =    0.300(456"},
      {-150.0f, 999.99f, " Flack x =  -99.999(999"},
      {2000.0f, -1.0f, " Flack x =  999.999(999"},
  };
  for (const Case& c : cases) EXPECT_EQ(flack_value_text(c.x, c.su), c.text) << c.x << " " << c.su;
}

TEST_F(FinalStatisticsTest, classical_fit_gives_x_and_su_and_leaves_quotients_to_the_pairs) {
  anomalous_structure();
  // y = 2(u + 0.1 v) for u = 1, 2, 3, 4 and v = 0.1, -0.2, 0.3, 0.05: x = 0.1.
  sums(1) = 60.16f;
  sums(2) = 1.6285f;
  sums(3) = 30.0f;
  sums(4) = 0.8f;
  sums(5) = 0.1425f;
  A.real(kEsdScale) = 0.005f;
  aux(kFriedelPairsFound) = 0.0f;
  run();
  EXPECT_NEAR(A.real(kFlackX), 0.1f, 1e-4);
  EXPECT_NEAR(A.real(kFlackSu), 4.309230f / 1.5f * 0.005f, 1e-5);
  const std::string line = " Flack x =    0.100(14) by classical fit to all intensities\n";
  EXPECT_NE(console_.find(line + std::string(kNoQuotients) + "\n"), std::string::npos) << console_;
  EXPECT_NE(listing().find("\n\n" + line + std::string(kNoQuotients) + "\n"), std::string::npos);
  EXPECT_EQ(aux(kFlackMethod), kFlackClassicalOnly);
  EXPECT_EQ(quotient_calls, 0);

  console_.clear();
  aux(kFlackMethod) = 0.0f;
  // Once pairs are found, the quotient step runs once with the 16-word block length, and the
  // method word is left as the test reset it.
  aux(kFriedelPairsFound) = 120.0f;
  run();
  EXPECT_EQ(quotient_calls, 1);
  EXPECT_EQ(quotient_block_length, kBlockLength);
  EXPECT_EQ(aux(kFlackMethod), 0.0f);
  EXPECT_EQ(console_.find("No quotients"), std::string::npos);
}

// Only s0 is nonzero, so the determinant is zero; x becomes 0 and the s.u. the undetermined
// marker, printed as 999.
TEST_F(FinalStatisticsTest, undetermined_classical_fit_shows_999) {
  anomalous_structure();
  sums(1) = 1.0f;  // D = s0 s4 - s1 s3 = 0
  run();
  EXPECT_EQ(A.real(kFlackSu), kUndeterminedSu);
  EXPECT_EQ(A.real(kFlackX), 0.0f);
  EXPECT_NE(console_.find(" Flack x =    0.000(999) by classical"), std::string::npos) << console_;
}

// Each gate calls SetUp and TearDown by hand so that it starts from a fresh workspace and console.
// Each one checks that classical_fit_applies, the printed Flack line and the quotient call agree.
// Only the listed MERG and twin values are checked: MERG 2, a twin value of 2.0 and -999 keep the
// fit; MERG 3, 2.2, -0.5 and a negative component count drop it.
TEST_F(FinalStatisticsTest, no_flack_line_and_no_quotients_where_the_parameter_means_nothing) {
  struct Gate {
    const char* name;
    void (*change)(WorkArray&, AuxRecord&);
    bool applies;
  };
  const Gate gates[] = {
      {"non_centrosymmetric_anomalous", [](WorkArray&, AuxRecord&) {}, true},
      {"centrosymmetric", [](WorkArray& a, AuxRecord&) { a.real(kNoncentroFlag) = 0.0f; }, false},
      {"no_f_double_prime", [](WorkArray& a, AuxRecord&) { SfacView(a, kAnomalousSfac).fdp() = 0.0f; }, false},
      {"only_f_prime",
       [](WorkArray& a, AuxRecord&) {
         SfacView(a, kAnomalousSfac).fdp() = 0.0f;
         SfacView(a, kAnomalousSfac).fp() = 0.3f;
       },
       false},
      {"friedel_pairs_merged", [](WorkArray& a, AuxRecord&) { a.real(kMergCode) = 3.0f; }, false},
      {"merg_2", [](WorkArray& a, AuxRecord&) { a.real(kMergCode) = 2.0f; }, true},
      {"inversion_twin", [](WorkArray& a, AuxRecord&) { a.real(kTwinN) = 2.2f; }, false},
      {"twin_with_improper_matrix", [](WorkArray&, AuxRecord& x) { x(kTwinComponents) = -2.0f; }, false},
      {"twin_fraction_range", [](WorkArray& a, AuxRecord&) { a.real(kTwinN) = -0.5f; }, false},
      {"below_twin_fraction_range", [](WorkArray& a, AuxRecord&) { a.real(kTwinN) = -999.0f; }, true},
      {"other_twin", [](WorkArray& a, AuxRecord&) { a.real(kTwinN) = 2.0f; }, true},
  };
  for (const Gate& g : gates) {
    SCOPED_TRACE(g.name);
    SetUp();
    anomalous_structure();
    aux(kFriedelPairsFound) = 10.0f;
    sums(1) = 1.0f;
    g.change(A, aux);
    EXPECT_EQ(classical_fit_applies(A, aux), g.applies);
    run();
    EXPECT_EQ(console_.find("Flack") != std::string::npos, g.applies);
    EXPECT_EQ(quotient_calls, g.applies ? 1 : 0);
    TearDown();
  }
}

// RMS = sqrt(0.0054/6) = sqrt(0.0009) = 0.03, written to the listing only.
TEST_F(FinalStatisticsTest, flat_deviation_goes_to_the_listing_only) {
  A.real(kFlatDevSumsq) = 0.0009f * 6.0f;
  A.real(kFlatAtomCount) = 6.0f;
  run();
  EXPECT_NE(listing().find("\n RMS deviation from FLAT planes =  0.0300  for     6 atoms\n"), std::string::npos);
  EXPECT_EQ(console_.find("FLAT"), std::string::npos);
}

// Distance restraints in a 10 A cubic cell: C1 (0, 0, 0), C2 1.5 A along x, C3 1.5 A from C2 along
// y (C1-C3 2.1213 A, angle at C2 90 deg), the pair C4-C5 1 A apart far from the others, H6 at
// 1.0 A from C1.
class DistanceDeviationTest : public FinalStatisticsTest {
 protected:
  static constexpr Word kSfacC = 305, kSfacH = 321, kFirstAtom = 337;
  static constexpr Word kRestrBase = 1000;

  void SetUp() override {
    FinalStatisticsTest::SetUp();
    for (int i = 0; i < 3; ++i) A.real(kCellMetric + i) = 100.0f;
    run_state.latt_last = 301;
    run_state.sfac_last = kSfacH;
    run_state.xray_h_sfac = static_cast<int>(kSfacH);
    const float positions[6][3] = {{0, 0, 0}, {0.15f, 0, 0}, {0.15f, 0.15f, 0},
                                   {0.5f, 0.5f, 0.5f}, {0.6f, 0.5f, 0.5f}, {0, 0.1f, 0}};
    for (int a = 0; a < 6; ++a) {
      AtomView atom(A, atom_pointer(a + 1));
      // Atom 6 carries the scattering type that run_state.xray_h_sfac names, which is what makes
      // it the hydrogen that the DFIX sums skip.
      atom.word(kAtomSfacWord) = static_cast<float>(a == 5 ? kSfacH : kSfacC) + 0.1f;
      atom.x() = positions[a][0];
      atom.y() = positions[a][1];
      atom.z() = positions[a][2];
    }
    run_state.atom_last = atom_pointer(6);
    run_state.symequiv_last = run_state.atom_last;
    run_state.restr_base = kRestrBase;
    run_state.fvar_base = 900;
    run_state.fvar_last = 902;
    A.real(free_variable_word(2, run_state)) = 1.52f;  // FV(2)
    writer_.open();
  }
  // Atoms are stored consecutively from kFirstAtom, kAtomWords apart.
  static Word atom_pointer(int n) { return kFirstAtom + (n - 1) * kAtomWords; }

  // Appends a distance restraint record with the given atom pairs (atom numbers).
  void add_record(float target, float sigma, std::initializer_list<std::pair<int, int>> pairs) {
    std::vector<float> body = {target, sigma};
    for (const auto& [a, b] : pairs) {
      body.push_back(static_cast<float>(atom_pointer(a)) + 0.1f);
      body.push_back(static_cast<float>(atom_pointer(b)) + 0.1f);
    }
    const Word length = kRestrHeaderWords + static_cast<Word>(body.size());
    writer_.append(restraint_type_word(kw::kDfix), static_cast<float>(length) + 0.1f, body);
  }

  RestraintListWriter writer_{A};
};

// The C1-C2 and C2-C3 distances of 1.5 Å each miss 1.52 by 0.02, so the RMS is 0.02. Only the C-C
// pairs count.
TEST_F(DistanceDeviationTest, dfix_rms_skips_hydrogen_and_reads_free_variable_targets) {
  // 21.0 = 1.0 x FV(2) = 1.52 A; the C1-H6 pair is left out.
  add_record(21.0f, 0.02f, {{1, 2}, {2, 3}, {1, 6}});
  deviations();
  const std::string line = " R.m.s. bond length deviation (from DFIX values)  0.0200 (A)\n";
  EXPECT_EQ(console_, line);
  EXPECT_NE(listing().find(" \n" + line), std::string::npos);
}

TEST_F(DistanceDeviationTest, dang_rms_uses_the_common_neighbour_and_pairs_without_one_add_nothing) {
  // C1-C3 2.1213 A through C2: 90 deg; the target 2.5 A implies 67.115 deg, so 22.885 deg.
  add_record(2.5f, -0.04f, {{1, 3}, {4, 5}});
  deviations();
  const std::string line = " R.m.s. bond angle deviation (estimated from DANG) 22.89 (deg.)\n";
  EXPECT_EQ(console_, line);
  EXPECT_NE(listing().find(line), std::string::npos);
}

// Neither an empty restraint list nor a DANG pair without a common neighbour writes any line.
TEST_F(DistanceDeviationTest, no_distance_restraints_no_lines) {
  deviations();
  add_record(2.5f, -0.04f, {{4, 5}});  // a DANG pair alone with no third atom
  deviations();
  EXPECT_EQ(console_, "");
  EXPECT_EQ(listing().find("R.m.s."), std::string::npos);
}

}  // namespace
}  // namespace kramol
