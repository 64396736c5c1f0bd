// Miller indices under the stored symmetry operators.
#include "fourier/index_symmetry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"

namespace kramol {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Only l > 0, or l = 0 and k > 0, or l = k = 0 and h > 0 counts as positive, so (0,0,0) is never
// positive and unique_reflection negates it to itself with sign -1.
bool positive(const Hkl& h) { return h[2] > 0 || (h[2] == 0 && (h[1] > 0 || (h[1] == 0 && h[0] > 0))); }

// l, then k, then h.
bool larger(const Hkl& a, const Hkl& b) {
  if (a[2] != b[2]) return a[2] > b[2];
  if (a[1] != b[1]) return a[1] > b[1];
  return a[0] > b[0];
}

}  // namespace

IndexSymmetry::IndexSymmetry(const WorkArray& A)
    : operators_(SpaceGroupOperations(A).operators()), centrosymmetric_(A.real(kNoncentroFlag) < 0.5f) {}

Hkl IndexSymmetry::image(const Hkl& h, std::size_t i) const {
  const auto& r = operators_[i].rotation;
  Hkl out{};
  for (std::size_t j = 0; j < 3; ++j)
    out[j] = static_cast<int>(nint(h[0] * r[j] + h[1] * r[3 + j] + h[2] * r[6 + j]));
  return out;
}

double IndexSymmetry::phase_shift(const Hkl& h, std::size_t i) const {
  const Vec3& t = operators_[i].translation;
  return kTwoPi * (h[0] * t[0] + h[1] * t[1] + h[2] * t[2]);
}

int IndexSymmetry::statistical_weight(const Hkl& h) const {
  int eps = 1;
  // The identity at index 0 is skipped because eps already starts at 1 for it.
  for (std::size_t i = 1; i < operators_.size(); ++i) {
    const Hkl g = image(h, i);
    if (g == h) ++eps;
    if (centrosymmetric_ && g[0] == -h[0] && g[1] == -h[1] && g[2] == -h[2]) ++eps;
  }
  return eps;
}

bool IndexSymmetry::centric(const Hkl& h) const {
  if (centrosymmetric_) return true;
  // The identity is included here; it maps h to -h only for (0,0,0).
  for (std::size_t i = 0; i < operators_.size(); ++i) {
    const Hkl g = image(h, i);
    if (g[0] == -h[0] && g[1] == -h[1] && g[2] == -h[2]) return true;
  }
  return false;
}

UniqueReflection unique_reflection(const Hkl& h, const IndexSymmetry& symmetry) {
  UniqueReflection best;
  Hkl reach{};
  for (std::size_t i = 0; i < symmetry.size(); ++i) {
    Hkl g = symmetry.image(h, i);
    // The reach is taken before any negation, and absolute values make the sign irrelevant.
    for (std::size_t c = 0; c < 3; ++c) reach[c] = std::max(reach[c], std::abs(g[c]));
    int sign = 1;
    if (!positive(g)) {
      g = {-g[0], -g[1], -g[2]};
      sign = -1;
    }
    // The first image seeds the choice, and the strict comparison keeps the earlier operator among
    // equal images. For example, (1,2,-3) under the identity becomes (-1,-2,3) with sign -1.
    if (i == 0 || larger(g, best.hkl)) best = {g, i, sign, {}};
  }
  best.reach = reach;
  return best;
}

}  // namespace kramol
