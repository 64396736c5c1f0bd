// Reflection statistics and completeness: unique reflections found and possible in the point
// group and the Laue group, and Friedel pairs, to the resolution of the data and to the "full"
// resolution of ACTA, into the aux words from kCompletenessCounts for the CIF and the absolute-structure decision.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/counting_sort.hpp"
#include "core/layout/reflection_records.hpp"
#include "reflections/reflection_store.hpp"

namespace kramol {
namespace {

constexpr std::string_view kMsgCannotAllocateCompleteness = "CANNOT ALLOCATE MEMORY IN SUBROUTINE KMST";
constexpr std::string_view kMsgNoTwstReflections = "No reflections with given TWST component number";

constexpr std::string_view kAllComponentsLine =
    "(/' Reflection statistics for all twin ','components combined (TWST 0 set)')";
constexpr std::string_view kOneComponentLine = "(/' Reflection statistics for twin component',I2,' only (TWST',I2,' set)')";
constexpr std::string_view kCountTable =
    "(' Number of data for d >',F6.3,'A (CIF: max) and ','d >',F6.3,'A (CIF: full)'/"
    "' (ignoring systematic absences):'/' Unique reflections found (point group)   ',2I8/"
    "' Unique reflections possible (point group)',2I8/' Unique reflections found (Laue group)    ',2I8/"
    "' Unique reflections possible (Laue group) ',2I8)";
constexpr std::string_view kFriedelTable =
    "(' Unique Friedel pairs found               ',2I8/' Unique Friedel pairs possible            ',2I8)";

constexpr float kNoReflectionSpacing = 999.0f;    // d_min when nothing was collected (A)
constexpr float kDefaultFullSpacing = 0.8333333f; // sin(theta)/lambda = 0.6 (A)
constexpr float kActaNoAngle = 1e-4f;
constexpr float kSpacingTolerance = 1e-6f;
constexpr double kAbsenceTolerance = 0.01;
constexpr double kDegreesToRadians = 0.017453292519943295;

// Offsets of the twelve counts from kCompletenessCounts.
enum CountWord : Word {
  kFoundPoint = 0, kFoundPointFull, kPossiblePoint, kPossiblePointFull,
  kFoundLaue, kFoundLaueFull, kPossibleLaue, kPossibleLaueFull,
  kFoundFriedel, kFoundFriedelFull, kPossibleFriedel, kPossibleFriedelFull,
};

// The rotation parts of the operators and the translations, for the index transformation
// h'_j = sum_i h_i R_ij.
struct Operators {
  std::vector<std::array<double, 9>> rotation;
  std::vector<std::array<double, 3>> translation;
};

Operators read_operators(const WorkArray& A) {
  Operators ops;
  for (ConstSymopView r : symop_records(A)) {
    std::array<double, 9> m{};
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) m[static_cast<std::size_t>(3 * (i - 1) + (j - 1))] = r.rotation(i, j);
    ops.rotation.push_back(m);
    ops.translation.push_back({r.translation(1), r.translation(2), r.translation(3)});
  }
  return ops;
}

// Indices transformed by an operator and turned so that the first non-zero of l', k', h' is
// positive; t is -1 when they had to be negated.
struct Image {
  int h, k, l, t;
};
Image transform(const std::array<double, 9>& r, int h, int k, int l) {
  Image m;
  m.h = static_cast<int>(nint(h * r[0] + k * r[3] + l * r[6]));
  m.k = static_cast<int>(nint(h * r[1] + k * r[4] + l * r[7]));
  m.l = static_cast<int>(nint(h * r[2] + k * r[5] + l * r[8]));
  const int first = m.l != 0 ? m.l : (m.k != 0 ? m.k : m.h);
  m.t = first < 0 ? -1 : 1;
  m.h *= m.t;
  m.k *= m.t;
  m.l *= m.t;
  return m;
}
// Lexicographic order on (l, k, h).
bool lkh_greater(const Image& a, int h, int k, int l) {
  if (a.l != l) return a.l > l;
  if (a.k != k) return a.k > k;
  return a.h > h;
}

class Spacing {
 public:
  Spacing(const WorkArray& A, const AuxRecord& aux) : lambda_(A.real(kWavelength)) {
    for (int i = 0; i < 6; ++i) c_[static_cast<std::size_t>(i)] = aux(kRecipMetricOrig + i);
  }
  // d = lambda / (2 sqrt(Q)); 0 for a form that is not positive.
  float operator()(int h, int k, int l) const {
    const double q = c_[0] * h * h + c_[1] * k * k + c_[2] * l * l + c_[3] * k * l + c_[4] * h * l + c_[5] * h * k;
    return q > 0.0 ? static_cast<float>(lambda_ / (2.0 * std::sqrt(q))) : 0.0f;
  }

