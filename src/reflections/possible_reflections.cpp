// Possible reflections counted row by row: for each layer l and row k the h that lie inside the
// resolution sphere follow from the quadratic form in closed form, so the work grows with the
// indices inside the sphere, not with the box of the largest indices. When no operator maps an
// index onto another (P1, P-1 and their centred lattices) a row is counted in closed form as well,
// and the work grows with the rows.
#include "reflections/possible_reflections.hpp"

#include <limits>
#include <numbers>
#include <numeric>
#include <optional>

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

// The largest index of a count: beyond it the products of the closed-form row count and the
// symmetry images could leave the exact range.
constexpr double kLargestIndex = 1e9;

// Unit round-off of double precision.
constexpr double kRoundOff = 0x1p-53;

// One test is a spacing of an index or the image of an index under one operator or centring
// translation; a row cut in closed form takes about this many besides the ends it searches.
constexpr double kRowTests = static_cast<double>(2 * kEndMargin + 3);
// The visit of an index and its spacing take about as long as four images under an operator.
constexpr double kIndexTests = 4.0;
// Tests that the search of the two ends of a row for one limit takes: the ends are searched from
// their closed-form places, a step or two from the ends the spacing test finds.
constexpr double kRowEndSearchTests = 16.0;

// A translation t that an index h counts with only when h.t is a whole number, read as the exact
// fraction (n0 h + n1 k + n2 l) / p.
struct Congruence {
  std::array<std::int64_t, 3> n{};
  std::int64_t p = 1;
};

// Translations as fractions with a denominator up to this, and the common period of their
// conditions along a row up to kLongestPeriod: 1/48 less kRationalSlack stays beyond the absence
// tolerance, so that the test of every index gives what the fraction gives.
constexpr std::int64_t kLargestDenominator = 48;
constexpr std::int64_t kLongestPeriod = 720;
constexpr double kRationalSlack = 0.004;
constexpr double kLargestNumerator = 1e6;
// Translation conditions a row count keeps; a symmetry with more is counted index by index.
constexpr std::size_t kMostCongruences = 8;

// The conditions of a symmetry whose operators after the identity all have the rotation +1 or -1:
// no index then has an image but itself, and it counts when h.t is a whole number for every
// centring translation and for the translations of the operators the index test looks at (those
// with rotation +1, and with rotation -1 as well in a centrosymmetric structure); an operator with
// rotation -1 makes every index centric.
struct TranslationConditions {
  std::vector<Congruence> congruences;
  std::int64_t period = 1;  // of the conditions along a row of h
  int friedel = 0;          // 1 when the counted indices form Friedel pairs
};

// +1 or -1 for a rotation that is plus or minus the unit matrix, else 0.
int unit_rotation_sign(const std::array<double, 9>& r) {
  for (int sign : {1, -1}) {
    bool unit = true;
    for (std::size_t i = 0; i < 9 && unit; ++i) unit = r[i] == (i % 4 == 0 ? sign : 0);
    if (unit) return sign;
  }
  return 0;
}

// t as (n0, n1, n2) / p with the smallest p for which h.t computed for every index of the box
// (|h| <= bound) stays within kRationalSlack of the fraction; none when no p up to
// kLargestDenominator does.
std::optional<Congruence> as_congruence(const std::array<double, 3>& t, const std::array<double, 3>& bound) {
  for (std::int64_t p = 1; p <= kLargestDenominator; ++p) {
    Congruence c;
    c.p = p;
    double slack = 0.0;
    bool fits = true;
    for (std::size_t i = 0; i < 3 && fits; ++i) {
      const double n = std::nearbyint(t[i] * static_cast<double>(p));
      fits = std::fabs(n) < kLargestNumerator;
      c.n[i] = fits ? static_cast<std::int64_t>(n) : 0;
      // The deviation from the fraction and the rounding of the products and sums.
      slack += bound[i] * (std::fabs(t[i] - n / static_cast<double>(p)) + 4.0 * kRoundOff * std::fabs(t[i]));
    }
    if (fits && slack < kRationalSlack) return c;
  }
  return std::nullopt;
}

