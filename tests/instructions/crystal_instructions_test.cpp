// Tests of the cell and symmetry instructions as the reader stores them: CELL words against the
// metric tensor, ZERR, the lattice translation lists of LATT, SYMM records and the consistency of
// LATT with SYMM, EQIV slots, and the cell quantities of the reference jobs against their
// published values.
#include <gtest/gtest.h>
#include <utility>

#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include "instructions/crystal_instructions.hpp"
#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "instructions/symmetry_operators.hpp"
#include "test_support.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

using testing::expect_read_outcome;
using testing::ReaderHarness;
using testing::read_cleanly;

// Wavelength 0.71073 and a monoclinic cell (10, 11, 12, beta 100), then ZERR with Z = 2 and
// uncertainties only on a, b, c and beta. with_cell puts these two lines in front of the LATT,
// SYMM and EQIV inputs below.
constexpr const char* kCellZerr = "CELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n";
// One scattering type and its unit count. Inputs that must read to their end append this, because
// the lattice list is built at the first SFAC.
constexpr const char* kContents = "SFAC C\nUNIT 1\n";

std::string with_cell(const std::string& lines) { return std::string(kCellZerr) + lines; }

using Matrix = std::array<std::array<double, 3>, 3>;

// Cofactor expansion along row 0. It is used for the inverse and for the volume, which is sqrt(det
// G).
double determinant(const Matrix& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Inverse by cofactors (indices taken cyclically carry the signs).
Matrix inverse(const Matrix& m) {
  // Every element is divided by det. For the metric tensors here, det = V² > 0.
  const double det = determinant(m);
  Matrix r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Taking the rows other than j and the columns other than i in cyclic order gives the
      // signed, transposed cofactor directly. For example, i=0, j=1 uses rows 2,0 and columns 1,2:
      // m21·m02 − m22·m01, which is minus the (1,0) minor.
      const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
      r[i][j] = (m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1]) / det;
    }
  }
  return r;
}

