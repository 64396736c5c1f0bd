// Idealised hydrogen positions: the geometry of every riding code, measured on the placed atoms
// with the cell of the fixture, the listing of the placement table and the error reports.
#include "constraints/hydrogen_placement.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "structure_factors/pass_model.hpp"

namespace kramol {
namespace {

using testing::PassModel;
using V = std::array<double, 3>;

// Pi is spelled out so the geometry checks need no platform constant.
constexpr double kPi = 3.14159265358979323846;
// Beta in radians, used by both conversions below.
constexpr double kBeta = 100.0 * kPi / 180.0;  // the cell of kPassCellHeader: 10, 11, 12 A, beta 100

// Small double-precision vector helpers, so the geometry of the placed atoms is measured apart
// from the code under test.
V sub(const V& a, const V& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V add(const V& a, const V& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
V mul(const V& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const V& a, const V& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V cross(const V& a, const V& b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double norm(const V& a) { return std::sqrt(dot(a, a)); }
// Scales by the reciprocal of the length, so a zero vector gives non-finite components.
V unit(const V& a) { return mul(a, 1.0 / norm(a)); }
double degrees(double r) { return r * 180.0 / kPi; }

// Orthogonalisation of the fixture cell, written out here: X = a x + c cos(beta) z, Y = b y,
// Z = c sin(beta) z.
V to_cartesian(const V& f) { return {10.0 * f[0] + 12.0 * std::cos(kBeta) * f[2], 11.0 * f[1], 12.0 * std::sin(kBeta) * f[2]}; }
// Inverts to_cartesian: z comes from Z alone, and the c cos(beta) z share is taken out of X before
// dividing by a; for example Cartesian (0, 0, 12 sin beta) gives z = 1 and x = -1.2 cos(beta).
V to_fractional(const V& c) {
  const double z = c[2] / (12.0 * std::sin(kBeta));
  return {(c[0] - 12.0 * std::cos(kBeta) * z) / 10.0, c[1] / 11.0, z};
}

// An atom line at Cartesian position `c` (isotropic, free coordinates).
std::string atom_at(const std::string& name, int sfac, const V& c, const std::string& u = "0.03") {
  const V f = to_fractional(c);
  char line[128];
  // Six decimals in fractional units keep the positions to about 1e-5 A; the occupancy is always
  // written as 11.
  std::snprintf(line, sizeof line, "%s %d %.6f %.6f %.6f 11 %s\n", name.c_str(), sfac, f[0], f[1], f[2], u.c_str());
  return line;
}

double angle(const V& a, const V& centre, const V& b) {
  // The angle comes from the arccosine of the dot product of the two unit bond vectors.
  return degrees(std::acos(dot(unit(sub(a, centre)), unit(sub(b, centre)))));
}
// Torsion a-b-c-d in degrees.
double torsion(const V& a, const V& b, const V& c, const V& d) {
  // The torsion is signed: atan2 of the normals of the planes a-b-c and b-c-d, projected on the
  // central bond, gives a value in -180 to 180 degrees.
  const V b1 = sub(b, a), b2 = sub(c, b), b3 = sub(d, c);
  const V n1 = cross(b1, b2), n2 = cross(b2, b3);
  return degrees(std::atan2(dot(cross(n1, n2), unit(b2)), dot(n1, n2)));
}
double torsion_difference(double a, double b) {
  // std::fmod keeps the sign of a - b, so the two corrections bring any difference into -180 to
  // 180; for example 170 and -170 give 340, then -20.
  double d = std::fmod(a - b, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d < -180.0) d += 360.0;
  return d;
}

// Reads the model (non-centrosymmetric P1), places the hydrogens of the first pass.
struct Placed {
  // Any extra instructions go after the cell header and before FVAR; the hydrogens are placed once
  // in the constructor, with argument 1, before any test looks at them.
  explicit Placed(const std::string& atoms, const std::string& extra = "")
      : model(std::string(testing::kPassCellHeader) + extra + "FVAR 1\n" + atoms + "HKLF 4\n") {
    idealize_hydrogens(model.ws, 1);
  }
  V at(const std::string& name) {
    // A missing name fails the expectation but still reads atom word 0, so later checks report
    // nonsense rather than crash.
    const Word q = model.atom(name);
    EXPECT_NE(q, 0) << name;
    const ConstAtomView atom(model.A(), q);
    // Fractional coordinates of the model are converted to Cartesian so distances and angles can
    // be measured directly.
    return to_cartesian({atom.x(), atom.y(), atom.z()});
  }
  double distance(const std::string& a, const std::string& b) { return norm(sub(at(a), at(b))); }
  PassModel model;
};

// Every test group is built around this pivot position; kT1 to kT4 point to the corners of a
// tetrahedron, about 109.47 degrees apart pairwise.
const V kX{4.0, 5.0, 6.0};
// Tetrahedral directions.
const V kT1 = unit({1, 1, 1}), kT2 = unit({1, -1, -1}), kT3 = unit({-1, 1, -1}), kT4 = unit({-1, -1, 1});
// Default bond length for neighbours built with bonded.
constexpr double kCC = 1.5;
constexpr double kTetrahedral = 109.4712;
// The tolerances allow for the single-precision coordinates and their six-decimal text form.
constexpr double kDistanceTolerance = 2e-4;  // A, with coordinates kept in single precision
constexpr double kAngleTolerance = 0.02;     // degrees

// A neighbour placed at `length` A from `from` along a unit direction.
V bonded(const V& from, const V& direction, double length = kCC) { return add(from, mul(direction, length)); }
// A rough starting position for a hydrogen whose position does not matter.
std::string h_near(const std::string& name, const V& pivot) { return atom_at(name, 2, add(pivot, {0.4, 0.3, 0.5}), "-1.2"); }

TEST(HydrogenPlacement, afix13_tertiary_hydrogen_opposite_three_neighbours) {
  // C2 to C4 take three tetrahedral corners, so the only direction left for the hydrogen is kT1.
  Placed p(atom_at("C1", 1, kX) + "AFIX 13\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, bonded(kX, kT2)) +
           atom_at("C3", 1, bonded(kX, kT3)) + atom_at("C4", 1, bonded(kX, kT4)));
  const V h = sub(p.at("H1"), p.at("C1"));
  EXPECT_NEAR(norm(h), 0.98, kDistanceTolerance);  // X-ray default of AFIX 13 at 20 C
  // A dot product of 1 with kT1 means the hydrogen points exactly away from the three neighbours.
  EXPECT_NEAR(dot(unit(h), kT1), 1.0, 1e-6);
}

TEST(HydrogenPlacement, afix23_secondary_pair_bisects_the_two_neighbours) {
  // The neighbours on kT3 and kT4 make a tetrahedral Y-X-Y angle, the case the half-angle formula
  // below is worked for.
  Placed p(atom_at("C1", 1, kX) + "AFIX 23\n" + h_near("H1A", kX) + h_near("H1B", kX) + "AFIX 0\n" +
           atom_at("C2", 1, bonded(kX, kT3)) + atom_at("C3", 1, bonded(kX, kT4)));
  EXPECT_NEAR(p.distance("H1A", "C1"), 0.97, kDistanceTolerance);
  EXPECT_NEAR(p.distance("H1B", "C1"), 0.97, kDistanceTolerance);
  // Y-X-Y tetrahedral: |u1 - u2|^2 = 8/3, half angle q = 1.0376 - 0.0349 x 8/3 rad.
  const double q = 1.0376 - 0.0349 * 8.0 / 3.0;
  // Worked out: q = 1.0376 - 0.0349 x 2.6667 = 0.9445 rad, so H-C-H is about 108.2 degrees.
  EXPECT_NEAR(angle(p.at("H1A"), p.at("C1"), p.at("H1B")), degrees(2.0 * q), kAngleTolerance);
  // Equal angles from each hydrogen to one neighbour, and from one hydrogen to both neighbours,
  // put the pair symmetric about the plane of C2, C1 and C3.
  for (const char* y : {"C2", "C3"}) {
    EXPECT_NEAR(angle(p.at("H1A"), p.at("C1"), p.at(y)), angle(p.at("H1B"), p.at("C1"), p.at(y)), kAngleTolerance);
  }
  EXPECT_NEAR(angle(p.at("H1A"), p.at("C1"), p.at("C2")), angle(p.at("H1A"), p.at("C1"), p.at("C3")), kAngleTolerance);
}

TEST(HydrogenPlacement, afix33_methyl_is_staggered_against_the_far_atom) {
  // C3 is bonded to C2 off the C1-C2 line, so it fixes the torsions that decide the staggering.
  const V c2 = bonded(kX, kT2), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
  Placed p(atom_at("C1", 1, kX) + "AFIX 33\n" + h_near("H1A", kX) + h_near("H1B", kX) + h_near("H1C", kX) +
           "AFIX 0\n" + atom_at("C2", 1, c2) + atom_at("C3", 1, c3));
  std::vector<double> found;
  for (const char* h : {"H1A", "H1B", "H1C"}) {
    EXPECT_NEAR(p.distance(h, "C1"), 0.96, kDistanceTolerance);
    EXPECT_NEAR(angle(p.at(h), p.at("C1"), p.at("C2")), kTetrahedral, kAngleTolerance);
    found.push_back(torsion(p.at(h), p.at("C1"), p.at("C2"), p.at("C3")));
  }
  // Staggered means one hydrogen trans to C3 at 180 degrees and the other two at plus and minus
  // 60, 120 degrees from each other.
  EXPECT_NEAR(std::fabs(found[0]), 180.0, kAngleTolerance);
  EXPECT_NEAR(std::fabs(torsion_difference(found[1], found[2])), 120.0, kAngleTolerance);
  EXPECT_NEAR(std::fabs(found[1]), 60.0, kAngleTolerance);
  EXPECT_NEAR(std::fabs(found[2]), 60.0, kAngleTolerance);
}

// Two staggered sets of three, turned 60 degrees against each other (disordered methyl).
TEST(HydrogenPlacement, afix123_two_methyl_sets_sixty_degrees_apart) {
  // The same chain as the single methyl test; six hydrogens ride on C1.
  const V c2 = bonded(kX, kT2), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
  std::string atoms = atom_at("C1", 1, kX) + "AFIX 123\n";
  const char* names[] = {"H1A", "H1B", "H1C", "H1D", "H1E", "H1F"};
  for (const char* h : names) atoms += h_near(h, kX);
  Placed p(atoms + "AFIX 0\n" + atom_at("C2", 1, c2) + atom_at("C3", 1, c3));
  std::vector<double> t;
  for (const char* h : names) {
    EXPECT_NEAR(p.distance(h, "C1"), 0.96, kDistanceTolerance);
    EXPECT_NEAR(angle(p.at(h), p.at("C1"), p.at("C2")), kTetrahedral, kAngleTolerance);
    t.push_back(std::fabs(torsion(p.at(h), p.at("C1"), p.at("C2"), p.at("C3"))));
  }
  // The first three give the staggered set 180, 60, 60; the second set, turned by 60 degrees,
  // gives 0, 120, 120 as absolute torsions.
  const std::vector<double> expected = {180.0, 60.0, 60.0, 0.0, 120.0, 120.0};
  for (std::size_t k = 0; k < t.size(); ++k) EXPECT_NEAR(t[k], expected[k], kAngleTolerance) << names[k];
}

// MORE 1 lists the table before the final pass only, MORE 2 before every pass, MORE 0 never.
TEST(HydrogenPlacement, more_level_selects_the_passes_that_list_the_table) {
  // A single carbon is enough here: the flag depends only on the MORE word and the two pass
  // numbers.
  PassModel m(std::string(testing::kPassCellHeader) + "FVAR 1\n" + atom_at("C1", 1, kX) + "HKLF 4\n");
  struct Case {
    float more;
    int pass, final_pass, flag;
  };
  // A flag of -1 means the table is listed and 0 means it is not; MORE -2 lists before a pass that
  // is not the final one, like MORE 2.
  for (const Case& c : {Case{1.0f, 1, 3, 0}, Case{1.0f, 3, 3, -1}, Case{2.0f, 1, 3, -1}, Case{-2.0f, 2, 3, -1},
                        Case{0.0f, 3, 3, 0}}) {
    m.A().real(kMoreLevel) = c.more;
    EXPECT_EQ(hydrogen_listing_flag(m.A(), c.pass, c.final_pass), c.flag) << c.more << " " << c.pass;
  }
}

TEST(HydrogenPlacement, afix43_aromatic_hydrogen_on_the_external_bisector) {
  // The two ring neighbours lie in the plane z = 6 at 0 and 120 degrees around C1, which leaves
  // 240 degrees as the external bisector.
  const V y1 = bonded(kX, unit({1, 0, 0}), 1.39), y2 = bonded(kX, unit({-0.5, 0.8660254, 0}), 1.39);
  Placed p(atom_at("C1", 1, kX) + "AFIX 43\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, y1) +
           atom_at("C3", 1, y2));
  EXPECT_NEAR(p.distance("H1", "C1"), 0.93, kDistanceTolerance);
  EXPECT_NEAR(angle(p.at("H1"), p.at("C1"), p.at("C2")), 120.0, kAngleTolerance);
  EXPECT_NEAR(angle(p.at("H1"), p.at("C1"), p.at("C3")), 120.0, kAngleTolerance);
  // Z is unchanged by the cell conversion only through the z coordinate, so equal Z means the
  // hydrogen stays in the ring plane.
  EXPECT_NEAR(p.at("H1")[2], kX[2], kDistanceTolerance);  // in the plane of the ring
}

// m = 8 and 14 keep the present rotation of the hydrogen about X-Y and put it at the tetrahedral
// angle; n = 8 keeps the present distance as well.
TEST(HydrogenPlacement, afix83_and_afix148_keep_the_present_rotation) {
  struct Case {
    const char* afix;
    double present_d;
    double expected_d;
  };
  // C3 fixes the torsion about the O1-C2 bond that the present hydrogen is measured against.
  const V c2 = bonded(kX, kT2), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
  // Present hydrogen: 100 degrees at O1, torsion about 70 degrees against C3.
  const V axis = unit(sub(c2, kX));
  // perp is perpendicular to the O1-C2 axis and to z, so present_dir lies 100 degrees from the
  // axis.
  const V perp = unit(cross(axis, {0, 0, 1}));
  const V present_dir = unit(add(mul(axis, std::cos(100.0 * kPi / 180.0)), mul(perp, std::sin(100.0 * kPi / 180.0))));
  // AFIX 83 and 147 reset the O-H distance from 0.9 to 0.82 A; AFIX 148 keeps the present 0.9 A.
  for (const Case& c : {Case{"AFIX 83", 0.9, 0.82}, Case{"AFIX 147", 0.9, 0.82}, Case{"AFIX 148", 0.9, 0.9}}) {
    SCOPED_TRACE(c.afix);
    const V h0 = bonded(kX, present_dir, c.present_d);
    Placed p(atom_at("O1", 4, kX) + c.afix + "\n" + atom_at("H1", 2, h0, "-1.5") + "AFIX 0\n" + atom_at("C2", 1, c2) +
             atom_at("C3", 1, c3));
    EXPECT_NEAR(p.distance("H1", "O1"), c.expected_d, kDistanceTolerance);
    EXPECT_NEAR(angle(p.at("H1"), p.at("O1"), p.at("C2")), kTetrahedral, kAngleTolerance);
    // The torsion of the hydrogen before placement is kept, while its angle at O1 is moved to
    // tetrahedral.
    EXPECT_NEAR(torsion(p.at("H1"), p.at("O1"), p.at("C2"), p.at("C3")), torsion(h0, kX, c2, c3), kAngleTolerance);
  }
}

TEST(HydrogenPlacement, afix93_terminal_pair_in_the_plane_of_the_far_atom) {
  // C1, C2 and C3 all lie in the plane z = 6, with C3 at 60 degrees from the C1-C2 line; the
  // terminal pair must stay in that plane.
  const V c2 = bonded(kX, unit({1, 0, 0}), 1.33), c3 = bonded(c2, unit({0.5, 0.8660254, 0}));
  Placed p(atom_at("C1", 1, kX) + "AFIX 93\n" + h_near("H1A", kX) + h_near("H1B", kX) + "AFIX 0\n" +
           atom_at("C2", 1, c2) + atom_at("C3", 1, c3));
  for (const char* h : {"H1A", "H1B"}) {
    EXPECT_NEAR(p.distance(h, "C1"), 0.93, kDistanceTolerance);
    EXPECT_NEAR(angle(p.at(h), p.at("C1"), p.at("C2")), 120.0, kAngleTolerance);
    EXPECT_NEAR(p.at(h)[2], kX[2], kDistanceTolerance);
  }
  EXPECT_NEAR(angle(p.at("H1A"), p.at("C1"), p.at("H1B")), 120.0, kAngleTolerance);
}

TEST(HydrogenPlacement, afix137_methyl_keeps_the_rotation_of_its_first_hydrogen) {
  const V c2 = bonded(kX, kT2), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
  // The first hydrogen starts at 1.02 A in an arbitrary direction; only its torsion about C1-C2
  // should survive placement.
  const V h0 = bonded(kX, unit({0.3, 0.9, 0.2}), 1.02);
  Placed p(atom_at("C1", 1, kX) + "AFIX 137\n" + atom_at("H1A", 2, h0, "-1.5") + h_near("H1B", kX) +
           h_near("H1C", kX) + "AFIX 0\n" + atom_at("C2", 1, c2) + atom_at("C3", 1, c3));
  const double t0 = torsion(h0, kX, c2, c3);
  std::vector<double> t;
  for (const char* h : {"H1A", "H1B", "H1C"}) {
    EXPECT_NEAR(p.distance(h, "C1"), 0.96, kDistanceTolerance);
    EXPECT_NEAR(angle(p.at(h), p.at("C1"), p.at("C2")), kTetrahedral, kAngleTolerance);
    t.push_back(torsion(p.at(h), p.at("C1"), p.at("C2"), p.at("C3")));
  }
  // H1A keeps the starting torsion and the other two sit 120 degrees from it on either side.
  EXPECT_NEAR(torsion_difference(t[0], t0), 0.0, kAngleTolerance);
  EXPECT_NEAR(std::fabs(torsion_difference(t[1], t[0])), 120.0, kAngleTolerance);
  EXPECT_NEAR(std::fabs(torsion_difference(t[2], t[0])), 120.0, kAngleTolerance);
  EXPECT_NEAR(angle(p.at("H1B"), p.at("C1"), p.at("H1C")), kTetrahedral, kAngleTolerance);
  // Placed this once it would move no more: a second placement keeps every coordinate.
  const V before = p.at("H1B");
  // Placing again must leave the coordinates bit for bit unchanged, as EXPECT_EQ compares the
  // arrays exactly.
  idealize_hydrogens(p.model.ws, 1);
  EXPECT_EQ(p.at("H1B"), before);
}

TEST(HydrogenPlacement, afix153_hydrogen_opposite_the_sum_of_its_neighbours) {
  std::string atoms = atom_at("C1", 1, kX) + "AFIX 153\n" + h_near("H1", kX) + "AFIX 0\n";
  // Five neighbours lie on a cone at a polar angle of 1 rad below C1, so their bond vectors add up
  // to a vector along -z.
  for (int k = 0; k < 5; ++k) {
    const double phi = 2.0 * kPi * k / 5.0;
    atoms += atom_at(std::string("C").append(std::to_string(k + 2)), 1,
                     bonded(kX, {std::cos(phi) * std::sin(1.0), std::sin(phi) * std::sin(1.0), -std::cos(1.0)}, 1.75));
  }
  Placed p(atoms);
  const V h = sub(p.at("H1"), p.at("C1"));
  // The hydrogen goes at 1.1 A straight up the z axis, opposite that sum.
  EXPECT_NEAR(norm(h), 1.1, kDistanceTolerance);
  EXPECT_NEAR(unit(h)[2], 1.0, 1e-6);
}

TEST(HydrogenPlacement, afix163_linear_hydrogen_opposite_its_neighbour) {
  // A single neighbour at 1.2 A along kT3; the hydrogen must be collinear with it on the far side.
  Placed p(atom_at("C1", 1, kX) + "AFIX 163\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, bonded(kX, kT3, 1.2)));
  EXPECT_NEAR(p.distance("H1", "C1"), 0.93, kDistanceTolerance);
  // The angle tolerance is wider here because acos loses precision near 180 degrees.
  EXPECT_NEAR(angle(p.at("H1"), p.at("C1"), p.at("C2")), 180.0, 0.05);
}

// The distance follows the pivot's element: NH2 uses the nitrogen entry, S-H 1.2 A, and a CF3
// group takes 1.328 A at 112.5 degrees.
TEST(HydrogenPlacement, distances_follow_the_pivot_and_the_riding_element) {
  {
    // The same geometry as the AFIX 23 test but on nitrogen, with longer 1.45 A bonds; the
    // distance changes to 0.89 A.
    Placed p(atom_at("N1", 3, kX) + "AFIX 23\n" + h_near("H1A", kX) + h_near("H1B", kX) + "AFIX 0\n" +
             atom_at("C2", 1, bonded(kX, kT3, 1.45)) + atom_at("C3", 1, bonded(kX, kT4, 1.45)));
    EXPECT_NEAR(p.distance("H1A", "N1"), 0.89, kDistanceTolerance);
  }
  {
    // S-C is 1.8 A here; the S-H distance of the rotating group comes out at 1.2 A.
    const V c2 = bonded(kX, kT2, 1.8), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
    Placed p(atom_at("S1", 6, kX) + "AFIX 147\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, c2) +
             atom_at("C3", 1, c3));
    EXPECT_NEAR(p.distance("H1", "S1"), 1.2, kDistanceTolerance);
  }
  {
    const V c2 = bonded(kX, kT2), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
    // The three fluorines start at 1.3 A in unrelated directions and must be moved to 1.328 A and
    // the CF3 angle at C1.
    Placed p(atom_at("C1", 1, kX) + "AFIX 137\n" + atom_at("F1", 5, bonded(kX, unit({0.3, 0.9, 0.2}), 1.3)) +
             atom_at("F2", 5, bonded(kX, unit({-0.9, 0.3, 0.2}), 1.3)) +
             atom_at("F3", 5, bonded(kX, unit({0.3, -0.2, 0.9}), 1.3)) + "AFIX 0\n" + atom_at("C2", 1, c2) +
             atom_at("C3", 1, c3));
    for (const char* f : {"F1", "F2", "F3"}) {
      EXPECT_NEAR(p.distance(f, "C1"), 1.328, kDistanceTolerance);
      EXPECT_NEAR(angle(p.at(f), p.at("C1"), p.at("C2")), 112.5048, kAngleTolerance);
    }
  }
}

// The placement table of the final pass: name, position, AFIX, d, shift, pivot and the atoms that
// fixed the conformation (for a methyl group, its bonded atom and its own first hydrogen).
TEST(HydrogenPlacement, table_lists_the_atoms_that_determine_the_conformation) {
  const V c2 = bonded(kX, kT2), c3 = bonded(c2, unit({0.2, -1.0, 0.4}));
  // H1A starts at the 0.96 A that AFIX 137 gives on carbon, so its row shows d(X-H) 0.960.
  Placed p(atom_at("C1", 1, kX) + "AFIX 137\n" + atom_at("H1A", 2, bonded(kX, unit({0.3, 0.9, 0.2}), 0.96), "-1.5") +
           h_near("H1B", kX) + h_near("H1C", kX) + "AFIX 0\n" + atom_at("C2", 1, c2) + atom_at("C3", 1, c3));
  const std::string lst = p.model.listing();
  EXPECT_NE(lst.find("\n\n\n Idealized hydrogen atom generation before cycle   1\n\n"
                     " Name     x       y       z    AFIX  d(X-H)  shift  Bonded to  Conformation determined by\n"),
            std::string::npos)
      << lst;
  // The row holds three signed four-decimal coordinates, AFIX 137, d, a three-decimal shift, pivot
  // C1, then C2 and the methyl's own H1A.
  const std::regex row(R"( H1A ( [ -]\d\.\d{4}){3}  137   0\.960   \d\.\d{3}   C1            C2  H1A\n)");
  EXPECT_TRUE(std::regex_search(lst, row)) << lst;
}

TEST(HydrogenPlacement, a_distant_third_contact_is_reported_and_ignored) {
  const V y1 = bonded(kX, unit({1, 0, 0}), 1.39), y2 = bonded(kX, unit({-0.5, 0.8660254, 0}), 1.39);
  // C4 is a contact, but 1.75 A is 0.36 A longer than the 1.39 A ring bonds, so it is reported and
  // left out.
  const V y3 = bonded(kX, unit({-0.5, -0.8660254, 0.2}), 1.75);  // bonded, but 0.36 A longer
  Placed p(atom_at("C1", 1, kX) + "AFIX 43\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, y1) +
           atom_at("C3", 1, y2) + atom_at("C4", 1, y3));
  EXPECT_NE(p.model.listing().find(" ** Bond(s) to C4 ignored in idealizing H-atoms attached to C1 **\n"),
            std::string::npos)
      << p.model.listing();
  // H1 still makes 120 degrees with C2, as if C1 had only its two ring neighbours.
  EXPECT_NEAR(angle(p.at("H1"), p.at("C1"), p.at("C2")), 120.0, kAngleTolerance);
}

// Each bad group is reported with its own text; the run then stops.
TEST(HydrogenPlacementDeathTest, bad_groups_are_reported_and_end_the_run) {
  const V y1 = bonded(kX, unit({1, 0, 0}), 1.39), y2 = bonded(kX, unit({-0.5, 0.8660254, 0}), 1.39);
  struct Case {
    const char* what;
    std::string atoms;
    std::string report;  // regular expression of the console text
  };
  // Every case must end with this termination line after its own report.
  const std::string end = R"(\n \*\* TERMINATING BECAUSE OF BAD HFIX OR AFIX INSTRUCTIONS \*\*)";
  // Each case holds the atom lines of one bad group and the expected report; the C4 contact at 1.5
  // A is only 0.11 A longer than the ring bonds, so unlike the 1.75 A case it ends the run.
  const std::vector<Case> cases = {
      {"tertiary CH on an atom with two neighbours",
       atom_at("C1", 1, kX) + "AFIX 13\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, y1) + atom_at("C3", 1, y2),
       R"( \*\* BAD AFIX  13  CONNECTIVITY OR PART NUMBERS: C1 BONDS TO C2 C3\n)" + end},
      {"third contact within 0.3 A of the second bond",
       atom_at("C1", 1, kX) + "AFIX 43\n" + h_near("H1", kX) + "AFIX 0\n" + atom_at("C2", 1, y1) + atom_at("C3", 1, y2) +
           atom_at("C4", 1, bonded(kX, unit({-0.5, -0.8660254, 0.2}), 1.5)),
       R"( \*\* BAD AFIX  43  CONNECTIVITY OR PART NUMBERS: C1 BONDS TO C2 C3 C4\n)" + end},
      {"no bonds at all",
       atom_at("C1", 1, kX) + "AFIX 43\n" + h_near("H1", kX) + "AFIX 0\n",
       R"( \*\* BAD AFIX  43  CONNECTIVITY OR PART NUMBERS: C1 BONDS TO NO ATOMS\n)" + end},
      {"hydrogen after a hydrogen",
       atom_at("C1", 1, kX) + "AFIX 43\n" + h_near("H1", kX) + "AFIX 43\n" + h_near("H2", kX) + "AFIX 0\n" +
           atom_at("C2", 1, y1) + atom_at("C3", 1, y2),
       R"(\n \n \*\* BAD AFIX  43  AFTER H2\n)" + end},
      {"riding pair in two parts",
       atom_at("C1", 1, kX) + "AFIX 23\nPART 1\n" + h_near("H1A", kX) + "PART 2\n" + h_near("H1B", kX) +
           "PART 0\nAFIX 0\n" + atom_at("C2", 1, y1) + atom_at("C3", 1, y2),
       R"(\n \n \*\* UNSUITABLE AFIX HYDROGENS FOLLOW C1\n\n)" + end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The death-test expressions are POSIX ones, where a line end is matched by itself.
    const std::string report = std::regex_replace(c.report, std::regex(R"(\\n)"), "\n");
    const std::string ins = std::string(testing::kPassCellHeader) + "FVAR 1\n" + c.atoms + "HKLF 4\n";
    // The child builds the model with the second argument true and places the hydrogens; if
    // placement returns, _Exit(0) gives exit code 0, so the test fails unless the run stops with
    // code 1 and the report.
    EXPECT_EXIT(
        {
          PassModel m(ins, true);
          idealize_hydrogens(m.ws, 1);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), report);
  }
}

TEST(HydrogenPlacement, afix_codes_ending_in_zero_are_placed_once_and_then_refined_freely) {
  // AFIX 130 takes the methyl geometry for the first placement; only C2 is given as a neighbour.
  Placed p(atom_at("C1", 1, kX) + "AFIX 130\n" + h_near("H1A", kX) + h_near("H1B", kX) + h_near("H1C", kX) +
           "AFIX 0\n" + atom_at("C2", 1, bonded(kX, kT2)));
  for (const char* h : {"H1A", "H1B", "H1C"}) {
    EXPECT_NEAR(p.distance(h, "C1"), 0.96, kDistanceTolerance);
    // After placement each hydrogen must be at 0.96 A with its AFIX word read back as 0.01.
    EXPECT_FLOAT_EQ(AtomView(p.model.A(), p.model.atom(h)).afix_word(), 0.01f);
  }
}

}  // namespace
}  // namespace kramol
