// The reflection list file: the free-format lines of LIST 1 and 6 as the layouts give them, the
// status flags of LIST 4, the scaling by LIST f, the header values, the closing records, and the
// merged lines of LIST 8 to 10.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "fourier/map_fixture.hpp"
#include "output/reflection_list_file.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::FinalReflection;
using testing::kIdentity;
using testing::kScrewB;
using testing::MapWorkspace;

TEST(ReflectionListLines, free_formats_of_list_1_and_6) {
  EXPECT_EQ(list1_line(1, 0, 2, 123.45, 120.00, 45.0), "index 1 0 2 fobs 123.45 fcalc 120.00 45.0");
  EXPECT_EQ(list6_line(1, 0, 2, 152.41, 1.21, 12.31, 45.0), "1 0 2 152.41 1.21 12.31 45.0");
  // A value too wide keeps all its digits.
  EXPECT_EQ(list6_line(1, 0, 2, 1.0e13, 1.21, 12.31, 45.0), "1 0 2 10000000000000.00 1.21 12.31 45.0");
}

TEST(ReflectionListLines, phase_of_zero_prints_as_zero) {
  EXPECT_EQ(format_line("(F7.1)", listed_phase(5.0, 0.0)), "    0.0");
  EXPECT_EQ(format_line("(F7.1)", listed_phase(-5.0, 0.0)), "  180.0");
  EXPECT_NEAR(listed_phase(0.0, -2.0), 270.003, 1e-5);
}

TEST(ReflectionListLines, list4_status_flags) {
  struct Case {
    bool working;
    double fo2, sigma;
    const char* flag;
  };
  // A(52) = 2: a test-set reflection with Fo² >= 2 |sigma| is "x", a weaker one "<".
  for (const Case& c : {Case{true, -5.0, 2.0, "o"}, Case{false, 4.0, -2.0, "x"}, Case{false, 3.9, -2.0, "<"}}) {
    const std::string line = list4_line(1, -2, 3, 10.0, c.fo2, c.sigma, c.working, 1.0, 2.0);
    EXPECT_EQ(line.substr(line.size() - 1), c.flag) << line;
  }
  EXPECT_EQ(list4_line(1, -2, 3, -0.5, 4.0, -2.0, true, 2.0, 2.0), "   1  -2   3          0.00          8.00         4.00 o");
}

TEST(ReflectionListLines, cif_text_items_stay_readable) {
  EXPECT_EQ(cif_text_item("_kramo_title ", ""), "_kramo_title ''");
  EXPECT_EQ(cif_text_item("_kramo_title ", "it's fine"), "_kramo_title 'it's fine'");
  EXPECT_EQ(cif_text_item("_kramo_title ", "the 'a' form"), "_kramo_title \"the 'a' form\"");
  EXPECT_EQ(cif_text_item("_kramo_title ", "a 'b' \"c\" d"), "_kramo_title\n;a 'b' \"c\" d\n;");
  EXPECT_EQ(cif_text_item("_kramo_title ", "Jos\xE9"), "_kramo_title 'Jos\\'e'");  // Latin-1 as CIF markup
}

TEST(ReflectionListLines, numbers_too_wide_for_their_fields_stay_separate_tokens) {
  // LIST 4 with f = 1e6: Fc² = 1.08e10 fills F14.2 and more; the index -1000 is wider than I4.
  EXPECT_EQ(list4_line(0, -1000, 0, 10803.396484375, 9870.3291015625, 134.09002685546875, true, 1.0e6, 2.0),
            "   0 -1000   0 10803396484.38 9870329101.56 134090026.86 o");
  EXPECT_EQ(list6_line(1, 0, 2, 13.0, 2.0, std::nan(""), 45.0), "1 0 2 13.00 2.00 ? 45.0");  // no number: unknown
}

// The names of the reflection loop of LIST 3, 4, 6 and 8 to 10, which come with the first row.
std::string loop_names(const std::vector<std::string>& items) {
  std::string out = "loop_\n _refln_index_h\n _refln_index_k\n _refln_index_l\n";
  for (const std::string& item : items) out += " _refln_" + item + "\n";
  return out;
}
const std::string kList3Loop = loop_names({"F_meas", "F_sigma", "A_calc", "B_calc"});
const std::string kList4Loop = loop_names({"F_squared_calc", "F_squared_meas", "F_squared_sigma", "observed_status"});
const std::string kList6Loop = loop_names({"F_squared_meas", "F_squared_sigma", "F_calc", "phase_calc"});
const std::string kList8Loop = loop_names({"F_squared_meas", "F_squared_sigma", "F_squared_calc", "phase_calc",
                                           "d_spacing"}) + " _kramo_refinement_sigma\n";

