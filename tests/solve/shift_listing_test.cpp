// Report of a least-squares pass: which rows each MORE level lists, the largest shift/esd and its
// tie rule, the compact conjugate-gradient line, the matrix file and the largest correlations.
#include "solve/shift_listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "solve/overall_shifts.hpp"
#include "solve_fixture.hpp"

namespace kramol {
namespace {

// A fixed clock reading of 08:09:10, so the time stamp that ends the console line of the maximum
// shift/esd can be matched exactly.
ClockReading fixed_clock() {
  ClockReading c;
  c.hour = 8;
  c.minute = 9;
  c.second = 10;
  return c;
}

// std::getline drops each '\n', and a text ending in '\n' gives no empty last element, so the
// listing splits into exactly its printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches a whole line only, so a row that merely contains the text does not count.
bool contains_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text))
    if (l == line) return true;
  return false;
}

class ShiftListingTest : public testing::SolveFixture {
 protected:
  // The clock source is set before any report runs, and MORE 1 is the default level; each test
  // overrides it as needed.
  void SetUp() override {
    SolveFixture::SetUp();
    set_clock_source(fixed_clock);
    A.real(kMoreLevel) = 1.0f;
  }
  void TearDown() override {
    // The clock source is cleared first, so no later test keeps the fixed reading.
    set_clock_source(nullptr);
    SolveFixture::TearDown();
  }
  // The packed inverse of n parameters from a dense symmetric matrix.
  void load_inverse(const testing::Dense& v) {
    const Word n = static_cast<Word>(v.size());
    // Only the upper triangle i <= j is stored, through ls_matrix_word(n, i, j); v is 0-based
    // while parameter numbers start at 1.
    for (Word i = 1; i <= n; ++i)
      for (Word j = i; j <= n; ++j) B.real(ls_matrix_word(n, i, j)) = static_cast<float>(v[i - 1][j - 1]);
  }
  // A fresh fixture for the next case of a table.
  void restart() {
    // SetUp reopens the listing, resets run_state and reallocates A and B, so each table case
    // reads its own output.
    TearDown();
    SetUp();
  }
  // An identity inverse gives every esd 1 and every correlation 0, so each shift/esd equals the
  // ratio passed in.
  static testing::Dense unit_matrix(std::size_t n) {
    testing::Dense v(n, std::vector<double>(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) v[i][i] = 1.0;
    return v;
  }
};

// Overall rows follow the heads whenever any row is listed; atom rows need abs(shift/esd) >= T.
// MORE 1 lists at T = 3 before the last pass (the threshold table, not "no rows").
TEST_F(ShiftListingTest, more_level_decides_the_rows_of_earlier_and_last_passes) {
  struct Case {
    float more;
    bool last;
    std::vector<int> rows;  // parameter numbers listed
  };
  // Traced with the ratios below: MORE 1 earlier keeps atom row 5 only (|-5| >= 3); its last pass
  // adds row 4 (2.0); MORE 2 last adds row 3 (0.5); MORE 0 earlier lists nothing, not even the
  // overall row.
  const Case cases[] = {
      {0.0f, false, {}},
      {0.0f, true, {1, 5}},
      {1.0f, false, {1, 5}},
      {1.0f, true, {1, 4, 5}},
      {2.0f, false, {1, 4, 5}},
      {2.0f, true, {1, 3, 4, 5}},
      {3.0f, false, {1, 2, 3, 4, 5}},
      {3.0f, true, {1, 2, 3, 4, 5}},
      {-1.0f, true, {1, 4, 5}},
  };
  // Atom ratios of 0.2, 0.5, 2.0 and -5.0 lie on different sides of the thresholds, so each MORE
  // level and pass gives a different row set.
  const float ratios[] = {0.1f, 0.2f, 0.5f, 2.0f, -5.0f};
  const char* names[] = {" OSF", "  x  C1", "  y  C1", "  z  C1", " U11 C1"};
  for (const Case& c : cases) {
    restart();
    A.real(kMoreLevel) = c.more;
    load_inverse(unit_matrix(5));
    ShiftListing report(A, B, 5, true, c.last);
    report.begin();
    for (Word k = 1; k <= 5; ++k)
      report.parameter(k, names[k - 1], 0.5f, ratios[k - 1], k == 1 ? ShiftKind::kOverall : ShiftKind::kAtom);
    const std::string lst = listing();
    const std::string where = "MORE " + std::to_string(c.more) + (c.last ? " last" : " earlier");
    // The column heading appears exactly when at least one row is listed.
    EXPECT_EQ(lst.find("     N      value") != std::string::npos, !c.rows.empty()) << where;
    for (Word k = 1; k <= 5; ++k) {
      const bool listed = std::find(c.rows.begin(), c.rows.end(), k) != c.rows.end();
      EXPECT_EQ(lst.find(names[k - 1]) != std::string::npos, listed) << where << " parameter " << k;
    }
  }
}

// Row 2 has esd sqrt(0.25) = 0.5, so its ratio of -1.0 lists as -2.0. The mean of |1.5|, |-2.0|
// and |2.0| is 5.5/3 = 1.833. Rows 2 and 3 tie at 2.0, and the later row, z C1, is named as the
// maximum.
TEST_F(ShiftListingTest, row_layout_and_the_later_of_equal_ratios_is_the_maximum) {
  A.real(kMoreLevel) = 3.0f;
  testing::Dense v = unit_matrix(3);
  v[1][1] = 0.25;  // esd 0.5
  load_inverse(v);
  ShiftListing report(A, B, 3, true, false);
  report.begin();
  report.parameter(1, "  x  C1", 0.5f, 1.5f, ShiftKind::kAtom);
  report.parameter(2, "  y  C1", 0.25f, -1.0f, ShiftKind::kAtom);  // -2.0
  report.parameter(3, "  z  C1", 0.75f, 2.0f, ShiftKind::kAtom);   // 2.0: the later one wins
  report.finish(LsParameterList{}, 100);
  EXPECT_FLOAT_EQ(A.real(kShiftSuMax), 2.0f);
  EXPECT_NEAR(A.real(kShiftSuMean), 5.5 / 3.0, 1e-6);
  const std::string lst = listing();
  EXPECT_TRUE(contains_line(lst, "     2     0.25000     0.50000    -2.000     y  C1"));
  EXPECT_TRUE(contains_line(lst, " Mean shift/esd =   1.833  Maximum =     2.000 for   z  C1"));
  // The console copy carries the clock stamp, which the listing line does not.
  EXPECT_NE(console_.find(" Mean shift/esd =   1.833  Maximum =     2.000 for   z  C1         at 08:09:10\n"),
            std::string::npos)
      << console_;
}

TEST_F(ShiftListingTest, a_zero_esd_is_floored_and_nothing_is_divided_by_zero) {
  A.real(kMoreLevel) = 3.0f;
  // B is never loaded here, so the only diagonal element of the inverse is zero.
  ShiftListing report(A, B, 1, true, true);  // V_11 = 0
  report.begin();
  report.parameter(1, "  x  C1", 0.5f, 1.0e-6f, ShiftKind::kAtom);
  report.finish(LsParameterList{}, 100);
  // A maximum of exactly 1.0 from a ratio of 1e-6 pins the floored esd; the listing must also
  // contain no "nan".
  EXPECT_FLOAT_EQ(A.real(kShiftSuMax), 1.0f);
  EXPECT_EQ(listing().find("nan"), std::string::npos);
}

// Conjugate gradients: entries "name shift/value" (group parameters: the shift alone), three
// blanks apart; a new line once the position has reached column 92.
TEST_F(ShiftListingTest, compact_line_wraps_at_column_92) {
  // With this cycle setting and a false fourth argument, the report writes the compact line
  // instead of the table.
  A.real(kLsCycles) = -3.1f;
  ShiftListing report(A, B, 5, false, false);
  report.begin();
  report.parameter(1, " OSF", 1.0f, 0.001f, ShiftKind::kOverall);
  report.parameter(2, "  x  C1", 0.12345f, -0.002f, ShiftKind::kAtom);
  // Each entry is preceded by three blanks. After this entry the position is past 92, so entry 4
  // starts the second line.
  report.parameter(3, "  y  C1", 0.23456f, 0.003f, ShiftKind::kAtom);  // ends at column 104
  report.parameter(4, "dist C1", 0.05f, 0.05f, ShiftKind::kGroup);
  // The listed shift of 0.01000 is 0.00001 times the last argument, 1000.
  report.parameter(5, "SWAT  2 ", 0.5f, 0.00001f, ShiftKind::kOverall, 1.0f, 1000.0f);
  report.finish(LsParameterList{}, 100);
  const std::vector<std::string> lines = lines_of(listing());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            " Parameter shifts / values:     OSF 0.00100/1.00000     x  C1 -0.00200/0.12345     y  C1 "
            "0.00300/0.23456");
  EXPECT_EQ(lines[1], " dist C1 0.05000   SWAT  2  0.01000/0.50000");
  // No mean shift/esd is formed or sent to the console in this mode.
  EXPECT_FLOAT_EQ(A.real(kShiftSuMean), 0.0f);
  EXPECT_EQ(console_.find("Mean shift"), std::string::npos);
}

