// Tests of the control instructions: the parameter-block and auxiliary-record words each one
// stores (with its defaults), the refusals with their messages, the warnings, and the words set by
// the instruction files of the reference jobs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/text_utilities.hpp"
#include "instructions/control_instructions.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/reader_harness.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

using testing::kModelHeader;
using testing::ReaderHarness;

// Copied into a std::string so that every case can build its instruction text as kHeader + lines
// with operator+.
const std::string kHeader = kModelHeader;

// A word after reading: of the parameter block, the auxiliary record, or wigl_value.
struct WordValue {
  // Picks the store the word is read from; for kWigl the word number is not used, because
  // wigl_value() takes no index.
  enum class In { kParam, kAux, kWigl } in;
  // Index into the parameter block (read through h.a) or the auxiliary record (read through
  // h.aux).
  Word word;
  float value;
  float tolerance = 0.0f;  // 0: equal to within 4 ulps
};
// param and aux differ only in the store they select; leaving tolerance at 0 asks for the ulp
// comparison in expect_words.
WordValue param(Word word, float value, float tolerance = 0.0f) { return {WordValue::In::kParam, word, value, tolerance}; }
WordValue aux(Word word, float value, float tolerance = 0.0f) { return {WordValue::In::kAux, word, value, tolerance}; }
// Passes 0 as the word and leaves the tolerance at 0, so a WIGL check is always a float-equality
// check on wigl_value().
WordValue wigl(float value) { return {WordValue::In::kWigl, 0, value}; }

// Words of the multi-word fields: the k-th number (from 1) or a matrix element (by rows).
constexpr Word nth(Word first, int k) { return first + k - 1; }
// Elements are laid out by rows of three words, so element(first, 2, 3) = first + 3·1 + 2 = first
// + 5, and element(first, 3, 3) = first + 8 is the last of the nine.
constexpr Word element(Word first, int row, int column) { return first + 3 * (row - 1) + (column - 1); }

// Checks each expected word against the harness after a read and keeps going after a mismatch
// (EXPECT, not ASSERT), so one case reports every wrong word at once.
void expect_words(ReaderHarness& h, const std::vector<WordValue>& words) {
  for (const WordValue& w : words) {
    // Chooses the source by w.in: parameter block, auxiliary record, or, for any other value, the
    // single WIGL value.
    const float got = w.in == WordValue::In::kParam ? h.a(w.word) : w.in == WordValue::In::kAux ? h.aux(w.word)
                                                                                                : h.wigl_value();
    // The trace names the word on any failure below it; aux words are labelled "aux(" and all
    // others "A(".
    SCOPED_TRACE(::testing::Message() << (w.in == WordValue::In::kAux ? "aux(" : "A(") << w.word << ")");
    // A positive tolerance is given where the expected value is derived (a sine, a square, an
    // arcsine) and cannot be written exactly, e.g. the OMIT and SHEL cases.
    if (w.tolerance > 0.0f) {
      EXPECT_NEAR(got, w.value, w.tolerance);
    } else {
      EXPECT_FLOAT_EQ(got, w.value);
    }
  }
}

// One line-reading case: the name is shown through SCOPED_TRACE, the lines are read after the
// model header, and only the listed words are checked; other words may hold anything.
struct StoreCase {
  const char* name;
  std::string lines;  // after the model header
  std::vector<WordValue> words;
};

// 2theta at sin(theta)/lambda = 0.6 for Mo Kalpha, 2 asin(0.6 x 0.71073) in degrees.
constexpr float kActaMo = 50.48344f;

