// The PDB writer: WPDB 2 writes CRYST1, SCALE, ATOM, ANISOU, TER and END in their fixed columns;
// the records are parsed back and compared with values computed here from the cell.
#include "output/pdb_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/units.hpp"
#include "structure_factors/pass_model.hpp"
#include "output/result_file.hpp"

namespace kramol {
namespace {

using testing::PassModel;

constexpr double kPi = 3.14159265358979323846;
const double kBeta = 100.0 * kPi / 180.0;  // the fixture cell: 10, 11, 12 A, beta 100 degrees

// Columns first..last (1-based) of a record.
std::string cols(const std::string& line, std::size_t first, std::size_t last) {
  if (line.size() < first) return "";
  return line.substr(first - 1, std::min(last, line.size()) - first + 1);
}
double num(const std::string& line, std::size_t first, std::size_t last) { return std::stod(cols(line, first, last)); }

// Orthogonalisation of the fixture cell and its inverse, written out here.
std::array<double, 3> cartesian(double x, double y, double z) {
  return {10.0 * x + 12.0 * std::cos(kBeta) * z, 11.0 * y, 12.0 * std::sin(kBeta) * z};
}

std::vector<std::string> pdb_records(const std::string& atoms, const std::string& wpdb) {
  std::vector<std::string> records;
  PassModel m(std::string(testing::kPassCellHeader) + wpdb + "\nFVAR 1 0.6\n" + atoms + "HKLF 4\n");
  units().create(kUnitPdb, (m.dir() / "job.pdb").string());
  units().create(kUnitRes, (m.dir() / "job.res").string());
  write_result_file(m.ws, 1);
  units().close(kUnitPdb);
  units().close(kUnitRes);
  std::istringstream in(testing::read_file(m.dir() / "job.pdb"));
  for (std::string line; std::getline(in, line);) records.push_back(line);
  return records;
}

const std::string kAtoms =
    "RESI A:12 ALA\n"
    "C1 1 0.1 0.2 0.3 11 0.05\n"
    "CA1 1 0.2 0.25 0.3 11 0.02 0.03 0.04 0.005 -0.004 0.003\n"
    "PART 2\n"
    "O1 4 0.3 0.3 0.3 21 0.05\n"
    "PART 0\n"
    "H1 2 0.15 0.25 0.3 11 0.06\n"
    "RESI B:7 GLY\n"
    "N1 3 0.4 0.1 0.2 11 0.04\n";

TEST(PdbFile, wpdb2_writes_every_record_in_its_columns) {
  const auto r = pdb_records(kAtoms, "WPDB 2");
  ASSERT_EQ(r.size(), 12u) << ::testing::PrintToString(r);

  // CRYST1: cell and Z in their fields.
  EXPECT_EQ(cols(r[0], 1, 6), "CRYST1");
  EXPECT_DOUBLE_EQ(num(r[0], 7, 15), 10.0);
  EXPECT_DOUBLE_EQ(num(r[0], 16, 24), 11.0);
  EXPECT_DOUBLE_EQ(num(r[0], 25, 33), 12.0);
  EXPECT_DOUBLE_EQ(num(r[0], 48, 54), 90.0);
  EXPECT_DOUBLE_EQ(num(r[0], 41, 47), 100.0);
  EXPECT_EQ(std::stoi(cols(r[0], 68, 71)), 2);

  // SCALEn: the fractionalisation matrix, the inverse of the orthogonalisation.
  const double s[3][3] = {{0.1, 0.0, -std::cos(kBeta) / (10.0 * std::sin(kBeta))},
                          {0.0, 1.0 / 11.0, 0.0},
                          {0.0, 0.0, 1.0 / (12.0 * std::sin(kBeta))}};
  for (int i = 0; i < 3; ++i) {
    const std::string& line = r[static_cast<std::size_t>(1 + i)];
    EXPECT_EQ(cols(line, 1, 6), "SCALE" + std::to_string(i + 1));
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(num(line, 11 + 10 * static_cast<std::size_t>(j), 20 + 10 * static_cast<std::size_t>(j)), s[i][j], 1e-6);
    }
    EXPECT_NEAR(num(line, 46, 55), 0.0, 1e-6);
  }

  // ATOM C1: serial, name from column 14, residue ALA, chain A, number 12, B = 8 pi^2 U.
  const std::string& c1 = r[4];
  EXPECT_EQ(cols(c1, 1, 6), "ATOM  ");
  EXPECT_EQ(std::stoi(cols(c1, 7, 11)), 1);
  EXPECT_EQ(cols(c1, 13, 16), " C1 ");
  EXPECT_EQ(cols(c1, 17, 17), " ");
  EXPECT_EQ(cols(c1, 18, 20), "ALA");
  EXPECT_EQ(cols(c1, 22, 22), "A");
  EXPECT_EQ(cols(c1, 23, 26), "  12");
  const auto x = cartesian(0.1, 0.2, 0.3);
  EXPECT_NEAR(num(c1, 31, 38), x[0], 0.0005);
  EXPECT_NEAR(num(c1, 39, 46), x[1], 0.0005);
  EXPECT_NEAR(num(c1, 47, 54), x[2], 0.0005);
  EXPECT_DOUBLE_EQ(num(c1, 55, 60), 1.0);
  EXPECT_DOUBLE_EQ(num(c1, 61, 66), 3.95);
  EXPECT_EQ(cols(c1, 77, 78), " C");

