// Tests of the scattering types: SFAC records by element for each radiation and for neutrons, by
// explicit coefficients, the special H, D and F types, DISP, the cell quantities of UNIT, LAUE
// tables and the neutron listing, with the refusals and their messages. Expected values are the
// published scattering factors and cross-sections, and hand calculations from them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "instructions/instruction_scratch.hpp"
#include "core/layout/keyword_codes.hpp"
#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/text_utilities.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::expect_read_outcome;
using testing::ReaderHarness;
using testing::read_cleanly;

// A cubic cell of 1000 Å³ at wavelength `lambda`.
std::string cubic_cell(const std::string& lambda) {
  return "CELL " + lambda + " 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\n";
}
const std::string kMoCell = cubic_cell("0.71073");
constexpr double kVolume = 1000.0;

// Start of scattering type k (1-based).
Word sfac_record(int k) { return run_state.latt_last + kLattWords + kSfacWords * (k - 1); }

float reference_of(const std::string& text) {
  return intern_name(text);
}

// Carbon, International Tables Vol. C Table 6.1.1.4: a1 b1 a2 b2 a3 b3 a4 b4, then c.
constexpr float kCarbonGaussians[8] = {2.31f, 20.8439f, 1.02f, 10.2075f, 1.5886f, 0.5687f, 0.865f, 51.6512f};
constexpr float kCarbonC = 0.2156f;
constexpr float kCarbonMass = 12.01f;

TEST(ScatteringTypes, sfac_by_element_takes_the_dispersion_of_the_wavelength) {
  struct RadiationCase {
    const char* lambda;
    float fp, fdp, sigma;  // published values for carbon: f', f'' (electrons), cross-section (barn)
  };
  const RadiationCase mo = {"0.71073", 0.0033f, 0.0016f, 11.5f};
  const RadiationCase cases[] = {
      mo,
      {"0.75", mo.fp, mo.fdp, mo.sigma},  // untabulated: molybdenum values
      {"1.5418", 0.0181f, 0.0091f, 89.9f},
      {"1.5409", 0.0181f, 0.0091f, 89.9f},  // within 0.001 of Cu K-alpha
      {"1.5406", mo.fp, mo.fdp, mo.sigma},  // farther: not copper
      {"0.5609", 0.0015f, 0.0009f, 7.45f},
      {"1.3414", 0.0137f, 0.0067f, 57.1f},  // Ga K-alpha
      {"0.5136", 0.0008f, 0.0008f, 6.6f},   // In K-alpha
  };
  constexpr float kCount = 100.0f;
  for (const RadiationCase& c : cases) {
    SCOPED_TRACE(c.lambda);
    ReaderHarness h;
    if (!read_cleanly(h, cubic_cell(c.lambda) + "SFAC C\nUNIT 100\n")) continue;
    SfacView s(h.work_array(), sfac_record(1));
    EXPECT_FLOAT_EQ(s.fp(), c.fp);
    EXPECT_FLOAT_EQ(s.fdp(), c.fdp);
    EXPECT_FLOAT_EQ(s.word(kSfacRadius), 0.77f);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(s.word(kSfacGaussians + i), kCarbonGaussians[i], 1e-4f) << i;
    EXPECT_FLOAT_EQ(s.word(kSfacConstant), kCarbonC + c.fp);
    EXPECT_EQ(s.label_ref(), reference_of("C"));
    // UNIT turns mass and absorption into cell sums and leaves the count; HKLF clears word 16.
    EXPECT_EQ(s.word(kSfacMass), 0.0f);
    EXPECT_EQ(s.word(kSfacMu), kCount);
    EXPECT_EQ(s.word(kSfacElectrons), 0.0f);
    EXPECT_FLOAT_EQ(h.a(kCellMass), kCount * kCarbonMass);
    EXPECT_FLOAT_EQ(h.a(kF000), kCount * 6);
    EXPECT_NEAR(h.a(kAbsorptionMu), kCount * c.sigma * 0.1 / kVolume, 1e-6);  // barn/Å³ -> mm^-1
    EXPECT_NEAR(h.a(kDensityCalc), kCount * kCarbonMass * 1.66054 / kVolume, 1e-6);
  }
}

