// Possible reflections counted row by row: for each layer l and row k the h that lie inside the
// resolution sphere follow from the quadratic form in closed form, so the work grows with the
// indices inside the sphere, not with the box of the largest indices.
#include "reflections/possible_reflections.hpp"

#include <limits>
#include <numbers>

#include "core/numeric.hpp"

namespace kramol {
namespace {

constexpr double kAbsenceTolerance = 0.01;
// Indices tried beyond each closed-form end of a row or layer: the spacing test in single
// precision decides, and the ends are then moved on while it still passes.
constexpr std::int64_t kEndMargin = 2;
constexpr double kInfiniteWork = std::numeric_limits<double>::infinity();

bool off_integer(double x) { return std::fabs(x - std::nearbyint(x)) > kAbsenceTolerance; }

struct IndexRange {
  std::int64_t lo, hi;  // empty when lo > hi
};

// The integers x in [lo, hi] with a x² + b x + c <= 0 in exact arithmetic, widened by the
// margin; the whole of [lo, hi] when the form is not a proper upward parabola.
IndexRange parabola_range(double a, double b, double c, IndexRange bounds) {
  if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) return bounds;
  const double vertex = -b / (2.0 * a);
  const double half_width = std::sqrt(std::max(0.0, vertex * vertex - c / a));
  const double lo = std::floor(vertex - half_width) - static_cast<double>(kEndMargin);
  const double hi = std::ceil(vertex + half_width) + static_cast<double>(kEndMargin);
  const double first = std::max(lo, static_cast<double>(bounds.lo));
  const double last = std::min(hi, static_cast<double>(bounds.hi));
  if (!(first <= last)) return {1, 0};
  return {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
}

// The quadratic form, its limit for d_low and the Schur complement that gives Q minimised over h
// as a form in k and l: p1 k² + p3 kl + p2 l².
class SphereRows {
 public:
  SphereRows(const Spacing& spacing, float d_low) : spacing_(spacing), d_low_(d_low) {
    const auto& c = spacing.metric();
    const double half_inverse_d = spacing.wavelength() / (2.0 * static_cast<double>(d_low));
    q_limit_ = half_inverse_d * half_inverse_d;
    p1_ = c[1] - c[5] * c[5] / (4.0 * c[0]);
    p2_ = c[2] - c[4] * c[4] / (4.0 * c[0]);
    p3_ = c[3] - c[4] * c[5] / (2.0 * c[0]);
  }
  bool inside(std::int64_t h, std::int64_t k, std::int64_t l) const { return !(spacing_(h, k, l) < d_low_); }

  // The h of row (k, l) to visit: every h in `bounds` inside the sphere lies in it.
  IndexRange row(std::int64_t k, std::int64_t l, IndexRange bounds) const {
    const auto& c = spacing_.metric();
    const double kd = static_cast<double>(k), ld = static_cast<double>(l);
    IndexRange r = parabola_range(c[0], c[5] * kd + c[4] * ld,
                                  c[1] * kd * kd + c[2] * ld * ld + c[3] * kd * ld - q_limit_, bounds);
    if (r.lo > r.hi) return r;
    while (r.lo > bounds.lo && inside(r.lo - 1, k, l)) --r.lo;
    while (r.hi < bounds.hi && inside(r.hi + 1, k, l)) ++r.hi;
    return r;
  }
  bool row_has_index(std::int64_t k, std::int64_t l, IndexRange bounds) const {
    const IndexRange r = row(k, l, bounds);
    for (std::int64_t h = r.lo; h <= r.hi; ++h)
      if (inside(h, k, l)) return true;
    return false;
  }
  // The k of layer l whose rows can reach into the sphere.
  IndexRange layer(std::int64_t l, IndexRange k_bounds, IndexRange h_bounds) const {
    const double ld = static_cast<double>(l);
    IndexRange r = parabola_range(p1_, p3_ * ld, p2_ * ld * ld - q_limit_, k_bounds);
    if (r.lo > r.hi) return r;
    while (r.lo > k_bounds.lo && row_has_index(r.lo - 1, l, h_bounds)) --r.lo;
    while (r.hi < k_bounds.hi && row_has_index(r.hi + 1, l, h_bounds)) ++r.hi;
    return r;
  }

  double q_limit() const { return q_limit_; }
  double p1() const { return p1_; }
  double p2() const { return p2_; }
  double p3() const { return p3_; }

