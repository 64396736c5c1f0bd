// Torsion-angle table: the windows of four atoms along a CONF chain, filtered by PART, by the
// record's limits on the central bond and the bond angles, and printed with or without s.u.
#include <gtest/gtest.h>

#include "output/geometry_table_fixture.hpp"
#include "output/geometry_tables.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::GeometryTableFixture;
using testing::Measure;

// A zigzag chain in the 10 A cubic cell: bonds of 1.5 A, bond angles of 109.5 degrees.
const std::vector<std::array<float, 3>> kZigzag = {
    {0.10f, 0.10f, 0.10f}, {0.25f, 0.10f, 0.10f}, {0.30f, 0.24142f, 0.10f}, {0.45f, 0.24142f, 0.10f},
    {0.50f, 0.38284f, 0.10f}};

class TorsionTable : public GeometryTableFixture {
 protected:
  // Atoms C1..C5 on the zigzag; atom `hydrogen` (1-based, 0 for none) is a riding H instead.
  void chain(int hydrogen = 0, int part1 = 0, int part2 = 0) {
    std::vector<AtomSpec> atoms;
    for (std::size_t i = 0; i < kZigzag.size(); ++i) {
      AtomSpec a{"C" + std::to_string(i + 1), 1, kZigzag[i]};
      if (static_cast<int>(i) + 1 == hydrogen) {
        a = {"H" + std::to_string(i + 1), 2, kZigzag[i]};
        a.afix = 43.0f;
      }
      atoms.push_back(a);
    }
    atoms[0].part = part1;
    atoms[3].part = part2;
    build({{"C"}, {"H"}}, atoms);
    open_restraints();
  }
  std::vector<Word> all_atoms() const { return {pointer(1), pointer(2), pointer(3), pointer(4), pointer(5)}; }
};

TEST_F(TorsionTable, a_chain_of_five_atoms_gives_two_torsions_in_chain_order) {
  chain();
  conf_record(1.9f, 170.0f, all_atoms(), {{180.0f, 0.2f}, {-179.8f, 0.31f}});
  write_torsion_table(A);
  EXPECT_EQ(listing_from(" Selected torsion angles", 4),
            (std::vector<std::string>{" Selected torsion angles", "", "   180.00 ( 0.20)  C1 - C2 - C3 - C4",
                                      "  -179.80 ( 0.31)  C2 - C3 - C4 - C5"}));
  EXPECT_EQ(loop_rows(" _geom_torsion_publ_flag"),
            (std::vector<std::string>{"C1 C2 C3 C4 180.0(2) . . . . ?", "C2 C3 C4 C5 -179.8(3) . . . . ?"}));
  EXPECT_EQ(lines().back(), " ");
}

TEST_F(TorsionTable, torsions_outside_the_record_limits_are_dropped_and_the_cif_gets_a_blank_line) {
  struct Case {
    const char* what;
    float max_bond, max_angle;
  };
  for (const Case& c : {Case{"central bond longer than the limit", 1.4f, 170.0f},
                        Case{"bond angle above the limit", 1.9f, 100.0f}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    chain();
    conf_record(c.max_bond, c.max_angle, all_atoms(), {{180.0f, 0.2f}, {-179.8f, 0.31f}});
    write_torsion_table(A);
    EXPECT_EQ(listing_from(" Selected torsion angles", 3), (std::vector<std::string>{" Selected torsion angles", ""}));
    EXPECT_EQ(lines(), (std::vector<std::string>{" "}));
    TearDown();
  }
}

TEST_F(TorsionTable, a_torsion_with_a_riding_hydrogen_has_no_su) {
  chain(4);
  conf_record(1.9f, 170.0f, {pointer(1), pointer(2), pointer(3), pointer(4)}, {{60.27f, 0.2f}});
  write_torsion_table(A);
  EXPECT_EQ(listing_from(" Selected torsion angles", 3).back(), "    60.27  C1 - C2 - C3 - H4");
  EXPECT_EQ(loop_rows(" _geom_torsion_publ_flag"), (std::vector<std::string>{"C1 C2 C3 H4 60.3 . . . . ?"}));
}

TEST_F(TorsionTable, atoms_of_parts_that_exclude_a_bond_or_that_coincide_drop_the_torsion) {
  chain(0, 1, 2);
  conf_record(1.9f, 170.0f, {pointer(1), pointer(2), pointer(3), pointer(4)}, {{180.0f, 0.2f}});
  // C2 twice: the bond angle at the second atom is not defined.
  conf_record(1.9f, 170.0f, {pointer(2), pointer(2), pointer(3), pointer(5)}, {{10.0f, 0.2f}});
  write_torsion_table(A);
  EXPECT_EQ(listing_from(" Selected torsion angles", 3), (std::vector<std::string>{" Selected torsion angles", ""}));
  EXPECT_TRUE(loop_rows(" _geom_torsion_publ_flag").empty());
}

}  // namespace
}  // namespace kramol
