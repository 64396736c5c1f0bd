// The result file writer: the walk over the kept instruction lines (lines copied as read, the
// refined-value block, atom lines from their records, AFIX lines regenerated, the HKLF end), the
// refined values and their layouts, numbers that must read back, and the standard-uncertainty
// blocks.
#include "output/result_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "structure_factors/pass_model.hpp"

namespace kramol {
namespace {

using testing::PassModel;

ClockReading fixed_clock() {
  ClockReading c;
  c.year = 2026;
  c.month = 3;
  c.day = 2;
  c.hour = 8;
  c.minute = 9;
  c.second = 10;
  return c;
}

class ResultFile : public ::testing::Test {
 protected:
  void SetUp() override { set_clock_source(fixed_clock); }
  void TearDown() override { set_clock_source(nullptr); }

  // The result file of the pass, written for `final_pass`.
  static std::string write(PassModel& m, int final_pass = 1) {
    run_state.file_name = "walk.res";
    units().create(kUnitRes, (m.dir() / "walk.res").string());
    write_result_file(m.ws, final_pass);
    units().close(kUnitRes);
    return testing::read_file(m.dir() / "walk.res");
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(ResultFile, walk_rebuilds_the_instruction_file_with_refined_values) {
  PassModel m(std::string(testing::kPassCellHeader) +
              "REM a remark   kept as written   \n"
              "\n"
              "\n"
              "SIZE 0.1 0.2 =\n"
              "   0.3\n"
              "EXTI 0.01\n"
              "WGHT 0.1 0.2\n"
              "FVAR 1.0 0.5\n"
              "RESI 1 MOL\n"
              "C1 1 0.1 0.2 0.3 11 0.03\n"
              "AFIX 0\n"
              "C2 1 0.2 0.2 0.3 11 0.03 0.04 0.05 0.001 -0.002 0.003\n"
              "AFIX 3\n"
              "C3 1 0.25 0.3 0.3 21 0.03\n"
              "AFIX 0\n"
              "PART 1\n"
              "O1 4 0.3 0.3 0.3 11 0.03 1.23\n"
              "PART 0\n"
              "HKLF 4\n");
  const std::string expected =
      "TITL pass model\n"
      "    walk.res\n"
      "    created by KRAMOL-2018/3 at 08:09:10 on 02-Mar-2026\n"
      "CELL 0.71073 10 11 12 90 100 90\n"
      "ZERR 2 0.001 0.001 0.001 0 0.01 0\n"
      "LATT -1\n"
      "SFAC C H N O F S\n"
      "UNIT 8 8 4 4 4 4\n"
      "L.S. 0\n"
      "REM a remark   kept as written\n"
      "\n"
      "SIZE 0.1 0.2 =\n"
      "   0.3\n"
      "WGHT    0.100000    0.200000\n"
      "EXTI    0.010000\n"
      "FVAR       1.00000   0.50000\n"
      "RESI 1 MOL\n"
      "C1    1    0.100000    0.200000    0.300000    11.00000    0.03000\n"
      "C2    1    0.200000    0.200000    0.300000    11.00000    0.03000    0.04000 =\n"
      "         0.05000    0.00100   -0.00200    0.00300\n"
      "AFIX   3\n"
      "C3    1    0.250000    0.300000    0.300000    21.00000    0.03000\n"
      "AFIX   0\n"
      "PART 1\n"
      "O1    4    0.300000    0.300000    0.300000    11.00000    0.03000\n"
      "PART 0\n"
      "HKLF 4\n";
  EXPECT_EQ(write(m), expected);
}

// AFIX lines come from the atoms: a riding group gets its code (with a distance above 0.2) before
// its first atom, and "AFIX   0" closes a group that the last atom belongs to.
TEST_F(ResultFile, afix_lines_are_regenerated_from_the_atoms) {
  PassModel m(std::string(testing::kPassCellHeader) +
              "FVAR 1\n"
              "C1 1 0.1 0.2 0.3 11 0.03\n"
              "AFIX 43 0.95\n"
              "H1 2 0.15 0.25 0.3 11 -1.2\n"
              "AFIX 0\n"
              "C2 1 0.2 0.2 0.3 11 0.03\n"
              "AFIX 137\n"
              "H2A 2 0.21 0.21 0.31 11 -1.5\n"
              "H2B 2 0.22 0.21 0.31 11 -1.5\n"
              "H2C 2 0.23 0.21 0.31 11 -1.5\n"
              "HKLF 4\n");
  const auto l = lines(write(m));
  const std::vector<std::string> expected = {
      "C1    1    0.100000    0.200000    0.300000    11.00000    0.03000",
      "AFIX  43  0.9500",
      "H1    2    0.150000    0.250000    0.300000    11.00000   -1.20000",
      "AFIX   0",
      "C2    1    0.200000    0.200000    0.300000    11.00000    0.03000",
      "AFIX 137",
      "H2A   2    0.210000    0.210000    0.310000    11.00000   -1.50000",
      "H2B   2    0.220000    0.210000    0.310000    11.00000   -1.50000",
      "H2C   2    0.230000    0.210000    0.310000    11.00000   -1.50000",
      "AFIX   0"};
  ASSERT_EQ(l.back(), "HKLF 4");
  EXPECT_EQ(std::vector<std::string>(l.end() - 11, l.end() - 1), expected);
}

TEST_F(ResultFile, negative_hklf_ends_the_file_without_the_hklf_line) {
  PassModel m(std::string(testing::kPassCellHeader) + "FVAR 1\nC1 1 0.1 0.2 0.3 11 0.03\nHKLF -4\n");
  const auto l = lines(write(m));
  EXPECT_EQ(l.back(), "C1    1    0.100000    0.200000    0.300000    11.00000    0.03000");
}

// WGHT: f only when it is not 1/3, trailing zeros dropped, a always written.
TEST_F(ResultFile, wght_line_drops_default_and_trailing_values) {
  PassModel m(std::string(testing::kPassCellHeader) + "FVAR 1\nC1 1 0.1 0.2 0.3 11 0.03\nHKLF 4\n");
  struct Case {
    std::array<float, 6> abcdef;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.333333f}, "WGHT    0.100000"},
      {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.333333f}, "WGHT    0.000000"},
      {{0.05f, 1.5f, 0.0f, 0.0f, 0.0f, 0.333333f}, "WGHT    0.050000    1.500000"},
      {{0.05f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f}, "WGHT    0.050000    0.000000    0.000000    0.000000    0.000000    0.500000"},
      {{0.05f, 0.0f, 2.0f, 0.0f, 0.0f, 0.333333f}, "WGHT    0.050000    0.000000    2.000000"},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 6; ++k) m.A().real(kWghtParams + k) = c.abcdef[static_cast<std::size_t>(k)];
    ResultNumbers numbers;
    EXPECT_EQ(refined_value_lines(m.A(), m.aux(), numbers).front(), c.line);
  }
}