// The conditions of `symmetry` for indices up to `bound`; none when an operator has another
// rotation or a translation is not such a fraction.
std::optional<TranslationConditions> translation_conditions(const IndexSymmetry& symmetry,
                                                            const std::array<double, 3>& bound) {
  TranslationConditions conditions;
  std::vector<std::array<double, 3>> tested = symmetry.centring;
  bool inversion = false;
  for (std::size_t op = 1; op < symmetry.rotation.size(); ++op) {
    const int sign = unit_rotation_sign(symmetry.rotation[op]);
    if (sign == 0) return std::nullopt;
    inversion = inversion || sign < 0;
    if (sign > 0 || !symmetry.noncentro) tested.push_back(symmetry.translation[op]);
  }
  conditions.friedel = symmetry.noncentro && !inversion ? 1 : 0;
  for (const auto& t : tested) {
    const std::optional<Congruence> c = as_congruence(t, bound);
    if (!c) return std::nullopt;
    if (c->p == 1) continue;  // a whole number for every index
    conditions.period = std::lcm(conditions.period, c->p);
    if (conditions.period > kLongestPeriod || conditions.congruences.size() == kMostCongruences) return std::nullopt;
    conditions.congruences.push_back(*c);
  }
  return conditions;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t modulo(std::int64_t a, std::int64_t p) { return ((a % p) + p) % p; }

// The conditions along row (k, l): h counts when (n0 h + c) = 0 mod p for each congruence.
class RowConditions {
 public:
  RowConditions(const TranslationConditions& conditions, std::int64_t k, std::int64_t l)
      : conditions_(conditions), size_(conditions.congruences.size()) {
    for (std::size_t j = 0; j < size_; ++j) {
      const Congruence& c = conditions.congruences[j];
      offsets_[j] = modulo(c.n[1] * k + c.n[2] * l, c.p);
    }
  }
  bool met(std::int64_t h) const {
    for (std::size_t j = 0; j < size_; ++j) {
      const Congruence& c = conditions_.congruences[j];
      if (modulo(c.n[0] * h + offsets_[j], c.p) != 0) return false;
    }
    return true;
  }
  // The h of [first, last] that meet the conditions, counted by their residues modulo the period.
  std::int64_t count(std::int64_t first, std::int64_t last) const {
    if (first > last) return 0;
    const std::int64_t period = conditions_.period;
    if (size_ == 0) return last - first + 1;
    std::int64_t n = 0;
    for (std::int64_t r = 0; r < period; ++r) {
      if (met(r)) n += floor_div(last - r, period) - floor_div(first - 1 - r, period);
    }
    return n;
  }

 private:
  const TranslationConditions& conditions_;
  std::size_t size_;
  std::array<std::int64_t, kMostCongruences> offsets_{};
};

// The first h of [lo, hi] (lo <= hi) for which `test` holds, hi + 1 when none: `test` fails up
// to some h and holds from there on. Searched from `guess` in growing steps, then by halving.
template <class Test>
std::int64_t first_passing(std::int64_t lo, std::int64_t hi, std::int64_t guess, const Test& test) {
  guess = std::clamp(guess, lo, hi);
  std::int64_t failing = lo - 1, passing = hi + 1;
  if (test(guess)) {
    passing = guess;
    for (std::int64_t step = 1; passing - step >= lo; step *= 2) {
      if (!test(passing - step)) {
        failing = passing - step;
        break;
      }
      passing -= step;
    }
  } else {
    failing = guess;
    for (std::int64_t step = 1; failing + step <= hi; step *= 2) {
      if (test(failing + step)) {
        passing = failing + step;
        break;
      }
      failing += step;
    }
  }
  while (passing - failing > 1) {
    const std::int64_t middle = failing + (passing - failing) / 2;
    (test(middle) ? passing : failing) = middle;
  }
  return passing;
}

// The integer nearest x within [lo, hi] (lo for NaN).
std::int64_t clamped_index(double x, std::int64_t lo, std::int64_t hi) {
  if (!(x > static_cast<double>(lo))) return lo;
  if (!(x < static_cast<double>(hi))) return hi;
  return static_cast<std::int64_t>(std::nearbyint(x));
}

// The count of row (k, l) in closed form. Away from the vertex v of the row's parabola the
// computed form moves by more than its rounding from one h to the next: where |h - v| passes
// `window`, the spacings fall monotonically outward and the h inside the limit are searched for
// at each end; within the window each h is tested.
class RowCounter {
 public:
  RowCounter(const Spacing& spacing, std::int64_t window) : spacing_(spacing), window_(window) {}

  // The h of `hs` with spacing not below `limit` (whose form is `q_limit`) that meet `conditions`.
  std::int64_t count(std::int64_t k, std::int64_t l, IndexRange hs, float limit, double q_limit,
                     const RowConditions& conditions) const {
    const auto& c = spacing_.metric();
    const double kd = static_cast<double>(k), ld = static_cast<double>(l);
    const double b = c[5] * kd + c[4] * ld;
    const double rest = c[1] * kd * kd + c[2] * ld * ld + c[3] * kd * ld - q_limit;
    const double vertex = -b / (2.0 * c[0]);
    const double reach = std::sqrt(std::max(0.0, vertex * vertex - rest / c[0]));
    const std::int64_t centre = clamped_index(vertex, hs.lo - window_ - 1, hs.hi + window_ + 1);
    const std::int64_t left_last = std::min(hs.hi, centre - window_);
    const std::int64_t right_first = std::max(hs.lo, centre + window_);
    const auto inside = [&](std::int64_t h) { return !(spacing_(h, k, l) < limit); };
    std::int64_t n = 0;
    if (hs.lo <= left_last) {
      const std::int64_t first =
          first_passing(hs.lo, left_last, clamped_index(vertex - reach, hs.lo, left_last), inside);
      n += conditions.count(first, left_last);
    }
    if (right_first <= hs.hi) {
      const std::int64_t past = first_passing(right_first, hs.hi, clamped_index(vertex + reach, right_first, hs.hi),
                                              [&](std::int64_t h) { return !inside(h); });
      n += conditions.count(right_first, past - 1);
    }
    for (std::int64_t h = std::max(hs.lo, left_last + 1); h <= std::min(hs.hi, right_first - 1); ++h) {
      if (inside(h) && conditions.met(h)) ++n;
    }
    return n;
  }

 private:
  const Spacing& spacing_;
  std::int64_t window_;
};

// The count's index box: nint(edge / d_low) + 1 along each axis.
struct IndexBox {
  std::int64_t hmax, kmax, lmax;
  std::array<double, 3> bound() const {
    return {static_cast<double>(hmax + 1), static_cast<double>(kmax + 1), static_cast<double>(lmax + 1)};
  }
};
IndexBox index_box(const std::array<float, 3>& edges_A, float d_low) {
  return {index_box_edge(edges_A[0], d_low), index_box_edge(edges_A[1], d_low), index_box_edge(edges_A[2], d_low)};
}

// The half-width of the window about a row's vertex (see RowCounter): the form is a sum of six
// products, each rounded, so the computed value is within 8 round-offs of the sum of the terms'
// magnitudes over the box, and the step c1 (2 |h - v| - 1) beyond the window passes twice that.
double vertex_window(const Spacing& spacing, const IndexBox& box) {
  const auto& c = spacing.metric();
  const auto [h, k, l] = box.bound();
  const double terms = std::fabs(c[0]) * h * h + std::fabs(c[1]) * k * k + std::fabs(c[2]) * l * l +
                       std::fabs(c[3]) * k * l + std::fabs(c[4]) * h * l + std::fabs(c[5]) * h * k;
  return std::ceil(8.0 * kRoundOff * terms / c[0]) + 2.0;
}

// Indices and rows the count to d_low visits and layers it takes; infinite when the form is not
// positive definite or the box is beyond kLargestIndex.
struct SphereSize {
  double points = kInfiniteWork, rows = kInfiniteWork, layers = kInfiniteWork;
};
SphereSize sphere_size(const Spacing& spacing, const std::array<float, 3>& edges_A, float d_low) {
  for (float edge : edges_A) {
    const double box = static_cast<double>(edge) / static_cast<double>(d_low);
    if (!(box < kLargestIndex)) return {};
  }
  const auto& c = spacing.metric();
  const double det = c[0] * (c[1] * c[2] - 0.25 * c[3] * c[3]) - 0.5 * c[5] * (0.5 * c[5] * c[2] - 0.25 * c[3] * c[4]) +
                     0.5 * c[4] * (0.25 * c[5] * c[3] - 0.5 * c[1] * c[4]);
  const SphereRows rows(spacing, d_low);
  const double det_kl = rows.p1() * rows.p2() - 0.25 * rows.p3() * rows.p3();
  if (!(c[0] > 0.0) || !(det > 0.0) || !(det_kl > 0.0)) return {};
  const double q = rows.q_limit();
  return {(2.0 * std::numbers::pi / 3.0) * q * std::sqrt(q / det), 0.5 * std::numbers::pi * q / std::sqrt(det_kl),
          static_cast<double>(edges_A[2]) / static_cast<double>(d_low) + 2.0};
}

// Tests of the count by rows: per row the cut of the row, and for each of the two limits the
// search of its ends, the window about the vertex and the residues of the conditions.
double row_count_work(const SphereSize& size, double window, const TranslationConditions& conditions) {
  const double residues =
      static_cast<double>(conditions.period) * static_cast<double>(conditions.congruences.size() + 1);
  const double per_row = kRowTests + 2.0 * (kRowEndSearchTests + 2.0 * window + 1.0 + 2.0 * residues);
  return per_row * size.rows + kRowTests * kRowTests * size.layers;
}

// Tests of the count index by index: the spacing of each index, and its images under every
// operator after the identity and every centring translation.
double index_count_work(const SphereSize& size, const IndexSymmetry& symmetry) {
  const double per_index =
      kIndexTests + static_cast<double>(symmetry.rotation.size() - 1 + symmetry.centring.size());
  return per_index * size.points + kRowTests * size.rows + kRowTests * kRowTests * size.layers;
}

PossibleCounts count_by_rows(const Spacing& spacing, const IndexBox& box, const TranslationConditions& conditions,
                             float d_min, float d_full, int threads) {
  const float d_low = lowest_counted_spacing(d_min, d_full);
  const SphereRows rows(spacing, d_low);
  // A window as wide as the box is the whole row.
  const double window = std::min(vertex_window(spacing, box), 4.0 * kLargestIndex);
  const RowCounter counter(spacing, static_cast<std::int64_t>(window));
  const float limit_max = d_min - kSpacingTolerance;
  const auto form_at = [&spacing](float d) {
    const double half_inverse_d = spacing.wavelength() / (2.0 * static_cast<double>(d));
    return half_inverse_d * half_inverse_d;
  };
  const double q_max = form_at(limit_max), q_full = form_at(d_full);
  const std::int64_t f = conditions.friedel;
  std::int64_t laue = 0, laue_full = 0;
#pragma omp parallel for schedule(dynamic, 1) num_threads(std::max(1, threads)) if (threads > 1) \
    reduction(+ : laue, laue_full)
  for (std::int64_t l = 0; l <= box.lmax + 1; ++l) {
    const IndexRange k_bounds{l == 0 ? 0 : -(box.kmax + 1), box.kmax + 1};
    const IndexRange any_h{-(box.hmax + 1), box.hmax + 1};
    const IndexRange ks = rows.layer(l, k_bounds, any_h);
    for (std::int64_t k = ks.lo; k <= ks.hi; ++k) {
      const IndexRange hs = rows.row(k, l, {(l == 0 && k == 0) ? 1 : -(box.hmax + 1), box.hmax + 1});
      if (hs.lo > hs.hi) continue;
      const RowConditions row_conditions(conditions, k, l);
      laue += counter.count(k, l, hs, limit_max, q_max, row_conditions);
      laue_full += counter.count(k, l, hs, d_full, q_full, row_conditions);
    }
  }
  return {laue, f * laue, (1 + f) * laue, laue_full, f * laue_full, (1 + f) * laue_full};
}

PossibleCounts count_by_index(const Spacing& spacing, const IndexBox& box, const IndexSymmetry& symmetry, float d_min,
                              float d_full, int threads) {
  const float d_low = lowest_counted_spacing(d_min, d_full);
  const std::int64_t hmax = box.hmax, kmax = box.kmax, lmax = box.lmax;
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

// How the count to d_low goes: by rows in closed form (with the conditions of the rows) when the
// symmetry allows it and that takes fewer tests than index by index (rows of a few indices), and
// the tests it takes.
struct CountPlan {
  std::optional<TranslationConditions> rows;
  double work = kInfiniteWork;
};
CountPlan count_plan(const Spacing& spacing, const std::array<float, 3>& edges_A, const IndexSymmetry& symmetry,
                     float d_low) {
  CountPlan plan;
  const SphereSize size = sphere_size(spacing, edges_A, d_low);
  if (!std::isfinite(size.points)) return plan;
  const IndexBox box = index_box(edges_A, d_low);
  plan.work = index_count_work(size, symmetry);
  if (std::optional<TranslationConditions> conditions = translation_conditions(symmetry, box.bound())) {
    const double by_rows = row_count_work(size, vertex_window(spacing, box), *conditions);
    if (by_rows < plan.work) {
      plan.work = by_rows;
      plan.rows = std::move(conditions);
    }
  }
  if (!std::isfinite(plan.work)) plan.work = kInfiniteWork;
  return plan;
}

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

double possible_count_work(const Spacing& spacing, const std::array<float, 3>& edges_A, const IndexSymmetry& symmetry,
                           float d_low) {
  return count_plan(spacing, edges_A, symmetry, d_low).work;
}

CountableShells countable_shells(const Spacing& spacing, const std::array<float, 3>& edges_A,
                                 const IndexSymmetry& symmetry, float d_min, float d_full) {
  const auto fits = [&](float d_low) { return possible_count_work(spacing, edges_A, symmetry, d_low) <= kMostCountTests; };
  if (fits(lowest_counted_spacing(d_min, d_full))) return {true, true};
  if (d_min > d_full) return {fits(lowest_counted_spacing(d_min, d_min)), false};
  if (d_full > d_min) return {false, fits(lowest_counted_spacing(d_full, d_full))};
  return {};
}

PossibleCounts count_possible_reflections(const Spacing& spacing, const std::array<float, 3>& edges_A,
                                          const IndexSymmetry& symmetry, float d_min, float d_full, int threads) {
  const float d_low = lowest_counted_spacing(d_min, d_full);
  const IndexBox box = index_box(edges_A, d_low);
  const CountPlan plan = count_plan(spacing, edges_A, symmetry, d_low);
  if (plan.rows) return count_by_rows(spacing, box, *plan.rows, d_min, d_full, threads);
  return count_by_index(spacing, box, symmetry, d_min, d_full, threads);
}

}  // namespace kramol