TEST(ScatteringTypes, sfac_after_neut_holds_neutron_data) {
  ReaderHarness h;
  if (!read_cleanly(h, kMoCell + "NEUT\nSFAC C D\nUNIT 10 20\n")) return;
  struct Expected {
    float radius, length;
  };
  const Expected expected[2] = {{0.77f, 6.6484f}, {0.32f, 6.674f}};  // C, D
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    SfacView s(h.work_array(), sfac_record(k));
    for (Word w : {kSfacFp, kSfacFdp}) EXPECT_EQ(s.word(w), 0.0f);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.word(kSfacGaussians + i), 0.0f);
    EXPECT_FLOAT_EQ(s.word(kSfacRadius), expected[k - 1].radius);
    EXPECT_FLOAT_EQ(s.word(kSfacConstant), expected[k - 1].length);
  }
  // Masses 12.01 and 2.0141, atomic numbers 6 and 1, absorption values 5.551 and 5.592 barn.
  EXPECT_FLOAT_EQ(h.a(kCellMass), 10 * 12.01f + 20 * 2.0141f);
  EXPECT_FLOAT_EQ(h.a(kF000), 10 * 6 + 20 * 1);
  EXPECT_NEAR(h.a(kAbsorptionMu), (10 * 5.551 + 20 * 5.592) * 0.1 / kVolume, 1e-7);
  EXPECT_EQ(run_state.first_d_sfac, sfac_record(2));
  EXPECT_EQ(run_state.xray_d_sfac, 0);
}

TEST(ScatteringTypes, sfac_by_explicit_coefficients) {
  {
    // The carbon coefficients written out, with Mo K-alpha f', f'', mu, radius and mass.
    ReaderHarness h;
    if (read_cleanly(h, kMoCell +
                            "SFAC C 2.31 20.8439 1.02 10.2075 1.5886 0.5687 0.865 51.6512 =\n"
                            " 0.2156 0.0033 0.0016 11.5 0.77 12.011\nUNIT 10\n")) {
      SfacView s(h.work_array(), sfac_record(1));
      EXPECT_FLOAT_EQ(s.fp(), 0.0033f);
      EXPECT_FLOAT_EQ(s.fdp(), 0.0016f);
      EXPECT_FLOAT_EQ(s.word(kSfacRadius), 0.77f);
      for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(s.word(kSfacGaussians + i), kCarbonGaussians[i]) << i;
      EXPECT_FLOAT_EQ(s.word(kSfacConstant), 0.2156f + 0.0033f);
      EXPECT_FLOAT_EQ(h.a(kCellMass), 120.11f);
      EXPECT_FLOAT_EQ(h.a(kF000), 10 * (2.31f + 1.02f + 1.5886f + 0.865f + 0.2156f));  // the a's and c, unrounded
      EXPECT_NEAR(h.a(kAbsorptionMu), 10 * 11.5 * 0.1 / kVolume, 1e-7);
    }
  }
  {
    // A constant scattering factor b = 5 with f'' 0.1, mu 3, radius 0.8, mass 7.5.
    ReaderHarness h;
    if (read_cleanly(h, kMoCell + "SFAC Q 5.0 0.1 3.0 0.8 7.5\nUNIT 2\n")) {
      SfacView s(h.work_array(), sfac_record(1));
      EXPECT_EQ(s.fp(), 0.0f);
      EXPECT_FLOAT_EQ(s.fdp(), 0.1f);
      EXPECT_FLOAT_EQ(s.word(kSfacRadius), 0.8f);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(s.word(kSfacGaussians + i), 0.0f) << i;
      EXPECT_FLOAT_EQ(s.word(kSfacConstant), 5.0f);
      EXPECT_EQ(s.label_ref(), reference_of("Q"));
      EXPECT_FLOAT_EQ(h.a(kCellMass), 15.0f);
      EXPECT_EQ(h.a(kF000), 0.0f);
      EXPECT_NEAR(h.a(kAbsorptionMu), 2 * 3.0 * 0.1 / kVolume, 1e-8);
    }
  }
}

