// Floating-origin restraint: finds the atoms whose coordinates are refined, weights them by their
// share of the normal matrix along the floating directions and adds the normal-equation term of
// "the weighted sum of their projected coordinate shifts is zero" to the packed full matrix.
// Cost: the pair loop over the owned coordinate parameters is quadratic in their number (it fills
// the corresponding block of the matrix); the weight iteration is linear per round (running sums).
#include "restraints/floating_origin.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "core/afix_codes.hpp"
#include "core/free_variables.hpp"
#include "core/run_services.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "connectivity/symmetry_equivalents.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {

namespace {

// A coordinate code above this is a special-position relation, which has no parameter of its own.
constexpr float kSpecialCodeAbove = 1.0e6f;
// Owner codes: 4k + a for coordinate a (1 x, 2 y, 3 z) of used atom k.
constexpr std::int64_t kOwnerStride = 4;
// S1 above this: the atom has a refined coordinate along a floating direction.
constexpr double kMinProjectedAxes = 0.1;
constexpr double kMinWeightDenominator = 1.0e-8;

double projector(const WorkArray& A, int a, int b) {
  return A.real(kFloatOriginProj + 3 * (a - 1) + (b - 1));
}

struct OwnedParameter {
  Word p = 0;
  Word k = 0;
  int axis = 0;
};

}  // namespace