// Several cases show that the stored word is not the number as written: L.S. -4 stores 4.1, CGLS 0
// stores -0.1, MERG -2 stores 2.0, CONF 2.0 -175 stores 175, and PAIR 0.8 stores (0.5/0.8)² =
// 0.390625. Defaults appear when an instruction has no numbers, and some numbers are clamped, e.g.
// the SWAT dmin of 0.001 is raised to 0.01.
TEST(ControlInstructions, store_their_words_with_defaults) {
  // Where two lines set the same word (swat_second_wins, temp), the expectation is the value from
  // the later line. The bond cases show that once BOND $H has stored -1.1, a later plain BOND
  // leaves that value in place.
  const std::vector<StoreCase> cases = {
      {"ls_zero", "L.S. 0\n", {param(kLsCycles, 0.1f)}},
      {"ls_without_number", "L.S.\n", {param(kLsCycles, 0.1f)}},
      {"cgls_zero", "CGLS 0\n", {param(kLsCycles, -0.1f)}},
      {"ls_three_numbers", "L.S. -4 1 2\n", {param(kLsCycles, 4.1f), param(kLsNrf, 1.0f), param(kLsNextra, 2.0f)}},
      {"wght_default", "WGHT\n",
       {param(kWghtParams, 0.1f), param(nth(kWghtParams, 2), 0.0f), param(kWghtF, 0.333333f),
        param(kWghtQConstant, 1.0f), param(kWghtQExponential, 0.0f)}},
      {"wght_positive_c", "WGHT 0.05 0.3 1 0 0 0.5\n",
       {param(kWghtParams, 0.05f), param(nth(kWghtParams, 2), 0.3f), param(nth(kWghtParams, 3), 1.0f),
        param(kWghtF, 0.5f), param(kWghtQConstant, 0.0f), param(kWghtQExponential, 1.0f)}},
      {"wght_negative_c", "WGHT 0.05 0.3 -1\n", {param(kWghtQConstant, 1.0f), param(kWghtQExponential, -1.0f)}},
      {"exti", "EXTI 0.01\n", {param(kExtiSwatG, 0.01f)}},
      {"exti_negative", "EXTI -1\n", {param(kExtiSwatG, 0.0f)}},
      {"swat_default", "SWAT\n", {param(kExtiSwatG, 0.8f), param(kSwatU, 5.0f), param(kSwatDmin, 6.5f)}},
      {"swat_dmin_floor", "SWAT 1 2 0.001\n", {param(kExtiSwatG, 1.0f), param(kSwatU, 2.0f), param(kSwatDmin, 0.01f)}},
      {"swat_second_wins", "SWAT 1 2\nSWAT 3 4\n", {param(kExtiSwatG, 3.0f), param(kSwatU, 4.0f)}},
      {"merg_default", "MERG\n", {param(kMergCode, 2.1f)}},
      {"merg_4", "MERG 4\n", {param(kMergCode, 3.1f)}},
      {"merg_minus_4", "MERG -4\n", {param(kMergCode, 3.1f)}},
      {"merg_minus_2", "MERG -2\n", {param(kMergCode, 2.0f)}},
      {"omit_s", "OMIT 4\n", {param(kOmitSHalf, 2.0f), param(kOmitSin2Limit, 1.0f)}},
      // sin²(25 degrees) = 0.1786062
      {"omit_s_two_theta", "OMIT -2 50\n", {param(kOmitSHalf, -1.0f), param(kOmitSin2Limit, 0.1786062f, 1e-6f)}},
      {"omit_indices_make_an_entry", "OMIT 1 0 0\n", {param(kOmitSHalf, -1.0f)}},
      // (0.71073/20)² and (0.71073/1.6)²
      {"shel", "SHEL 10 0.8\n", {param(kShelSin2Upper, 0.00126284f, 1e-8f), param(kShelSin2Lower, 0.1973192f, 1e-6f)}},
      {"shel_limits_at_one", "SHEL 0 0.1\n", {param(kShelSin2Upper, 1.0f), param(kShelSin2Lower, 1.0f)}},
      {"fmap_default", "FMAP\n", {param(kFmapParams, 2.0f), param(nth(kFmapParams, 2), 0.0f), param(kFmapSections, 53.0f)}},
      {"fmap_three", "FMAP -5 3 20\n", {param(kFmapParams, -5.0f), param(nth(kFmapParams, 2), 3.0f), param(kFmapSections, 20.0f)}},
      {"plan_default", "PLAN\n", {param(kPlanPeaks, 20.0f), param(kPlanD1, 0.0f), param(kPlanD2, 3.0f)}},
      {"plan_negative", "PLAN -20\n", {param(kPlanPeaks, -20.0f), param(kPlanD1, 0.5f), param(kPlanD2, 2.0f)}},
      {"plan_two_numbers", "PLAN 10 1\n", {param(kPlanD1, 1.0f), param(kPlanD2, 3.0f)}},
      {"plan_two_numbers_negative", "PLAN -10 1\n", {param(kPlanD1, 1.0f), param(kPlanD2, 2.0f)}},
      {"plan_three_numbers", "PLAN 5 0.5 2.5\n", {param(kPlanPeaks, 5.0f), param(kPlanD1, 0.5f), param(kPlanD2, 2.5f)}},
      {"grid", "GRID -1 -1 -0.5 1 1 0.5\n", {param(kGridLimits, -1.0f), param(nth(kGridLimits, 3), -0.5f), param(nth(kGridLimits, 6), 0.5f)}},
      {"grid_without_numbers", "GRID\n", {param(kGridLimits, 0.0f), param(nth(kGridLimits, 2), -2.0f)}},
      {"more", "MORE 3\n", {param(kMoreLevel, 3.0f)}},
      {"more_without_number", "MORE\n", {param(kMoreLevel, 0.0f)}},
      {"list_default", "LIST\n", {param(kListCode, 4.0f), param(kListFscale, 1.0f)}},
      {"list_absolute", "LIST -6 -0.5\n", {param(kListCode, 6.0f), param(kListFscale, 0.5f)}},
      {"list_largest_code", "LIST 10\n", {param(kListCode, 10.0f)}},
      {"acta_default", "ACTA\n", {param(kActa2Theta, kActaMo, 1e-4f)}},
      {"acta_given", "ACTA 52\n", {param(kActa2Theta, 52.0f)}},
      {"damp_default", "DAMP\n", {param(kDampFactor, 0.7f), param(kDampLimse, 15.0f)}},
      {"damp", "DAMP 0.5 10\n", {param(kDampFactor, 0.5f), param(kDampLimse, 10.0f)}},
      {"temp", "TEMP -100\nTEMP 20\n", {param(kTempCelsius, 20.0f)}},
      {"size", "SIZE 0.1 0.2 0.3\n", {param(kCrystalSize, 0.1f), param(nth(kCrystalSize, 2), 0.2f), param(nth(kCrystalSize, 3), 0.3f)}},
      {"wpdb_default", "WPDB\n", {param(kWpdbParam, 2.0f)}},
      {"wpdb", "WPDB -1\n", {param(kWpdbParam, -1.0f)}},
      {"xnpd_default", "XNPD\n", {param(kXnpdParam, 0.001f)}},
      {"prig", "PRIG 0.5\n", {param(kPrigP, 0.5f)}},
      {"prig_without_number", "PRIG\n", {param(kPrigP, -0.4f)}},
      {"stir", "STIR 0.9\n", {param(kStirParams, 0.9f), param(kStirStep, 0.01f)}},
      {"stir_step", "STIR 0.9 0.02\n", {param(kStirParams, 0.9f), param(kStirStep, 0.02f)}},
      {"wigl_default", "WIGL\n", {param(kWiglD, 0.2f), wigl(0.2f)}},
      {"wigl", "WIGL 0.1 0.3\n", {param(kWiglD, 0.1f), wigl(0.3f)}},
      {"bump_default_is_first_defs_sigma", "DEFS 0.03\nBUMP\n", {param(kBumpS, 0.03f)}},
      {"bump", "BUMP 0.05\n", {param(kBumpS, 0.05f)}},
      // The DEFS sigmas live only until HKLF reuses their words; BUMP shows the first one.
      {"defs", "DEFS 0.03 0.2 0.02 0.05 5\nBUMP\n", {param(kBumpS, 0.03f), param(kDefsParam5, 5.0f)}},
      {"ansc_without_numbers", "ANSC\n", {aux(kAnscNparam, 6.0f), aux(kAnscParams, 0.0f)}},
      {"ansc", "ANSC 1 2 3 4 5 6\n", {aux(kAnscNparam, 6.0f), aux(kAnscParams, 1.0f), aux(nth(kAnscParams, 6), 6.0f)}},
      {"ansr", "ANSR 0.002\n", {aux(kAnsrSu, 0.002f)}},
      {"tds_default", "TDS\n", {aux(kTdsNparam, 2.0f), aux(kTdsParams, 0.2f), aux(kTdsParamB, 0.0f)}},
      {"tds", "TDS 0.3 0.4\n", {aux(kTdsNparam, 2.0f), aux(kTdsParams, 0.3f), aux(kTdsParamB, 0.4f)}},
      {"pair", "PAIR 0.8\n", {aux(kPairS2Limit, 0.390625f)}},
      {"twst", "TWST -3\n", {aux(kTwstComponent, 3.0f)}},
      {"abin_default", "ABIN\n", {aux(kAbinFvar1, 1.0f), aux(kAbinFvar2, 0.0f)}},
      {"abin", "ABIN 2 3\n", {aux(kAbinFvar1, 2.0f), aux(kAbinFvar2, 3.0f)}},
      {"hklf_eleven_numbers", "HKLF 4 1 1 0 0 0 1 0 0 0 1\n",
       {param(kHklfCode, 4.0f), param(kHklfScale, 1.0f), param(element(kHklfMatrix, 1, 1), 1.0f), param(element(kHklfMatrix, 1, 2), 0.0f),
        param(element(kHklfMatrix, 2, 2), 1.0f), param(element(kHklfMatrix, 3, 3), 1.0f), param(kHklfSigmaMult, 1.0f), param(kHklfM, 0.0f)}},
      {"hklf_thirteen_numbers", "HKLF 5 2 0 1 0 1 0 0 0 0 -1 0.5 3\n",
       {param(kHklfCode, 5.0f), param(kHklfScale, 2.0f), param(element(kHklfMatrix, 1, 1), 0.0f), param(element(kHklfMatrix, 1, 2), 1.0f),
        param(element(kHklfMatrix, 3, 3), -1.0f), param(kHklfSigmaMult, 0.5f), param(kHklfM, 3.0f)}},
      {"hklf_code_only", "HKLF 4\n", {param(kHklfScale, 1.0f), param(element(kHklfMatrix, 2, 2), 1.0f), param(kHklfSigmaMult, 1.0f)}},
      {"spec_tolerance_squared", "HKLF 4\n", {aux(kSpecTolSq, 0.04f)}},
      {"bond_all", "BOND\n", {param(kBondSwitch, 1.1f)}},
      {"bond_h", "BOND $H\n", {param(kBondSwitch, -1.1f)}},
      {"bond_h_after_bond", "BOND\nBOND $H\n", {param(kBondSwitch, -1.1f)}},
      {"bond_after_bond_h", "BOND $H\nBOND\n", {param(kBondSwitch, -1.1f)}},
      {"bond_with_atoms_makes_an_entry", "BOND C1 C2\n", {param(kBondSwitch, 0.0f)}},
      {"conf_all", "CONF\n", {param(kConfAllFlag, 2.0f), aux(kConfMaxBond, 1.9f), aux(kConfMaxAngle, 170.0f)}},
      {"conf_limits", "CONF 2.0 -175\n", {param(kConfAllFlag, 2.0f), aux(kConfMaxBond, 2.0f), aux(kConfMaxAngle, 175.0f)}},
      {"conf_with_atoms_makes_an_entry", "CONF C1 C2 C3 C4\n", {param(kConfAllFlag, 0.0f)}},
      {"htab_default", "HTAB\n", {param(kHtabParam, 2.0f)}},
      {"htab", "HTAB 3\n", {param(kHtabParam, 3.0f)}},
      {"htab_with_atoms_makes_an_entry", "HTAB O1 O2\n", {param(kHtabParam, -999.0f)}},
      {"sadi_all", "SADI\n", {aux(kSadiAllFlag, 1.0f)}},
      {"sadi_with_atoms_makes_an_entry", "SADI C1 C2 C3 C4\n", {aux(kSadiAllFlag, 0.0f)}},
      // TWIN: the inversion twin written either way, a twofold axis, a determinant of -1, and a
      // matrix of thirds (determinant 1/27).
      {"twin_inversion", "TWIN\n",
       {aux(kTwinComponents, -2.0f), param(kTwinN, 2.2f), param(element(kTwinMatrix, 1, 1), -1.0f), param(element(kTwinMatrix, 1, 2), 0.0f),
        param(element(kTwinMatrix, 2, 2), -1.0f), param(element(kTwinMatrix, 3, 3), -1.0f)}},
      {"twin_inversion_written_out", "TWIN -1 0 0 0 -1 0 0 0 -1 4\n",
       {aux(kTwinComponents, -2.0f), param(kTwinN, 2.2f), param(element(kTwinMatrix, 1, 1), -1.0f), param(element(kTwinMatrix, 3, 3), -1.0f)}},
      {"twin_twofold", "TWIN -1 0 0 0 -1 0 0 0 1\n",
       {aux(kTwinComponents, 2.01f), param(kTwinN, 2.01f), param(element(kTwinMatrix, 3, 3), 1.0f)}},
      {"twin_improper", "TWIN 0 1 0 1 0 0 0 0 1 2\n",
       {aux(kTwinComponents, -2.0f), param(kTwinN, 2.0f), param(element(kTwinMatrix, 1, 2), 1.0f)}},
      {"twin_thirds", "TWIN 0.3333 0 0 0 0.3333 0 0 0 0.3333 3\n", {aux(kTwinComponents, 3.0f), param(kTwinN, 3.0f)}},
  };
  // Each case gets a fresh harness, so the words set by one case's lines cannot show up in the
  // next case.
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h;
    // When the read is not clean the case's words are not checked, and the loop moves on to the
    // next case.
    if (!testing::read_cleanly(h, kHeader + c.lines)) continue;
    expect_words(h, c.words);
  }
}

