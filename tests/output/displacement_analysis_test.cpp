// Principal mean-square displacements: the principal values of orthogonal and oblique tensors,
// the split-atom positions (checked in a monoclinic cell against a tensor built from known
// principal axes), the listing filters by MORE and the count line.
#include <gtest/gtest.h>

#include <cmath>

#include "connectivity/connectivity_list.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "output/displacement_analysis.hpp"
#include "output/geometry_table_fixture.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::GeometryTableFixture;

using Matrix3 = std::array<std::array<double, 3>, 3>;

class DisplacementAnalysis : public GeometryTableFixture {
 protected:
  void cell(float a, float b, float c, float alpha, float beta, float gamma) {
    const float values[6] = {a, b, c, alpha, beta, gamma};
    for (int i = 0; i < 6; ++i) A.real(kCellParams + i) = values[i];
  }
};

struct PrincipalCase {
  const char* name;
  std::array<float, 6> u;  // U11 U22 U33 U23 U13 U12
  std::array<float, 3> values;
  std::array<float, 3> axis;  // of the largest value, up to its sign
};

TEST_F(DisplacementAnalysis, principal_values_in_an_orthogonal_cell_are_sorted_with_the_largest_axis) {
  const float r = std::sqrt(0.5f);
  const PrincipalCase cases[] = {
      {"diagonal", {0.02f, 0.05f, 0.03f, 0, 0, 0}, {0.05f, 0.03f, 0.02f}, {0, 1, 0}},
      {"diagonal already sorted", {0.09f, 0.04f, 0.01f, 0, 0, 0}, {0.09f, 0.04f, 0.01f}, {1, 0, 0}},
      {"largest last", {0.01f, 0.02f, 0.07f, 0, 0, 0}, {0.07f, 0.02f, 0.01f}, {0, 0, 1}},
      {"U12 couples x and y", {0.04f, 0.04f, 0.03f, 0, 0, 0.02f}, {0.06f, 0.03f, 0.02f}, {r, r, 0}},
      {"U23 couples y and z, negative", {0.01f, 0.05f, 0.05f, -0.03f, 0, 0}, {0.08f, 0.02f, 0.01f}, {0, r, -r}},
      {"not positive definite", {0.05f, 0.01f, 0.01f, 0.02f, 0, 0}, {0.05f, 0.03f, -0.01f}, {1, 0, 0}},
  };
  cell(10, 10, 10, 90, 90, 90);
  const TensorFrame frame = tensor_frame(A);
  for (const PrincipalCase& c : cases) {
    const PrincipalAxes axes = principal_axes(frame, c.u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(axes.value[i], c.values[i], 1e-6) << c.name;
    double dot = 0.0;
    for (std::size_t i = 0; i < 3; ++i) dot += axes.largest_axis[i] * c.axis[i];
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-5) << c.name;
  }
}

// Along a of a 10 A orthogonal cell: d = 0.5 sqrt(0.3 - 0.1) = 0.2236 A, 0.0224 in x.
TEST_F(DisplacementAnalysis, a_split_atom_is_listed_with_both_sites_at_any_more_level) {
  cell(10, 10, 10, 90, 90, 90);
  AtomSpec c1{"C1", 1, {0.5f, 0.25f, 0.125f}};
  c1.u = {0.3f, 0.1f, 0.1f, 0, 0, 0};
  build({{"C"}}, {c1});
  A.real(kMoreLevel) = 0.0f;
  list_principal_displacements(A);
  EXPECT_EQ(listing(), (std::vector<std::string>{
                           "", "", "", " Principal mean square atomic displacements U", "",
                           "   0.3000   0.1000   0.1000   C1    may be split into  0.5224  0.2500  0.1250  and  0.4776  "
                           "0.2500  0.1250",
                           " ",
                           " ** Warning:     1  atoms may be split and     0  atoms NPD **"}));
  EXPECT_EQ(console_, " ** Warning:     1  atoms may be split and     0  atoms NPD **\n");
}

