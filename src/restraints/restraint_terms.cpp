// Pieces the restraint families share: positions, distances with gradients, derivative lists,
// free-variable targets and the residue reliability maxima.
#include "restraints/restraint_terms.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/run_services.hpp"
#include "connectivity/connectivity_list.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/units.hpp"
#include "restraints/restraint_equations.hpp"
#include "structure_factors/atom_derivatives.hpp"

namespace kramol {

namespace {
constexpr std::string_view kEtc = "  etc.";
}  // namespace

// Code reads x, y, z from any pointer that is_restraint_position accepts without checking which
// record kind it names, so the two offsets must be the same.
static_assert(kAtomX == kSymequivX, "atoms and symmetry equivalents keep x, y, z in the same words");

bool is_restraint_position(Word pointer, const RunState& rs) {
  if (is_atom_record(pointer, rs)) return true;
  const Word first = first_symequiv_record(rs);
  // A symmetry-equivalent pointer must lie between the first record and the temporary one and sit
  // on a record boundary. With first = 1000, only 1000, 1000 + kSymequivWords, ... pass; a word
  // inside a record does not.
  return pointer >= first && pointer <= temporary_symequiv_record(rs) && (pointer - first) % kSymequivWords == 0;
}

bool positions_resolved(std::span<const Word> pointers, std::string_view keyword) {
  for (Word p : pointers) {
    if (is_restraint_position(p, run_state)) continue;
    // Returns at the first unresolved pointer, so a restraint gives at most one warning, written
    // to the listing unit and the console.
    for (int unit : {run_state.unit_lst, kUnitConsole}) units().write(unit, kUnresolvedAtomWarning, keyword, p);
    return false;
  }
  return true;
}

DistanceTerm distance_term(const WorkArray& A, const Vec3& a, const Vec3& b, double min_d2) {
  const ConstCellWords cell(A);
  auto g = [&cell](int k) { return static_cast<double>(cell.metric(k)); };
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  const double d2 = metric_length_sq(A, {dx, dy, dz});
  DistanceTerm t;
  // The floor on d² keeps d above zero, so the divisions below stay finite when a and b coincide.
  t.d = std::sqrt(std::max(d2, min_d2));
  // Each component is (∂d²/∂Δ)/(2d) for d² = g0Δx² + g1Δy² + g2Δz² + g3ΔyΔz + g4ΔxΔz + g5ΔxΔy. The
  // gradient for b is the negative of this one.
  t.g = {(g(0) * dx + 0.5 * (g(5) * dy + g(4) * dz)) / t.d, (g(1) * dy + 0.5 * (g(5) * dx + g(3) * dz)) / t.d,
         (g(2) * dz + 0.5 * (g(3) * dy + g(4) * dx)) / t.d};
  return t;
}

void DerivativeList::append(std::int32_t parameter, float value) {
  // Entries are 1-based, and count_ equal to list_length means the list is full. The run ends
  // rather than writing past the work lists.
  if (count_ >= pass_.list_length) fatal_error(kMsgDerivativeListTooLong);
  ++count_;
  pass_.parameter_numbers(count_) = parameter;
  pass_.derivative_values(count_) = value;
}

void DerivativeList::merge(std::span<const float> values, std::span<const std::int32_t> numbers, float factor) {
  const auto length = static_cast<std::size_t>(pass_.list_length);
  // merge_sparse_derivatives gets the whole work arrays and the current count, and returns the new
  // count, with list_length as the capacity.
  count_ = merge_sparse_derivatives(std::span<float>(pass_.derivative_values.data(), length),
                                    std::span<std::int32_t>(pass_.parameter_numbers.data(), length), count_, values,
                                    numbers, factor, pass_.list_length);
}

void DerivativeList::add_position(const WorkArray& A, Word pointer, const Vec3& factor) {
  const CoordinateDerivatives d = coordinate_derivatives(A, pointer);
  for (int i = 0; i < 3; ++i) {
    const SparseDerivatives& axis = d.axis(i);
    const auto n = static_cast<std::size_t>(axis.n);
    merge(std::span<const float>(axis.coefficient.data(), n), std::span<const std::int32_t>(axis.parameter.data(), n),
          static_cast<float>(factor[static_cast<std::size_t>(i)]));
  }
}

void DerivativeList::save() {
  // Only one copy is kept: a second save overwrites the first, and restore goes back to the latest
  // save.
  saved_ = count_;
  for (int k = 1; k <= count_; ++k) {
    pass_.saved_derivative_values(k) = pass_.derivative_values(k);
    pass_.saved_parameter_numbers(k) = pass_.parameter_numbers(k);
  }
}

void DerivativeList::restore() {
  count_ = saved_;
  for (int k = 1; k <= count_; ++k) {
    pass_.derivative_values(k) = pass_.saved_derivative_values(k);
    pass_.parameter_numbers(k) = pass_.saved_parameter_numbers(k);
  }
}

bool LargestCandidate::offer(const RestraintPass& pass, float error, float sigma) {
  // Example with disagreeable errors 0.3, 0.5, 0.2 in turn: 0.3 becomes largest with earlier_
  // false, 0.5 replaces it with earlier_ true, and 0.2 is refused. write then lists 0.5 with
  // "etc.".
  if (!listed_as_disagreeable(pass, error, sigma)) return false;
  const bool larger = std::fabs(error) >= largest_;
  if (larger) {
    earlier_ = seen_;
    largest_ = std::fabs(error);
  }
  seen_ = true;
  return larger;
}

void LargestCandidate::write(RestraintPass& pass, RestraintLabel& label, float sigma) const {
  if (earlier_) label.add_text(kEtc);
  write_disagreeable_header(pass);
  units().write(run_state.unit_lst, kRestraintErrorLayout, largest_, sigma, label.text());
}

float restraint_free_variable(const WorkArray& A, Word m, std::string_view keyword) {
  // A target code naming a variable beyond the list would read a word of another list.
  if (m < 1 || m > free_variable_count(run_state)) fatal_error("UNSET FREE VARIABLE FOR " + std::string(keyword));
  return free_variable(A, m, run_state);
}

void record_residue_maximum(WorkArray& A, Word pointer, Word group_word, float deviation) {
  const Word atom = source_atom_record(A, pointer, run_state);
  if (!is_atom_record(atom, run_state)) return;
  // The group pointer is stored as a real and truncated here. Zero or negative means no group, and
  // a group whose record would not fit inside A is ignored.
  const Word group = trunc_toward_zero(A.real(residue_group_vector_word(atom_record_number(atom, run_state))));
  if (group <= 0 || !record_inside(A, group, kResidueGroupWords)) return;
  float& maximum = ResidueGroupView(A, group).word(group_word);
  // The stored maximum is only ever raised, so over the pass it ends as the largest deviation
  // recorded for any atom of the group.
  maximum = std::max(maximum, deviation);
}

}  // namespace kramol