// ACTA writes to two places: the 2theta limit goes into the parameter block and the NOHKL and TABS
// options go into the global run_state. The expectations show -1 for acta_tabs when no option is
// given, against 0 for acta_nohkl.
TEST(ControlInstructions, acta_options_and_resolution) {
  struct ActaCase {
    std::string lines;
    float two_theta;
    int nohkl, tabs;
  };
  // The last case replaces the model header with its own CELL line at wavelength 2.0; 0.6 × 2.0 =
  // 1.2 has no arcsine, so the expected limit is 180 degrees. The second case shows that a
  // lower-case instruction is accepted and that the word tags sets acta_tabs to 1.
  const std::vector<ActaCase> cases = {
      {kHeader + "ACTA NOHKL TABS\n", kActaMo, 1, 1},
      {kHeader + "acta 45 tags\n", 45.0f, 0, 1},
      {kHeader + "ACTA\n", kActaMo, 0, -1},
      // 0.6 lambda >= 1: the whole sphere.
      {"CELL 2.0 10 11 12 90 100 90\nZERR 2 0 0 0 0 0 0\nSFAC C\nUNIT 8\nACTA\n", 180.0f, 0, -1},
  };
  // Every case reads into a fresh harness; run_state is read straight after that case's read.
  for (const ActaCase& c : cases) {
    SCOPED_TRACE(c.lines);
    ReaderHarness h;
    if (!testing::read_cleanly(h, c.lines)) continue;
    EXPECT_NEAR(h.a(kActa2Theta), c.two_theta, 1e-4f);
    EXPECT_EQ(run_state.acta_nohkl, c.nohkl);
    EXPECT_EQ(run_state.acta_tabs, c.tabs);
  }
  // Checks the default formula on the copper wavelength: 2 asin(0.6 × 1.54184) = 2 asin(0.925104)
  // ≈ 135.368 degrees, the same value the reference jobs expect as kActaCu.
  EXPECT_NEAR(acta_default_two_theta(1.54184f), 135.36809f, 1e-3f);
}