// A monoclinic cell (beta = 110): the tensor is built from principal axes chosen in a Cartesian
// frame with X along a and Z along c*, converted to U on the reciprocal axes; the split offset
// must come back as the fractional form of 0.5 sqrt(s1 - s2) times the chosen axis.
TEST_F(DisplacementAnalysis, the_split_offset_of_an_oblique_cell_points_along_the_largest_axis) {
  const double a = 9.0, b = 11.0, c = 13.0, beta = 110.0 * std::acos(-1.0) / 180.0;
  cell(9, 11, 13, 90, 110, 90);
  // Fractional -> Cartesian (X along a, Z along c*).
  const Matrix3 m = {{{a, 0, c * std::cos(beta)}, {0, b, 0}, {0, 0, c * std::sin(beta)}}};
  const Matrix3 m_inverse = {{{1 / a, 0, -std::cos(beta) / (a * std::sin(beta))},
                              {0, 1 / b, 0},
                              {0, 0, 1 / (c * std::sin(beta))}}};
  const std::array<double, 3> reciprocal = {1 / (a * std::sin(beta)), 1 / b, 1 / (c * std::sin(beta))};
  // Principal axes: e1 in the a,c plane at 30 degrees to X, e2 = Y, e3 completes them.
  const double t = 30.0 * std::acos(-1.0) / 180.0;
  const std::array<std::array<double, 3>, 3> e = {{{std::cos(t), 0, std::sin(t)}, {0, 1, 0}, {-std::sin(t), 0, std::cos(t)}}};
  const std::array<double, 3> s = {0.45, 0.09, 0.05};
  Matrix3 cartesian{};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) cartesian[i][j] += s[k] * e[k][i] * e[k][j];
  // U = N⁻¹ M⁻¹ Ucart M⁻ᵀ N⁻¹.
  Matrix3 u{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0.0;
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) sum += m_inverse[i][p] * cartesian[p][q] * m_inverse[j][q];
      u[i][j] = sum / (reciprocal[i] * reciprocal[j]);
    }
  const std::array<float, 6> u6 = {static_cast<float>(u[0][0]), static_cast<float>(u[1][1]), static_cast<float>(u[2][2]),
                                   static_cast<float>(u[1][2]), static_cast<float>(u[0][2]), static_cast<float>(u[0][1])};

  const TensorFrame frame = tensor_frame(A);
  const PrincipalAxes axes = principal_axes(frame, u6);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(axes.value[i], s[i], 1e-5);
  const std::array<float, 3> offset = split_offset(frame, axes);
  const double d = 0.5 * std::sqrt(s[0] - s[1]);
  std::array<double, 3> expected{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) expected[i] += m_inverse[i][j] * d * e[0][j];
  // The eigenvector's sign is free: the two sites are the same pair either way.
  const double sign = offset[0] * expected[0] + offset[2] * expected[2] >= 0.0 ? 1.0 : -1.0;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(offset[i], sign * expected[i], 2e-6) << i;
  // The offset is 0.3 A long in the cell, not only in some Cartesian frame.
  std::array<double, 3> cart{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) cart[i] += m[i][j] * offset[static_cast<std::size_t>(j)];
  EXPECT_NEAR(std::sqrt(cart[0] * cart[0] + cart[1] * cart[1] + cart[2] * cart[2]), d, 1e-6);
}

