// Rigid-group fitting: ideal rings and fragments laid onto a few given atoms in an oblique cell,
// the AFIX code reduction, the listing of the fit and its fatal errors.
#include "setup/rigid_groups.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/name_references.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using Vec3 = std::array<double, 3>;
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr double kRecoveryTolerance = 1e-4;  // Angstrom
constexpr float kAfixTolerance = 2e-5f;       // a float word near 176 keeps the fraction to ~1e-5

// "C" or "H" followed by a number.
std::string numbered(char element, std::size_t k) {
  std::string name(1, element);
  name += std::to_string(k);
  return name;
}

Vec3 plus(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 scaled(const Vec3& a, double s) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A proper rotation (axis, angle; Rodrigues' formula) followed by a shift, all Cartesian.
struct Pose {
  Vec3 axis;
  double angle_deg;
  Vec3 shift;
  Vec3 apply(const Vec3& p) const {
    const Vec3 n = scaled(axis, 1.0 / std::sqrt(dot(axis, axis)));
    const double c = std::cos(angle_deg * kDegree), s = std::sin(angle_deg * kDegree);
    const Vec3 nxp = {n[1] * p[2] - n[2] * p[1], n[2] * p[0] - n[0] * p[2], n[0] * p[1] - n[1] * p[0]};
    return plus(plus(scaled(p, c), scaled(nxp, s)), plus(scaled(n, dot(n, p) * (1.0 - c)), shift));
  }
};

// Regular n-gon of the given side in the z = 0 plane, atom k (1..n) at the angle -360k/n degrees.
std::vector<Vec3> regular_ring(int n, double side) {
  const double radius = side / (2.0 * std::sin(kPi / n));
  std::vector<Vec3> ring;
  for (int k = 1; k <= n; ++k) ring.push_back({radius * std::cos(-2.0 * kPi * k / n), radius * std::sin(-2.0 * kPi * k / n), 0.0});
  return ring;
}

// Naphthalene: hexagon 1..6, and the second ring 6-7-8-9-10-5 as the mirror image of atoms
// 1, 2, 3, 4 in the shared edge 5-6.
std::vector<Vec3> naphthalene(double side) {
  std::vector<Vec3> atoms = regular_ring(6, side);
  const Vec3 p5 = atoms[4], p6 = atoms[5];
  const Vec3 edge = minus(p6, p5);
  const Vec3 e = scaled(edge, 1.0 / std::sqrt(dot(edge, edge)));
  for (int k = 0; k < 4; ++k) {
    const Vec3 r = minus(atoms[k], p5);
    const Vec3 along = scaled(e, dot(r, e));
    atoms.push_back(plus(p5, minus(scaled(along, 2.0), r)));  // p5 + 2 (r.e) e - r
  }
  return atoms;
}

// Cp*: pentagon 1..5 of side 1.42 and methyl carbon k + 5 radially beyond ring atom k at
// 1.50946 A (2.24963 ring radii from the centre).
std::vector<Vec3> cp_star() {
  constexpr double kMethylBond = 1.50946;
  std::vector<Vec3> atoms = regular_ring(5, 1.42);
  for (int k = 0; k < 5; ++k) {
    const Vec3 p = atoms[k];
    atoms.push_back(plus(p, scaled(p, kMethylBond / std::sqrt(dot(p, p)))));
  }
  return atoms;
}

// Atoms after one scattering type in a triclinic cell; the test adds atom records and fits.
class RigidGroupFit : public ::testing::Test {
 protected:
  static constexpr float kSfacPointer = 301.1f;
  static constexpr float kPlainAfix = 0.001f;  // AFIX 0 with no d
  static constexpr Vec3 kMissing = {0.0, 0.0, 0.0};

  void SetUp() override {
    a_.fill_real(1, a_.length(), 0.0f);
    run_state.string_references.reset();
    run_state.unit_lst = 0;
    run_state.sfac_last = 300;
    run_state.atom_last = 0;
    set_cell(9.5, 11.2, 13.1, 82.0, 104.0, 97.0);
  }

  // orth_matrix from the cell, and the metric tensor used to measure distances independently.
  void set_cell(double a, double b, double c, double alpha, double beta, double gamma) {
    const double ca = std::cos(alpha * kDegree), cb = std::cos(beta * kDegree), cg = std::cos(gamma * kDegree);
    const double sb = std::sin(beta * kDegree), sg = std::sin(gamma * kDegree);
    const double cos_alpha_star = (cb * cg - ca) / (sb * sg);
    const double sin_alpha_star = std::sqrt(1.0 - cos_alpha_star * cos_alpha_star);
    orth_ = {a, b * cg, c * cb, b * sg, -c * sb * cos_alpha_star, c * sb * sin_alpha_star};
    for (int k = 0; k < 6; ++k) a_.real(kOrthMatrix + k) = static_cast<float>(orth_[k]);
    metric_ = {{{a * a, a * b * cg, a * c * cb}, {a * b * cg, b * b, b * c * ca}, {a * c * cb, b * c * ca, c * c}}};
  }

  Vec3 fractional(const Vec3& x) const {
    const double z = x[2] / orth_[5];
    const double y = (x[1] - orth_[4] * z) / orth_[3];
    return {(x[0] - orth_[1] * y - orth_[2] * z) / orth_[0], y, z};
  }

  double distance(const Vec3& f, const Vec3& g) const {
    const Vec3 d = minus(f, g);
    double s = 0.0;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) s += d[i] * metric_[i][j] * d[j];
    return std::sqrt(s);
  }

  Word add_atom(const std::string& name, float afix, const Vec3& xyz, const std::string& residue = "0") {
    run_state.atom_last = run_state.atom_last == 0 ? first_atom_record(run_state) : run_state.atom_last + kAtomWords;
    AtomView atom(a_, run_state.atom_last);
    atom.name_ref() = intern_name(name);
    atom.word(kAtomResiNumberRef) = intern_name(residue);
    atom.word(kAtomSfacWord) = kSfacPointer;
    atom.word(kAtomAfixWord) = afix;
    for (int k = 1; k <= 3; ++k) atom.code(k) = static_cast<float>(xyz[k - 1]);
    atom.code(4) = 11.0f;
    atom.code(5) = 0.05f;
    return run_state.atom_last;
  }

  // A group named C1, C2, ... whose atoms sit at pose(model); `given` ('1' or '0' per atom) says
  // which coordinates are written. Returns the record of each atom.
  std::vector<Word> add_group(const std::vector<Vec3>& model, const Pose& pose, float first_afix, float next_afix,
                              const std::string& given, int first_number = 1) {
    std::vector<Word> atoms;
    for (std::size_t i = 0; i < model.size(); ++i) {
      const Vec3 xyz = given[i] == '1' ? fractional(pose.apply(model[i])) : kMissing;
      atoms.push_back(add_atom(numbered('C', first_number + i), i == 0 ? first_afix : next_afix, xyz));
    }
    return atoms;
  }

  // With `a_length` the model is fitted in a copy of A that ends after that many words.
  void fit(Word a_length = 0) {
    run_state.fvar_base = record_word_number(run_state.atom_last, kAtomWords);
    if (a_length == 0) {
      fit_rigid_groups(a_);
      return;
    }
    WorkArray shorter(a_length);
    for (Word k = 1; k <= a_length; ++k) shorter.real(k) = a_.real(k);
    fit_rigid_groups(shorter);
  }

  Vec3 xyz(Word atom) {
    AtomView v(a_, atom);
    return {v.code(1), v.code(2), v.code(3)};
  }
  float afix(Word atom) { return AtomView(a_, atom).word(kAtomAfixWord); }

  // Every atom of the group at its ideal place: largest and rms misfit below 1e-4 A.
  void expect_recovered(const std::vector<Word>& atoms, const std::vector<Vec3>& model, const Pose& pose) {
    double sum_squares = 0.0;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      const double d = distance(xyz(atoms[i]), fractional(pose.apply(model[i])));
      EXPECT_LT(d, kRecoveryTolerance) << "atom " << i + 1;
      sum_squares += d * d;
    }
    EXPECT_LT(std::sqrt(sum_squares / static_cast<double>(atoms.size())), kRecoveryTolerance);
  }

  WorkArray a_{4000};
  std::array<double, 6> orth_{};
  std::array<Vec3, 3> metric_{};
};