TEST(ScatteringTypes, hydrogen_deuterium_and_fluorine_types_are_noted) {
  struct SpecialCase {
    std::string lines;
    int first_h, first_d, first_f, xray_h, xray_d;  // type numbers, 0 for none
  };
  const std::vector<SpecialCase> cases = {
      {"SFAC C H O\nUNIT 1 1 1\n", 2, 0, 0, 2, 0},
      {"NEUT\nSFAC C H O\nUNIT 1 1 1\n", 2, 0, 0, 0, 0},
      {"SFAC D F\nUNIT 1 1\n", 0, 1, 2, 0, 1},
      {"SFAC H -3.74 0 1.76 0.32 1.008\nUNIT 1\n", 1, 0, 0, 1, 0},
      {"NEUT\nSFAC D 6.67 0 5.59 0.32 2.014\nUNIT 1\n", 0, 1, 0, 0, 0},
      // Explicit coefficients for F replace an element F without the repeat test.
      {"SFAC F\nSFAC F 5.65 0 4.02 0.57 19\nUNIT 1 1\n", 0, 0, 2, 0, 0},
  };
  const auto record = [](int k) { return k == 0 ? 0 : static_cast<int>(sfac_record(k)); };
  for (const SpecialCase& c : cases) {
    SCOPED_TRACE(c.lines);
    ReaderHarness h;
    if (!read_cleanly(h, kMoCell + c.lines)) continue;
    const RunState& rs = run_state;
    EXPECT_EQ(rs.first_h_sfac, record(c.first_h));
    EXPECT_EQ(rs.first_d_sfac, record(c.first_d));
    EXPECT_EQ(rs.first_f_sfac, record(c.first_f));
    EXPECT_EQ(rs.xray_h_sfac, record(c.xray_h));
    EXPECT_EQ(rs.xray_d_sfac, record(c.xray_d));
  }
}

TEST(ScatteringTypes, element_names_are_matched_on_two_characters) {
  ReaderHarness h;
  if (!read_cleanly(h, kMoCell + "SFAC C CL Cl1 Fe\nUNIT 1 1 1 1\n")) return;
  EXPECT_EQ(h.a(kF000), 6 + 17 + 17 + 26);
  EXPECT_EQ(SfacView(h.work_array(), sfac_record(3)).label_ref(), reference_of("CL1"));
}

TEST(ScatteringTypes, disp_replaces_dispersion_and_absorption) {
  ReaderHarness h;
  if (!read_cleanly(h, kMoCell + "SFAC C O\nDISP $O 0.5\nDISP C 0.1 0.2 30\nUNIT 100 100\n")) return;
  SfacView c(h.work_array(), sfac_record(1));
  SfacView o(h.work_array(), sfac_record(2));
  EXPECT_FLOAT_EQ(c.fp(), 0.1f);
  EXPECT_FLOAT_EQ(c.fdp(), 0.2f);
  EXPECT_FLOAT_EQ(c.word(kSfacConstant), kCarbonC + 0.1f);
  EXPECT_FLOAT_EQ(o.fp(), 0.5f);
  EXPECT_FLOAT_EQ(o.fdp(), 0.006f);  // Mo K-alpha f'' of oxygen kept
  EXPECT_FLOAT_EQ(o.word(kSfacConstant), 0.2508f + 0.5f);
  // mu of C given as 30 barn; oxygen keeps 32.5 barn.
  EXPECT_NEAR(h.a(kAbsorptionMu), (100 * 30 + 100 * 32.5) * 0.1 / kVolume, 1e-6);
}

// Sucrose, C12H22O11 with Z = 2 (published: V 704.3 Å³, formula weight 342.30, F(000) 364,
// density 1.614); mu from the Mo K-alpha cross-sections C 11.5, H 0.624, O 32.5 barn.
TEST(ScatteringTypes, sucrose_cell_line_lists_published_values) {
  const std::filesystem::path ins = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "sucrose" / "sucrose.ins";
  if (!std::filesystem::exists(ins)) GTEST_SKIP() << "no sucrose job at " << ins;
  ReaderHarness h;
  if (!read_cleanly(h, testing::read_file(ins))) return;
  const double mu = (24 * 11.5 + 44 * 0.624 + 22 * 32.5) * 0.1 / 704.3;  // 0.1446 mm^-1
  EXPECT_NEAR(h.a(kAbsorptionMu), mu, 2e-4);
  EXPECT_NEAR(h.a(kCellMass), 2 * 342.30, 0.05);
  const std::regex line(R"(\n V = +([0-9.]+) +F\(000\) = +([0-9.]+) +Mu = +([0-9.]+) mm-1 +Cell Wt = +([0-9.]+) +Rho = +([0-9.]+)\n)");
  std::smatch m;
  const std::string listing = h.listing();
  ASSERT_TRUE(std::regex_search(listing, m, line)) << listing;
  EXPECT_NEAR(std::stod(m.str(1)), 704.3, 0.05);
  EXPECT_EQ(m.str(2), "364.0");
  EXPECT_EQ(m.str(3), "0.14");
  EXPECT_NEAR(std::stod(m.str(4)), 2 * 342.30, 0.05);
  EXPECT_EQ(m.str(5), "1.614");
}