// Each cell below is written out as CELL text and read. The test then compares the reader's
// volume, its metric coefficients, its reciprocal sin²theta coefficients and its orthogonalisation
// matrix with values computed here from the metric tensor G.
TEST(CrystalInstructions, cell_words_agree_with_the_metric_tensor) {
  struct CellCase {
    double lambda, a, b, c, alpha, beta, gamma;
  };
  // The last cell is a general triclinic cell with one angle below 90.
  const std::vector<CellCase> cells = {
      {0.71073, 9.7438, 9.9224, 10.984, 64.0859, 78.3544, 63.5035},  // triclinic
      {0.71073, 7.716, 8.6638, 10.8118, 90, 102.982, 90},            // monoclinic
      {1.54184, 5.0, 5.0, 8.0, 90, 90, 120},                          // hexagonal
      {0.5609, 12.0, 13.0, 14.0, 110, 95, 80},
  };
  constexpr double kDeg = std::numbers::pi / 180.0;
  for (const CellCase& cc : cells) {
    char cell[160];
    // The format keeps 5 decimals for lambda and 4 for the others, and no table value has more
    // digits. So G is built from exactly the numbers the reader sees.
    std::snprintf(cell, sizeof cell, "CELL %.5f %.4f %.4f %.4f %.4f %.4f %.4f\n", cc.lambda, cc.a, cc.b, cc.c,
                  cc.alpha, cc.beta, cc.gamma);
    SCOPED_TRACE(cell);
    ReaderHarness h;
    // A cell that does not read cleanly skips its numeric checks and goes on to the next cell.
    if (!read_cleanly(h, std::string(cell) + "ZERR 2 0 0 0 0 0 0\n" + kContents)) continue;

    const double abs_[3] = {cc.a, cc.b, cc.c};
    const double cosines[3] = {std::cos(cc.alpha * kDeg), std::cos(cc.beta * kDeg), std::cos(cc.gamma * kDeg)};
    Matrix g{};
    for (int i = 0; i < 3; ++i) {
      // For i ≠ j, 3−i−j picks the angle opposite the missing axis: (1,2) gives alpha, (0,2) gives
      // beta and (0,1) gives gamma. The diagonal holds a², b², c².
      for (int j = 0; j < 3; ++j) g[i][j] = abs_[i] * abs_[j] * (i == j ? 1.0 : cosines[3 - i - j]);
    }
    const Matrix gi = inverse(g);
    // For the hexagonal cell 5, 5, 8, gamma 120: V = 5·5·8·sin120 ≈ 173.2.
    const double volume = std::sqrt(determinant(g));
    const auto near = [](double got, double expected) {
      // The tolerance is relative, 3e-6, for values above 1. Below 1 it becomes an absolute 3e-6,
      // so small off-diagonal terms are not held to an impossible bound.
      EXPECT_NEAR(got, expected, 3e-6 * std::max(1.0, std::fabs(expected)));
    };
    near(h.a(kCellVolume), volume);
    // Metric: a², b², c², 2bc cos(alpha), 2ac cos(beta), 2ab cos(gamma).
    const double metric[6] = {g[0][0], g[1][1], g[2][2], 2 * g[1][2], 2 * g[0][2], 2 * g[0][1]};
    // sin²theta = lambda²/4 h' G* h: coefficients of h², k², l², kl, hl, hk.
    const double q = cc.lambda * cc.lambda / 4.0;
    const double recip[6] = {q * gi[0][0], q * gi[1][1], q * gi[2][2], 2 * q * gi[1][2], 2 * q * gi[0][2], 2 * q * gi[0][1]};
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      near(h.a(kCellMetric + k), metric[k]);
      // The tolerance scales with the h² coefficient q·G*11. For lambda 0.71073, q ≈ 0.1263.
      EXPECT_NEAR(h.a(kRecipMetric + k), recip[k], 1e-6 * q * gi[0][0]);
      // Right after reading, the copy in the aux record must equal the working value exactly.
      EXPECT_EQ(h.aux(kRecipMetricOrig + k), h.a(kRecipMetric + k));
    }
    // The orthogonalisation matrix M (upper triangular, X along a) satisfies M'M = G.
    const Matrix m = {{{h.a(kOrthMatrix), h.a(kOrthMatrix + 1), h.a(kOrthMatrix + 2)},
                       {0.0, h.a(kOrthMatrix + 3), h.a(kOrthMatrix + 4)},
                       {0.0, 0.0, h.a(kOrthMatrix + 5)}}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double mtm = 0.0;
        // This is (M'M)[i][j], the sum over k of M[k][i]·M[k][j].
        for (int k = 0; k < 3; ++k) mtm += m[k][i] * m[k][j];
        EXPECT_NEAR(mtm, g[i][j], 1e-5 * g[2][2]) << i << j;
      }
    }
    // M'M = G fixes an upper triangular M only up to the sign of each row. A positive M33 pins the
    // sign of the third row.
    EXPECT_GT(h.a(kOrthMatrix + 5), 0.0f);  // right-handed
  }
}

// One instruction text and the outcome reading it must have.
struct RefusalCase {
  const char* name;
  std::string ins;
  std::string message;  // empty: reads to its end
  // Passed as the last argument of expect_read_outcome. The case for line arrays of 8 words sets
  // it to 8.
  Word refl_block_length = 624;
};

// Lets gtest show a failing parameter by its name instead of its raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// n identity operators. With 1700 of them, the case expects the array A message rather than the
// LATT/SYMM one, so the space must run out first.
std::string many_symm_lines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "SYMM X,Y,Z\n";
  return lines;
}