// Which atoms each MORE level lists: NPD and split atoms always, ordinary anisotropic atoms from
// MORE 1 (either sign), isotropic atoms from MORE 3. The split limits count at equality.
TEST_F(DisplacementAnalysis, more_filters_the_ordinary_lines_and_never_the_warnings) {
  cell(10, 10, 10, 90, 90, 90);
  struct Level {
    float more;
    std::vector<std::string> listed;
  };
  const Level levels[] = {
      {0.0f, {"NPD", "SPLIT1", "SPLIT2"}},
      {1.0f, {"ANIS", "NPD", "SPLIT1", "SPLIT2", "NEAR"}},
      {-2.0f, {"ANIS", "NPD", "SPLIT1", "SPLIT2", "NEAR"}},
      {3.0f, {"ANIS", "ISO", "NPD", "BIGISO", "SPLIT1", "SPLIT2", "NEAR"}},
      {-3.0f, {"ANIS", "ISO", "NPD", "BIGISO", "SPLIT1", "SPLIT2", "NEAR"}},
  };
  auto anisotropic = [](const char* name, std::vector<float> u) {
    AtomSpec atom{name};
    atom.u = std::move(u);
    return atom;
  };
  AtomSpec iso{"ISO"}, npd{"NPD"}, big_iso{"BIGISO"};
  npd.u = {-0.01f};
  big_iso.u = {0.5f};  // isotropic: s1 = s2, never split
  const std::vector<AtomSpec> atoms = {
      anisotropic("ANIS", {0.03f, 0.02f, 0.01f, 0, 0, 0}), iso, npd, big_iso,
      anisotropic("SPLIT1", {0.5f, 0.2f, 0.1f, 0, 0, 0}),    // s1 = 2.5 s2 exactly
      anisotropic("SPLIT2", {0.2f, 0.05f, 0.05f, 0, 0, 0}),  // s1 = 0.2 exactly
      anisotropic("NEAR", {0.19f, 0.05f, 0.05f, 0, 0, 0}),   // s1 just below 0.2
  };
  for (const Level& level : levels) {
    SetUp();
    console_.clear();
    build({{"C"}}, atoms);
    A.real(kMoreLevel) = level.more;
    list_principal_displacements(A);
    std::vector<std::string> listed;
    for (const std::string& line : listing())
      if (line.size() > 27 && line[4] == '.') {
        const std::size_t from = line.find_first_not_of(' ', 27);
        listed.push_back(line.substr(from, line.find(' ', from) - from));
      }
    EXPECT_EQ(listed, level.listed) << "MORE " << level.more;
    EXPECT_EQ(console_, " ** Warning:     2  atoms may be split and     1  atoms NPD **\n");
    TearDown();
  }
}

TEST_F(DisplacementAnalysis, without_listed_atoms_there_is_no_heading_but_still_the_count_line) {
  cell(10, 10, 10, 90, 90, 90);
  build({{"C"}}, {{"C1"}});
  A.real(kMoreLevel) = 1.0f;  // the isotropic atom is not listed
  list_principal_displacements(A);
  EXPECT_EQ(listing(), (std::vector<std::string>{" ", "     0  atoms may be split and     0  atoms NPD"}));
  EXPECT_EQ(console_, "     0  atoms may be split and     0  atoms NPD\n");
}

// Residue-group sums for the residue table of the peak analysis: occupancy-weighted Ueq and
// anisotropy s3/s1, their extremes; an atom in no group adds nothing.
TEST_F(DisplacementAnalysis, atoms_of_a_residue_group_add_their_ueq_and_anisotropy) {
  cell(10, 10, 10, 90, 90, 90);
  AtomSpec aniso{"C1"}, iso{"O1"}, outside{"N1"};
  aniso.u = {0.04f, 0.02f, 0.01f, 0, 0, 0};  // Ueq 0.07/3, anisotropy 0.25
  iso.u = {0.05f};
  iso.sof = 0.5f;
  outside.u = {0.9f};
  build({{"C"}}, {aniso, iso, outside});
  constexpr Word kGroup = 7000;
  ResidueGroupView group(A, kGroup);
  group.anisotropy_min() = 1.0f;
  for (Word k : {1, 2}) A.real(residue_group_vector_word(k)) = static_cast<float>(kGroup) + kIntegerFraction;
  list_principal_displacements(A);
  EXPECT_FLOAT_EQ(group.word(kResidueGroupOccupancySum), 1.5f);
  EXPECT_FLOAT_EQ(group.word(kResidueGroupOccupancyUeqSum), 0.07f / 3.0f + 0.5f * 0.05f);
  EXPECT_FLOAT_EQ(group.word(kResidueGroupUeqMax), 0.05f);
  EXPECT_FLOAT_EQ(group.word(kResidueGroupOccupancyAnisotropySum), 0.25f + 0.5f);
  EXPECT_FLOAT_EQ(group.anisotropy_min(), 0.25f);
}

}  // namespace
}  // namespace kramol