// SWAT replaces EXTI when its U is given; ANSC and eight BASF values (seven per line) follow.
TEST_F(ResultFile, swat_ansc_and_basf_lines_carry_the_current_values) {
  PassModel m(std::string(testing::kPassCellHeader) + "FVAR 1\nC1 1 0.1 0.2 0.3 11 0.03\nHKLF 4\n");
  m.A().real(kExtiSwatG) = 0.9f;
  m.A().real(kSwatU) = 2.5f;
  m.aux()(kAnscNparam) = 6.0f;
  for (Word k = 0; k < kAnscParamCount; ++k) m.aux()(kAnscParams + k) = 0.001f * static_cast<float>(k + 1);
  RunState& rs = run_state;
  const Word saved_basf_last = rs.basf_last;
  rs.basf_last = rs.restr_end + 8;
  for (Word k = 1; k <= 8; ++k) m.A().real(rs.restr_end + k) = 0.05f * static_cast<float>(k);
  ResultNumbers numbers;
  const auto l = refined_value_lines(m.A(), m.aux(), numbers);
  rs.basf_last = saved_basf_last;
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[1], "SWAT    0.900000    2.5000");
  EXPECT_EQ(l[2], "ANSC   0.0010000   0.0020000   0.0030000   0.0040000   0.0050000   0.0060000");
  EXPECT_EQ(l[3], "BASF   0.05000   0.10000   0.15000   0.20000   0.25000   0.30000   0.35000");
  EXPECT_EQ(l[4], "BASF   0.40000");
  EXPECT_EQ(l[5], "FVAR       1.00000");
}

