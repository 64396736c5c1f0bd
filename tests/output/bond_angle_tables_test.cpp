// Bond and angle tables: the listing block of each central atom (values, blanked s.u.s, the column
// line), and the CIF loops that write each bond once and leave out the angles that PART or a
// disordered methyl group exclude.
#include <gtest/gtest.h>

#include "output/geometry_table_fixture.hpp"
#include "output/geometry_tables.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::BondNeighbour;
using testing::GeometryTableFixture;
using testing::pad;

constexpr float kAfix43 = 43.0f;

class BondAngleTables : public GeometryTableFixture {};

TEST_F(BondAngleTables, a_riding_hydrogen_has_no_su_and_a_bond_listed_twice_is_written_once) {
  AtomSpec h{"H1", 2, {0.2f, 0.1f, 0.1f}};
  h.afix = kAfix43;
  build({{"C"}, {"H"}}, {{"C1"}, {"C2"}, h});
  open_restraints();
  bond_record(pointer(1), {{pointer(2), {1.5234f, 0.0012f}, {}},
                           {pointer(3), {0.95f, 0.0f}, {{120.0f, 0.0f}}}});
  bond_record(pointer(2), {{pointer(1), {1.5234f, 0.0012f}, {}}});
  write_bond_angle_tables(A);

  EXPECT_EQ(listing_from(" Bond lengths and angles", 10),
            (std::vector<std::string>{
                " Bond lengths and angles",
                "",
                " C1 -            Distance        Angles",
                " C2        1.5234 (0.0012) ",
                // AFIX 43: the X-H distance and the angles at H are fixed by the constraint.
                " H1        0.9500" + std::string(10, ' ') + " 120.00" + std::string(7, ' '),
                std::string(16, ' ') + pad(" C1", 16) + pad(" C2", 14),
                "",
                " C2 -            Distance        Angles",
                " C1        1.5234 (0.0012) ",
                std::string(16, ' ') + pad(" C2", 16),
            }));
  EXPECT_EQ(loop_rows(" _geom_bond_publ_flag"),
            (std::vector<std::string>{"C1 C2 1.5234(12) . ?", "C1 H1 0.9500 . ?"}));
  EXPECT_EQ(loop_rows(" _geom_angle_publ_flag"), (std::vector<std::string>{"C2 C1 H1 120.0 . . ?"}));
}

TEST_F(BondAngleTables, nine_neighbours_show_seven_angle_columns_and_the_column_line_names_the_first_seven) {
  std::vector<AtomSpec> atoms{{"C0"}};
  for (int i = 1; i <= 9; ++i) atoms.push_back({"C" + std::to_string(i)});
  build({{"C"}}, atoms);
  open_restraints(false);
  std::vector<BondNeighbour> neighbours;
  for (int k = 1; k <= 9; ++k) {
    BondNeighbour n{pointer(k + 1), {1.5f, 0.001f}, {}};
    for (int m = 1; m < k; ++m) n.angles.push_back({100.0f + static_cast<float>(m), 0.1f});
    neighbours.push_back(n);
  }
  bond_record(pointer(1), neighbours);
  write_bond_angle_tables(A);

  const auto block = listing_from(" C0 -            Distance        Angles", 11);
  ASSERT_EQ(block.size(), 11u);
  // 2 + 2 x 7 values: 7 columns each and 13 more.
  EXPECT_EQ(block[8].size(), 125u);
  EXPECT_EQ(block[9].size(), 125u);
  EXPECT_EQ(block[9].substr(0, 10), pad(" C9", 10));
  EXPECT_EQ(block[9].substr(111), " 107.00 (0.10)");
  std::string columns = std::string(16, ' ') + pad(" C0", 16);
  for (int j = 1; j <= 7; ++j) columns += pad(" C" + std::to_string(j), 14);
  EXPECT_EQ(block[10], columns);
  EXPECT_TRUE(lines().empty());  // without ACTA the CIF is not touched
}

TEST_F(BondAngleTables, a_straight_angle_fixed_by_symmetry_has_no_su) {
  build({{"C"}}, {{"C1"}, {"C2"}, {"C3"}, {"C4"}});
  open_restraints();
  bond_record(pointer(1), {{pointer(2), {1.2f, 0.002f}, {}},
                           {pointer(3), {1.2f, 0.002f}, {{180.0f, 0.005f}}},
                           {pointer(4), {1.2f, 0.002f}, {{179.5f, 0.005f}, {90.0f, 0.0004f}}}});
  write_bond_angle_tables(A);
  EXPECT_EQ(loop_rows(" _geom_angle_publ_flag"),
            (std::vector<std::string>{"C2 C1 C3 180.0 . . ?", "C2 C1 C4 179.500(5) . . ?", "C3 C1 C4 90.0 . . ?"}));
  const auto block = listing_from(" C1 -            Distance        Angles", 4);
  ASSERT_EQ(block.size(), 4u);
  EXPECT_EQ(block[2], " C3        1.2000 (0.0020)  180.00" + std::string(7, ' '));
}