const Pose kTilted{{0.3, -0.5, 0.8}, 117.0, {4.1, 5.3, 6.2}};
const Pose kNearHalfTurn{{1.0, 0.2, -0.4}, 163.0, {3.2, 6.0, 5.1}};

TEST_F(RigidGroupFit, rings_are_recovered_from_three_or_more_given_atoms) {
  struct Case {
    const char* what;
    float first_afix, next_afix;
    std::vector<Vec3> model;
    std::string given;
  };
  const Case cases[] = {
      {"AFIX 66, default side 1.39", 66.001f, 65.001f, regular_ring(6, 1.39), "110100"},
      {"AFIX 66 1.38", 66.138f, 65.138f, regular_ring(6, 1.38), "100101"},
      {"AFIX 66 0.15 takes the default", 66.015f, 65.015f, regular_ring(6, 1.39), "011010"},
      {"AFIX 66, every atom given", 66.001f, 65.001f, regular_ring(6, 1.39), "111111"},
      {"AFIX 76 is fitted as a hexagon", 76.001f, 75.001f, regular_ring(6, 1.39), "001011"},
      {"AFIX 56, default side 1.42", 56.001f, 55.001f, regular_ring(5, 1.42), "10101"},
      {"AFIX 56 1.5", 56.15f, 55.15f, regular_ring(5, 1.5), "01110"},
      {"AFIX 106, Cp* from three ring atoms", 106.001f, 105.001f, cp_star(), "1101000000"},
      {"AFIX 106, Cp* from two methyls and a ring atom", 106.001f, 105.001f, cp_star(), "0010010001"},
      {"AFIX 116, naphthalene", 116.001f, 115.001f, naphthalene(1.39), "1010000100"},
      {"AFIX 116, naphthalene from the second ring", 116.001f, 115.001f, naphthalene(1.39), "0000011010"},
  };
  for (const Case& c : cases) {
    for (const Pose& pose : {kTilted, kNearHalfTurn}) {
      SCOPED_TRACE(std::string(c.what) + ", rotation " + std::to_string(pose.angle_deg));
      SetUp();
      const std::vector<Word> atoms = add_group(c.model, pose, c.first_afix, c.next_afix, c.given);
      fit();
      expect_recovered(atoms, c.model, pose);
    }
  }
}

