// Pieces the restraint families share: the positions a restraint names (atoms and symmetry
// equivalents), an interatomic distance with its gradient, the derivative list of the restraint
// being built in the pass's work lists, free-variable targets, and the residue reliability maxima
// that the final pass records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/cell_geometry.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"
#include "restraints/restraint_pass.hpp"

namespace kramol {

inline constexpr std::string_view kUnresolvedAtomWarning =
    "(' ** Warning: ',A,' restraint names no atom of the model (pointer',I9,') - skipped **')";

// True when `pointer` is the first word of an atom record or of a symmetry-equivalent record
// (the temporary antibumping record included): a restraint may name it.
bool is_restraint_position(Word pointer, const RunState& rs);
// Every pointer of `pointers` names a position; otherwise the warning is written once (listing
// and console) and false returned, so that the family skips the restraint.
bool positions_resolved(std::span<const Word> pointers, std::string_view keyword);

// A distance d between positions a and b and its gradient g = ∂d/∂x_a = -∂d/∂x_b with respect to
// the fractional coordinates, from the cell metric; d² is taken at least `min_d2`.
struct DistanceTerm {
  double d = 0.0;
  Vec3 g{};
};
DistanceTerm distance_term(const WorkArray& A, const Vec3& a, const Vec3& b, double min_d2);

// The derivative list of the restraint being built: values in pass.derivative_values, parameter
// numbers in pass.parameter_numbers (entries 1..count()).
class DerivativeList {
 public:
  explicit DerivativeList(RestraintPass& pass) : pass_(pass) {}
  int count() const { return count_; }
  void clear() { count_ = 0; }
  // One entry as given, unmerged (the free-variable entry that starts a list).
  void append(std::int32_t parameter, float value);
  // The coordinate derivatives of the position `pointer` (coordinate_derivatives) times the
  // factors ∂q/∂x, ∂q/∂y, ∂q/∂z, merged into the list (merge_sparse_derivatives).
  void add_position(const WorkArray& A, Word pointer, const Vec3& factor);
  // Entries (value × factor, number) merged into the list.
  void merge(std::span<const float> values, std::span<const std::int32_t> numbers, float factor);
  // The list kept in the saved work lists, and a copy of the kept list made current.
  void save();
  void restore();

 private:
  RestraintPass& pass_;
  int count_ = 0;
  int saved_ = 0;
};

// A restraint target that may be tied to a free variable: target = value, and the derivative of
// -target with respect to free variable `parameter` (0: none) is `derivative`.
struct RestraintTarget {
  float value = 0.0f;
  std::int32_t parameter = 0;
  float derivative = 0.0f;
};
// Free variable m of the target; ends the run with "UNSET FREE VARIABLE FOR " + keyword when the
// list has no such variable.
float restraint_free_variable(const WorkArray& A, Word m, std::string_view keyword);

// The one listing line of a record whose restraints are listed together (SAME/SADI, FLAT): the
// disagreeable restraint of largest |e| (a later one of equal size replaces an earlier), with
// "  etc." when another disagreeable restraint of the record came before it.
class LargestCandidate {
 public:
  // True when this restraint becomes the one to list (the caller keeps its atoms).
  bool offer(const RestraintPass& pass, float error, float sigma);
  bool found() const { return largest_ >= 0.0f; }
  // The header when due and the line (20X,2F10.4,4X,A) with |e|, σ and the label.
  void write(RestraintPass& pass, RestraintLabel& label, float sigma) const;

 private:
  float largest_ = -1.0f;
  bool seen_ = false;
  bool earlier_ = false;
};

// The reliability maxima of a residue group (final pass): for the atom that the position stands
// for, word `group_word` (kResidueGroupSimuMax or kResidueGroupBumpMax) of its residue group
// becomes at least `deviation`. Atoms in no group are left alone.
void record_residue_maximum(WorkArray& A, Word pointer, Word group_word, float deviation);

}  // namespace kramol