std::vector<RefusalCase> outcome_cases() {
  const std::string zerr = "ZERR 2 0 0 0 0 0 0\n";
  const std::string end = std::string(kContents);
  return {
      // CELL.
      {"cell_six_numbers", "CELL 0.71 10 10 10 90 90\n", "BAD CELL"},
      {"cell_eight_numbers", "CELL 0.71 10 10 10 90 90 90 1\n", "BAD CELL"},
      {"cell_zero_wavelength", "CELL 0 10 10 10 90 90 90\n", "BAD CELL"},
      {"cell_short_edge", "CELL 0.71 10 0.05 10 90 90 90\n", "BAD CELL"},
      {"cell_edge_of_0.1", "CELL 0.71 10 0.1 10 90 90 90\n" + zerr + end, ""},
      {"cell_flat_angles", "CELL 0.71 10 10 10 120 120 120\n", "BAD CELL"},
      {"cell_nearly_flat_angles", "CELL 0.71 10 10 10 119 119 119\n" + zerr + end, ""},
      {"cell_straight_angle", "CELL 0.71 10 10 10 90 90 180\n", "BAD CELL"},
      {"cell_angles_that_cannot_meet", "CELL 0.71 10 10 10 60 60 150\n", "BAD CELL"},
      // ZERR.
      {"zerr_small_z", "CELL 0.71 10 10 10 90 90 90\nZERR 0.005\n", "PARAMETER OUT OF RANGE"},
      {"zerr_without_numbers", "CELL 0.71 10 10 10 90 90 90\nZERR\n", "PARAMETER OUT OF RANGE"},
      // LATT.
      {"latt_zero", with_cell("LATT 0\n"), "PARAMETER OUT OF RANGE"},
      {"latt_without_number", with_cell("LATT\n"), "PARAMETER OUT OF RANGE"},
      {"latt_8", with_cell("LATT 8\n"), "PARAMETER OUT OF RANGE"},
      {"latt_minus_8", with_cell("LATT -8\n"), "PARAMETER OUT OF RANGE"},
      {"latt_7.4_is_c", with_cell("LATT 7.4\n" + end), ""},
      {"latt_7.5_rounds_to_8", with_cell("LATT 7.5\n"), "PARAMETER OUT OF RANGE"},
      // SYMM and the consistency of the operators with the lattice.
      {"symm_two_rows", with_cell("SYMM X,Y\n"), "BAD SYMMETRY OPERATOR"},
      {"symm_divisor_7", with_cell("SYMM X,Y,Z+1/7\n"), "BAD SYMMETRY OPERATOR"},
      {"symm_singular", with_cell("LATT -1\nSYMM X,X,Z\n" + end), "BAD SYMMETRY OPERATOR"},
      {"symm_determinant_2", with_cell("LATT -1\nSYMM 2X,Y,Z\n" + end), "BAD SYMMETRY OPERATOR"},
      {"symm_inversion_with_centrosymmetric_latt", with_cell("LATT 1\nSYMM -X,-Y,-Z\n" + end),
       "INCONSISTENT LATT/SYMM"},
      {"symm_inversion_with_noncentrosymmetric_latt", with_cell("LATT -1\nSYMM -X,-Y,-Z\n" + end), ""},
      {"symm_identity_repeated", with_cell("LATT -1\nSYMM X,Y,Z\n" + end), "INCONSISTENT LATT/SYMM"},
      {"symm_repeated", with_cell("SYMM -X,1/2+Y,-Z\nSYMM -X,0.5+Y,-Z\n" + end), "INCONSISTENT LATT/SYMM"},
      {"symm_equal_to_identity_times_c_centring", with_cell("LATT -7\nSYMM 1/2+X,1/2+Y,Z\n" + end),
       "INCONSISTENT LATT/SYMM"},
      {"symm_p212121", with_cell("LATT -1\nSYMM 0.5-X,-Y,0.5+Z\nSYMM -X,0.5+Y,0.5-Z\nSYMM 0.5+X,0.5-Y,-Z\n" + end), ""},
      {"symm_r_3bar_m", with_cell("LATT 3\nSYMM -Y,X-Y,Z\nSYMM -X+Y,-X,Z\nSYMM Y,X,-Z\nSYMM X-Y,-Y,-Z\nSYMM -X,-X+Y,-Z\n" + end), ""},
      {"symm_fills_a", with_cell(many_symm_lines(1700)), "ARRAY A TOO SMALL - INCREASE -a SETTING"},
      // EQIV.
      {"eqiv_without_code", with_cell(end + "EQIV 1 X,Y,Z\n"), "EQIV MUST BE FOLLOWED BY $n THEN SYMMETRY OPERATOR"},
      {"eqiv_code_not_a_number", with_cell(end + "EQIV $A X,Y,Z\n"), "EQIV MUST BE FOLLOWED BY $n THEN SYMMETRY OPERATOR"},
      {"eqiv_alone", with_cell(end + "EQIV\n"), "EQIV MUST BE FOLLOWED BY $n THEN SYMMETRY OPERATOR"},
      {"eqiv_code_0", with_cell(end + "EQIV $0 X,Y,Z\n"), "EQIV $CODE MUST BE POSITIVE AND LESS THAN 1000"},
      {"eqiv_code_1000", with_cell(end + "EQIV $1000 X,Y,Z\n"), "EQIV $CODE MUST BE POSITIVE AND LESS THAN 1000"},
      {"eqiv_code_999", with_cell(end + "EQIV $999 -X,-Y,-Z\n"), ""},
      {"eqiv_twice", with_cell(end + "EQIV $1 -X,-Y,-Z\nEQIV $1 X,Y,-Z\n"), "EQIV $CODE ALREADY DEFINED"},
      {"eqiv_bad_determinant", with_cell(end + "EQIV $1 2X,Y,Z\n"), "BAD SYMMETRY OPERATOR"},
      {"eqiv_two_rows", with_cell(end + "EQIV $1 X,Y\n"), "BAD SYMMETRY OPERATOR"},
      // Twelve operator words reach the instruction list also when the line arrays are 8 long.
      {"eqiv_with_short_line_arrays", with_cell(end + "EQIV $2 -X+1,Y-1/2,-Z\n"), "", 8},
  };
}