  // ATOM and ANISOU of the anisotropic CA1 of type C: its first two letters are no element symbol
  // of its type, so it starts in column 14; the ANISOU integers are 10^4 U in the Cartesian frame.
  const std::string& ca = r[5];
  EXPECT_EQ(cols(ca, 13, 16), " CA1");
  const std::string& an = r[6];
  EXPECT_EQ(cols(an, 1, 6), "ANISOU");
  EXPECT_EQ(cols(an, 7, 27), cols(ca, 7, 27));
  EXPECT_EQ(cols(an, 77, 78), cols(ca, 77, 78));
  {
    // U in the reciprocal-axis basis to Cartesian: N U N^T, N = O diag(a*, b*, c*).
    const double as = 1.0 / (10.0 * std::sin(kBeta)), bs = 1.0 / 11.0, cs = 1.0 / (12.0 * std::sin(kBeta));
    const double o[3][3] = {{10.0, 0.0, 12.0 * std::cos(kBeta)}, {0.0, 11.0, 0.0}, {0.0, 0.0, 12.0 * std::sin(kBeta)}};
    const double n[3][3] = {{o[0][0] * as, o[0][1] * bs, o[0][2] * cs},
                            {o[1][0] * as, o[1][1] * bs, o[1][2] * cs},
                            {o[2][0] * as, o[2][1] * bs, o[2][2] * cs}};
    const double u[3][3] = {{0.02, 0.003, -0.004}, {0.003, 0.03, 0.005}, {-0.004, 0.005, 0.04}};
    double uc[3][3] = {};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 3; ++l) uc[i][j] += n[i][k] * u[k][l] * n[j][l];
    const double expected[6] = {uc[0][0], uc[1][1], uc[2][2], uc[0][1], uc[0][2], uc[1][2]};
    for (int k = 0; k < 6; ++k) {
      const std::size_t from = 29 + 7 * static_cast<std::size_t>(k);
      EXPECT_NEAR(std::stol(cols(an, from, from + 6)), 1.0e4 * expected[k], 0.51) << k;
    }
  }

  // O1 in PART 2: alternate location "B", occupancy from the free variable.
  const std::string& o1 = r[7];
  EXPECT_EQ(cols(o1, 17, 17), "B");
  EXPECT_DOUBLE_EQ(num(o1, 55, 60), 0.6);
  EXPECT_EQ(cols(o1, 77, 78), " O");

  // H1 is left out with a positive WPDB; chain A ends before N1 of chain B.
  EXPECT_EQ(cols(r[8], 1, 6), "TER   ");
  EXPECT_EQ(std::stoi(cols(r[8], 7, 11)), 4);
  EXPECT_EQ(cols(r[8], 18, 26), cols(o1, 18, 26));
  EXPECT_EQ(cols(r[9], 1, 6), "ATOM  ");
  EXPECT_EQ(std::stoi(cols(r[9], 7, 11)), 5);
  EXPECT_EQ(cols(r[9], 18, 26), "GLY B   7");
  EXPECT_EQ(cols(r[10], 1, 6), "TER   ");
  EXPECT_EQ(r[11], "END");
}

TEST(PdbFile, wpdb_sign_and_level_select_hydrogens_and_anisou) {
  const std::string atoms =
      "C1 1 0.1 0.2 0.3 11 0.02 0.03 0.04 0 0 0\n"
      "H1 2 0.15 0.25 0.3 11 0.06\n";
  auto count = [](const std::vector<std::string>& r, const std::string& kind) {
    int n = 0;
    for (const auto& line : r) n += line.rfind(kind, 0) == 0 ? 1 : 0;
    return n;
  };
  struct Case {
    const char* wpdb;
    int atoms, anisou;
  };
  for (const Case& c : {Case{"WPDB 1", 1, 0}, Case{"WPDB", 1, 1}, Case{"WPDB -1", 2, 0}, Case{"WPDB -2", 2, 1}}) {
    const auto r = pdb_records(atoms, c.wpdb);
    EXPECT_EQ(count(r, "ATOM  "), c.atoms) << c.wpdb;
    EXPECT_EQ(count(r, "ANISOU"), c.anisou) << c.wpdb;
    EXPECT_EQ(r.back(), "END") << c.wpdb;
  }
}

TEST(PdbFile, atoms_without_residue_read_zero) {
  const auto r = pdb_records("C1 1 0.1 0.2 0.3 11 0.05\n", "WPDB 1");
  ASSERT_EQ(r.size(), 6u) << ::testing::PrintToString(r);
  EXPECT_EQ(cols(r[4], 13, 26), " C1          0");
  EXPECT_EQ(r[5], "END");
}

TEST(PdbFile, an_orthogonal_cell_scales_by_the_edges) {
  PassModel m(std::string(testing::kPassCellHeader) + "WPDB 1\nFVAR 1\nS1 6 0.1 0.2 0.3 11 0.05\nHKLF 4\n");
  m.A().real(kCellAngles + 1) = 90.0f;
  m.A().real(kOrthMatrix + 2) = 0.0f;
  m.A().real(kOrthMatrix + 5) = 12.0f;
  const auto scale = pdb_scale_lines(m.A());
  EXPECT_EQ(scale[0], "SCALE1      0.100000  0.000000  0.000000       0.000000");
  EXPECT_EQ(scale[1], "SCALE2      0.000000  0.090909  0.000000       0.000000");
  EXPECT_EQ(scale[2], "SCALE3      0.000000  0.000000  0.083333       0.000000");
}

}  // namespace
}  // namespace kramol
