// The Fourier summation against a direct sum: the map of point atoms in P1 and P2(1), summed
// from the terms of the unique reflections of an index box, equals at every grid point
// (1/V) sum over all reflections of the box of F(h) exp(-2 pi i h.x), for both signs of the
// section axis, with the batches of sections that a small B forces, and with the F(000) offset.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "fourier/fourier_summation.hpp"
#include "fourier/fourier_terms.hpp"
#include "fourier/index_symmetry.hpp"
#include "fourier/map_coefficients.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/map_fixture.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::kScrewB;
using testing::MapWorkspace;
using testing::TestOperator;

constexpr double kTwoPi = 6.283185307179586;
constexpr std::array<int, 3> kIndexLimit = {4, 5, 6};

struct Case {
  const char* name;
  std::vector<TestOperator> ops;
  float axis;       // A(55)
  int fmap_code;
  bool small_b;     // B holds two sections of slot vectors at a time
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Atom {
  Vec3 x;
  double weight;
};

// F(h) of point atoms expanded over the operators.
std::complex<double> structure_factor(const Hkl& h, const std::vector<Atom>& atoms, const std::vector<TestOperator>& ops) {
  std::complex<double> f = 0.0;
  for (const Atom& a : atoms) {
    for (const TestOperator& op : ops) {
      double phase = 0.0;
      for (std::size_t i = 0; i < 3; ++i) {
        double xi = op.translation[i];
        for (std::size_t j = 0; j < 3; ++j) xi += op.rotation[3 * i + j] * a.x[j];
        phase += h[i] * xi;
      }
      f += a.weight * std::polar(1.0, kTwoPi * phase);
    }
  }
  return f;
}

class Summation : public ::testing::TestWithParam<Case> {};

TEST_P(Summation, every_grid_value_equals_the_direct_sum) {
  const Case& c = GetParam();
  MapWorkspace m(300000, 400000);
  WorkArray& A = m.A();
  RunState& rs = run_state;
  m.set_cell(7.1, 9.3, 11.2, 90.0, 101.5, 90.0);
  m.set_symmetry(c.ops);
  const Word sections = 6;
  A.real(kFmapAxis) = c.axis;
  A.real(kFmapSections) = static_cast<float>(sections);
  A.real(kGridSectionStart) = -3.0f;
  A.real(kGridSectionStep) = 7.0f;
  A.real(kGridFirstAxisStart) = -2.0f;
  A.real(kGridSecondAxisStart) = 10.0f;
  A.real(kGridFirstAxisStep) = 2.0f;
  A.real(kGridSecondAxisStep) = 1.0f;
  A.real(kF000) = 123.0f;
  for (std::size_t k = 0; k < 3; ++k) {
    A.real(kHklLimitsFourier + 2 * static_cast<Word>(k)) = static_cast<float>(-kIndexLimit[k]);
    A.real(kHklLimitsFourier + 2 * static_cast<Word>(k) + 1) = static_cast<float>(kIndexLimit[k]);
  }

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<Atom> atoms;
  for (int k = 0; k < 4; ++k) atoms.push_back({{uniform(rng), uniform(rng), uniform(rng)}, 1.0 + 2.0 * uniform(rng)});

  const IndexSymmetry symmetry(A);
  const MapFrame frame = map_frame(A);
  rs.resi_table_end = -13;  // no atoms, no residues: the section buffers start at B(1)
  rs.resi_table_base = -2;
  rs.peak_area_top = 2000;
  const SlotTable table = place_slot_table(A, frame, rs.peak_area_top, m.ws.a_length, kIndexLimit);
  rs.work_top = table.last();
  A.real(kFourierMapValue) = static_cast<float>(table.m2 + 0.1);

  // The terms of every unique reflection of the box, with F at the unique indices.
  std::set<Hkl> unique;
  std::vector<std::pair<Hkl, std::complex<double>>> all;
  for (int h = -kIndexLimit[0]; h <= kIndexLimit[0]; ++h)
    for (int k = -kIndexLimit[1]; k <= kIndexLimit[1]; ++k)
      for (int l = -kIndexLimit[2]; l <= kIndexLimit[2]; ++l) {
        const Hkl hkl{h, k, l};
        if (h == 0 && k == 0 && l == 0) continue;
        all.emplace_back(hkl, structure_factor(hkl, atoms, c.ops));
        unique.insert(unique_reflection(hkl, symmetry).hkl);
      }
  FourierTermWriter writer(kUnitScratch8, m.ws.refl_block_length);
  for (const Hkl& u : unique) {
    const std::complex<double> f = structure_factor(u, atoms, c.ops);
    add_reflection_terms(u, f.real(), f.imag(), symmetry, frame, table, A, writer);
  }
  writer.finish();
  if (c.small_b) {
    Word used = 0;
    for (Word w = table.first; w <= table.last(); ++w) used += A.real(w) >= 0.5f ? 1 : 0;
    m.ws.b_length = 3 * frame.points * frame.points + 2 * 2 * used;
  }

  struct Capture : MapSections {
    std::vector<std::vector<float>> values;
    std::vector<double> coordinates;
    void section(const float* v, Word, double x) override {
      values.emplace_back(v, v + kMapRowPoints * kMapRowPoints);
      coordinates.push_back(x);
    }
    void three_sections(const float*, const float*, const float*, double) override {}
  } capture;
  ASSERT_EQ(sum_fourier_map(m.ws, c.fmap_code, frame, capture), "");
  ASSERT_EQ(capture.values.size(), static_cast<std::size_t>(sections));

  const double offset = c.fmap_code == kMapDifference ? 0.0 : 123.0 / m.volume;
  double largest = 0.0, worst = 0.0;
  for (std::size_t s = 0; s < capture.values.size(); ++s) {
    EXPECT_DOUBLE_EQ(capture.coordinates[s], -3.0 + 7.0 * static_cast<double>(s));
    for (int j = 1; j <= kMapRowPoints; ++j) {
      for (int i = 1; i <= kMapRowPoints; ++i) {
        const Vec3 x = frame.fractional(capture.coordinates[s] / 100.0, (-2.0 + 2.0 * (i - 1)) / 100.0,
                                        (10.0 + 1.0 * (j - 1)) / 100.0);
        double rho = 0.0;
        for (const auto& [h, f] : all) {
          const double theta = kTwoPi * (h[0] * x[0] + h[1] * x[1] + h[2] * x[2]);
          rho += f.real() * std::cos(theta) + f.imag() * std::sin(theta);
        }
        rho = offset + rho / m.volume;
        const double mapped = capture.values[s][static_cast<std::size_t>(kMapRowPoints * (j - 1) + (i - 1))];
        largest = std::max(largest, std::fabs(rho));
        worst = std::max(worst, std::fabs(mapped - rho));
      }
    }
  }
  EXPECT_LT(worst, 2e-5 * largest) << "largest " << largest;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, Summation,
    ::testing::Values(Case{"p1_axis_a", {kIdentity}, 1.0f, kMapDifference, false},
                      Case{"p1_axis_minus_a", {kIdentity}, -1.0f, kMapDifference, false},
                      Case{"p1_axis_c_observed", {kIdentity}, 3.0f, kMapObserved, false},
                      Case{"p21_axis_b", {kIdentity, kScrewB}, 2.0f, kMapDifference, false},
                      Case{"p21_axis_minus_b", {kIdentity, kScrewB}, -2.0f, kMapDifference, false},
                      Case{"p21_axis_c", {kIdentity, kScrewB}, 3.0f, kMapDifference, false},
                      Case{"p21_axis_minus_c_in_batches", {kIdentity, kScrewB}, -3.0f, kMapDifference, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// No term in the slot table, or no room in B for one section of slot vectors: no map, said
// before any section is summed (the run goes on without it).
TEST(Summation, no_terms_or_no_room_gives_no_map) {
  auto run = [](bool with_term, Word b_length) {
    MapWorkspace m(5000, 20000);
    m.set_cell(5, 5, 5, 90, 90, 90);
    m.set_symmetry({kIdentity});
    WorkArray& A = m.A();
    A.real(kFmapAxis) = 3.0f;
    A.real(kFmapSections) = 3.0f;
    run_state.resi_table_end = -13;
    run_state.peak_area_top = 1000;
    const MapFrame frame = map_frame(A);
    const SlotTable table = place_slot_table(A, frame, run_state.peak_area_top, m.ws.a_length, {1, 0, 0});
    run_state.work_top = table.last();
    A.real(kFourierMapValue) = static_cast<float>(table.m2 + 0.1);
    FourierTermWriter writer(kUnitScratch8, m.ws.refl_block_length);
    if (with_term) add_reflection_terms({1, 0, 0}, 1.0, 0.0, IndexSymmetry(A), frame, table, A, writer);
    writer.finish();
    m.ws.b_length = b_length;
    struct Count : MapSections {
      int sections = 0;
      void section(const float*, Word, double) override { ++sections; }
      void three_sections(const float*, const float*, const float*, double) override {}
    } count;
    const std::string problem = sum_fourier_map(m.ws, kMapDifference, frame, count);
    EXPECT_EQ(count.sections, problem.empty() ? 3 : 0);
    return problem;
  };
  EXPECT_EQ(run(false, 20000), kMsgNoFourierData);
  EXPECT_EQ(run(true, 3 * kMapRowPoints * kMapRowPoints + 1), kMsgFourierMemory);
  EXPECT_EQ(run(true, 3 * kMapRowPoints * kMapRowPoints + 2), "");
}

// The slot table is sized by the largest indices the symmetry images reach: under a cubic
// three-fold the unique (1 2 5) has the images (5 1 2) and (2 5 1). When A cannot hold it, it
// shrinks to fit and says so.
TEST(SlotTable, sized_by_the_reach_of_the_images_and_shrunk_to_fit_a) {
  MapWorkspace m(5000, 100);
  const TestOperator three_fold{{0, 0, 1, 1, 0, 0, 0, 1, 0}, {0, 0, 0}};  // (z, x, y)
  const TestOperator three_fold_2{{0, 1, 0, 0, 0, 1, 1, 0, 0}, {0, 0, 0}};
  m.set_symmetry({kIdentity, three_fold, three_fold_2});
  const UniqueReflection u = unique_reflection({1, 2, 5}, IndexSymmetry(m.A()));
  EXPECT_EQ(u.reach, (Hkl{5, 5, 5}));
  m.A().real(kFmapAxis) = 3.0f;  // rows along a, rows stacked along b
  const MapFrame frame = map_frame(m.A());
  const SlotTable full = place_slot_table(m.A(), frame, 1000, m.ws.a_length, {5, 7, 9});
  EXPECT_EQ(full.m2, 5);
  EXPECT_EQ(full.m1, 7);
  EXPECT_FALSE(full.shrunk);
  const SlotTable small = place_slot_table(m.A(), frame, 1000, 1030, {5, 7, 9});
  EXPECT_TRUE(small.shrunk);
  EXPECT_LE(small.last(), 1030);
  EXPECT_GT(small.m1, 0);
}

// The kernels on a few values worked by hand.
TEST(SummationKernels, recurrence_row_sums_and_fold) {
  std::vector<float> v(6, 0.0f);
  float c = 1.0f, s = 0.0f;
  // d = 90 degrees: (C, S) turns (1, 0) -> (0, 1) -> (-1, 0).
  accumulate_section_terms(v.data(), c, s, 0.0f, 1.0f, 6);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[3], 1.0f);
  EXPECT_FLOAT_EQ(v[4], -1.0f);
  EXPECT_NEAR(c, 0.0f, 1e-7f);
  EXPECT_FLOAT_EQ(s, -1.0f);

  std::vector<float> r{1.0f, 2.0f}, q{3.0f, 4.0f};
  const std::vector<float> t1{0.5f, 1.0f}, t2{2.0f, 0.0f};
  add_row_terms(r.data(), q.data(), t1.data(), t2.data(), 2.0f, 3.0f, 2);
  EXPECT_FLOAT_EQ(r[0], 1.0f + 2.0f * 0.5f - 3.0f * 2.0f);
  EXPECT_FLOAT_EQ(q[0], 3.0f - 0.5f * 3.0f - 2.0f * 2.0f);
  EXPECT_FLOAT_EQ(r[1], 2.0f + 2.0f);
  EXPECT_FLOAT_EQ(q[1], 4.0f - 3.0f);

  std::vector<float> out{10.0f, 20.0f};
  fold_row(out.data(), r.data(), q.data(), 0.5f, 2.0f, 2);
  EXPECT_FLOAT_EQ(out[0], 10.0f + 2.0f * r[0] + 0.5f * q[0]);
  EXPECT_FLOAT_EQ(out[1], 20.0f + 2.0f * r[1] + 0.5f * q[1]);
}

}  // namespace
}  // namespace kramol