TEST(ScatteringTypes, neutron_listing_gives_each_type_its_own_row) {
  ReaderHarness h;
  if (!read_cleanly(h, kMoCell + "SFAC O\nNEUT\nSFAC H D\nSFAC Q 5.0 0.1 3.0 0.8 7.5\nUNIT 1 1 1 1\n")) return;
  const std::string listing = h.listing();
  const std::string expected =
      "\n\n Data from Neutron Data Booklet, ILL Grenoble (2003) ISBN 0-9704134-7-4:\n"
      " Element  scat.len.  abs.coef.\n"
      "   O       5.8050      4.2320\n"
      "   H      -3.7409      1.7568\n"
      "   D       6.6740      5.5920\n"  // deuterium, not hydrogen, although its Z is 1
      "   Q       5.0000      3.0000\n";  // explicit coefficients: the type's own b and mu
  EXPECT_NE(listing.find(expected), std::string::npos) << listing;

  ReaderHarness xray;
  if (!read_cleanly(xray, kMoCell + "SFAC O H\nUNIT 1 1\n")) return;
  EXPECT_EQ(xray.listing().find("Neutron Data Booklet"), std::string::npos);
}

TEST(ScatteringTypes, laue_stores_wavelength_tables_after_the_atoms) {
  const std::string ins = kMoCell +
                          "SFAC C O\nUNIT 1 1\nC1 1 0.1 0.2 0.3\n"
                          "LAUE $C\n"
                          "  0.500   0.010   0.020\n"
                          "    700      15      25\n"  // no decimal point: three implied decimals
                          "  0.000\n"
                          "LAUE O\n"
                          "  0.600   0.100   0.200\n"
                          "\n";
  ReaderHarness h;
  if (!read_cleanly(h, ins)) return;
  const RunState& rs = run_state;
  EXPECT_FLOAT_EQ(h.a(kMergCode), 1.1f);

  // Entry e (from 0) of the table at `table`: lambda, f', f''.
  const auto entry = [&h](Word table, int e) {
    const Word first = table + 1 + kLaueEntryWords * e;
    return std::array<float, 3>{h.a(first + kLaueWavelength - 1), h.a(first + kLaueFp - 1), h.a(first + kLaueFdp - 1)};
  };
  const auto expect_entry = [](const std::array<float, 3>& got, const std::array<float, 3>& expected) {
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(got[k], expected[k]) << k;
  };
  const Word c_table = rs.atom_last + kAtomWords;  // the first table follows the last atom
  EXPECT_EQ(decode_int(SfacView(h.work_array(), sfac_record(1)).word(kSfacMass)), c_table);
  EXPECT_EQ(decode_int(h.a(c_table)), c_table + 1 + kLaueEntryWords);  // start of its last entry
  expect_entry(entry(c_table, 0), {0.5f, 0.01f, 0.02f});
  expect_entry(entry(c_table, 1), {0.7f, 0.015f, 0.025f});

  const Word o_table = c_table + 1 + 2 * kLaueEntryWords;  // after the two entries of carbon
  EXPECT_EQ(decode_int(SfacView(h.work_array(), sfac_record(2)).word(kSfacMass)), o_table);
  EXPECT_EQ(decode_int(h.a(o_table)), o_table + 1);
  expect_entry(entry(o_table, 0), {0.6f, 0.1f, 0.2f});
  EXPECT_EQ(rs.fvar_base, o_table + kLaueEntryWords);  // the free variables follow the tables

  // The table lines are kept with their LAUE line, so that a result file can be read again.
  std::vector<std::string> after_laue;
  bool in_laue = false;
  for (const InstructionScratchRecord& r : h.scratch()) {
    if (r.code == kw::kLaue) in_laue = true;
    if (in_laue) after_laue.push_back(std::to_string(r.code) + ":" + trim_right(r.text));
  }
  const std::vector<std::string> expected = {
      "65:LAUE $C", "0:  0.500   0.010   0.020", "0:    700      15      25", "0:  0.000",
      "65:LAUE O",  "0:  0.600   0.100   0.200", "0:", "40:HKLF 4"};
  EXPECT_EQ(after_laue, expected);
}

