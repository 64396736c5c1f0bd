// Least-squares planes: the equation line with its collapsed blanks, the sign normalised so that
// d >= 0, the angle to the previous plane with and without s.u.s, the deviations with their flags
// and the r.m.s. of the defining atoms only; a note in place of a plane that its atoms do not define.
#include <gtest/gtest.h>

#include "core/layout/param_block.hpp"
#include "output/geometry_table_fixture.hpp"
#include "output/geometry_tables.hpp"
#include "core/layout/table_records.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::GeometryTableFixture;
using testing::Measure;

TEST(PlaneEquation, pieces_collapse_their_blanks_and_keep_two_between_them) {
  struct Case {
    const char* name;
    std::array<float, 4> coefficient, su;
    double r;
    std::string text;
  };
  const Case cases[] = {
      {"all s.u.s",
       {0.1234f, -0.5678f, 0.9012f, 1.2345f},
       {0.0005f, 0.0006f, 0.0007f, 0.0008f},
       0.0,
       "  0.1234 (0.0005) x -  0.5678 (0.0006) y +  0.9012 (0.0007) z =  1.2345 (0.0008) "},
      {"negative a, b without s.u.",
       {-12.1234f, 5.5678f, -1.0f, 2.0f},
       {0.0005f, -1.0f, -1.0f, -1.0f},
       0.0,
       " - 12.1234 (0.0005) x +  5.5678 y -  1.0000 z =  2.0000 "},
      // r widens each s.u.: sqrt(0.0003² + (0.001 x 0.4)²) = 0.0005.
      {"cell s.u. r",
       {0.4f, 0.0f, 0.0f, 0.0f},
       {0.0003f, 0.0f, 0.0f, 0.0f},
       0.001,
       "  0.4000 (0.0005) x +  0.0000 (0.0000) y +  0.0000 (0.0000) z =  0.0000 (0.0000) "},
  };
  for (const Case& c : cases) EXPECT_EQ(plane_equation_text(c.coefficient, c.su, c.r), c.text) << c.name;
}

class PlaneTables : public GeometryTableFixture {
 protected:
  // Four atoms in the 10 A cubic cell, whose orthogonalisation is 10 on the diagonal.
  void model() {
    build({{"C"}}, {{"C1"}, {"C2"}, {"C3"}, {"C4"}});
    open_restraints(false);
    for (Word w : {kOrthMatrix, kOrthMatrix + 3, kOrthMatrix + 5}) A.real(w) = 10.0f;
  }
  std::vector<std::pair<Word, Measure>> deviations(const std::vector<Measure>& d) {
    std::vector<std::pair<Word, Measure>> out;
    for (std::size_t i = 0; i < d.size(); ++i) out.emplace_back(pointer(static_cast<int>(i) + 1), d[i]);
    return out;
  }
};

const std::vector<std::string> kHeading = {"", "", "",
                                           " Least-squares planes (x,y,z in crystal coordinates) and deviations from them",
                                           " (* indicates atom used to define plane)"};

TEST_F(PlaneTables, a_negative_constant_term_turns_every_sign_and_only_defining_atoms_enter_the_rms) {
  model();
  // -10 x = -3: the plane x = 0.3, stored with d < 0.
  mpla_record(3, {Measure{-10.0f, 0.01f}, Measure{0.0f, 0.0f}, Measure{0.0f, 0.0f}, Measure{-3.0f, 0.002f}},
              deviations({{-0.01f, 0.001f}, {0.02f, 0.002f}, {-0.01f, 0.001f}, {-1.5f, -1.0f}}));
  write_plane_tables(A);
  std::vector<std::string> expected = kHeading;
  for (const std::string& line :
       {std::string(""), std::string("  10.0000 (0.0100) x +  0.0000 (0.0000) y +  0.0000 (0.0000) z =  3.0000 (0.0020) "),
        std::string(""), std::string(" *  0.0100 (0.0010)  C1"), std::string(" * -0.0200 (0.0020)  C2"),
        std::string(" *  0.0100 (0.0010)  C3"), std::string("    1.5000  C4"), std::string(""),
        // sqrt((0.01² + 0.02² + 0.01²) / 3): C4 is listed but not fitted.
        std::string(" Rms deviation of fitted atoms =   0.0141"), std::string("")})
    expected.push_back(line);
  EXPECT_EQ(listing(), expected);
  // The normalised coefficients are stored back.
  MplaView plane(A, record_base(1));
  EXPECT_EQ(plane.coefficient(1), 10.0f);
  EXPECT_EQ(plane.coefficient(4), 3.0f);
}

