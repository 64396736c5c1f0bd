// Kernels of the difference-density pass against the formulas evaluated here in double precision:
// the atom sum and the two syntheses at a point, the model intensities, scale sums and Fourier
// coefficients of a block (corrections, batch scales, twin compaction), and the parabolic
// maximum on a ring of density values.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "constraints/density_kernels.hpp"
#include "constraints/difference_density_hydrogens.hpp"
#include "core/layout/aux_record.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

constexpr int kN = 3;
const std::array<float, kN> kHp = {6.2831855f, -12.566371f, 18.849556f};
const std::array<float, kN> kKp = {0.0f, 6.2831855f, -6.2831855f};
const std::array<float, kN> kLp = {12.566371f, 6.2831855f, 31.415928f};
const std::array<float, kN> kShift = {0.0f, 3.1415927f, 1.5707964f};
constexpr float kXyz[3] = {0.1234f, 0.4321f, 0.2718f};

double phase(int i, const float* xyz) {
  return static_cast<double>(kHp[i]) * xyz[0] + static_cast<double>(kKp[i]) * xyz[1] +
         static_cast<double>(kLp[i]) * xyz[2] + kShift[i];
}

TEST(DensityKernels, atom_sum_follows_the_structure_factor_formula) {
  struct Case {
    float nu, fdp;
  };
  // A centrosymmetric atom without f'' leaves B at zero.
  for (const Case c : {Case{1.0f, 0.3f}, Case{0.0f, 0.0f}, Case{0.0f, 0.3f}}) {
    std::array<float, kN> a{0.5f, -0.25f, 1.0f}, b{0.0f, 0.0f, 0.0f};
    const std::array<float, kN> t{0.9f, 0.7f, 0.4f}, f{5.0f, 4.0f, 3.0f}, fdp{c.fdp, c.fdp, c.fdp};
    const std::array<float, kN> a0 = a;
    add_atom_to_structure_factors(a.data(), b.data(), kHp.data(), kKp.data(), kLp.data(), kShift.data(), t.data(),
                                  f.data(), fdp.data(), kXyz, c.nu, kN);
    for (int i = 0; i < kN; ++i) {
      const double p = phase(i, kXyz);
      const double cc = t[i] * std::cos(p), ss = t[i] * c.nu * std::sin(p);
      EXPECT_NEAR(a[i], a0[i] + f[i] * cc - c.fdp * ss, 1e-5) << i;
      EXPECT_NEAR(b[i], f[i] * ss + c.fdp * cc, 1e-5) << i;
      if (c.nu == 0.0f && c.fdp == 0.0f) {
        EXPECT_EQ(b[i], 0.0f);
      }
    }
  }
}

TEST(DensityKernels, syntheses_at_a_point_add_to_the_entry_sums) {
  const std::array<float, kN> a1{2.0f, -1.0f, 0.5f}, b1{0.3f, 0.7f, -0.2f};
  const std::array<float, kN> a2{1.5f, -0.5f, 0.25f}, b2{-0.1f, 0.4f, 0.6f};
  float probe[kProbeWords] = {1.0f, -2.0f, kXyz[0], kXyz[1], kXyz[2]};
  add_syntheses_at_point(probe, kHp.data(), kKp.data(), kLp.data(), kShift.data(), a2.data(), b2.data(), a1.data(),
                         b1.data(), kN);
  double fo = 1.0, fc = -2.0;
  for (int i = 0; i < kN; ++i) {
    const double p = phase(i, kXyz);
    fo += a1[i] * std::cos(p) + b1[i] * std::sin(p);
    fc += a2[i] * std::cos(p) + b2[i] * std::sin(p);
  }
  EXPECT_NEAR(probe[kProbeFoSum], fo, 1e-5);
  EXPECT_NEAR(probe[kProbeFcSum], fc, 1e-5);
  EXPECT_EQ(probe[kProbeX], kXyz[0]);  // the point itself is not touched
}

constexpr Word kArrayLength = 400;
constexpr Word kRestrEnd = 300;
constexpr float kWghtA = 0.1f;
constexpr float kNotGiven = -9.0e9f;
constexpr float kNoSwat = -999.0f;