class CrystalInstructionOutcome : public ::testing::TestWithParam<RefusalCase> {};

// An empty message means the input must read to its end; otherwise reading must stop with that
// message.
TEST_P(CrystalInstructionOutcome, reads_or_stops_with_the_message) {
  const RefusalCase& c = GetParam();
  expect_read_outcome(c.ins, c.message, {}, c.refl_block_length);
}

// Names come from the case. Dots are turned into underscores because gtest test names take only
// letters, digits and underscores, as in cell_edge_of_0.1.
INSTANTIATE_TEST_SUITE_P(Crystal, CrystalInstructionOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) if (c == '.') c = '_';
                           return name;
                         });

// Z goes to its own word, and the six uncertainties a, b, c, alpha, beta, gamma follow in order
// from kCellSu.
TEST(CrystalInstructions, zerr_stores_z_and_cell_uncertainties) {
  ReaderHarness h;
  if (!read_cleanly(h, "CELL 0.71 10 10 10 90 90 90\nZERR 4 0.001 0.002 0.003 0.01 0.02 0.03\n" + std::string(kContents))) return;
  const float expected[7] = {4, 0.001f, 0.002f, 0.003f, 0.01f, 0.02f, 0.03f};
  EXPECT_EQ(h.a(kFormulaUnitsZ), expected[0]);
  // The offset k−1 is needed because expected[0] is Z and not an uncertainty.
  for (int k = 1; k < 7; ++k) EXPECT_FLOAT_EQ(h.a(kCellSu + k - 1), expected[k]) << k;
}

using Vector = std::array<float, 3>;

// The centring translations of each lattice type, after the origin.
const std::vector<Vector>& centring_of(int latt_type) {
  // Half, one third and two thirds, the only fractions the centring vectors use.
  constexpr float h = 0.5f, t = 1.0f / 3.0f, tt = 2.0f / 3.0f;
  // Indexed by |LATT|. Row 0 is empty so that each row number equals its lattice type, from 1 to
  // 7.
  static const std::vector<std::vector<Vector>> table = {
      {},
      {{0, 0, 0}},                                          // P
      {{0, 0, 0}, {h, h, h}},                               // I
      {{0, 0, 0}, {tt, t, t}, {t, tt, tt}},                 // R
      {{0, 0, 0}, {0, h, h}, {h, 0, h}, {h, h, 0}},         // F
      {{0, 0, 0}, {0, h, h}},                               // A
      {{0, 0, 0}, {h, 0, h}},                               // B
      {{0, 0, 0}, {h, h, 0}},                               // C
  };
  // Only types 1..7 are meaningful; there is no bounds check.
  return table[static_cast<std::size_t>(latt_type)];
}

// The lattice list after reading: the +1 entries of all vectors, then (centrosymmetric) the -1.
void expect_lattice_list(ReaderHarness& h, int latt_type, bool centrosymmetric) {
  const RunState& rs = run_state;
  const std::vector<Vector>& vectors = centring_of(latt_type);
  // F, centrosymmetric: 4 vectors × 2 = 8 entries. C, noncentrosymmetric: 2 entries.
  const Word count = static_cast<Word>(vectors.size()) * (centrosymmetric ? 2 : 1);
  ASSERT_EQ(lattice_entry_count(rs.symop_last, rs.latt_last), count);
  EXPECT_EQ(h.a(kLattMultiplicity), static_cast<float>(count));
  // The flag is 0 for a centrosymmetric lattice and 1 otherwise.
  EXPECT_EQ(h.a(kNoncentroFlag), centrosymmetric ? 0.0f : 1.0f);
  // The scattering types follow the list directly.
  EXPECT_EQ(rs.sfac_last, rs.latt_last + kLattWords);
  // The layout chain is lattice list, then scattering types, then atoms. With no atoms, the atom
  // end sits where the scattering types end.
  EXPECT_EQ(rs.atom_last + kAtomWords, rs.sfac_last + kSfacWords);  // the (empty) atom list follows
  // as_const selects the const overload, so the views can only read.
  const auto entries = lattice_entries(std::as_const(h.work_array()), rs);
  // Entries are numbered from 1.
  Word e = 1;
  for (float sign : {1.0f, -1.0f}) {
    // The −1 half exists only for a centrosymmetric lattice.
    if (sign < 0 && !centrosymmetric) break;
    for (const Vector& v : vectors) {
      const LattView entry = entries[e];
      EXPECT_EQ(entry.sign(), sign) << "entry " << e;
      for (int i = 1; i <= 3; ++i) EXPECT_NEAR(entry.translation(i), v[i - 1], 1e-5f) << "entry " << e;
      ++e;
    }
  }
}

