// Map coefficients: the amplitude factor c of each merged reflection, which multiplies its
// calculated (A, B) to give the Fourier term, for the difference, observed and 2Fo-Fc maps and
// the Sim-weighted mFo-DFc maps, whose figure of merit m and scale D are estimated in resolution
// bins from the data and the scattering power of the model against that of the cell contents.
#pragma once

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "fourier/index_symmetry.hpp"

namespace kramol {

// FMAP codes of the maps.
inline constexpr int kMapDifference = 2;    // Fo - Fc
inline constexpr int kMapObserved = 3;      // Fo
inline constexpr int kMapTwoFoFc = 4;       // 2Fo - Fc
inline constexpr int kMapSim = 5;           // mFo - DFc
inline constexpr int kMapSimSharpened = 6;  // mFo - DFc raised by the intensity fall-off

inline bool sim_weighted(int fmap_code) { return fmap_code == kMapSim || fmap_code == kMapSimSharpened; }
// The difference maps have no F(000) term; the others start from F(000)/V.
inline bool difference_map(int fmap_code) { return fmap_code == kMapDifference || sim_weighted(fmap_code); }

// Resolution position of (sin theta/lambda)² s2: bin b (1..10) and the fraction that goes to b + 1.
struct BinPosition {
  int bin = 1;
  double frac = 0.0;
};
BinPosition bin_position(double s2, double shell_bin_factor);

// Figure of merit of a reflection, close to I1(X)/I0(X) (acentric) or tanh(X/2) (centric), with
// X = 2 sigma_A Eo Ec / (1 - sigma_A²).
double figure_of_merit(double x, bool centric);

class MapCoefficients {
 public:
  // The bins live in A(basf_last + 1 .. basf_last + 33); shell_bin_factor is 10 / (largest
  // (sin theta/lambda)² of the final reflection list).
  MapCoefficients(int fmap_code, WorkArray& A, const AuxRecord& aux_param_record, const IndexSymmetry& symmetry,
                  Word basf_last, double shell_bin_factor);

  int fmap_code() const { return fmap_code_; }
  // Sets the 33 bin words to 0.
  void clear_bins();
  // One working reflection of the final list (unique indices, |s2|, I = Fo²/k, its A, B and Fc²).
  void add_to_bins(const Hkl& unique, double s2, double intensity, double fc_a, double fc_b, double fc2);
  // Q1, Q3 and D² of every bin, with the scattering power of the types in the atom list and in UNIT.
  void finish_bins();
  // c of a merged reflection: Fo² and sigma(Fo²) of the entry, its A and B.
  double coefficient(const Hkl& unique, double fo2, double sigma, double fc_a, double fc_b) const;
  // (sin theta/lambda)² of a reflection, the measure the bins are laid out in.
  double resolution_s2(const Hkl& h) const;

 private:
  double bin_value(Word table, int j) const;
  double interpolated(Word table, const BinPosition& p) const;

  int fmap_code_;
  WorkArray& A_;
  const AuxRecord& aux_;
  const IndexSymmetry& symmetry_;
  Word basf_last_;
  double shell_bin_factor_;
};

}  // namespace kramol