TEST_F(RigidGroupFit, frag_fragments_are_recovered_and_lose_their_group_digits) {
  // A tetrahedral centre with four bonds of different length, away from the model origin: given
  // the centre and two neighbours, the two missing ones land on the right sides. Two copies of
  // the fragment follow each other; each takes its size from kAtomGroupWord of its first atom.
  const Vec3 origin = {2.0, 3.0, -1.0};
  const double r3 = 1.0 / std::sqrt(3.0);
  const std::vector<Vec3> model = {origin, plus(origin, scaled({r3, r3, r3}, 1.54)),
                                   plus(origin, scaled({r3, -r3, -r3}, 1.43)),
                                   plus(origin, scaled({-r3, r3, -r3}, 1.09)),
                                   plus(origin, scaled({-r3, -r3, r3}, 1.78))};
  const std::vector<Word> first = add_group(model, kTilted, 176.001f, 175.001f, "11100", 1);
  const std::vector<Word> second = add_group(model, kNearHalfTurn, 176.001f, 175.001f, "00111", 6);
  for (const auto* copy : {&first, &second}) {
    AtomView(a_, copy->front()).word(kAtomGroupWord) = 5.1f;
    for (std::size_t i = 0; i < model.size(); ++i) {
      AtomView atom(a_, (*copy)[i]);
      atom.x() = static_cast<float>(model[i][0]);
      atom.y() = static_cast<float>(model[i][1]);
      atom.z() = static_cast<float>(model[i][2]);
    }
  }
  fit();
  expect_recovered(first, model, kTilted);
  expect_recovered(second, model, kNearHalfTurn);
  for (const auto* copy : {&first, &second}) {
    EXPECT_NEAR(afix(copy->front()), 6.001f, kAfixTolerance);
    for (std::size_t i = 1; i < copy->size(); ++i) EXPECT_NEAR(afix((*copy)[i]), 5.001f, kAfixTolerance);
  }
}