 private:
  const Spacing& spacing_;
  float d_low_;
  double q_limit_, p1_, p2_, p3_;
};

// nint(edge / d_low), as the index box of the count has it.
std::int64_t index_box_edge(float edge_A, float d_low) { return nint(edge_A / d_low); }

}  // namespace

Image transform(const std::array<double, 9>& r, std::int64_t h, std::int64_t k, std::int64_t l) {
  Image m;
  m.h = nint(h * r[0] + k * r[3] + l * r[6]);
  m.k = nint(h * r[1] + k * r[4] + l * r[7]);
  m.l = nint(h * r[2] + k * r[5] + l * r[8]);
  const std::int64_t first = m.l != 0 ? m.l : (m.k != 0 ? m.k : m.h);
  m.t = first < 0 ? -1 : 1;
  m.h *= m.t;
  m.k *= m.t;
  m.l *= m.t;
  return m;
}

double possible_count_work(const Spacing& spacing, const std::array<float, 3>& edges_A, float d_low) {
  for (float edge : edges_A) {
    const double box = static_cast<double>(edge) / static_cast<double>(d_low);
    if (!(box < kMostIndicesToCount)) return kInfiniteWork;
  }
  const auto& c = spacing.metric();
  const double det = c[0] * (c[1] * c[2] - 0.25 * c[3] * c[3]) - 0.5 * c[5] * (0.5 * c[5] * c[2] - 0.25 * c[3] * c[4]) +
                     0.5 * c[4] * (0.25 * c[5] * c[3] - 0.5 * c[1] * c[4]);
  const SphereRows rows(spacing, d_low);
  const double det_kl = rows.p1() * rows.p2() - 0.25 * rows.p3() * rows.p3();
  if (!(c[0] > 0.0) || !(det > 0.0) || !(det_kl > 0.0)) return kInfiniteWork;
  const double q = rows.q_limit();
  const double points = (2.0 * std::numbers::pi / 3.0) * q * std::sqrt(q / det);
  const double row_count = 0.5 * std::numbers::pi * q / std::sqrt(det_kl);
  const double layers = static_cast<double>(edges_A[2]) / static_cast<double>(d_low) + 2.0;
  const double per_row = static_cast<double>(2 * kEndMargin + 3);
  const double work = points + per_row * row_count + per_row * per_row * layers;
  return std::isfinite(work) ? work : kInfiniteWork;
}

PossibleCounts count_possible_reflections(const Spacing& spacing, const std::array<float, 3>& edges_A,
                                          const IndexSymmetry& symmetry, float d_min, float d_full, int threads) {
  const float d_low = lowest_counted_spacing(d_min, d_full);
  const std::int64_t hmax = index_box_edge(edges_A[0], d_low);
  const std::int64_t kmax = index_box_edge(edges_A[1], d_low);
  const std::int64_t lmax = index_box_edge(edges_A[2], d_low);
  const SphereRows rows(spacing, d_low);
  const bool noncentro = symmetry.noncentro;
  std::int64_t laue = 0, friedel = 0, point = 0, laue_full = 0, friedel_full = 0, point_full = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, threads)) if (threads > 1) \
    reduction(+ : laue, friedel, point, laue_full, friedel_full, point_full)
  for (std::int64_t l = 0; l <= lmax + 1; ++l) {
    const IndexRange k_bounds{l == 0 ? 0 : -(kmax + 1), kmax + 1};
    const IndexRange any_h{-(hmax + 1), hmax + 1};
    const IndexRange ks = rows.layer(l, k_bounds, any_h);
    for (std::int64_t k = ks.lo; k <= ks.hi; ++k) {
      const IndexRange hs = rows.row(k, l, {(l == 0 && k == 0) ? 1 : -(hmax + 1), hmax + 1});
      for (std::int64_t h = hs.lo; h <= hs.hi; ++h) {
        const float d = spacing(h, k, l);
        if (d < d_low) continue;
        bool skip = false;
        for (const auto& t : symmetry.centring) {
          skip = off_integer(h * t[0] + k * t[1] + l * t[2]);
          if (skip) break;
        }
        int f = noncentro ? 1 : 0;
        for (std::size_t op = 1; op < symmetry.rotation.size() && !skip; ++op) {
          const Image im = transform(symmetry.rotation[op], h, k, l);
          if (lkh_greater(im, h, k, l)) {
            skip = true;  // not the canonical member of its set
          } else if (im.h == h && im.k == k && im.l == l) {
            if (im.t == -1) f = 0;  // centric
            if (im.t == 1 || !noncentro) {
              const auto& tau = symmetry.translation[op];
              skip = off_integer(h * tau[0] + k * tau[1] + l * tau[2]);
            }
          }
        }
        if (skip) continue;
        if (d >= d_min - kSpacingTolerance) {
          laue += 1;
          friedel += f;
          point += 1 + f;
        }
        if (d >= d_full) {
          laue_full += 1;
          friedel_full += f;
          point_full += 1 + f;
        }
      }
    }
  }
  return {laue, friedel, point, laue_full, friedel_full, point_full};
}

}  // namespace kramol