// WGHT 0.01 0 0 is read to the end instead of being refused; the warning has to reach both the
// console and the listing, and the f word keeps its default of 0.333333.
TEST(ControlInstructions, old_weighting_scheme_warns_and_continues) {
  ReaderHarness h;
  if (!testing::read_cleanly(h, kHeader + "WGHT 0.01 0 0\n")) return;
  EXPECT_NE(h.console().find(kWghtOldSchemeWarning), std::string::npos);
  EXPECT_NE(h.listing().find(kWghtOldSchemeWarning), std::string::npos);
  EXPECT_FLOAT_EQ(h.a(kWghtF), 0.333333f);
}

// The warning is expected only for the 0.75 wavelength. The other two wavelengths, a DISP line for
// C, and a NEUT line each leave the console without it.
TEST(ControlInstructions, disp_warning_for_untabulated_wavelengths) {
  // The lines shared by every case; each case adds its own CELL line before them and UNIT (with an
  // optional DISP or NEUT line) around them.
  const std::string tail = "ZERR 2 0 0 0 0 0 0\nSFAC C\n";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CELL 0.75 10 11 12 90 100 90\n" + tail + "UNIT 8\n", true},
      {"CELL 0.71073 10 11 12 90 100 90\n" + tail + "UNIT 8\n", false},
      {"CELL 1.5406 10 11 12 90 100 90\n" + tail + "UNIT 8\n", false},
      {"CELL 0.75 10 11 12 90 100 90\n" + tail + "DISP $C 0.01 0.01\nUNIT 8\n", false},
      {"CELL 0.75 10 11 12 90 100 90\nNEUT\n" + tail + "UNIT 8\n", false},
  };
  // The bool is whether kDispWarning must appear on the console after a clean read.
  for (const auto& [ins, warned] : cases) {
    SCOPED_TRACE(ins);
    ReaderHarness h;
    if (!testing::read_cleanly(h, ins)) continue;
    EXPECT_EQ(h.console().find(kDispWarning) != std::string::npos, warned);
  }
}

