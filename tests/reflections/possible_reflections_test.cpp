// Possible reflections counted row by row against a direct count over the whole index box, and
// the bound that refuses a cell too large for its data.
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

// The bound lies beyond the cells of real crystals and below the cells no crystal has.
TEST(PossibleReflections, WorkOfTheCountMeasuresTheResolutionSphere) {
  struct Case {
    const char* name;
    Cell cell;
    float d_low;
    bool countable;
  };
  const Case cases[] = {
      {"small molecule", {9.74, 9.92, 10.98, 64.1, 78.4, 63.5}, 0.7f, true},
      {"1000 A cube to 2 A", {1000, 1000, 1000, 90, 90, 90}, 2.0f, true},
      {"1000 x 1460 x 1145 A triclinic to 1.9 A", {1000, 1460.9, 1145.1, 74.9, 92.0, 72.6}, 1.895f, true},
      {"edge of 16777215 A", {16777215, 9.92, 10.98, 64.1, 78.4, 63.5}, 0.64f, false},
      {"three edges of 3000 A to 0.83 A", {3000, 3000, 3000, 64.1, 78.4, 63.5}, 0.833f, false},
      {"edge of 1e30 A", {1e30, 9.92, 10.98, 90, 90, 90}, 0.64f, false},
  };
  for (const Case& c : cases) {
    const std::array<float, 3> edges{static_cast<float>(c.cell.a), static_cast<float>(c.cell.b),
                                     static_cast<float>(c.cell.c)};
    const double work = possible_count_work(spacing_of(c.cell, 0.71073), edges, c.d_low);
    EXPECT_EQ(work <= kMostIndicesToCount, c.countable) << c.name << ": " << work;
  }
  // The 1000 A cube: (2 pi / 3) V / d³ lattice points in half the sphere, and a little for the rows.
  const double cube = possible_count_work(spacing_of({1000, 1000, 1000, 90, 90, 90}, 1.0), {1000, 1000, 1000}, 2.0f);
  EXPECT_NEAR(cube, 2.0 * std::numbers::pi / 3.0 * 1e9 / 8.0, 0.02 * cube);
}

// Completeness of two reflections in an orthogonal cell whose a edge is 16777215 A.
void count_completeness_with_absurd_edge() {
  testing::StoreFixture f;
  f.console_to_stderr = true;
  f.A.real(kWavelength) = 0.71073f;
  const std::array<float, 3> edges{16777215.0f, 9.9224f, 10.984f};
  for (int i = 0; i < 3; ++i) {
    f.A.real(kCellParams + i) = edges[static_cast<std::size_t>(i)];
    f.A.real(kCellAngles + i) = 90.0f;
    f.aux(kRecipMetricOrig + i) = 0.71073f * 0.71073f / (4.0f * edges[static_cast<std::size_t>(i)] * edges[static_cast<std::size_t>(i)]);
  }
  f.A.real(kNoncentroFlag) = 1.0f;
  f.put(testing::Reflection{1, 2, 3, 1, 100.0f, 1.0f, 0.1f, 1.0f});
  f.put(testing::Reflection{0, 12, 13, 1, 100.0f, 1.0f, 0.1f, 1.0f});
  finish_blocks(f.store);
  count_completeness(f.store);
}

TEST(PossibleReflectionsDeathTest, CellTooLargeForItsDataStopsTheCompletenessCount) {
  EXPECT_EXIT(count_completeness_with_absurd_edge(), ::testing::ExitedWithCode(1),
              "CELL TOO LARGE: OVER 1000 MILLION REFLECTIONS POSSIBLE TO d =  0.5[0-9][0-9] A - check CELL");
}

}  // namespace
}  // namespace kramol