// Covers all fourteen LATT values, ±1 to ±7.
TEST(CrystalInstructions, latt_builds_the_lattice_list_at_the_first_sfac) {
  for (int type = 1; type <= 7; ++type) {
    for (int sign : {1, -1}) {
      SCOPED_TRACE(::testing::Message() << "LATT " << sign * type);
      ReaderHarness h;
      if (!read_cleanly(h, with_cell("LATT " + std::to_string(sign * type) + "\n" + kContents))) continue;
      expect_lattice_list(h, type, sign > 0);
    }
  }
}

// An F lattice has more centring words than line arrays of 8 words hold.
TEST(CrystalInstructions, lattice_list_is_built_with_short_line_arrays) {
  const std::string ins = with_cell("LATT 4\n" + std::string(kContents));
  // expect_read_outcome reports failures into the current test. Comparing the part count before
  // and after tells whether it failed.
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  const int parts_before = result->total_part_count();
  expect_read_outcome(ins, "", {}, 8);
  // A failed read would only add noise to the list checks, so they are skipped.
  if (result->total_part_count() != parts_before) return;
  ReaderHarness h;
  h.read(ins, {}, 8);
  // F, centrosymmetric: 4 vectors × 2 = 8 entries, which is more than one 8-word line array holds.
  expect_lattice_list(h, 4, true);
}

TEST(CrystalInstructions, latt_after_latt_1_takes_the_new_type_and_keeps_noncentrosymmetry) {
  {
    ReaderHarness h;
    // The second LATT replaces the type, and its positive sign keeps the lattice centrosymmetric.
    if (read_cleanly(h, with_cell("LATT 1\nLATT 2\n" + std::string(kContents)))) expect_lattice_list(h, 2, true);
  }
  {
    ReaderHarness h;
    // Once LATT −1 is given, a later positive LATT does not make the lattice centrosymmetric
    // again.
    if (read_cleanly(h, with_cell("LATT -1\nLATT 2\n" + std::string(kContents)))) expect_lattice_list(h, 2, false);
  }
  {
    ReaderHarness h;  // no LATT: P, centrosymmetric
    if (read_cleanly(h, with_cell(kContents))) expect_lattice_list(h, 1, true);
  }
}

// The identity is always the first record, at kFirstSymop. Each SYMM appends a record after it.
TEST(CrystalInstructions, symm_appends_operator_records_after_the_identity) {
  ReaderHarness h;
  // Spaces after commas and both 1/2 and 0.5 must be accepted.
  if (!read_cleanly(h, with_cell("LATT -1\nSYMM -X, 1/2+Y, -Z\nSYMM 0.5-X,-Y,0.5+Z\n" + std::string(kContents)))) return;
  const RunState& rs = run_state;
  ASSERT_EQ(symop_count(rs.symop_last), 3);
  // symop_last is the start of the last record: two SYMM lines put it two records after the
  // identity.
  EXPECT_EQ(rs.symop_last, kFirstSymop + 2 * kSymopWords);
  struct Expected {
    std::array<float, 9> rotation;
    std::array<float, 3> translation;
  };
  // Rotations are row-major, with element (i,j) at 3(i−1)+(j−1). For example, −X, 1/2+Y, −Z gives
  // diag(−1, 1, −1) and translation (0, 0.5, 0).
  const Expected ops[3] = {{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}},
                           {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0}},
                           {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0.5f, 0, 0.5f}}};
  for (int n = 0; n < 3; ++n) {
    SymopView op(h.work_array(), kFirstSymop + n * kSymopWords);
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) EXPECT_EQ(op.rotation(i, j), ops[n].rotation[3 * (i - 1) + (j - 1)]) << n << i << j;
      EXPECT_EQ(op.translation(i), ops[n].translation[i - 1]) << n << i;
    }
  }
}

