// The plan of the conjugate-gradient sums: atom terms, open rows and when they close.
#include "structure_factors/derivative_sums.hpp"

#include "core/layout/record_lists.hpp"
#include "structure_factors/atom_derivatives.hpp"

namespace kramol {

namespace {

constexpr std::int32_t kCoordinateSources = 3;
constexpr std::int32_t kShareSource = 3;  // the atom's share of Fc²: the occupancy derivative times sof

struct AtomTerm {
  Word parameter;
  std::int32_t source;
  float coefficient;
};

// The terms of one atom in the order the stored rows received them: x, y, z lists, then sof, U11
// (Uiso), U22 .. U12. An isotropic atom has no U22 .. U12 terms (an EADP master's would be zero).
void add_atom_terms(const WorkArray& A, Word atom, bool anisotropic, Word n, std::vector<AtomTerm>& out) {
  const CoordinateDerivatives dx = coordinate_derivatives(A, atom);
  const DisplacementDerivatives du = displacement_derivatives(A, atom);
  for (std::int32_t i = 0; i < kCoordinateSources; ++i) {
    const SparseDerivatives& list = dx.axis(i);
    for (int e = 0; e < list.n; ++e) {
      const Word p = list.parameter[static_cast<std::size_t>(e)];
      if (p >= 1 && p <= n) out.push_back({p, i, list.coefficient[static_cast<std::size_t>(e)]});
    }
  }
  const float sof = ConstAtomView(A, atom).sof();
  for (int k = 0; k < kDisplacementPositions; ++k) {
    const Word p = du.parameter[static_cast<std::size_t>(k)];
    if (p < 1 || p > n) continue;
    if (!anisotropic && k > 1) continue;
    float coefficient = du.coefficient[static_cast<std::size_t>(k)];
    if (k == 0) coefficient *= 1.0f / sof;
    out.push_back({p, kShareSource + k, coefficient});
  }
}

}  // namespace

DerivativeSumPlan plan_derivative_sums(const WorkArray& A, Word n, Word overall_rows) {
  DerivativeSumPlan plan;
  plan.overall_rows = overall_rows;
  std::vector<AtomTerm> terms;
  std::vector<std::int32_t> atom_first;  // first term of each streamed atom, and the end
  for (const ConstAtomView atom : atom_records(A, run_state)) {
    if (atom.word(kAtomEadpWord) < 0.0f) continue;  // left out of the structure factor
    StreamedAtom s;
    s.atom = atom.base();
    s.anisotropic = atom.anisotropic();
    s.sfac_index = sfac_record_number(atom.sfac_record(), run_state);
    atom_first.push_back(static_cast<std::int32_t>(terms.size()));
    add_atom_terms(A, s.atom, s.anisotropic, n, terms);
    plan.atoms.push_back(s);
  }
  atom_first.push_back(static_cast<std::int32_t>(terms.size()));

  // The last atom that reaches each parameter after the overall block.
  std::vector<std::int32_t> last(static_cast<std::size_t>(n + 1), -1);
  for (std::size_t j = 0; j < plan.atoms.size(); ++j) {
    for (std::int32_t t = atom_first[j]; t < atom_first[j + 1]; ++t) {
      const Word p = terms[static_cast<std::size_t>(t)].parameter;
      if (p > overall_rows) last[static_cast<std::size_t>(p)] = static_cast<std::int32_t>(j);
    }
  }

  // Slots in atom order: a parameter takes a free slot at its first term and gives it back after
  // its last atom (the most recently freed slot first, so that the open rows stay few and near).
  constexpr std::int32_t kClosed = -2;
  std::vector<std::int32_t> slot_of(static_cast<std::size_t>(n + 1), -1);
  std::vector<std::int32_t> free_slots;
  plan.terms.reserve(terms.size());
  for (std::size_t j = 0; j < plan.atoms.size(); ++j) {
    StreamedAtom& s = plan.atoms[j];
    s.first_term = static_cast<std::int32_t>(plan.terms.size());
    for (std::int32_t t = atom_first[j]; t < atom_first[j + 1]; ++t) {
      const AtomTerm& a = terms[static_cast<std::size_t>(t)];
      RowTerm r;
      r.source = a.source;
      r.coefficient = a.coefficient;
      if (a.parameter <= overall_rows) {
        r.overall = true;
        r.row = static_cast<std::int32_t>(a.parameter - 1);
      } else {
        std::int32_t& slot = slot_of[static_cast<std::size_t>(a.parameter)];
        if (slot < 0) {
          if (free_slots.empty()) {
            slot = static_cast<std::int32_t>(plan.slots++);
          } else {
            slot = free_slots.back();
            free_slots.pop_back();
          }
          r.store = true;
        }
        r.row = slot;
      }
      plan.terms.push_back(r);
    }
    s.terms = static_cast<std::int32_t>(plan.terms.size()) - s.first_term;
    s.first_release = static_cast<std::int32_t>(plan.releases.size());
    for (std::int32_t t = atom_first[j]; t < atom_first[j + 1]; ++t) {
      const Word p = terms[static_cast<std::size_t>(t)].parameter;
      std::int32_t& slot = slot_of[static_cast<std::size_t>(p)];
      if (p <= overall_rows || slot < 0 || last[static_cast<std::size_t>(p)] != static_cast<std::int32_t>(j)) continue;
      plan.releases.push_back({slot, p});
      free_slots.push_back(slot);
      slot = kClosed;
    }
    s.releases = static_cast<std::int32_t>(plan.releases.size()) - s.first_release;
  }
  return plan;
}

}  // namespace kramol
