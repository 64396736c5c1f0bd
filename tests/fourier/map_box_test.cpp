// Automatic map box: in P1 every box is the whole cell and the section axis is the one whose two
// in-plane edges, doubled, lie nearest the aimed spacing; in P-1 the inversion halves one axis and
// the best of the half cells is taken. Expected values worked by hand for a = 10, b = 12,
// c = 15 A (and 30, 35, 40 A), lambda = 0.71073 A and sin²(theta) max = 0.4 (aim T = 17.980).
#include <gtest/gtest.h>

#include <array>

#include "core/layout/param_block.hpp"
#include "fourier/map_box.hpp"
#include "fourier/map_fixture.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::MapWorkspace;

struct BoxCase {
  const char* name;
  std::array<double, 3> edges;
  bool centric;
  float axis, sections, section_step, first_start, second_start, first_step, second_step;
};

class MapBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(MapBox, chosen_from_the_symmetry_cell_and_resolution) {
  const BoxCase& c = GetParam();
  MapWorkspace m(2000, 100);
  m.set_cell(c.edges[0], c.edges[1], c.edges[2], 90.0, 90.0, 90.0);
  m.set_symmetry({kIdentity}, c.centric);
  WorkArray& A = m.A();
  A.real(kWavelength) = 0.71073f;
  A.real(kSin2MaxData) = 0.4f;
  A.real(kFmapCode) = 2.0f;
  choose_map_box(A);
  EXPECT_EQ(A.real(kFmapAxis), c.axis);
  EXPECT_EQ(A.real(kFmapSections), c.sections);
  EXPECT_NEAR(A.real(kGridSectionStep), c.section_step, 1e-4);
  // The box starts at 0 along the section axis: the sections begin one step before it.
  EXPECT_FLOAT_EQ(A.real(kGridSectionStart), -A.real(kGridSectionStep));
  EXPECT_EQ(A.real(kGridFirstAxisStart), c.first_start);
  EXPECT_EQ(A.real(kGridSecondAxisStart), c.second_start);
  EXPECT_EQ(A.real(kGridFirstAxisStep), c.first_step);
  EXPECT_EQ(A.real(kGridSecondAxisStep), c.second_step);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, MapBox,
    ::testing::Values(
        // Whole cell; sections along c, whose in-plane edges 2a = 20 and 2b = 24 score best.
        BoxCase{"p1", {10, 12, 15}, false, 3.0f, 87.0f, 100.0f / 84.0f, -2.0f, -2.0f, 2.0f, 2.0f},
        // Half cell along c; sections along b, rows along c (half, step 1) and a (step 2).
        BoxCase{"p1bar", {10, 12, 15}, true, 2.0f, 71.0f, 100.0f / 68.0f, -1.0f, -2.0f, 1.0f, 2.0f},
        // Doubled rows overshoot the aim by T or more: 103-point rows at step 1 over the whole cell.
        BoxCase{"p1_large_cell", {30, 35, 40}, false, 3.0f, -226.0f, 100.0f / 223.0f, -1.0f, -1.0f, 1.0f, 1.0f}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