TEST_F(RigidGroupFit, ring_codes_n5_n6_stay_and_others_lose_m_while_riding_atoms_are_passed_over) {
  struct Case {
    float first, next;          // AFIX words as read
    float first_out, next_out;  // after the fit
  };
  const Case cases[] = {
      {66.001f, 65.001f, 66.001f, 65.001f},   {63.001f, 63.001f, 3.001f, 3.001f},
      {-63.001f, 63.001f, -3.001f, 3.001f},   // ANIS pending keeps its sign
      {76.001f, 75.001f, 76.001f, 75.001f},   {73.001f, 73.001f, 3.001f, 3.001f},
      {66.001f, 75.001f, 66.001f, 75.001f},   // riding-hexagon members belong to an AFIX 6 ring
  };
  const std::vector<Vec3> ring = regular_ring(6, 1.39);
  const Vec3 h_xyz = {0.11, 0.22, 0.33};
  constexpr float kRidingH = 43.001f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " / " + std::to_string(c.next));
    SetUp();
    std::vector<Word> carbons, hydrogens;
    const std::string given = "101010";
    for (int i = 0; i < 6; ++i) {
      const Vec3 x = given[i] == '1' ? fractional(kTilted.apply(ring[i])) : kMissing;
      carbons.push_back(add_atom(numbered('C', i + 1), i == 0 ? c.first : c.next, x));
      if (i == 1 || i == 3) hydrogens.push_back(add_atom(numbered('H', i + 1), kRidingH, h_xyz));
    }
    const Word after = add_atom("N7", kPlainAfix, {0.4, 0.5, 0.6});
    fit();
    expect_recovered(carbons, ring, kTilted);
    EXPECT_NEAR(afix(carbons[0]), c.first_out, kAfixTolerance);
    for (int i = 1; i < 6; ++i) EXPECT_NEAR(afix(carbons[i]), c.next_out, kAfixTolerance) << "C" << i + 1;
    for (Word h : hydrogens) {
      EXPECT_EQ(afix(h), kRidingH);
      EXPECT_EQ(xyz(h), (Vec3{0.11f, 0.22f, 0.33f}));
    }
    EXPECT_EQ(xyz(after), (Vec3{0.4f, 0.5f, 0.6f}));
  }
}

TEST_F(RigidGroupFit, consecutive_groups_are_fitted_one_after_the_other) {
  // Members 2..6 keep AFIX 65; the scan must go on after the last member, not start a group there.
  const std::vector<Vec3> hexagon = regular_ring(6, 1.39), pentagon = regular_ring(5, 1.42);
  const std::vector<Word> first = add_group(hexagon, kTilted, 66.001f, 65.001f, "111000", 1);
  const std::vector<Word> second = add_group(hexagon, kNearHalfTurn, 66.001f, 65.001f, "000111", 7);
  const Pose third_pose{{0.0, 1.0, 0.2}, 40.0, {6.0, 2.5, 9.0}};
  const std::vector<Word> third = add_group(pentagon, third_pose, 56.001f, 55.001f, "10011", 13);
  fit();
  expect_recovered(first, hexagon, kTilted);
  expect_recovered(second, hexagon, kNearHalfTurn);
  expect_recovered(third, pentagon, third_pose);
}