TEST_F(ShiftListingTest, matrix_file_of_three_parameters) {
  A.real(kMoreLevel) = -1.0f;
  run_state.title_text = "sucrose test";
  // The matrix file starts with the title padded to its full width.
  run_state.title_text.resize(kTitleLength, ' ');
  ASSERT_TRUE(units().create(kUnitMat, (dir_ / "job.mat").string()));
  // The esds are 2, 3 and 4, so the shifts over esds are 0.004/2 = 0.002, 0.03/3 = 0.010 and
  // -0.08/4 = -0.020. The correlations are r12 = 1/(2·3) = 0.16667, r13 = -2/(2·4) = -0.25 and r23
  // = 0. The file holds 3·4/2 = 6 upper-triangle elements, row by row.
  load_inverse({{4.0, 1.0, -2.0}, {1.0, 9.0, 0.0}, {-2.0, 0.0, 16.0}});
  ShiftListing report(A, B, 3, true, true);
  report.begin();
  report.parameter(1, " OSF", 1.0f, 0.004f, ShiftKind::kOverall);
  report.parameter(2, "  x  C1", 0.25f, 0.03f, ShiftKind::kAtom);
  report.parameter(3, "  y  C1", 0.5f, -0.08f, ShiftKind::kAtom);
  report.finish(LsParameterList{}, 100);
  // The unit is closed before the file is read, so its whole content is on disk.
  units().close(kUnitMat);
  const std::string expected = "\n" + run_state.title_text +
                               "\n"
                               "\n"
                               "     3 Parameters refined in final cycle\n"
                               "\n"
                               "     N      value        esd    shift/esd  parameter\n"
                               "\n"
                               "     1     1.00000     2.00000     0.002    OSF\n"
                               "     2     0.25000     3.00000     0.010     x  C1\n"
                               "     3     0.50000     4.00000    -0.020     y  C1\n"
                               "\n"
                               "        6 Correlation matrix elements follow as upper triangular matrix\n"
                               "\n"
                               " 1.00000 0.16667-0.25000 1.00000 0.00000 1.00000\n"
                               "\n";
  EXPECT_EQ(testing::read_file(dir_ / "job.mat"), expected);
  // The listing of MORE -1 is that of MORE 1: only the overall row in the last pass here.
  const std::string lst = listing();
  EXPECT_NE(lst.find("     1     1.00000     2.00000     0.002    OSF"), std::string::npos);
  EXPECT_EQ(lst.find("x  C1"), std::string::npos);
}

