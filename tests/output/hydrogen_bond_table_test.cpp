// Hydrogen-bond table: the four HTAB records of a donor-acceptor pair, the plausibility test with
// its note, the s.u.s of riding hydrogen atoms, and the CIF row with the acceptor's site symmetry.
#include <gtest/gtest.h>

#include "output/geometry_table_fixture.hpp"
#include "output/geometry_tables.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::GeometryTableFixture;
using testing::Measure;

const std::string kHeading = " Specified hydrogen bonds (with esds except fixed and riding H)";
const std::string kColumns = "  D-H          H...A        D...A        <(DHA)";

class HydrogenBondTable : public GeometryTableFixture {
 protected:
  // O1-H1...O2($1) with O1 and H1 in PART `part`; H1 rides on O1 with AFIX `afix`.
  void donor_acceptor(float afix, int part, Measure angle) {
    centrosymmetric();
    AtomSpec o1{"O1", 1, {0.1f, 0.1f, 0.1f}}, h1{"H1", 2, {0.15f, 0.1f, 0.1f}}, o2{"O2", 1, {0.2f, 0.2f, 0.2f}};
    h1.afix = afix;
    o1.part = h1.part = part;
    build({{"O"}, {"H"}}, {o1, h1, o2});
    open_restraints();
    acceptor_ = add_image(3, "$1", {-1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 0, 0});
    rtab_record("4DHA", angle, {pointer(1), pointer(2), acceptor_});
    rtab_record("1DHA", {0.84f, 0.02f}, {pointer(1), pointer(2)});
    rtab_record("2DHA", {1.95f, 0.02f}, {pointer(2), acceptor_});
    rtab_record("3DHA", {2.786f, 0.003f}, {pointer(1), acceptor_});
  }
  Word acceptor_ = 0;
};

TEST_F(HydrogenBondTable, a_riding_hydrogen_keeps_only_the_su_of_donor_to_acceptor) {
  donor_acceptor(43.0f, 0, {167.9f, 0.1f});
  write_hydrogen_bond_table(A);
  std::string line(60, ' ');
  line.replace(2, 4, "0.84");
  line.replace(15, 4, "1.95");
  line.replace(28, 8, "2.786(3)");
  line.replace(41, 5, "167.9");
  line.replace(54, 6, "O1-H1...O2_$1");
  EXPECT_EQ(listing(), (std::vector<std::string>{"", "", kHeading, kColumns, line}));
  EXPECT_EQ(loop_rows(" _geom_hbond_publ_flag"), (std::vector<std::string>{"O1 H1 O2 0.84 1.95 2.786(3) 167.9 2 yes"}));
  EXPECT_EQ(lines()[1], " _geom_hbond_atom_site_label_D ");
  EXPECT_EQ(lines().back(), " ");
  // The s.u.s as printed are stored back: none for D-H, H...A and the angle.
  EXPECT_EQ(A.real(record_base(1) + 4), -1.0f);
  EXPECT_EQ(A.real(record_base(2) + 4), -1.0f);
  EXPECT_EQ(A.real(record_base(3) + 4), -1.0f);
  EXPECT_FLOAT_EQ(A.real(record_base(4) + 4), 0.003f);
}

TEST_F(HydrogenBondTable, a_freely_refined_hydrogen_in_a_part_keeps_its_sus_and_suffix) {
  donor_acceptor(0.0f, 1, {167.9f, 1.2f});
  write_hydrogen_bond_table(A);
  // Positive pointers: the PART suffix of a disordered donor is written.
  EXPECT_EQ(loop_rows(" _geom_hbond_publ_flag"),
            (std::vector<std::string>{"O1^a H1^a O2 0.84(2) 1.95(2) 2.786(3) 167.9(12) 2 yes"}));
}

TEST_F(HydrogenBondTable, an_implausible_angle_gives_a_note_after_the_headings) {
  donor_acceptor(43.0f, 0, {80.0f, 0.1f});
  write_hydrogen_bond_table(A);
  const std::string note = " ** No suitable H-bond found for O1...O2_$1 = 2.786(3) A **";
  EXPECT_EQ(listing(), (std::vector<std::string>{"", "", kHeading, kColumns, note}));
  EXPECT_EQ(console_, note + "\n");
  // CIF allows no loop without rows: the CIF gets only the blank line after the table.
  EXPECT_EQ(lines(), std::vector<std::string>{" "});
}

}  // namespace
}  // namespace kramol
