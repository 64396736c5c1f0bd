// Possible reflections counted row by row (and in closed form along the rows where no operator
// maps an index onto another) against a direct count over the whole index box, and the counts
// left out when they would take too long.
#include "reflections/possible_reflections.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "reflections/reflection_store_fixture.hpp"

namespace kramol {
namespace {

using Rotation = std::array<double, 9>;
constexpr Rotation kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr Rotation kTwofoldB = {-1, 0, 0, 0, 1, 0, 0, 0, -1};
constexpr Rotation kFourfoldC = {0, 1, 0, -1, 0, 0, 0, 0, 1};
constexpr Rotation kThreefoldDiagonal = {0, 0, 1, 1, 0, 0, 0, 1, 0};
constexpr Rotation kInversion = {-1, 0, 0, 0, -1, 0, 0, 0, -1};
// Thirds as a lattice word holds them.
constexpr double kOneThird = static_cast<double>(1.0f / 3.0f);
constexpr double kTwoThirds = static_cast<double>(2.0f / 3.0f);
constexpr double kRadians = std::numbers::pi / 180.0;

struct Cell {
  double a, b, c, alpha, beta, gamma;
};

// The coefficients of Q = (lambda/2d)² in h², k², l², kl, hl, hk, from the reciprocal metric.
Spacing spacing_of(const Cell& cell, double wavelength) {
  const double ca = std::cos(cell.alpha * kRadians), cb = std::cos(cell.beta * kRadians),
               cg = std::cos(cell.gamma * kRadians);
  const double sa = std::sin(cell.alpha * kRadians), sb = std::sin(cell.beta * kRadians),
               sg = std::sin(cell.gamma * kRadians);
  const double v = cell.a * cell.b * cell.c * std::sqrt(1 - ca * ca - cb * cb - cg * cg + 2 * ca * cb * cg);
  const double as = cell.b * cell.c * sa / v, bs = cell.a * cell.c * sb / v, cs = cell.a * cell.b * sg / v;
  const double cas = (cb * cg - ca) / (sb * sg), cbs = (ca * cg - cb) / (sa * sg), cgs = (ca * cb - cg) / (sa * sb);
  const double f = wavelength * wavelength / 4.0;
  // Rounded to single precision as the auxiliary record keeps them.
  const auto word = [](double x) { return static_cast<double>(static_cast<float>(x)); };
  return Spacing(wavelength, {word(f * as * as), word(f * bs * bs), word(f * cs * cs), word(f * 2 * bs * cs * cas),
                              word(f * 2 * as * cs * cbs), word(f * 2 * as * bs * cgs)});
}

bool off_integer(double x) { return std::fabs(x - std::nearbyint(x)) > 0.01; }

// Every index of the box -(max+1)..max+1 over half the index space, one at a time.
PossibleCounts direct_count(const Spacing& spacing, const std::array<float, 3>& edges, const IndexSymmetry& s,
                            float d_min, float d_full) {
  const float d_low = lowest_counted_spacing(d_min, d_full);
  std::array<int, 3> m{};
  for (int i = 0; i < 3; ++i) m[static_cast<std::size_t>(i)] = static_cast<int>(std::lround(edges[i] / d_low));
  PossibleCounts n;
  for (int l = 0; l <= m[2] + 1; ++l)
    for (int k = l == 0 ? 0 : -(m[1] + 1); k <= m[1] + 1; ++k)
      for (int h = (l == 0 && k == 0) ? 1 : -(m[0] + 1); h <= m[0] + 1; ++h) {
        const float d = spacing(h, k, l);
        if (d < d_low) continue;
        bool skip = false;
        for (const auto& t : s.centring) skip = skip || off_integer(h * t[0] + k * t[1] + l * t[2]);
        int f = s.noncentro ? 1 : 0;
        for (std::size_t op = 1; op < s.rotation.size() && !skip; ++op) {
          const Image im = transform(s.rotation[op], h, k, l);
          if (lkh_greater(im, h, k, l)) {
            skip = true;
          } else if (im.h == h && im.k == k && im.l == l) {
            if (im.t == -1) f = 0;
            if (im.t == 1 || !s.noncentro) {
              const auto& tau = s.translation[op];
              skip = off_integer(h * tau[0] + k * tau[1] + l * tau[2]);
            }
          }
        }
        if (skip) continue;
        if (d >= d_min - 1e-6f) {
          n.laue += 1;
          n.friedel += f;
          n.point += 1 + f;
        }
        if (d >= d_full) {
          n.laue_full += 1;
          n.friedel_full += f;
          n.point_full += 1 + f;
        }
      }
  return n;
}

IndexSymmetry symmetry_of(bool noncentro, const std::vector<std::pair<Rotation, std::array<double, 3>>>& ops,
                          const std::vector<std::array<double, 3>>& centrings = {}) {
  IndexSymmetry s;
  s.noncentro = noncentro;
  s.rotation.push_back(kIdentity);
  s.translation.push_back({0, 0, 0});
  for (const auto& [r, t] : ops) {
    s.rotation.push_back(r);
    s.translation.push_back(t);
  }
  s.centring = centrings;
  return s;
}

Rotation product(const Rotation& p, const Rotation& q) {
  Rotation r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[3 * i + j] += p[3 * i + k] * q[3 * k + j];
  return r;
}

void expect_same_counts(const PossibleCounts& got, const PossibleCounts& want) {
  EXPECT_EQ(got.laue, want.laue);
  EXPECT_EQ(got.friedel, want.friedel);
  EXPECT_EQ(got.point, want.point);
  EXPECT_EQ(got.laue_full, want.laue_full);
  EXPECT_EQ(got.friedel_full, want.friedel_full);
  EXPECT_EQ(got.point_full, want.point_full);
}

// Oblique, long, flat-ish and symmetric cells, with d_min above and below d_full: the rows cut in
// closed form give the counts of the whole box, on one thread and on three.
TEST(PossibleReflections, RowByRowCountEqualsTheCountOverTheWholeBox) {
  const Rotation fourfold_2 = product(kFourfoldC, kFourfoldC);
  const Rotation threefold_2 = product(kThreefoldDiagonal, kThreefoldDiagonal);
  struct Case {
    const char* name;
    Cell cell;
    IndexSymmetry symmetry;
    float d_min, d_full;
  };
  const std::vector<Case> cases = {
      {"P1 oblique", {9.7438, 9.9224, 10.984, 64.0859, 78.3544, 63.5035}, symmetry_of(true, {}), 0.9f, 1.2f},
      {"P-1 oblique, d_full below d_min", {9.7438, 9.9224, 10.984, 64.0859, 78.3544, 63.5035},
       symmetry_of(false, {}), 1.1f, 0.8333333f},
      {"P2(1) long b", {6.1, 48.3, 7.2, 90, 104.5, 90}, symmetry_of(true, {{kTwofoldB, {0, 0.5, 0}}}), 1.0f, 1.0f},
      {"C2/c", {20.5, 8.3, 14.1, 90, 117.2, 90},
       symmetry_of(false, {{kTwofoldB, {0, 0, 0.5}}}, {{0.5, 0.5, 0}}), 1.2f, 1.0f},
      {"P4(1) needle", {5.2, 5.2, 61.0, 90, 90, 90},
       symmetry_of(true, {{kFourfoldC, {0, 0, 0.25}}, {fourfold_2, {0, 0, 0.5}},
                          {product(fourfold_2, kFourfoldC), {0, 0, 0.75}}}),
       1.3f, 1.3f},
      {"R3 (rhombohedral axes), nearly flat", {9.0, 9.0, 9.0, 119.0, 119.0, 119.0},
       symmetry_of(true, {{kThreefoldDiagonal, {0, 0, 0}}, {threefold_2, {0, 0, 0}}}), 0.85f, 0.9f},
      {"I-centred, acute", {7.0, 8.0, 9.0, 30.0, 35.0, 40.0}, symmetry_of(true, {}, {{0.5, 0.5, 0.5}}), 1.0f, 0.95f},
      {"F-centred, centrosymmetric", {11.0, 12.5, 9.5, 80.0, 100.0, 95.0},
       symmetry_of(false, {}, {{0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}}), 0.8f, 0.8333333f},
      {"R obverse on hexagonal axes, thirds in single precision", {12.0, 12.0, 30.0, 90, 90, 120},
       symmetry_of(true, {}, {{kTwoThirds, kOneThird, kOneThird}, {kOneThird, kTwoThirds, kTwoThirds}}), 0.9f, 1.1f},
      {"inversion off the origin, centrosymmetric", {8.0, 9.0, 10.0, 70.0, 80.0, 100.0},
       symmetry_of(false, {{kInversion, {0.5, 0, 0.25}}}), 0.8f, 0.9f},
      {"inversion beside the identity of a non-centrosymmetric list", {8.0, 9.0, 10.0, 70.0, 80.0, 100.0},
       symmetry_of(true, {{kInversion, {0.5, 0, 0.25}}}), 0.8f, 0.9f},
      {"centring given as an operator", {8.0, 9.0, 10.0, 90.0, 90.0, 90.0},
       symmetry_of(true, {{kIdentity, {kOneThird, kTwoThirds, 0}}}), 0.7f, 0.75f},
      {"translation that is no fraction of the box", {8.0, 9.0, 10.0, 90.0, 90.0, 90.0},
       symmetry_of(true, {}, {{0.3333, 0.5, 0}}), 0.7f, 0.75f},
      {"long a edge, long rows", {30000.0, 3.1, 3.3, 75.0, 85.0, 95.0}, symmetry_of(false, {}), 0.9f, 1.0f},
      {"long c edge, short rows", {3.1, 3.3, 30000.0, 95.0, 75.0, 85.0}, symmetry_of(true, {}, {{0.5, 0.5, 0}}),
       0.9f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Spacing spacing = spacing_of(c.cell, 0.71073);
    const std::array<float, 3> edges{static_cast<float>(c.cell.a), static_cast<float>(c.cell.b),
                                     static_cast<float>(c.cell.c)};
    const PossibleCounts want = direct_count(spacing, edges, c.symmetry, c.d_min, c.d_full);
    EXPECT_GT(want.laue, 100);
    for (int threads : {1, 3}) {
      expect_same_counts(count_possible_reflections(spacing, edges, c.symmetry, c.d_min, c.d_full, threads), want);
    }
  }
}

Rotation rotation_of(const std::array<int, 9>& m) {
  Rotation r{};
  for (std::size_t i = 0; i < 9; ++i) r[i] = m[i];
  return r;
}

// The 24 rotations of the cube (the group of the index test of m-3m with the inversion implied).
IndexSymmetry cubic_symmetry(const std::vector<std::array<double, 3>>& centrings) {
  std::vector<std::pair<Rotation, std::array<double, 3>>> ops;
  const std::array<std::array<int, 3>, 6> orders = {{{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (const auto& p : orders) {
    for (int signs = 0; signs < 8; ++signs) {
      std::array<int, 9> m{};
      for (int i = 0; i < 3; ++i) m[static_cast<std::size_t>(3 * i + p[static_cast<std::size_t>(i)])] = (signs >> i & 1) ? -1 : 1;
      const int det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
      const Rotation r = rotation_of(m);
      if (det == 1 && r != kIdentity) ops.push_back({r, {0, 0, 0}});
    }
  }
  return symmetry_of(false, ops, centrings);
}

// Which counts are formed: cells of real crystals to any resolution in P1 and its centred
// lattices, where a row is counted in closed form, and with symmetry as far as the work allows,
// covering the 10^9 indices of a face-centred cubic group; past that the count to the lower
// limit, then the other, is left out.
TEST(PossibleReflections, CountsAreLeftOutOnlyWhenTheirWorkPassesTheBound) {
  const IndexSymmetry p1 = symmetry_of(true, {});
  const IndexSymmetry p2m = symmetry_of(false, {{kTwofoldB, {0, 0, 0}}});
  const IndexSymmetry fm3m = cubic_symmetry({{0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}});
  const Cell cube_1000{1000, 1000, 1000, 90, 90, 90};
  const Cell cube_3000{3000, 3000, 3000, 90, 90, 90};
  struct Case {
    const char* name;
    Cell cell;
    const IndexSymmetry& symmetry;
    float d_min, d_full;
    bool to_d_min, to_d_full;
  };
  const Case cases[] = {
      {"small molecule, P1", {9.74, 9.92, 10.98, 64.1, 78.4, 63.5}, p1, 0.7f, 0.8333333f, true, true},
      {"700 A cube to 3 A, P1, no ACTA", {700, 700, 700, 90, 90, 90}, p1, 3.0f, 0.8333333f, true, true},
      {"3000 A cube to 0.8 A, P1", cube_3000, p1, 0.8f, 0.8333333f, true, true},
      {"3000 A oblique cell to 0.5 A, P1", {3000, 2900, 3100, 64.1, 78.4, 63.5}, p1, 0.5f, 0.5f, true, true},
      {"edge of 16777215 A, P1", {16777215, 9.92, 10.98, 64.1, 78.4, 63.5}, p1, 0.64f, 0.8333333f, true, true},
      {"2000 A cube to 3 A, P2/m, no ACTA", {2000, 2000, 2000, 90, 90, 90}, p2m, 3.0f, 0.8333333f, true, false},
      {"1000 A cube to 0.8333 A, P2/m", cube_1000, p2m, 0.8333333f, 0.8333333f, true, true},
      {"1000 A cube to 1.28 A, Fm-3m: 10^9 indices", cube_1000, fm3m, 1.28f, 1.28f, true, true},
      {"1000 A cube to 3 A, Fm-3m, no ACTA", cube_1000, fm3m, 3.0f, 0.8333333f, true, false},
      {"1000 A cube to 0.8 A, Fm-3m, full to 3 A", cube_1000, fm3m, 0.8f, 3.0f, false, true},
      {"3000 A cube to 0.8 A, Fm-3m", cube_3000, fm3m, 0.8f, 0.8333333f, false, false},
      {"edge of 1e30 A, P1", {1e30, 9.92, 10.98, 90, 90, 90}, p1, 0.64f, 0.8333333f, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<float, 3> edges{static_cast<float>(c.cell.a), static_cast<float>(c.cell.b),
                                     static_cast<float>(c.cell.c)};
    const CountableShells shells = countable_shells(spacing_of(c.cell, 0.71073), edges, c.symmetry, c.d_min, c.d_full);
    EXPECT_EQ(shells.to_d_min, c.to_d_min);
    EXPECT_EQ(shells.to_d_full, c.to_d_full);
  }
  // Index by index: the lattice points in half the sphere, (2 pi / 3) V / d³, each visited (four
  // tests) and tested under the one operator after the identity.
  const double cube = possible_count_work(spacing_of(cube_1000, 1.0), {1000, 1000, 1000}, p2m, 2.0f);
  EXPECT_NEAR(cube, 5.0 * 2.0 * std::numbers::pi / 3.0 * 1e9 / 8.0, 0.02 * cube);
}

// The completeness count of two reflections in an orthogonal cell with an edge `a_edge` long; the
// listing is returned and the aux words are left in `f`.
std::string count_completeness_with_edge(testing::StoreFixture& f, float a_edge) {
  f.A.real(kWavelength) = 0.71073f;
  const std::array<float, 3> edges{a_edge, 9.9224f, 10.984f};
  for (int i = 0; i < 3; ++i) {
    const float e = edges[static_cast<std::size_t>(i)];
    f.A.real(kCellParams + i) = e;
    f.A.real(kCellAngles + i) = 90.0f;
    f.aux(kRecipMetricOrig + i) = 0.71073f * 0.71073f / (4.0f * e * e);
  }
  f.A.real(kNoncentroFlag) = 1.0f;
  f.put(testing::Reflection{1, 2, 3, 1, 100.0f, 1.0f, 0.1f, 1.0f});
  f.put(testing::Reflection{0, 12, 13, 1, 100.0f, 1.0f, 0.1f, 1.0f});
  finish_blocks(f.store);
  count_completeness(f.store);
  return f.listing();
}

// No cell stops the count: an edge no crystal has is counted in closed form while its index range
// allows, and beyond that its possible counts are left out with a warning, "?" in the table and
// kPossibleNotCounted in the aux words, while the found counts stay.
TEST(PossibleReflections, AnAbsurdEdgeIsCountedOrLeftOutWithoutStoppingTheRun) {
  {
    testing::StoreFixture f;
    const std::string listing = count_completeness_with_edge(f, 16777215.0f);
    EXPECT_EQ(listing.find("not counted"), std::string::npos) << listing;
    EXPECT_GT(f.aux(kLauePossibleMax), 1e8f);
    EXPECT_GT(f.aux(kFriedelPossibleFull), 1e8f);
  }
  testing::StoreFixture f;
  const std::string listing = count_completeness_with_edge(f, 1e30f);
  for (const char* expected :
       {" Unique reflections possible (point group)       ?       ?", " Unique Friedel pairs possible                   ?       ?",
        " ** Warning: possible reflections for d > 0.591A (CIF: max) not counted: the count would take over 32000 "
        "million tests **",
        " ** Warning: possible reflections for d > 0.833A (CIF: full) not counted: the count would take over 32000 "
        "million tests **"}) {
    EXPECT_NE(listing.find(expected), std::string::npos) << expected << "\n" << listing;
  }
  for (Word w : {kPointGroupPossibleMax, kPointGroupPossibleFull, kLauePossibleMax, kLauePossibleFull,
                 kFriedelPossibleMax, kFriedelPossibleFull}) {
    EXPECT_EQ(f.aux(w), kPossibleNotCounted) << w;
  }
  EXPECT_EQ(f.aux(kLaueMeasuredMax), 2.0f);
}

}  // namespace
}  // namespace kramol