class ReflectionListFileTest : public ::testing::Test {
 protected:
  void SetUp() override { units().create(kUnitFcf, (dir_ / "job.fcf").string()); }
  std::string text() {
    units().close(kUnitFcf);
    return testing::read_file(dir_ / "job.fcf");
  }
  MapWorkspace m_{4000, 100, 8};
  testing::ScratchDir dir_;
};

TEST_F(ReflectionListFileTest, merged_lines_scaled_by_list_f) {
  units().create(kUnitFcf, (dir_ / "job.fcf").string());
  ReflectionListFile six(6, 4.0, kUnitFcf);
  // Fo² 25, sigma 2, (A, B) = (0, 3): F(calc) = 2 x 3, Fo² = 4 x 25, sigma = 4 x 2, phase 90.
  six.write_merged(1, 2, 3, 25.0, 2.0, 0.0, 3.0);
  ReflectionListFile three(3, 4.0, kUnitFcf);
  // sigma(F) = 2 x 0.7071068 x min(2/5, sqrt(2)).
  three.write_merged(1, 2, 3, 25.0, 2.0, 0.0, 3.0);
  ReflectionListFile two(2, 1.0, kUnitFcf);
  two.write_merged(1, 2, 3, 1.0e8, 2.0, 0.0, 3.0);  // F(obs) above 9999.99
  EXPECT_EQ(text(), kList6Loop + "1 2 3 100.00 8.00 6.00 90.0\n" + kList3Loop +
                        "   1   2   3     10.0000      0.5657      0.0000      6.0000\n"
                        "   1   2   3  10000.      0.  90\n");
}

TEST_F(ReflectionListFileTest, closing_records) {
  for (int code : {1, 2, 3, 4, 5, 6, 7, 8}) ReflectionListFile(code, 1.0, kUnitFcf).write_closing_record();
  EXPECT_EQ(text(), std::string(32, ' ') + "\n" + std::string(52, ' ') + "\n" + std::string(48, ' ') + "\n \n");
}

TEST_F(ReflectionListFileTest, list4_records_sorted_within_each_record) {
  IntColumn h(8), k(8), l(8);
  RealColumn fc2(8), fo2(8), sigma(8);
  const int idx[5][3] = {{2, 0, 1}, {-1, 3, 0}, {1, 0, 1}, {0, 0, -1}, {1, -1, 1}};
  for (Word i = 1; i <= 5; ++i) {
    h(i) = idx[i - 1][0];
    k(i) = idx[i - 1][1];
    l(i) = idx[i - 1][2];
    fc2(i) = fo2(i) = 1.0f;
    sigma(i) = 1.0f;
  }
  ReflectionListFile four(4, 1.0, kUnitFcf);
  four.write_record(h, k, l, fc2, fo2, sigma, 5, 5, true, -1.0);
  const std::string file = text();
  ASSERT_EQ(file.substr(0, kList4Loop.size()), kList4Loop);
  std::vector<std::string> order;
  for (std::size_t at = kList4Loop.size(), end; (end = file.find('\n', at)) != std::string::npos; at = end + 1)
    order.push_back(file.substr(at, 12));
  EXPECT_EQ(order, (std::vector<std::string>{"   0   0  -1", "  -1   3   0", "   1  -1   1", "   1   0   1",
                                             "   2   0   1"}));
}

TEST_F(ReflectionListFileTest, header_of_list_6) {
  WorkArray& A = m_.A();
  m_.set_cell(7.716, 8.6638, 10.8118, 90.0, 102.982, 90.0);
  m_.set_symmetry({kIdentity, kScrewB});
  run_state.job_name = "sucrose";
  run_state.title_text = "  sucrose in P2(1)";
  A.real(kFc2Max) = 100.0f;
  A.real(kF000) = 364.0f;
  A.real(kWavelength) = 0.71073f;
  A.real(kSin2MaxData) = 0.25f;
  ReflectionListFile six(6, 1.0, kUnitFcf);
  six.write_header(A);
  six.write_row("1 0 2 152.41 1.21 12.31 45.0");
  EXPECT_EQ(text(),
            "#\n# h,k,l, Fo-squared, sigma(Fo-squared), Fc and phi(calc)\n#\ndata_sucrose\n"
            "_kramo_title 'sucrose in P2(1)'\n_kramo_refln_list_code          6\n_kramo_F_calc_maximum       10.00\n"
            "_exptl_crystal_F_000       364.00\n_reflns_d_resolution_high  0.7107\n\nloop_\n"
            " _space_group_symop_operation_xyz\n 'x, y, z'\n '-x, y+1/2, -z'\n\n"
            "_cell_length_a     7.7160\n_cell_length_b     8.6638\n_cell_length_c    10.8118\n"
            "_cell_angle_alpha  90.000\n_cell_angle_beta  102.982\n_cell_angle_gamma  90.000\n\n" +
                kList6Loop + "1 0 2 152.41 1.21 12.31 45.0\n");
}