class BlockFinishing : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = run_state;
    A_.allocate(kArrayLength);
    aux_.clear();
    A_.real(kWghtParams) = kWghtA;
    A_.real(kExtiSwatG) = kNotGiven;
    A_.real(kSwatU) = kNoSwat;
    run_state.restr_end = kRestrEnd;
    run_state.basf_last = kRestrEnd;
  }
  void TearDown() override {
    run_state.restr_end = saved_.restr_end;
    run_state.basf_last = saved_.basf_last;
  }

  // A block of n reflections with the given A, B, Fo², σ and batch numbers.
  void load(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& fo2,
            const std::vector<float>& sigma, const std::vector<std::int32_t>& batch) {
    const std::size_t n = a.size();
    a_ = a;
    b_ = b;
    fo2_ = fo2;
    sigma_ = sigma;
    batch_ = batch;
    c1_.assign(n, -1.0f);
    c2_.assign(n, -1.0f);
    w_.assign(n, -1.0f);
    s2_.assign(n, 0.1f);
    lambda_.assign(n, 0.71073f);
    h_.resize(n);
    k_.resize(n);
    l_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      h_[i] = static_cast<std::int32_t>(i + 1);
      k_[i] = -static_cast<std::int32_t>(i);
      l_[i] = 2;
    }
    blk_ = DensityBlock{a_.data(),     b_.data(),      c1_.data(), c2_.data(), w_.data(),  fo2_.data(), sigma_.data(),
                        s2_.data(),    lambda_.data(), batch_.data(), h_.data(), k_.data(), l_.data(),
                        static_cast<int>(n)};
  }

  // The Part's formulas for one reflection of intensity model C, observation I and s'.
  struct Expected {
    double w, a, b, c1, c2;
  };
  static Expected expected(double a, double b, double model, double obs, double obs_sigma, double sigma) {
    const double w = 1.0 / (std::pow(kWghtA * model, 2) + sigma * sigma);
    const double m = obs * obs / (4.0 * obs_sigma * obs_sigma + obs * obs);
    const double rho = std::sqrt(obs / (model + 1e-8));
    return {w, m * a, m * b, rho * m * a, rho * m * b};
  }
  void check(int i, const Expected& e, double model) {
    EXPECT_NEAR(a_[i], e.a, 1e-5 * (1 + std::fabs(e.a))) << i;
    EXPECT_NEAR(b_[i], e.b, 1e-5 * (1 + std::fabs(e.b))) << i;
    EXPECT_NEAR(c1_[i], e.c1, 1e-4 * (1 + std::fabs(e.c1))) << i;
    EXPECT_NEAR(c2_[i], e.c2, 1e-4 * (1 + std::fabs(e.c2))) << i;
    EXPECT_NEAR(w_[i], model, 1e-5 * model) << i;
  }

  WorkArray A_;
  AuxRecord aux_;
  RunState saved_;
  std::vector<float> a_, b_, fo2_, sigma_, c1_, c2_, w_, s2_, lambda_;
  std::vector<std::int32_t> batch_, h_, k_, l_;
  DensityBlock blk_;
  ScaleSums sums_;
};

TEST_F(BlockFinishing, coefficients_and_sums_follow_the_weighting_and_a_negative_observation_gives_none) {
  load({3.0f, -2.0f}, {1.0f, 0.5f}, {12.0f, -4.0f}, {0.8f, 1.5f}, {1, 1});
  finish_density_block(sums_, blk_, A_, aux_);
  const double c0 = 10.0, c1 = 4.25;
  const Expected e0 = expected(3.0, 1.0, c0, 12.0, 0.8, 0.8);
  check(0, e0, c0);
  // I = 0: no coefficient at all, but the calculated intensity still enters Σ w C².
  EXPECT_EQ(a_[1], 0.0f);
  EXPECT_EQ(b_[1], 0.0f);
  EXPECT_EQ(c1_[1], 0.0f);
  EXPECT_EQ(c2_[1], 0.0f);
  const double w1 = 1.0 / (std::pow(kWghtA * c1, 2) + 1.5 * 1.5);
  EXPECT_NEAR(sums_.oo, e0.w * 144.0, 1e-6 * sums_.oo);
  EXPECT_NEAR(sums_.oc, e0.w * 12.0 * c0, 1e-6 * sums_.oc);
  EXPECT_NEAR(sums_.cc, e0.w * c0 * c0 + w1 * c1 * c1, 1e-6 * sums_.cc);
}