std::string long_laue_table(int lines) {
  std::string table;
  char line[32];
  for (int i = 1; i <= lines; ++i) {
    std::snprintf(line, sizeof line, "%7.3f%8.3f%8.3f\n", 0.001 * i, 0.0, 0.0);
    table += line;
  }
  return table;
}

struct OutcomeCase {
  const char* name;
  std::string lines;  // after the Mo cell
  std::string message;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

std::vector<OutcomeCase> outcome_cases() {
  const std::string atoms = "SFAC C\nUNIT 1\nC1 1 0.1 0.2 0.3\n";
  return {
      {"sfac_unknown_element", "SFAC C XX\n", "UNKNOWN ELEMENT"},
      {"sfac_hydrogen_twice", "SFAC C H H\n", "H MAY NOT APPEAR MORE THAN ONCE ON SFAC"},
      {"sfac_fluorine_twice", "SFAC F\nSFAC F\n", "F MAY NOT APPEAR MORE THAN ONCE ON SFAC"},
      {"sfac_explicit_deuterium_after_element", "SFAC D\nSFAC D 6.67 0 5.59 0.32 2.014\n",
       "D MAY NOT APPEAR MORE THAN ONCE ON SFAC"},
      {"sfac_numbers_without_name", "SFAC 5.0 0.1 3.0 0.8 7.5\n", "NO ELEMENT NAME FOR SFAC"},
      {"sfac_alone", "SFAC\n", "NO ELEMENT NAME FOR SFAC"},
      {"sfac_explicit_two_names", "SFAC Q R 5.0 0.1 3.0 0.8 7.5\n", "WRONG NUMBER OF ATOM NAMES"},
      {"sfac_explicit_six_numbers", "SFAC Q 5.0 0.1 3.0 0.8 7.5 1\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"sfac_explicit_zero_mass", "SFAC Q 5.0 0.1 3.0 0.8 0.00005\n", "PARAMETER OUT OF RANGE"},
      {"disp_unknown_label", "SFAC C\nDISP $N 0.1\n", "UNKNOWN ELEMENT N FOR DISP"},
      {"disp_without_types", "SFAC C\nDISP 0.1\n", "DISP REQUIRES ATOM TYPES"},
      {"disp_with_suffix", "SFAC C\nDISP C_+ 0.1\n", "ILLEGAL REFERENCE TO RESIDUE +"},
      {"disp_four_numbers", "SFAC C\nDISP C 0.1 0.2 0.3 0.4\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"unit_one_number_short", "SFAC C H O\nUNIT 1 2\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"unit_one_number_over", "SFAC C H O\nUNIT 1 2 3 4\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"laue_without_element", atoms + "LAUE\n", "LAUE REQUIRES ONE $EL TO SPECIFY ELEMENT"},
      {"laue_at_end_of_file", atoms + "LAUE $C\n", "ERROR OR END OF FILE READING DISPERSION FACTORS (LAUE)"},
      {"laue_table_without_end", atoms + "LAUE $C\n  0.700   0.010   0.020\n",
       "ERROR OR END OF FILE READING DISPERSION FACTORS (LAUE)"},
      {"laue_unreadable_line", atoms + "LAUE $C\n  0.700   abc\n  0.000\n",
       "ERROR OR END OF FILE READING DISPERSION FACTORS (LAUE)"},
      {"laue_wavelengths_repeated", atoms + "LAUE $C\n  0.700\n  0.700\n  0.000\n",
       "WAVELENGTHS NOT IN ASCENDING ORDER FOR LAUE C"},
      {"laue_empty_table", atoms + "LAUE $C\n  0.000\n", "WRONG NUMBER OF NUMERICAL PARAMETERS"},
      {"laue_unknown_type", atoms + "LAUE $N\n  0.700\n  0.000\n", "NO SFAC FOR LAUE ELEMENT"},
      {"laue_twice_for_one_type", atoms + "LAUE $C\n  0.700\n  0.000\nLAUE $C\n  0.800\n  0.000\n",
       "TWO LAUE INSTRUCTIONS FOR C"},
      {"laue_table_filling_a", atoms + "LAUE $C\n" + long_laue_table(6700) + "  0.000\n",
       "PROBLEM TOO LARGE FOR CURRENT ARRAY DIMENSIONS"},
  };
}

class ScatteringTypeOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(ScatteringTypeOutcome, stops_with_the_message) {
  expect_read_outcome(kMoCell + GetParam().lines, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Scattering, ScatteringTypeOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