bool apply_floating_origin_restraint(WorkArray& A, ColumnArray& B, Word n, Word b_length) {
  const auto atom_list = atom_records(std::as_const(A), run_state);
  const Word atoms = atom_list.size();
  const Word base = n * (n + 3) / 2;  // O(p) at base + p, S1, S2 and W after it
  const Word s1_base = base + n, s2_base = s1_base + atoms, w_base = s2_base + atoms;
  if (w_base + atoms > b_length) fatal_error(kMsgArrayBTooSmall);
  for (Word w = base + 1; w <= w_base + atoms; ++w) B.real(w) = 0.0f;
  run_state.cgls_row_next = base;

  // Candidates and the owners of their coordinate parameters.
  Word used = 0;
  int unused = 0;
  const AtomClasses classes(run_state);
  for (ConstAtomView atom : atom_list) {
    const Word q = atom.base();
    const AtomRefine refine = atom_refine(A, q);
    if (refine.exyz_master != 0 || atom_link(A, q).atom != 0 || atom.word(kAtomEadpWord) < 0.0f) continue;
    if (classes.hydrogen_type(atom.sfac_record())) continue;
    if (!refine.coordinates || afix_n(atom.afix_word()) == 1) {
      ++unused;
      continue;
    }
    ++used;
    Word next_own = atom_param_base(A, q).last_group_number;
    for (int a = 1; a <= 3; ++a) {
      const float code = atom.code(a);
      if (code > kSpecialCodeAbove) continue;
      const Word m = free_variable_tie(code);
      if (m == 1) continue;
      const Word p = m >= 2 ? m : ++next_own;
      if (p >= 1 && p <= n) B.real(base + p) = static_cast<float>(kOwnerStride * used + a);
    }
  }
  // A block cycle that leaves many atoms out keeps the origin of the previous cycle.
  if (unused > kMaxUnusedOriginCandidates) return false;

  std::vector<OwnedParameter> owned;
  for (Word p = 1; p <= n; ++p) {
    const std::int64_t o = nint(B.real(base + p));
    if (o != 0) owned.push_back({p, o / kOwnerStride, static_cast<int>(o % kOwnerStride)});
  }
  // Per atom: the number of its refined axes along the floating directions (S1) and the
  // mean normal-matrix element of those axes (S2), both projected.
  std::vector<double> s1(static_cast<std::size_t>(atoms) + 1, 0.0), s2(static_cast<std::size_t>(atoms) + 1, 0.0);
  std::vector<std::array<std::size_t, 3>> of_atom(static_cast<std::size_t>(used) + 1);
  std::vector<int> of_atom_count(static_cast<std::size_t>(used) + 1, 0);
  for (std::size_t i = 0; i < owned.size(); ++i) {
    const auto k = static_cast<std::size_t>(owned[i].k);
    if (of_atom_count[k] < 3) of_atom[k][static_cast<std::size_t>(of_atom_count[k]++)] = i;
  }
  for (Word k = 1; k <= used; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    for (int x = 0; x < of_atom_count[ku]; ++x) {
      const OwnedParameter& pi = owned[of_atom[ku][static_cast<std::size_t>(x)]];
      for (int y = x; y < of_atom_count[ku]; ++y) {
        const OwnedParameter& pj = owned[of_atom[ku][static_cast<std::size_t>(y)]];
        const double mij = B.real(ls_matrix_word(n, pi.p, pj.p));
        if (pi.axis == pj.axis) {
          s1[ku] += projector(A, pi.axis, pi.axis);
          s2[ku] += projector(A, pi.axis, pi.axis) * mij;
        } else {
          s2[ku] += 2.0 * projector(A, pi.axis, pj.axis) * mij;
        }
      }
    }
    if (s1[ku] > kMinProjectedAxes) s2[ku] /= s1[ku];
  }

  // Weights. The iteration runs over all N atom records, as the weights of records without a
  // used atom are 0 but still enter the means; X(k) comes from running sums in double:
  // Σ_{l≠k} (W_l - mean_k)² = (Q - W_k²) - (S - W_k)²/(N - 1), S = Σ W, Q = Σ W².
  std::vector<double> w(static_cast<std::size_t>(atoms) + 1, 0.0);
  if (used < 3) {
    for (Word k = 1; k <= std::min<Word>(2, atoms); ++k) {
      w[static_cast<std::size_t>(k)] = std::sqrt(std::max(kOriginMinWeightSquared, s2[static_cast<std::size_t>(k)]));
    }
  } else {
    std::vector<double> x(static_cast<std::size_t>(atoms) + 1, 0.0);
    double t = 0.0;
    for (Word k = 1; k <= atoms; ++k) t += s2[static_cast<std::size_t>(k)];
    const double nd = static_cast<double>(atoms);
    const double c = (nd - 2.0) / (nd - 1.0);
    for (int round = 0; round < kOriginWeightRounds; ++round) {
      double sum = 0.0, sum2 = 0.0;
      for (Word k = 1; k <= atoms; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        w[ku] = s2[ku] * std::sqrt(c / std::max(kMinWeightDenominator, t - 2.0 * s2[ku] + x[ku]));
        sum += w[ku];
        sum2 += w[ku] * w[ku];
      }
      for (Word k = 1; k <= atoms; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const double rest = sum - w[ku];
        x[ku] = std::max(0.0, (sum2 - w[ku] * w[ku]) - rest * rest / (nd - 1.0));
      }
    }
  }
  for (Word k = 1; k <= atoms; ++k) {
    B.real(s1_base + k) = static_cast<float>(s1[static_cast<std::size_t>(k)]);
    B.real(s2_base + k) = static_cast<float>(s2[static_cast<std::size_t>(k)]);
    B.real(w_base + k) = static_cast<float>(w[static_cast<std::size_t>(k)]);
  }

  // The restraint, with unit weight, into the matrix only.
  for (std::size_t i = 0; i < owned.size(); ++i) {
    const double wi = w[static_cast<std::size_t>(owned[i].k)];
    for (std::size_t j = i; j < owned.size(); ++j) {
      const double pij = projector(A, owned[i].axis, owned[j].axis);
      if (pij == 0.0) continue;
      B.real(ls_matrix_word(n, owned[i].p, owned[j].p)) +=
          static_cast<float>(pij * wi * w[static_cast<std::size_t>(owned[j].k)]);
    }
  }
  // The floating directions count as restraints.
  A.real(kRestraintCount) += A.real(kFloatOriginTrace);
  return true;
}

}  // namespace kramol
