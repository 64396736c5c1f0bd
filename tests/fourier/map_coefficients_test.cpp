// Map coefficients: the damping by sigma(Fo²) against |Fc|², the amplitudes of each map type, the
// figure of merit, and the Sim-weighting bins with their caps and empty bins.
#include <gtest/gtest.h>

#include <cmath>

#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "fourier/index_symmetry.hpp"
#include "fourier/map_coefficients.hpp"
#include "fourier/map_fixture.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::MapWorkspace;

struct Coefficients {
  MapWorkspace m{2000, 100};
  AuxRecord aux;
  std::unique_ptr<IndexSymmetry> symmetry;
  Coefficients() {
    m.set_symmetry({kIdentity});
    symmetry = std::make_unique<IndexSymmetry>(m.A());
    run_state.basf_last = 1000;
  }
  MapCoefficients make(int code) { return MapCoefficients(code, m.A(), aux, *symmetry, run_state.basf_last, 10.0); }
};

TEST(MapCoefficients, terms_are_damped_by_sigma_against_fc_squared) {
  Coefficients c;
  const MapCoefficients diff = c.make(kMapDifference);
  // Fo = 5, (A, B) = (3, 4): |Fc| = 5, |Fc|² = 25, Delta = Fo - |Fc| etc.
  const Hkl h{1, 2, 3};
  struct Row {
    int code;
    double fo2, delta;
  };
  for (const Row& r : {Row{kMapDifference, 49.0, 2.0}, Row{kMapObserved, 49.0, 7.0}, Row{kMapTwoFoFc, 49.0, 9.0},
                       Row{kMapDifference, -4.0, -5.0}}) {
    const MapCoefficients m = c.make(r.code);
    // sigma = |Fc|²/2 halves the term; a small sigma leaves Delta on the unit phase vector.
    EXPECT_NEAR(m.coefficient(h, r.fo2, 12.5, 3.0, 4.0) * 5.0, r.delta / 2, 1e-12) << r.code;
    EXPECT_NEAR(m.coefficient(h, r.fo2, 1e-6, 3.0, 4.0) * 5.0, r.delta, 1e-9) << r.code;
  }
  EXPECT_EQ(diff.coefficient(h, 4.0, 0.0, 0.0, 0.0), 0.0);  // no amplitude and no sigma
}

TEST(MapCoefficients, figure_of_merit) {
  EXPECT_EQ(figure_of_merit(12.5, true), 1.0);
  EXPECT_NEAR(figure_of_merit(2.0, true), std::tanh(1.0), 1e-12);
  EXPECT_NEAR(figure_of_merit(1.0, false), std::min(0.0106 - 0.1304 + 0.5658, 1.0 / 1.56), 1e-12);
  EXPECT_NEAR(figure_of_merit(10.0, false), 10.0 / 10.56, 1e-12);
}

TEST(MapCoefficients, sim_bins_cap_the_model_power_and_leave_empty_bins_zero) {
  Coefficients c;
  WorkArray& A = c.m.A();
  SfacView type(A, run_state.sfac_last);
  type.gaussian_a(1) = 1.0f;  // f = 1 at every resolution
  type.unit_count() = 4.0f;
  type.atom_count() = 8.0f;   // more scattering power in the model than UNIT declares
  MapCoefficients sim = c.make(kMapSim);
  sim.clear_bins();
  // s² = 0.1 with shell factor 10: x = 2.0001, bin 2 takes all but 1e-4.
  sim.add_to_bins({1, 0, 0}, 0.1, 8.0, 1.0, 1.0, 2.0);   // Ic = 8, |F|² = 2
  sim.add_to_bins({0, 1, 0}, 0.1, 16.0, 2.0, 0.0, 4.0);  // Ic = 16, |F|² = 4
  sim.finish_bins();
  const Word b0 = run_state.basf_last;
  EXPECT_NEAR(A.real(resolution_bin_word(b0, kBinIntensityTable, 2)), 1.0 / 12.0, 1e-6);   // 1/<Ic>
  EXPECT_NEAR(A.real(resolution_bin_word(b0, kBinWeightTable, 2)), 1.0 / 3.0, 1e-6);       // 1/<|F|²>
  EXPECT_NEAR(A.real(resolution_bin_word(b0, kBinCalculatedTable, 2)), 12.0 / 3.0, 1e-4);  // D² = <Ic>/<|F|²>
  for (int j : {5, 11}) {
    EXPECT_EQ(A.real(resolution_bin_word(b0, kBinIntensityTable, j)), 0.0f);
    EXPECT_EQ(A.real(resolution_bin_word(b0, kBinCalculatedTable, j)), 0.0f);
  }
  // Bin 4 is empty: the sharpened map is not sharpened. (1 0 0) lies at s² = 0.1, in bin 2.
  c.aux(kRecipMetricOrig) = 0.1f;
  EXPECT_NE(sim.coefficient({1, 0, 0}, 9.0, 0.1, 1.0, 1.0), 0.0);
  const MapCoefficients sharpened = c.make(kMapSimSharpened);
  EXPECT_EQ(sharpened.coefficient({1, 0, 0}, 9.0, 0.1, 1.0, 1.0), sim.coefficient({1, 0, 0}, 9.0, 0.1, 1.0, 1.0));
}

}  // namespace
}  // namespace kramol