TEST_F(BondAngleTables, bonds_to_images_carry_their_site_symmetry_and_are_written_from_the_first_atom) {
  centrosymmetric();
  build({{"C"}}, {{"C1", 1, {0.05f, 0.05f, 0.05f}}, {"C2", 1, {0.1f, 0.1f, 0.1f}}});
  open_restraints();
  const std::array<float, 9> inversion{-1, 0, 0, 0, -1, 0, 0, 0, -1};
  const Word c1_image = add_image(1, "$1", inversion, {0, 0, 0});
  const Word c2_image = add_image(2, "$2", inversion, {1, 1, 1});
  bond_record(pointer(1), {{c1_image, {1.73f, 0.003f}, {}}});
  bond_record(pointer(2), {{c1_image, {2.0f, 0.003f}, {}}, {c2_image, {2.1f, 0.003f}, {{99.0f, 0.2f}}}});
  write_bond_angle_tables(A);
  // C2...C1($1): the image's atom C1 precedes C2, so the C1 record would have it; C2...C2($2) is
  // written from C2.
  EXPECT_EQ(loop_rows(" _geom_bond_publ_flag"),
            (std::vector<std::string>{"C1 C1 1.730(3) 2 ?", "C2 C2 2.100(3) 2_666 ?"}));
  EXPECT_EQ(loop_rows(" _geom_angle_publ_flag"), (std::vector<std::string>{"C1 C2 C2 99.0(2) 2 2_666 ?"}));
  const auto block = listing_from(" C2 -            Distance        Angles", 3);
  ASSERT_EQ(block.size(), 3u);
  EXPECT_EQ(block[1], " C1_$1     2.0000 (0.0030) ");
}

TEST_F(BondAngleTables, angles_across_parts_and_between_the_halves_of_a_disordered_methyl_are_not_published) {
  std::vector<AtomSpec> atoms{{"C1"}};
  for (const char* name : {"H1A", "H1B", "H1C", "H1D", "H1E", "H1F"}) {
    AtomSpec h{name, 2};
    h.afix = 123.0f;  // AFIX 123: two staggered methyl halves of half occupancy
    atoms.push_back(h);
  }
  AtomSpec o1{"O1"}, o2{"O2"};
  o1.part = 1;
  o2.part = 2;
  atoms.push_back(o1);
  atoms.push_back(o2);
  build({{"C"}, {"H"}}, atoms);
  open_restraints();
  // C1 with H1A, H1B, H1D (1, 2 and 4 after it) and the two PARTs.
  bond_record(pointer(1), {{pointer(2), {0.98f, -1.0f}, {}},
                           {pointer(3), {0.98f, -1.0f}, {{109.5f, -1.0f}}},
                           {pointer(5), {0.98f, -1.0f}, {{109.5f, -1.0f}, {109.5f, -1.0f}}},
                           {pointer(8), {1.4f, 0.002f}, {{109.5f, -1.0f}, {109.5f, -1.0f}, {109.5f, -1.0f}}},
                           {pointer(9), {1.4f, 0.002f}, {{109.5f, -1.0f}, {109.5f, -1.0f}, {109.5f, -1.0f}, {60.0f, 0.1f}}}});
  write_bond_angle_tables(A);
  EXPECT_EQ(loop_rows(" _geom_angle_publ_flag"),
            (std::vector<std::string>{"H1A C1 H1B 109.5 . . ?", "H1A C1 O1 109.5 . . ?", "H1B C1 O1 109.5 . . ?",
                                      "H1D C1 O1 109.5 . . ?", "H1A C1 O2 109.5 . . ?", "H1B C1 O2 109.5 . . ?",
                                      "H1D C1 O2 109.5 . . ?"}));
}

// BOND $H adds hydrogen positions through symmetry whatever their PART. Such an image of a riding
// hydrogen atom ends a bond that no riding constraint fixes and carries no PART of its own: the
// bond keeps its s.u., and so do the angles with it, which are published as the bond is; an angle
// from the image to a later neighbour still judges the image by its atom.
TEST_F(BondAngleTables, an_image_of_a_riding_hydrogen_of_the_other_part_keeps_its_su_and_its_angles) {
  centrosymmetric();
  AtomSpec c3{"C3", 1, {0.1f, 0.1f, 0.1f}}, n1{"N1", 1, {0.2f, 0.1f, 0.1f}}, h3a{"H3A", 2, {0.1f, 0.2f, 0.1f}};
  AtomSpec h1d{"H1D", 2, {-0.05f, -0.05f, -0.05f}}, o2{"O2", 1, {0.1f, 0.1f, 0.2f}};
  c3.part = n1.part = h3a.part = 1;
  h3a.afix = 23.0f;
  h1d.part = o2.part = 2;
  h1d.afix = 137.0f;
  build({{"C"}, {"H"}}, {c3, n1, h3a, h1d, o2});
  open_restraints();
  const Word h1d_image = add_image(4, "$1", {-1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 0, 0});
  bond_record(pointer(1), {{pointer(2), {1.47f, 0.01f}, {}},
                           {pointer(3), {0.99f, 0.0f}, {{109.0f, 0.5f}}},
                           {h1d_image, {1.24f, 0.1f}, {{129.0f, 1.5f}, {24.1f, 0.8f}}},
                           {pointer(5), {1.3f, 0.02f}, {{100.0f, 1.0f}, {101.0f, 1.0f}, {102.0f, 1.0f}}}});
  write_bond_angle_tables(A);
  EXPECT_EQ(loop_rows(" _geom_bond_publ_flag"),
            (std::vector<std::string>{"C3 N1 1.470(10) . ?", "C3 H3A 0.9900 . ?", "C3 H1D 1.24(10) 2 ?", "C3 O2 1.30(2) . ?"}));
  // H3A rides (AFIX 23): its angles have no s.u.; O2 (PART 2) forms no angle with N1 and H3A
  // (PART 1), but one with the image of H1D, whose atom is of its own PART and rides.
  EXPECT_EQ(loop_rows(" _geom_angle_publ_flag"),
            (std::vector<std::string>{"N1 C3 H3A 109.0 . . ?", "N1 C3 H1D 129.0(15) . 2 ?", "H3A C3 H1D 24.1 . 2 ?",
                                      "H1D C3 O2 102.0 2 . ?"}));
}

}  // namespace
}  // namespace kramol