 private:
  double lambda_;
  std::array<double, 6> c_{};
};

bool off_integer(double x) { return std::fabs(x - std::nearbyint(x)) > kAbsenceTolerance; }

}  // namespace

void count_completeness(ReflectionStore& store) {
  RunState& rs = run_state;
  WorkArray& A = *store.A;
  AuxRecord& aux_param_record = *store.aux;
  ReflectionBuffers& buffers = *store.buffers;
  const IntColumn& refl_h = buffers.refl_h;
  const IntColumn& refl_k = buffers.refl_k;
  const IntColumn& refl_l = buffers.refl_l;
  const IntColumn& refl_batch = buffers.refl_batch;
  const Word N = store.block_length;
  const BlockControlView control = store.block_control();
  const int lst = rs.unit_lst;
  const bool noncentro = A.real(kNoncentroFlag) >= 0.5f;

  // 1. Work arrays for every reflection of the file.
  const Word capacity = std::max<Word>(1, rs.refl_block_count * N);
  // Indices, then their canonical form and the Friedel half (sign t), the spacing d and sort lists.
  IntColumn canonical_h, canonical_k, canonical_l, half_sign, list_a, list_b;
  RealColumn d_spacing;
  bool ok = d_spacing.allocate(capacity);
  for (IntColumn* c : {&canonical_h, &canonical_k, &canonical_l, &half_sign, &list_a, &list_b}) {
    ok = c->allocate(capacity) && ok;
  }
  if (!ok) fatal_error(kMsgCannotAllocateCompleteness);

  // 2. Twin component selected by TWST (only with a BASF list).
  int g = basf_value_count() > 0 ? static_cast<int>(nint(aux_param_record(kTwstComponent))) : 0;
  if (A.real(kTwinN) < 0.5f || g == 0) {
    g = 0;
    units().write(lst, kAllComponentsLine);
  } else {
    units().write(lst, kOneComponentLine, g, g);
  }

  // 3. Collect the reflections of every block.
  const Spacing spacing(A, aux_param_record);
  Word m = 0;
  float d_min = kNoReflectionSpacing;
  units().rewind(kUnitScratch8);
  const auto field = [N](auto& c) { return record_field_out(c.data(), static_cast<std::size_t>(N)); };
  while (units().read_record(kUnitScratch8, {field(buffers.refl_batch), field(buffers.refl_h), field(buffers.refl_k),
                                             field(buffers.refl_l), field(buffers.refl_fo2), field(buffers.refl_sigma),
                                             field(buffers.refl_s2), field(buffers.refl_lambda)})) {
    const Word n = std::clamp<Word>(control.reflection_count(), 0, N - 1);
    for (Word j = 1; j <= n && m < capacity; ++j) {
      if (g != 0 && std::abs(refl_batch(j)) != g) continue;
      const float d = spacing(refl_h(j), refl_k(j), refl_l(j));
      if (!(d > 0.0f)) continue;
      ++m;
      canonical_h(m) = refl_h(j);
      canonical_k(m) = refl_k(j);
      canonical_l(m) = refl_l(j);
      half_sign(m) = 1;
      d_spacing(m) = d;
      list_a(m) = static_cast<std::int32_t>(m);
      d_min = std::min(d_min, d);
    }
    if (control.more_records() == kBlockLastRecord) break;
  }
  units().rewind(kUnitScratch8);
  if (g > 1 && m == 0) fatal_error(kMsgNoTwstReflections);

  const float acta = A.real(kActa2Theta);
  const float d_full =
      acta < kActaNoAngle
          ? kDefaultFullSpacing
          : static_cast<float>(A.real(kWavelength) / (2.0 * std::sin(0.5 * acta * kDegreesToRadians)));

  std::array<std::int64_t, kCompletenessCountWords> count{};
  if (m > 0) {
    const Operators ops = read_operators(A);

    // 4. Canonical indices: the largest (l', k', h', t) over the operators.
    for (Word j = 1; j <= m; ++j) {
      Image best{0, 0, 0, 0};
      bool any = false;
      for (const auto& r : ops.rotation) {
        const Image im = transform(r, canonical_h(j), canonical_k(j), canonical_l(j));
        if (!any || lkh_greater(im, best.h, best.k, best.l) ||
            (im.l == best.l && im.k == best.k && im.h == best.h && im.t > best.t)) {
          best = im;
          any = true;
        }
      }
      canonical_h(j) = best.h;
      canonical_k(j) = best.k;
      canonical_l(j) = best.l;
      half_sign(j) = noncentro ? best.t : 1;
    }

    // 5. Sorted by (l', k', h', s): least significant key first.
    stable_counting_sort(m, list_a, list_b, half_sign);
    stable_counting_sort(m, list_b, list_a, canonical_h);
    stable_counting_sort(m, list_a, list_b, canonical_k);
    stable_counting_sort(m, list_b, list_a, canonical_l);

    // 6. Found counts.
    for (Word i = 1; i <= m; ++i) {
      const Word j = list_a(i);
      const bool full = d_spacing(j) >= d_full;
      bool new_indices = true;
      bool new_half = true;
      if (i > 1) {
        const Word p = list_a(i - 1);
        new_indices =
            canonical_h(j) != canonical_h(p) || canonical_k(j) != canonical_k(p) || canonical_l(j) != canonical_l(p);
        new_half = new_indices || half_sign(j) != half_sign(p);
      }
      if (!new_half) continue;
      ++count[kFoundPoint];
      if (full) ++count[kFoundPointFull];
      if (new_indices) {
        ++count[kFoundLaue];
        if (full) ++count[kFoundLaueFull];
      } else {
        ++count[kFoundFriedel];
        if (full) ++count[kFoundFriedelFull];
      }
    }

    // 7. Possible counts over one half of the index space.
    const float d_low = std::min(d_min, d_full) - kSpacingTolerance;
    const int hmax = static_cast<int>(nint(A.real(kCellParams) / d_low));
    const int kmax = static_cast<int>(nint(A.real(kCellParams + 1) / d_low));
    const int lmax = static_cast<int>(nint(A.real(kCellParams + 2) / d_low));
    // Centring translations: every lattice entry after the first.
    const auto lattice = lattice_entries(A);
    for (int l = 0; l <= lmax + 1; ++l) {
      for (int k = l == 0 ? 0 : -(kmax + 1); k <= kmax + 1; ++k) {
        for (int h = (l == 0 && k == 0) ? 1 : -(hmax + 1); h <= hmax + 1; ++h) {
          const float d = spacing(h, k, l);
          if (d < d_low) continue;
          bool skip = false;
          for (Word e = 2; e <= lattice.size() && !skip; ++e) {
            const LattView t = lattice[e];
            skip = off_integer(h * static_cast<double>(t.translation(1)) + k * static_cast<double>(t.translation(2)) +
                               l * static_cast<double>(t.translation(3)));
          }
          int f = noncentro ? 1 : 0;
          for (std::size_t op = 1; op < ops.rotation.size() && !skip; ++op) {
            const Image im = transform(ops.rotation[op], h, k, l);
            if (lkh_greater(im, h, k, l)) {
              skip = true;  // not the canonical member of its set
            } else if (im.h == h && im.k == k && im.l == l) {
              if (im.t == -1) f = 0;  // centric
              if (im.t == 1 || !noncentro) {
                const auto& tau = ops.translation[op];
                skip = off_integer(h * tau[0] + k * tau[1] + l * tau[2]);
              }
            }
          }
          if (skip) continue;
          if (d >= d_min - kSpacingTolerance) {
            count[kPossibleLaue] += 1;
            count[kPossibleFriedel] += f;
            count[kPossiblePoint] += 1 + f;
          }
          if (d >= d_full) {
            count[kPossibleLaueFull] += 1;
            count[kPossibleFriedelFull] += f;
            count[kPossiblePointFull] += 1 + f;
          }
        }
      }
    }
  }

  // 8, 9. The counts and their tables.
  for (Word w = 0; w < kCompletenessCountWords; ++w)
    aux_param_record(kCompletenessCounts + w) = static_cast<float>(count[static_cast<std::size_t>(w)]);
  units().write(lst, kCountTable, d_min, d_full, count[kFoundPoint], count[kFoundPointFull], count[kPossiblePoint],
                count[kPossiblePointFull], count[kFoundLaue], count[kFoundLaueFull], count[kPossibleLaue],
                count[kPossibleLaueFull]);
  if (noncentro) {
    units().write(lst, kFriedelTable, count[kFoundFriedel], count[kFoundFriedelFull], count[kPossibleFriedel],
                  count[kPossibleFriedelFull]);
  }
}

}  // namespace kramol
