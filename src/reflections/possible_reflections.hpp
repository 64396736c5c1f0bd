// Possible reflections: how many unique reflections of the point group and of the Laue group, and
// how many Friedel pairs, exist to a resolution, without the systematic absences. Only the indices
// inside the resolution sphere are visited: each row of h at fixed k, l is cut to the sphere in
// closed form, and where no operator maps an index onto another the row is counted in closed form
// too. A count whose work, estimated before it starts, passes a fixed number of tests is not formed.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kramol {

// d = lambda / (2 sqrt(Q)) with Q(h,k,l) = c1 h² + c2 k² + c3 l² + c4 kl + c5 hl + c6 hk.
class Spacing {
 public:
  Spacing(double wavelength, const std::array<double, 6>& metric) : lambda_(wavelength), c_(metric) {}
  // 0 for a form that is not positive.
  float operator()(std::int64_t h, std::int64_t k, std::int64_t l) const {
    const double q = form(static_cast<double>(h), static_cast<double>(k), static_cast<double>(l));
    return q > 0.0 ? static_cast<float>(lambda_ / (2.0 * std::sqrt(q))) : 0.0f;
  }
  double form(double h, double k, double l) const {
    return c_[0] * h * h + c_[1] * k * k + c_[2] * l * l + c_[3] * k * l + c_[4] * h * l + c_[5] * h * k;
  }
  double wavelength() const { return lambda_; }
  const std::array<double, 6>& metric() const { return c_; }

 private:
  double lambda_;
  std::array<double, 6> c_;
};

// The symmetry the counts need: the operators (identity first) with the rotation by rows for the
// index transformation h'_j = sum_i h_i R_ij and their translations, and the centring translations
// (the lattice entries after the first).
struct IndexSymmetry {
  std::vector<std::array<double, 9>> rotation;
  std::vector<std::array<double, 3>> translation;
  std::vector<std::array<double, 3>> centring;
  bool noncentro = false;
};

// Indices transformed by an operator and turned so that the first non-zero of l', k', h' is
// positive; t is -1 when they had to be negated.
struct Image {
  std::int64_t h, k, l;
  int t;
};
Image transform(const std::array<double, 9>& r, std::int64_t h, std::int64_t k, std::int64_t l);
// Lexicographic order on (l, k, h).
inline bool lkh_greater(const Image& a, std::int64_t h, std::int64_t k, std::int64_t l) {
  if (a.l != l) return a.l > l;
  if (a.k != k) return a.k > k;
  return a.h > h;
}

struct PossibleCounts {
  std::int64_t laue = 0, friedel = 0, point = 0;                 // d >= d_min
  std::int64_t laue_full = 0, friedel_full = 0, point_full = 0;  // d >= d_full
};

// The most tests a count may take (spacings and symmetry images of indices, rows cut in closed
// form): a count estimated to need more is not formed. The most costly count it allows, index by
// index in a monoclinic group, takes well under a minute on two threads; it covers 10^9 indices in
// a group of 24 operators with a face-centred lattice.
inline constexpr double kMostCountTests = 3.2e10;

// The lower spacing limit of the count: the smaller of d_min and d_full, less a rounding margin.
inline constexpr float kSpacingTolerance = 1e-6f;  // A
inline float lowest_counted_spacing(float d_min, float d_full) { return std::min(d_min, d_full) - kSpacingTolerance; }

// About how many tests the count to d_low takes, from the lattice points in half the resolution
// sphere (2 pi / 3) V / d³, the rows of h that cross it and the layers of l: per row when no
// operator maps an index onto another, else per index and operator. Infinite for a form that is
// not positive definite or an index range beyond what the count holds.
double possible_count_work(const Spacing& spacing, const std::array<float, 3>& edges_A, const IndexSymmetry& symmetry,
                           float d_low);

// The counts formed: to d_min and to d_full when the count to the lower of the two fits
// kMostCountTests; else the one to the higher spacing when it fits alone; else neither.
struct CountableShells {
  bool to_d_min = false, to_d_full = false;
};
CountableShells countable_shells(const Spacing& spacing, const std::array<float, 3>& edges_A,
                                 const IndexSymmetry& symmetry, float d_min, float d_full);

// Unique indices with d >= d_low - over one half of the index space (l > 0, or l = 0 and k > 0, or
// l = k = 0 and h > 0), each set counted at its canonical member, centring and systematic absences
// left out, centric ones not among the Friedel pairs - counted to d_min and to d_full. The
// indices run to nint(edge / d_low) + 1 at most. Layers of l go to `threads` threads; the counts do
// not depend on how many.
PossibleCounts count_possible_reflections(const Spacing& spacing, const std::array<float, 3>& edges_A,
                                          const IndexSymmetry& symmetry, float d_min, float d_full, int threads);

}  // namespace kramol