TEST(CrystalInstructions, eqiv_fills_its_slot_with_the_operator_and_its_code) {
  ReaderHarness h;
  // Lowercase is accepted, and the EQIV lines come after SFAC and UNIT.
  if (!read_cleanly(h, with_cell(std::string(kContents) + "EQIV $2 -x+1, y-1/2, -z\nEQIV $17 z,x,y\n"))) return;
  float two = 0.0f, seventeen = 0.0f;
  // A slot's code word holds the interned value of its $ name, so the expected values come from
  // the same interning.
  two = intern_name("$2");
  seventeen = intern_name("$17");
  const AuxRecord& aux = h.aux_record();
  const ConstEqivSlotView slot2(aux, 2);
  // Nine rotation words, then three translation words. −x+1 gives row (−1, 0, 0) and t1 = 1, kept
  // unreduced; y−1/2 gives t2 = −0.5.
  const float expected2[12] = {-1, 0, 0, 0, 1, 0, 0, 0, -1, 1, -0.5f, 0};
  for (int k = 1; k <= 12; ++k) EXPECT_EQ(slot2.operator_word(k), expected2[k - 1]) << k;
  EXPECT_EQ(slot2.code_ref(), two);
  const ConstEqivSlotView slot17(aux, 17);
  // z,x,y permutes the axes: row 1 takes z, row 2 takes x, row 3 takes y, and there is no
  // translation.
  const float expected17[12] = {0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0};
  for (int k = 1; k <= 12; ++k) EXPECT_EQ(slot17.operator_word(k), expected17[k - 1]) << k;
  EXPECT_EQ(slot17.code_ref(), seventeen);
  // The slots around them stay free.
  EXPECT_EQ(ConstEqivSlotView(aux, 1).code_ref(), 0.0f);
  EXPECT_EQ(ConstEqivSlotView(aux, 3).code_ref(), 0.0f);
}

// The published cell volume, F(000) and density of each reference job, and the symmetry its
// instruction file gives.
TEST(CrystalInstructions, reference_jobs_derive_their_published_cell_quantities) {
  // The reference jobs live under the shared data directory. The test is skipped when that
  // directory is missing.
  const std::filesystem::path jobs = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs";
  if (!std::filesystem::is_directory(jobs)) GTEST_SKIP() << "no reference jobs at " << jobs;
  struct JobCase {
    const char* job;
    double volume, f000, density;  // published
    int operators, lattice_entries;
  };
  // Operator counts include the identity: P21 gives 2 and P212121 gives 4. P−1 is P
  // centrosymmetric, with 1 operator and 2 lattice entries.
  const JobCase cases[] = {
      {"sucrose", 704.3, 364, 1.614, 2, 1},   // P21
      {"amine", 854.8, 324, 1.171, 1, 2},     // P-1
      {"disorder", 1788.61, 688, 1.186, 4, 1},  // P212121
  };
  // " V =      704.30     F(000) =     364.0     Mu =   0.14 mm-1      Cell Wt =      684.59    Rho =  1.614"
  const std::regex line(R"( V = +([0-9.]+) +F\(000\) = +([0-9.]+) +Mu = +([0-9.]+) mm-1 +Cell Wt = +([0-9.]+) +Rho = +([0-9.]+))");
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.job);
    ReaderHarness h;
    if (!read_cleanly(h, testing::read_file(jobs / c.job / (std::string(c.job) + ".ins")))) continue;
    EXPECT_EQ(symop_count(run_state.symop_last), c.operators);
    EXPECT_EQ(h.a(kLattMultiplicity), static_cast<float>(c.lattice_entries));
    // 0.05 absolute plus a small relative part covers the two decimals of the published volume.
    EXPECT_NEAR(h.a(kCellVolume), c.volume, 0.05 + 1e-5 * c.volume);
    EXPECT_NEAR(h.a(kF000), c.f000, 1e-3);
    EXPECT_NEAR(h.a(kDensityCalc), c.density, 0.0005);
    std::smatch m;
    const std::string listing = h.listing();
    ASSERT_TRUE(std::regex_search(listing, m, line)) << listing;
    EXPECT_NEAR(std::stod(m[1]), c.volume, 0.05 + 1e-5 * c.volume);
    // F(000) is printed with one decimal and must equal the published integer exactly.
    EXPECT_EQ(std::stod(m[2]), c.f000);
    EXPECT_NEAR(std::stod(m[5]), c.density, 0.0005);
  }
}

}  // namespace
}  // namespace kramol