// LIST 8 to 10: with k = 2, WGHT 0.1 and f = 1/3 (q = 1), a reflection on its own gives its
// values back with sigma = sigma(Fo²)/k; Friedel opposites meet in a centrosymmetric structure
// and stay apart in a non-centrosymmetric one; LIST 9 takes only the test set.
class WeightedMergedLines : public ReflectionListFileTest {
 protected:
  std::string lines(int code, bool centric, Word working) {
    units().create(kUnitFcf, (dir_ / "job.fcf").string());
    WorkArray& A = m_.A();
    m_.set_symmetry({kIdentity, kScrewB}, centric);
    A.real(kOverallScale) = 2.0f;
    A.real(kWghtParams) = 0.1f;
    A.real(kWghtF) = 1.0f / 3.0f;
    A.real(kWghtQConstant) = 1.0f;
    run_state.refl_block_count = 1;
    // Fo², sigma(Fo²) on the scale of the data; Fc² already on the absolute scale; phase 180.
    m_.write_final_list({{{1, 2, 3}, 20.0f, 2.0f, -2.0f, 0.0f, 4.0f, 0.1f},
                         {{-1, -2, -3}, 24.0f, 4.0f, -2.0f, 0.0f, 4.0f, 0.1f}},
                        working);
    ReflectionListFile file(code, 1.0, kUnitFcf);
    write_weighted_merged_lines(m_.ws, file);
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    file.note_if_empty(false);
    units().close(kUnitLst);
    listing_ = testing::read_file(dir_ / "job.lst");
    return text();
  }
  // The collapsed line of (3I5,3F18.3,F17.2,F10.5,F18.3).
  static std::string line(int h, int k, int l, double fo2, double sigma, double fc2, double phase) {
    const double p = std::max(0.0, fo2 / 3.0) + 2.0 * fc2 / 3.0;
    const double rw = std::sqrt(0.01 * p * p + sigma * sigma);
    std::string out = " " + format_line("(3I5,3F18.3,F17.2,F10.5,F18.3)", h, k, l, fo2, sigma, fc2, phase,
                                        std::sqrt(2.5), rw);
    std::string collapsed;
    for (char ch : out)
      if (ch != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed.push_back(ch);
    return collapsed + "\n";
  }
  std::string listing_;
};

TEST_F(WeightedMergedLines, friedel_opposites_meet_in_a_centrosymmetric_structure) {
  // Weights (k/sigma)²: 1 and 1/4; I = 10 and 12.
  EXPECT_EQ(lines(8, true, 7), kList8Loop + line(1, 2, 3, (10.0 + 12.0 / 4) / 1.25, 1.0 / std::sqrt(1.25), 4.0, 180.0));
}

TEST_F(WeightedMergedLines, friedel_opposites_stay_apart_without_a_centre) {
  // (-1 -2 -3) is reduced to its screw image (1 -2 3), which precedes (1 2 3).
  EXPECT_EQ(lines(10, false, 7), kList8Loop + line(1, -2, 3, 12.0, 2.0, 4.0, 180.0) + line(1, 2, 3, 10.0, 1.0, 4.0, 180.0));
}

// Without test-set reflections LIST 9 has no rows: no loop at all (CIF allows no empty loop),
// and the listing says so.
TEST_F(WeightedMergedLines, list_9_takes_the_test_set_only) {
  EXPECT_EQ(lines(9, false, 1), kList8Loop + line(1, -2, 3, 12.0, 2.0, 4.0, 180.0));
  EXPECT_EQ(listing_, "");
  EXPECT_EQ(lines(9, false, 7), "");
  EXPECT_EQ(listing_, "\n ** Warning: no reflections for LIST  9 - the .fcf holds no reflection list **\n");
}

}  // namespace
}  // namespace kramol
