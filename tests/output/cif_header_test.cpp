// CIF header items: the Hill formula, crystal systems and space-group names, the symmetry loop and
// the cell with the volume s.u. of each lattice rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "output/cif_values.hpp"

#include "output/cif_fixture.hpp"

namespace kramol {
namespace {

using testing::CifFixture;
using testing::TypeSpec;

class CifHeader : public CifFixture {
 protected:
  // Builds the types with one atom of type 1, then sets Z and writes the header with group 0; the
  // result is the line after _chemical_formula_sum, or "" when that name is absent or is the last
  // line.
  std::string formula(const std::vector<TypeSpec>& types, float z) {
    build(types, {{"X1"}});
    A.real(kFormulaUnitsZ) = z;
    write_cif_header_items(cif, A, aux, 0);
    const auto all = lines();
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
      if (all[i] == "_chemical_formula_sum") return all[i + 1];
    return "";
  }
};

TEST_F(CifHeader, formula_in_hill_order) {
  struct Case {
    std::vector<TypeSpec> types;
    float z;
    const char* line;
  };
  // Counts are per cell and divided by Z: in the first case C 24/2 = 12, H 20/2 = 10, Cl 2, N 2
  // and O 1 written without a number; in the fourth, C 12+1 = 13 gives 6.50 and O 11/2 gives 5.50.
  const Case cases[] = {
      {{{"N", 4}, {"CL", 4}, {"O", 2}, {"H", 20}, {"C", 24}}, 2, " 'C12 H10 Cl2 N2 O' "},
      {{{"O", 3}, {"N", 2}, {"H", 4}}, 1, " 'H4 N2 O3' "},              // no carbon: alphabetical, H included
      {{{"C", 2}, {"FE", 0}, {"S", 1}}, 1, " 'C2 S' "},                // count 0 left out, count Z unnumbered
      {{{"C", 12}, {"H", 22}, {"O", 11}, {"C", 1}}, 2, " 'C6.50 H11 O5.50' "},  // two C types: one entry
      {{{"N", 1}, {"CL", 2}, {"N", 1}, {"C", 0}}, 1, " 'Cl2 N2' "},   // carbon absent: no Hill order
      {{{"C", 0}, {"H", 0}}, 1, " ?"},                                 // nothing in the cell
      {{{"C", 4398046511104.0f}}, 1, " 'C4398046511104' "},           // 2^42: wider than F12.2
  };
  for (const Case& c : cases) {
    // SetUp closes the units and resets A and the run state itself, so each case starts from an
    // empty CIF.
    SetUp();
    EXPECT_EQ(formula(c.types, c.z), c.line);
  }
}

// The two C types merge into one row and one formula entry, C 20+2 = 22, while O with count 0
// keeps its row but stays out of the formula.
TEST_F(CifHeader, one_atom_type_row_per_element_with_dispersion_that_never_runs_together) {
  build({{"C", 20, 0.0016f}, {"H", 23}, {"C", 2}, {"O", 0, 0.006f}}, {{"C1"}});
  // Fourth record, the O type; the nearest float to -12345.6 is about -12345.5996, which its row
  // shows.
  SfacView(A, first_sfac_record(run_state) + 3 * kSfacWords).fp() = -12345.6f;  // wider than F9.4
  write_cif_header_items(cif, A, aux, 0);
  const std::vector<std::string> all = lines();
  std::vector<std::string> rows;
  auto at = std::find(all.begin(), all.end(), " _atom_type_scat_source");
  // Rows run from the line after _atom_type_scat_source while lines begin with a blank and a
  // quote; lines naming International are dropped.
  for (++at; at != all.end() && at->starts_with(" '"); ++at)
    if (at->find("International") == std::string::npos) rows.push_back(*at);
  EXPECT_EQ(rows, (std::vector<std::string>{" 'C'  'C'   0.0000   0.0016", " 'H'  'H'   0.0000   0.0000",
                                            " 'O'  'O' -12345.5996   0.0060"}));
  EXPECT_NE(std::find(all.begin(), all.end(), " 'C22 H23' "), all.end());
}

TEST_F(CifHeader, space_group_items_and_symmetry_loop) {
  centrosymmetric();
  // With the second lattice entry, the loop holds the identity, this operator and then each
  // negated with its translation negated: '-x, -y, -z' and 'x, -y-1/2, z-1/2'.
  add_operator({-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0.5f, 0.5f});
  build({{"C"}}, {{"C1"}});
  write_cif_header_items(cif, A, aux, 14);
  EXPECT_EQ(item("_space_group_crystal_system"), "monoclinic");
  // The number is right-aligned to end in column 36, where the "?" of an unknown group stands.
  EXPECT_EQ(line_starting("_space_group_IT_number"), "_space_group_IT_number            14");
  EXPECT_EQ(item("_space_group_name_H-M_alt"), "'P 21/c'");
  EXPECT_EQ(item("_space_group_name_Hall"), "'-P 2ybc'");
  const auto all = lines();
  const auto loop = std::find(all.begin(), all.end(), " _space_group_symop_operation_xyz");
  ASSERT_NE(loop, all.end());
  EXPECT_EQ(std::vector<std::string>(loop + 1, loop + 5),
            (std::vector<std::string>{" 'x, y, z'", " '-x, y+1/2, -z+1/2'", " '-x, -y, -z'", " 'x, -y-1/2, z-1/2'"}));
}

TEST_F(CifHeader, an_unidentified_group_writes_question_marks_and_still_the_loop) {
  build({{"C"}}, {{"C1"}});
  write_cif_header_items(cif, A, aux, 0);
  EXPECT_EQ(line_starting("_space_group_IT_number"), "_space_group_IT_number             ?");  // column 36
  EXPECT_EQ(item("_space_group_name_H-M_alt"), "?");
  EXPECT_EQ(item("_space_group_crystal_system"), "?");
  EXPECT_EQ(line_starting(" 'x"), " 'x, y, z'");
}

TEST_F(CifHeader, crystal_systems_and_volume_rules_of_the_settings) {
  struct Case {
    int n;
    const char* system;
    double relative_variance;  // of the volume, for s.u.s sa = sb = sc = 0.001 A, angles 0.01 deg
  };
  // sa is the relative length s.u., 0.001 over the 10 A lengths; angle is alpha's s.u. of 0.01
  // degree in radians times cos(100 degrees), about -3.03e-5.
  const double sa = 0.001 / 10.0, angle = 0.0174533 * 0.01 * std::cos(0.0174533 * 100.0);
  // For the general rule the variance is 3e-8 + 9.2e-10, so the expected s.u. is 1000 times its
  // square root, about 0.176; the cubic rule gives 1000 sqrt(9e-8) = 0.3.
  const Case cases[] = {
      {242, "orthorhombic", 3 * sa * sa + angle * angle},  // P 21 2 21: the general rule
      {243, "trigonal", 4 * sa * sa + sa * sa},            // R 3 :H: a = b
      {146, "trigonal", 9 * sa * sa + 9 * angle * angle},  // R 3 :R: a = b = c, alpha = beta = gamma
      {225, "cubic", 9 * sa * sa},
  };
  for (const Case& c : cases) {
    SetUp();
    for (int i = 0; i < 3; ++i) A.real(kCellSu + i) = 0.001f;
    // Beta and gamma stay 90 from SetUp and get no s.u. here, so only the alpha term differs among
    // the angles.
    A.real(kCellAngles) = 100.0f;  // alpha: its cosine enters the angle terms
    A.real(kCellSu + 3) = 0.01f;
    A.real(kCellVolume) = 1000.0f;
    build({{"C"}}, {{"C1"}});
    write_cif_header_items(cif, A, aux, c.n);
    EXPECT_EQ(item("_space_group_crystal_system"), c.system) << c.n;
    const double su = 1000.0 * std::sqrt(c.relative_variance);
    const std::string expected = value_su_text(1000.0f, static_cast<float>(su), -1);
    EXPECT_EQ(item("_cell_volume"), expected) << c.n;
  }
}

TEST_F(CifHeader, right_angles_without_su_read_90_and_z_keeps_decimals_only_when_fractional) {
  A.real(kCellAngles + 1) = 102.982f;
  A.real(kCellSu + 4) = 0.009f;
  A.real(kCellAngles + 2) = 120.0f;
  A.real(kFormulaUnitsZ) = 0.5f;
  // 20 degrees Celsius reads as 293 K.
  A.real(kTempCelsius) = 20.0f;
  build({{"C"}}, {{"C1"}});
  write_cif_header_items(cif, A, aux, 0);
  // Alpha and gamma have no s.u. and print as bare integers; beta keeps its decimals with the s.u.
  // 0.009 shown as (9).
  EXPECT_EQ(item("_cell_angle_alpha"), "90");
  EXPECT_EQ(item("_cell_angle_beta"), "102.982(9)");
  EXPECT_EQ(item("_cell_angle_gamma"), "120");
  EXPECT_EQ(item("_cell_formula_units_Z"), "0.50");
  EXPECT_EQ(item("_cell_measurement_temperature"), "293(2)");
}

}  // namespace
}  // namespace kramol