// The second plane's angle line for planes x = 0.3 and (parallel, perpendicular, 45 degrees) a
// second one, with s.u.s on both planes or missing on one. With s.u.s of 0.01: T = 2e-6, so the
// s.u. is sqrt(4000 T / 0.2) = 0.200 for parallel planes and sqrt(4000 T / 1.2) = 0.082 at 90.
TEST_F(PlaneTables, the_angle_to_the_previous_plane_is_acute_with_an_approximate_su_when_both_have_them) {
  struct Case {
    const char* name;
    std::array<float, 3> normal;  // a, b, c of the second plane
    float su;                     // of its coefficients (-1: none)
    std::string line;
  };
  const Case cases[] = {
      {"parallel", {-10.0f, 0.0f, 0.0f}, 0.01f, " Angle to previous plane (with approximate esd) =  0.000 ( 0.200 )"},
      {"perpendicular", {0.0f, 10.0f, 0.0f}, 0.01f, " Angle to previous plane (with approximate esd) = 90.000 ( 0.082 )"},
      {"45 degrees, no s.u.", {7.0711f, 7.0711f, 0.0f}, -1.0f, " Angle to previous plane = 45.00"},
      {"135 degrees folds to 45", {-7.0711f, 7.0711f, 0.0f}, -1.0f, " Angle to previous plane = 45.00"},
  };
  for (const Case& c : cases) {
    SetUp();
    model();
    mpla_record(1, {Measure{10.0f, 0.01f}, Measure{0.0f, 0.01f}, Measure{0.0f, 0.01f}, Measure{3.0f, 0.01f}},
                deviations({{0.0f, -1.0f}}));
    mpla_record(1, {Measure{c.normal[0], c.su}, Measure{c.normal[1], c.su}, Measure{c.normal[2], c.su}, Measure{1.0f, c.su}},
                deviations({{0.0f, -1.0f}}));
    write_plane_tables(A);
    const std::vector<std::string> lines = listing();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name;
    TearDown();
  }
}

TEST_F(PlaneTables, a_plane_without_defining_atoms_has_no_rms_and_a_negative_count_is_not_listed) {
  model();
  mpla_record(-1, {Measure{10.0f, 0.01f}, Measure{}, Measure{}, Measure{3.0f, 0.01f}}, deviations({{0.1f, 0.01f}}));
  mpla_record(0, {Measure{10.0f, -1.0f}, Measure{0.0f, -1.0f}, Measure{0.0f, -1.0f}, Measure{3.0f, -1.0f}},
              deviations({{0.25f, -1.0f}}));
  write_plane_tables(A);
  std::vector<std::string> expected = kHeading;
  for (const char* line : {"", "  10.0000 x +  0.0000 y +  0.0000 z =  3.0000 ", "", "    0.2500  C1"}) expected.push_back(line);
  EXPECT_EQ(listing(), expected);
}

// The fit writes a unit normal; a record whose normal is still zero (fewer than three atoms, or all
// at one point) gets a note in place of its plane and is no previous plane for the next one.
TEST_F(PlaneTables, a_plane_the_atoms_do_not_define_gets_a_note_in_its_place) {
  model();
  mpla_record(2, {Measure{0.0f, -1.0f}, Measure{0.0f, -1.0f}, Measure{0.0f, -1.0f}, Measure{0.0f, -1.0f}},
              deviations({{0.0f, -1.0f}, {0.0f, -1.0f}}));
  mpla_record(1, {Measure{10.0f, 0.01f}, Measure{0.0f, 0.01f}, Measure{0.0f, 0.01f}, Measure{3.0f, 0.01f}},
              deviations({{0.0f, -1.0f}}));
  write_plane_tables(A);
  const std::string note = " ** No least-squares plane through C1 C2 (at least 3 atoms not all at one point are needed) **";
  std::vector<std::string> expected = kHeading;
  for (const std::string& line :
       {std::string(""), note, std::string(""), std::string(""),
        std::string("  10.0000 (0.0100) x +  0.0000 (0.0100) y +  0.0000 (0.0100) z =  3.0000 (0.0100) "),
        std::string(""), std::string(" *  0.0000  C1"), std::string(""),
        std::string(" Rms deviation of fitted atoms =   0.0000"), std::string("")})
    expected.push_back(line);
  EXPECT_EQ(listing(), expected);
  EXPECT_NE(console_.find(note), std::string::npos) << console_;
}

}  // namespace
}  // namespace kramol