TEST_F(RigidGroupFit, listing_reports_deviations_and_the_rms_over_the_given_atoms) {
  // Orthogonal 10 A cell, hexagon centred at (1/2, 1/2, 1/2) in the xy plane. C1, C3, C5 are given
  // 0.6 A too far out along their own directions, so the best rotation is none, each given atom
  // deviates by 0.600 and the rms over the three given atoms is 0.600 (0.424 if taken over six).
  struct Case {
    float more;
    bool table;  // header, atom lines and rms
  };
  for (const Case& c : {Case{3.0f, true}, Case{1.0f, false}}) {
    SCOPED_TRACE(c.more);
    SetUp();
    set_cell(10.0, 10.0, 10.0, 90.0, 90.0, 90.0);
    a_.real(kMoreLevel) = c.more;
    const std::vector<Vec3> ring = regular_ring(6, 1.39 + 0.6);
    const Pose centre{{0.0, 0.0, 1.0}, 0.0, {5.0, 5.0, 5.0}};
    add_group(ring, centre, 66.001f, 65.001f, "101010");
    testing::ScratchDir dir;
    ASSERT_TRUE(units().create(kUnitLst, (dir / "fit.lst").string()));
    run_state.unit_lst = kUnitLst;
    fit();
    units().close(kUnitLst);
    run_state.unit_lst = 0;
    const std::string lst = testing::read_file(dir / "fit.lst");

    // C1 fitted at 1.39 A, -60 degrees: x = 0.5 + 0.139 cos 60, y = 0.5 - 0.139 sin 60.
    const std::string c1_line = " C1     0.56950   0.37962   0.50000    0.600\n";
    const std::string c2_line = "\n C2     0.43050   0.37962   0.50000\n";  // missing: no deviation
    const std::string rms_line = " Rms deviation =   0.600 Angstroms";
    const std::string header = " Crystal coordinates after fitting group starting C1";
    EXPECT_EQ(lst.find(header) != std::string::npos, c.table);
    EXPECT_EQ(lst.find(c1_line) != std::string::npos, c.table);
    EXPECT_EQ(lst.find(c2_line) != std::string::npos, c.table);
    EXPECT_EQ(lst.find(rms_line) != std::string::npos, c.table);
    const std::string report = " deviates by   0.600 Angstroms on fitting group starting C1";
    int reports = 0;
    for (std::size_t at = lst.find(report); at != std::string::npos; at = lst.find(report, at + 1)) ++reports;
    EXPECT_EQ(reports, 3);
    EXPECT_NE(lst.find(" ** Atom C3   deviates by"), std::string::npos);
  }
}

TEST_F(RigidGroupFit, fitting_errors_stop_the_run) {
  const std::vector<Vec3> hexagon = regular_ring(6, 1.39), pentagon = regular_ring(5, 1.42);
  struct Case {
    const char* message;
    std::function<void()> build;
    Word a_length_beyond_fvar_base = 0;  // > 0: A ends this many words after fvar_base
  };
  const Case cases[] = {
      {"CONSTRAINED XYZ FOR C3_5 CANNOT BE FITTED TO GROUP STARTING C1_5",
       [&] {
         for (int i = 1; i <= 6; ++i) {
           const Vec3 x = i == 3 ? Vec3{21.5, 0.4, 0.4} : fractional(kTilted.apply(hexagon[i - 1]));
           add_atom(numbered('C', i), i == 1 ? 66.001f : 65.001f, x, "5");
         }
       }},
      {"FITTED GROUP STARTING C1 INCOMPLETE",
       [&] {
         const std::vector<Vec3> five(hexagon.begin(), hexagon.end() - 1);
         add_group(five, kTilted, 66.001f, 65.001f, "11111");
       }},
      {"CANNOT FIT GROUP STARTING C1 TO LESS THAN 3 ATOMS",
       [&] { add_group(hexagon, kTilted, 66.001f, 65.001f, "100100"); }},
      // Turned half-way round its own normal, the ring has no finite rotation vector.
      {"GROUP STARTING WITH C1     CANNOT BE FITTED",
       [&] { add_group(pentagon, Pose{{0.0, 0.0, 1.0}, 180.0, {5.0, 5.0, 5.0}}, 56.001f, 55.001f, "11100"); }},
      {"ARRAY A TOO SMALL - INCREASE -a SETTING",
       [&] { add_group(hexagon, kTilted, 66.001f, 65.001f, "111111"); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    SetUp();
    EXPECT_EXIT(
        {
          units().set_console([](std::string_view s) { std::cerr << s; });
          c.build();
          const Word fvar_base = record_word_number(run_state.atom_last, kAtomWords);
          fit(c.a_length_beyond_fvar_base > 0 ? fvar_base + c.a_length_beyond_fvar_base : 0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace kramol