// Nine free variables: seven on the first line, two on the second; FV(1) is sqrt(k).
TEST_F(ResultFile, fvar_lines_hold_seven_values_and_the_scale_root) {
  PassModel m(std::string(testing::kPassCellHeader) +
              "FVAR 2.0 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9\nC1 1 0.1 0.2 0.3 11 0.03\nHKLF 4\n");
  m.A().real(kOverallScale) = 6.25f;
  ResultNumbers numbers;
  const auto l = refined_value_lines(m.A(), m.aux(), numbers);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "FVAR       2.50000   0.20000   0.30000   0.40000   0.50000   0.60000   0.70000");
  EXPECT_EQ(l.back(), "FVAR       0.80000   0.90000");
  EXPECT_TRUE(numbers.warnings().empty());
  EXPECT_FLOAT_EQ(m.A().real(free_variable_word(1, run_state)), 1.0f);
}

// A wild cycle may leave a negative scale or a value that is not a number: the file still reads.
TEST_F(ResultFile, values_that_cannot_be_written_as_they_are_stay_readable) {
  PassModel m(std::string(testing::kPassCellHeader) + "FVAR 1 0.5\nC1 1 0.1 0.2 0.3 11 0.03\nHKLF 4\n");
  m.A().real(kOverallScale) = -4.0f;
  m.A().real(free_variable_word(2, run_state)) = std::numeric_limits<float>::quiet_NaN();
  ResultNumbers numbers;
  const auto l = refined_value_lines(m.A(), m.aux(), numbers);
  EXPECT_EQ(l.back(), "FVAR      -2.00000   0.00000");
  ASSERT_EQ(numbers.warnings().size(), 3u);
  EXPECT_EQ(numbers.warnings()[0], kNegativeScaleWarning);
  // The next run refuses a scale root of 0 or below: the run says so.
  EXPECT_EQ(numbers.warnings()[1],
            " ** Warning: free variable 1 written as -2.00000 is out of range - edit " + run_state.job_name +
                ".res before the next run **");
  EXPECT_EQ(numbers.warnings()[2], " ** Warning: free variable 2 is not a number - written as 0.0 **");
}

// Values that refinement has taken beyond the range a run reads: written at their own width, never
// as asterisks, each named with the file to edit; values within it are written in their fields.
TEST_F(ResultFile, values_grown_beyond_the_read_range_are_named_for_editing) {
  PassModel m(std::string(testing::kPassCellHeader) + "FVAR 1 0.5\nC1 1 0.1 0.2 0.3 11 0.03\nHKLF 4\n");
  struct Case {
    const char* name;
    float scale, fv2, wght_a, exti;
    const char* wght_line;
    const char* exti_line;
    const char* fvar_line;
    std::vector<std::string> named;  // the items the warnings name, in order
  };
  const std::vector<Case> cases = {
      {"within", 1.0f, -999.9f, 9999.99f, 0.5f, "WGHT 9999.990234", "EXTI    0.500000", "FVAR       1.00000-999.90002", {}},
      {"beyond",
       1.0e-12f,
       1.0e9f,
       1.0e38f,
       12345.0f,
       "WGHT 99999996802856924650656260769173209088.000000",
       "EXTI 12345.00000",
       "FVAR       0.00000 1000000000.00000",
       {"WGHT parameter", "EXTI", "free variable 1", "free variable 2"}},
  };
  for (const Case& c : cases) {
    m.A().real(kOverallScale) = c.scale;
    m.A().real(free_variable_word(2, run_state)) = c.fv2;
    m.A().real(kWghtParams) = c.wght_a;
    m.A().real(kExtiSwatG) = c.exti;
    ResultNumbers numbers;
    const auto l = refined_value_lines(m.A(), m.aux(), numbers);
    ASSERT_EQ(l.size(), 3u) << c.name;
    EXPECT_EQ(l[0], c.wght_line) << c.name;
    EXPECT_EQ(l[1], c.exti_line) << c.name;
    EXPECT_EQ(l[2], c.fvar_line) << c.name;
    ASSERT_EQ(numbers.warnings().size(), c.named.size()) << c.name;
    for (std::size_t k = 0; k < c.named.size(); ++k) {
      EXPECT_EQ(numbers.warnings()[k].rfind(" ** Warning: " + c.named[k] + " written as ", 0), 0u) << numbers.warnings()[k];
      EXPECT_NE(numbers.warnings()[k].find("edit " + run_state.job_name + ".res before the next run"), std::string::npos);
    }
  }
}