TEST_F(BlockFinishing, extinction_raises_the_observation_and_solvent_lowers_the_model) {
  // Extinction x = 0.5: I = Fo² √q and s' = σ √q with q = 1 + 0.0005 x λ³ C / (sin 2θ / 2); C unchanged.
  A_.real(kExtiSwatG) = 0.5f;
  load({30.0f}, {10.0f}, {900.0f}, {20.0f}, {1});
  finish_density_block(sums_, blk_, A_, aux_);
  const double lambda = 0.71073, p = 0.1 * lambda * lambda, c = 1000.0;
  const double q = 1.0 + 0.0005 * 0.5 * lambda * lambda * lambda * c / std::sqrt(p * (1.0 - p));
  check(0, expected(30.0, 10.0, c, 900.0 * std::sqrt(q), 20.0 * std::sqrt(q), 20.0), c);

  // SWAT g = 0.8, U = 2: C = |F|² (g exp(-8π² U s²) - 1)², the observation as read.
  A_.real(kExtiSwatG) = 0.8f;
  A_.real(kSwatU) = 2.0f;
  A_.real(kSwatS2Floor) = 0.01f;
  sums_ = {};
  load({30.0f}, {10.0f}, {900.0f}, {20.0f}, {1});
  s2_[0] = 0.001f;  // below the resolution floor, which takes its place
  finish_density_block(sums_, blk_, A_, aux_);
  const double e = std::exp(-78.95683 * 2.0 * 0.01), cs = 1000.0 * std::pow(0.8 * e - 1.0, 2);
  check(0, expected(30.0 * 1.0, 10.0, cs, 900.0, 20.0, 20.0), cs);
}

TEST_F(BlockFinishing, batch_scales_divide_the_observation) {
  A_.real(kRestrEnd + 1) = 2.0f;  // BASF 1 scales batch 2
  run_state.basf_last = kRestrEnd + 1;
  load({3.0f, 3.0f}, {1.0f, 1.0f}, {12.0f, 12.0f}, {0.8f, 0.8f}, {1, 2});
  finish_density_block(sums_, blk_, A_, aux_);
  check(0, expected(3.0, 1.0, 10.0, 12.0, 0.8, 0.8), 10.0);
  check(1, expected(3.0, 1.0, 10.0, 6.0, 0.4, 0.8), 10.0);
}

TEST_F(BlockFinishing, twin_members_are_combined_into_their_observations) {
  // TWIN with 2 components, no BASF: each member counts 1/2. Three observations of two members.
  A_.real(kTwinN) = 2.0f;
  load({1.0f, 2.0f, 3.0f, 1.0f, 2.0f, 0.0f}, {0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 1.0f},
       {5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f}, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, {-2, 1, -2, 1, -2, 1});
  finish_density_block(sums_, blk_, A_, aux_);
  ASSERT_EQ(blk_.n, 3);
  const std::array<double, 3> model = {0.5 * 1.0 + 0.5 * 4.0, 0.5 * 10.0 + 0.5 * 2.0, 0.5 * 8.0 + 0.5 * 1.0};
  const std::array<double, 3> a = {2.0, 1.0, 0.0}, b = {0.0, 1.0, 1.0}, fo2 = {6.0, 8.0, 10.0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h_[i], 2 * i + 2) << "indices of the closing member";
    EXPECT_EQ(k_[i], -(2 * i + 1));
    check(i, expected(a[i], b[i], model[i], fo2[i], 1.0, 1.0), model[i]);
  }
}

TEST(DensityMaximum, parabola_through_the_largest_value_and_its_ring_neighbours) {
  struct Case {
    std::vector<float> ring;  // v[1..count]
    int j;
    float t;
  };
  const std::vector<Case> cases = {
      {{1, 2, 5, 2, 1, 0}, 3, 0.0f},          // symmetric peak
      {{1, 2, 5, 4, 1, 0}, 3, 0.5f * 2 / 4},  // leans towards the higher neighbour
      {{6, 2, 1, 0, 1, 4}, 1, 0.5f * -2 / 6}, // at the start: v[0] is the last value
      {{4, 1, 0, 0, 1, 4}, 6, 0.5f * 3 / 3},  // equal values: the later one wins, v[7] = v[1]
  };
  for (const Case& c : cases) {
    const int count = static_cast<int>(c.ring.size());
    std::vector<float> v(c.ring.size() + 2);
    for (int k = 1; k <= count; ++k) v[k] = c.ring[k - 1];
    v[0] = v[count];
    v[count + 1] = v[1];
    const RingMaximum top = ring_maximum(v.data(), count);
    EXPECT_EQ(top.j, c.j);
    EXPECT_NEAR(top.t, c.t, 1e-6);
  }
}

}  // namespace
}  // namespace kramol
