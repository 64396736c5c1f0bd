// Named geometry tables (RTAB): records grouped by name in the order of first occurrence, the kind
// line of each group, chiral volumes at atoms with exactly three heavy neighbours, centroid
// distances (D2CG) with their cut label list, and riding hydrogen atoms without s.u.
#include <gtest/gtest.h>

#include "core/layout/keyword_codes.hpp"
#include "output/geometry_table_fixture.hpp"
#include "output/geometry_tables.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::GeometryTableFixture;
using testing::Measure;

class NamedGeometryTables : public GeometryTableFixture {};

TEST_F(NamedGeometryTables, records_of_one_name_are_listed_together_and_then_relabelled) {
  AtomSpec h{"H4", 2};
  h.afix = 43.0f;
  build({{"C"}, {"H"}}, {{"C1"}, {"C2"}, {"C3"}, h});
  open_restraints();
  rtab_record("DIST", {1.5234f, 0.0012f}, {pointer(1), pointer(2)});
  rtab_record("ANG", {109.47f, 0.12f}, {pointer(1), pointer(2), pointer(3)});
  rtab_record("DIST", {0.95f, 0.01f}, {pointer(3), pointer(4)});
  rtab_record("4DHA", {150.0f, 1.0f}, {pointer(1), pointer(4), pointer(3)});
  write_named_geometry_tables(A);
  EXPECT_EQ(listing(), (std::vector<std::string>{"", "", " Distance DIST  ", "    1.5234 (0.0012)  C1 - C2",
                                                 // The distance to a riding hydrogen has no s.u.
                                                 "    0.9500  C3 - H4", "", "", " Angle ANG   ",
                                                 "   109.47 ( 0.12)  C1 - C2 - C3"}));
  const float listed = restraint_type_word(kw::kFree);
  EXPECT_EQ(record_type(record_base(1)), listed);
  EXPECT_EQ(record_type(record_base(2)), listed);
  EXPECT_EQ(record_type(record_base(3)), listed);
  EXPECT_EQ(A.real(record_base(3) + 4), -1.0f);  // the s.u. word of the riding distance
  EXPECT_EQ(record_type(record_base(4)), restraint_type_word(kw::kRtab));  // left for the H-bond table
}

TEST_F(NamedGeometryTables, a_chiral_volume_needs_exactly_three_heavy_neighbours) {
  // C1 bonded to O3, N2, C4 and H5; C6 bonded to four heavy atoms.
  build({{"C"}, {"N"}, {"O"}, {"H"}},
        {{"C1"}, {"N2", 2}, {"O3", 3}, {"C4"}, {"H5", 4}, {"C6"}, {"C7"}, {"C8"}, {"C9"}, {"C10"}},
        {{3, 2, 4, 5}, {}, {}, {}, {}, {7, 8, 9, 10}});
  run_state.xray_h_sfac = run_state.first_h_sfac;
  open_restraints();
  rtab_record("CHIR", {2.5f, 0.01f}, {pointer(1)});
  rtab_record("CHIR", {2.5f, 0.01f}, {pointer(6)});
  write_named_geometry_tables(A);
  EXPECT_EQ(listing(), (std::vector<std::string>{"", "", " Chiral volume CHIR  ", "     2.50 ( 0.01)  C1  [ C4 N2 O3 ]"}));
}

TEST_F(NamedGeometryTables, a_centroid_group_of_fifteen_atoms_cuts_its_labels_but_not_its_centroid) {
  std::vector<AtomSpec> atoms{{"CENTRE", 1, {0.5f, 0.5f, 0.5f}}};
  for (int i = 1; i <= 14; ++i) atoms.push_back({"CA" + std::to_string(i), 1, {0.01f * static_cast<float>(i), 0.2f, 0.3f}});
  build({{"C"}}, atoms);
  open_restraints();
  std::vector<Word> group;
  for (int i = 1; i <= 15; ++i) group.push_back(pointer(i));
  rtab_record("D2CG", {3.2f, 0.002f}, group);
  write_named_geometry_tables(A);
  const auto out = listing();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3], " Distances from first atom to centroid of a group of atoms (D2CG) and x,y,z of centroid");
  // Labels until one ends in column 61 (CA12), then "..."; the centroid of all fourteen: x = 0.01 x 7.5.
  EXPECT_EQ(out[4], "    3.2000 (0.0020)  CENTRE - [ CA1 CA2 CA3 CA4 CA5 CA6 CA7 CA8 CA9 CA10 CA11 CA12 ... ]  0.07500  0.20000  0.30000");
}

}  // namespace
}  // namespace kramol