// A line set that must stop the read, and the text the stop has to print.
struct RefusalCase {
  const char* name;
  std::string lines;
  std::string message;
};

// gtest finds this PrintTo through argument-dependent lookup and uses it when it prints a
// parameter, so a failing case shows its name instead of a byte dump of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// The message is matched against the read's outcome by expect_read_outcome. The atom line supplies
// the C1 entry that the merg_after_laue case has before its LAUE block.
std::vector<RefusalCase> refusal_cases() {
  const std::string atom = "C1 1 0.1 0.2 0.3\n";
  return {
      {"wght_negative_a", "WGHT -0.1\n", "PARAMETER OUT OF RANGE"},
      {"wght_seven_numbers", "WGHT 1 2 3 4 5 6 7\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"exti_after_swat", "SWAT\nEXTI 0.1\n", "EXTI and SWAT may not be used together"},
      {"swat_after_exti", "EXTI 0.1\nSWAT\n", "EXTI and SWAT may not be used together"},
      {"merg_above_4", "MERG 4.2\n", "PARAMETER OUT OF RANGE"},
      {"merg_after_laue", atom + "LAUE $C\n  0.700   0.010   0.020\n  0.000\nMERG 2\n", "MERG NOT COMPATIBLE WITH LAUE"},
      {"omit_without_numbers", "OMIT\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"omit_four_numbers", "OMIT 1 2 3 4\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"omit_numbers_and_atoms", "OMIT 2 C1\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"omit_two_theta_zero", "OMIT 2 0\n", "PARAMETER OUT OF RANGE"},
      {"omit_two_theta_above_180", "OMIT 2 181\n", "PARAMETER OUT OF RANGE"},
      {"fmap_code_1", "FMAP 1\n", "PARAMETER OUT OF RANGE"},
      {"fmap_code_7", "FMAP 7\n", "PARAMETER OUT OF RANGE"},
      {"plan_too_many_peaks", "PLAN 4000\n", "PARAMETER OUT OF RANGE"},
      {"plan_negative_d1", "PLAN -10 -1\n", "PARAMETER OUT OF RANGE"},
      {"list_code_11", "LIST 11\n", "PARAMETER OUT OF RANGE"},
      {"list_code_between_10_and_11", "LIST 10.5\n", "PARAMETER OUT OF RANGE"},
      {"list_code_between_6_and_7", "LIST 6.5\n", "PARAMETER OUT OF RANGE"},
      {"acta_below_1", "ACTA 0.5\n", "PARAMETER OUT OF RANGE"},
      {"damp_negative", "DAMP -1\n", "PARAMETER OUT OF RANGE"},
      {"damp_negative_limse", "DAMP 0.5 -1\n", "PARAMETER OUT OF RANGE"},
      {"temp_below_absolute_zero", "TEMP -300\n", "PARAMETER OUT OF RANGE"},
      {"size_one_number", "SIZE 0.1\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"prig_zero", "PRIG 0\n", "PARAMETER OUT OF RANGE"},
      {"stir_without_number", "STIR\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"defs_zero", "DEFS 0\n", "PARAMETER OUT OF RANGE"},
      {"defs_negative_second", "DEFS 0.02 -1\n", "PARAMETER OUT OF RANGE"},
      {"ansc_one_number", "ANSC 1\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"ansr_without_number", "ANSR\n", "PARAMETER OUT OF RANGE"},
      {"tds_three_numbers", "TDS 1 2 3\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"pair_without_number", "PAIR\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"twin_five_numbers", "TWIN 1 2 3 4 5\n", "PARAMETER OUT OF RANGE"},
      {"twin_one_component", "TWIN 0 1 0 1 0 0 0 0 1 1\n", "PARAMETER OUT OF RANGE"},
      {"twin_minus_2", "TWIN 0 1 0 1 0 0 0 0 1 -2\n", "PARAMETER OUT OF RANGE"},
      {"twin_odd_negative", "TWIN 0 1 0 1 0 0 0 0 1 -3\n", "PARAMETER OUT OF RANGE"},
      {"twin_determinant_2", "TWIN 2 0 0 0 1 0 0 0 1\n", "PARAMETER OUT OF RANGE"},
      {"hklf_three_numbers", "HKLF 4 1 0\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"hklf_code_7", "HKLF 7\n", "PARAMETER OUT OF RANGE"},
      {"bond_numbers_without_atoms", "BOND 1.5\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"htab_atoms_with_number", "HTAB 2 O1 O2\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"bede", "BEDE\n", "BEDE not implemented in this version"},
      {"lone", "LONE\n", "LONE not implemented in this version"},
  };
}

class ControlInstructionRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each parameter is read after the model header, like the store cases.
TEST_P(ControlInstructionRefusal, stops_with_the_message) {
  testing::expect_read_outcome(kHeader + GetParam().lines, GetParam().message);
}

// The name generator turns each case name into the test name, so every name has to be unique and
// made only of letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Control, ControlInstructionRefusal, ::testing::ValuesIn(refusal_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// EXPECT_EXIT runs the read in a child process. The regex requires the weights warning to come
// before the range refusal in that process's output, and the child has to end with exit code 1.
TEST(ControlInstructions, negative_weight_warns_before_stopping) {
  testing::ReaderHarness h;
  EXPECT_EXIT(h.read_expecting_error(kHeader + "WGHT -0.1\n"), ::testing::ExitedWithCode(1),
              "KRAMO-76/KLS weights are inappropriate.*PARAMETER OUT OF RANGE");
}

// The words the reference jobs set, read off their instruction files.
struct JobCase {
  // The job name; it names both the folder under jobs and the .ins file in it.
  const char* job;
  std::vector<WordValue> words;
};

// For each job, the instruction file is first read in a child process to show that the read does
// not stop. It is then read again in this process, because the child's words are not visible here,
// and the listed words and the title are checked.
TEST(ControlInstructions, reference_jobs_read_and_set_their_words) {
  // KRAMOL_SHARED_DATA is a macro the build has to define; without the jobs folder the test is
  // skipped, not failed.
  const std::filesystem::path jobs = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs";
  if (!std::filesystem::is_directory(jobs)) GTEST_SKIP() << "no reference jobs at " << jobs;
  // 2 asin(0.6 x 1.54184) in degrees.
  constexpr float kActaCu = 135.36809f;
  const std::vector<JobCase> cases = {
      {"sucrose",
       {param(kLsCycles, 10.1f), param(kWghtParams, 0.0388f), param(nth(kWghtParams, 2), 0.0146f),
        param(nth(kWghtParams, 3), 0.0f), param(kWghtF, 0.333333f), param(kWghtQConstant, 1.0f),
        param(kFmapParams, 2.0f), param(kFmapSections, 53.0f), param(kPlanPeaks, 20.0f),
        param(kPlanD1, 0.0f), param(kPlanD2, 3.0f), param(kListCode, 4.0f),
        param(kActa2Theta, kActaMo, 1e-4f), param(kMoreLevel, 1.0f), param(kTempCelsius, -173.15f),
        param(kCrystalSize, 0.0f), param(kBondSwitch, -1.1f), param(kConfAllFlag, 2.0f),
        aux(kConfMaxBond, 1.9f), aux(kConfMaxAngle, 170.0f), param(kHklfCode, 4.0f)}},
      {"amine",
       {param(kLsCycles, 8.1f), param(kWghtParams, 0.1124f), param(nth(kWghtParams, 2), 1.2628f),
        param(kFmapParams, 2.0f), param(kPlanPeaks, 2.0f), param(kPlanD2, 3.0f), param(kListCode, 0.0f),
        param(kActa2Theta, kActaMo, 1e-4f), param(kMoreLevel, 1.0f), param(kTempCelsius, -123.0f),
        param(kCrystalSize, 0.0f), param(kBondSwitch, -1.1f), param(kConfAllFlag, 0.0f), param(kHklfCode, 4.0f)}},
      {"disorder",
       {param(kLsCycles, 4.1f), param(kWghtParams, 0.0369f), param(nth(kWghtParams, 2), 0.2813f),
        param(kFmapParams, 2.0f), param(kPlanPeaks, 5.0f), param(kPlanD2, 3.0f), param(kListCode, 6.0f),
        param(kActa2Theta, kActaCu, 1e-3f), param(kMoreLevel, -1.0f), param(kTempCelsius, 20.0f),
        param(kCrystalSize, 0.0f), param(kBondSwitch, -1.1f), param(kConfAllFlag, 2.0f), param(kHklfCode, 4.0f)}},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.job);
    // For example, the job sucrose is read from jobs/sucrose/sucrose.ins.
    const std::filesystem::path ins = jobs / c.job / (std::string(c.job) + ".ins");
    // The check stops the whole test on the first missing file, not just the current job.
    ASSERT_TRUE(std::filesystem::exists(ins));
    ReaderHarness h;
    // The count of recorded test parts is taken before the EXPECT_EXIT, so any result that check
    // adds can be detected afterwards.
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    // std::_Exit(0) ends the child at once, without exit handlers or destructors. An exit code of
    // 0 therefore shows that read_expecting_error_from returned, and any error exit in the child
    // makes the check fail.
    EXPECT_EXIT(
        {
          h.read_expecting_error_from(ins);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // A changed part count means the child check added a result; the job is not read again here,
    // and the loop goes on to the next job.
    if (result->total_part_count() != parts_before) continue;
    // The second read happens in this process, so h and run_state now hold the words to be
    // checked.
    h.read_file(ins);
    expect_words(h, c.words);
    // run_state.title_text, with trailing spaces trimmed, must be a space followed by the job
    // name, e.g. " sucrose".
    EXPECT_EQ(trim_right(run_state.title_text), std::string(" ") + c.job);
  }
}

}  // namespace
}  // namespace kramol