TEST_F(ResultFile, numbers_never_fill_their_field_with_asterisks_or_touch_the_field_before) {
  struct Case {
    double value;
    int width, decimals;
    const char* text;
    bool warned;
  };
  const std::vector<Case> cases = {
      {0.5, 12, 6, "    0.500000", false},
      {-0.25, 11, 5, "   -0.25000", false},
      {-1234.5678, 12, 6, "-1234.567800", false},  // a minus sign separates the fields
      {12345.678, 12, 6, " 12345.67800", true},     // would touch the field before
      {123456789.0, 12, 6, " 123456789.0", true},
      {1.0e13, 10, 5, " 10000000000000.00000", true},
      {1.0e38, 12, 6, " 99999999999999997748809823456034029568.000000", true},
      {std::nan(""), 12, 6, "    0.000000", true},
  };
  for (const Case& c : cases) {
    ResultNumbers numbers;
    EXPECT_EQ(numbers.fixed(c.value, c.width, c.decimals, "x of C1"), c.text) << c.value;
    EXPECT_EQ(numbers.warnings().empty(), !c.warned) << c.value;
  }
}

TEST_F(ResultFile, time_stamp_line_has_55_characters) {
  const std::string line = result_time_stamp(fixed_clock());
  EXPECT_EQ(line, "    created by KRAMOL-2018/3 at 08:09:10 on 02-Mar-2026");
  EXPECT_EQ(line.size(), 55u);
}

// With least-squares cycles every atom gets a block of 6 (isotropic) or 12 (anisotropic) words
// above basf_last; word 28 points at it. Without cycles nothing is allocated.
TEST_F(ResultFile, standard_uncertainty_blocks_follow_the_basf_list) {
  PassModel m(std::string(testing::kPassCellHeader) +
              "FVAR 1\nC1 1 0.1 0.2 0.3 11 0.03\nC2 1 0.2 0.2 0.3 11 0.03 0.04 0.05 0 0 0\nO1 4 0.3 0.3 0.3 11 0.03\n"
              "HKLF 4\n");
  const Word base = run_state.basf_last;
  write(m, 2);
  EXPECT_EQ(run_state.work_top, base + 6 + 12 + 6);
  EXPECT_EQ(ConstAtomView(m.A(), m.atom("C2")).integer_word(kAtomSuBlock), base + 7);
  EXPECT_EQ(ConstAtomView(m.A(), m.atom("O1")).integer_word(kAtomSuBlock), base + 19);
  write(m, 1);
  EXPECT_EQ(run_state.work_top, base);
}

// Ueq of C2 = (U11 / sin^2 beta + U22 + U33 / sin^2 beta) / 3 for this cell and diagonal U.
TEST_F(ResultFile, final_pass_lists_the_atom_table) {
  PassModel m(std::string(testing::kPassCellHeader) +
              "FVAR 1 0.5\nC1 1 0.1 0.2 0.3 21 0.03\nC2 1 0.2 0.2 0.3 11 0.03 0.04 0.05 0 0 0\nHKLF 4\n");
  write(m, 1);
  const std::string lst = m.listing();
  EXPECT_NE(lst.find(" ATOM           x        y        z         sof        U11      U22      U33      U23      "
                     "U13      U12       Ueq\n\n"
                     "C1           0.10000  0.20000  0.30000    0.50000    0.03000\n"
                     "C2           0.20000  0.20000  0.30000    1.00000    0.03000  0.04000  0.05000  0.00000  0.00000  "
                     "0.00000   0.04083\n"),
            std::string::npos)
      << lst;
}

}  // namespace
}  // namespace kramol