// Five overall parameters named through the parameter list; r(1,2) is exactly the threshold.
TEST_F(ShiftListingTest, largest_correlations_in_three_columns) {
  struct Case {
    const char* what;
    float more;
    Word refl_block_length;
    std::vector<std::array<double, 3>> correlations;  // i, j, r
    std::vector<std::string> lines;                   // after the two empty lines
  };
  // Only |r| >= 0.5 qualifies, so 0.3 drops out. Entries are sorted by magnitude and filled down
  // the columns: -0.9 and 0.7 in the first column, 0.6 and 0.5 in the second.
  const std::vector<std::array<double, 3>> four = {{1, 2, 0.5}, {1, 3, -0.9}, {2, 4, 0.7}, {3, 5, 0.6}, {4, 5, 0.3}};
  // Each pair is named "parameter j / parameter i" from the types of the list. For example, (1, 3)
  // becomes "FVAR 3 / OSF".
  const std::string row1 = "    -0.900 FVAR 3 / OSF                      0.600 EXTI / FVAR 3";
  const std::string row2 = "     0.700 BASF 1 / FVAR 2                   0.500 FVAR 2 / OSF";
  const Case cases[] = {
      {"four at or above 0.5", 1.0f, 100, four, {" Largest correlation matrix elements", "", row1, row2}},
      {"one", 1.0f, 100, {{1, 3, -0.9}}, {" Largest correlation matrix elements", "", "    -0.900 FVAR 3 / OSF"}},
      {"none", 1.0f, 100, {{4, 5, 0.3}}, {" No correlation matrix elements larger than  0.500"}},
      {"MORE 3 keeps refl_block_length - 2",
       3.0f,
       4,
       four,
       {" Largest correlation matrix elements", "",
        "    -0.900 FVAR 3 / OSF                      0.700 BASF 1 / FVAR 2"}},
  };
  for (const Case& c : cases) {
    restart();
    A.real(kMoreLevel) = c.more;
    testing::Dense v = unit_matrix(5);
    // With a unit diagonal, each stored element is the correlation itself.
    for (const auto& [i, j, r] : c.correlations) v[std::size_t(i) - 1][std::size_t(j) - 1] = r;
    load_inverse(v);
    const Word n = 5;
    LsParameterList list;
    list.base = 1000;
    list.n = n;
    const float types[] = {kTypeOsf, kTypeFvar, kTypeFvar, kTypeBasf, kTypeExti};
    const float owners[] = {0.0f, -2.1f, -3.1f, -1.1f, 0.0f};
    for (Word k = 1; k <= n; ++k) list.set(B, k, types[k - 1], owners[k - 1]);
    ShiftListing report(A, B, n, true, true);
    report.begin();
    report.finish(list, c.refl_block_length);
    const std::vector<std::string> lines = lines_of(listing());
    std::size_t at = 0;
    while (at < lines.size() && lines[at].find("correlation") == std::string::npos) ++at;
    // The search starts at the first line mentioning "correlation", which also finds the "No
    // correlation" message.
    ASSERT_LT(at, lines.size()) << c.what;
    const std::vector<std::string> tail(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
    EXPECT_EQ(tail, c.lines) << c.what;
    // The standard deviations go below the parameter list.
    EXPECT_FLOAT_EQ(B.real(list.base - 1), 1.0f) << c.what;
  }
}

}  // namespace
}  // namespace kramol
