// The fixed-length record lists of A (symmetry operators, lattice translations, scattering types,
// atoms, symmetry-equivalent atoms) located from the list pointers of the run state, and ranges of
// record views over them: `for (AtomView atom : atom_records(A)) ...`.
#pragma once

#include <iterator>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

// First records of the lists; each list ends at the first word of its last record, held in the
// run state (symop_last, latt_last, sfac_last, atom_last, symequiv_last). The symmetry operators
// start at kFirstSymop, the identity operator of the parameter block.
inline Word first_lattice_entry(const RunState& rs = run_state) { return lattice_first_entry(rs.symop_last); }
inline Word first_sfac_record(const RunState& rs = run_state) { return rs.latt_last + kLattWords; }
inline Word first_atom_record(const RunState& rs = run_state) { return rs.sfac_last + kSfacWords; }
inline Word first_symequiv_record(const RunState& rs = run_state) { return rs.fvar_last + 1; }

// The free-variable list: FV(m) in word fvar_base + m, m = 1 .. free_variable_count.
inline Word free_variable_count(const RunState& rs = run_state) { return rs.fvar_last - rs.fvar_base; }
inline Word free_variable_word(Word m, const RunState& rs = run_state) { return rs.fvar_base + m; }

// Records of `step` words from `first` while the first word stays at or below `last`.
template <class View>
class RecordRange {
 public:
  using Array = typename View::array_type;
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    iterator(Array* a, Word q, Word step) : a_(a), q_(q), step_(step) {}
    View operator*() const { return View(*a_, q_); }
    iterator& operator++() {
      q_ += step_;
      return *this;
    }
    bool operator==(const iterator& other) const { return q_ == other.q_; }
    bool operator!=(const iterator& other) const { return q_ != other.q_; }

   private:
    Array* a_;
    Word q_;
    Word step_;
  };

  RecordRange(Array& a, Word first, Word last, Word step) : a_(&a), first_(first), step_(step) {
    end_ = last < first ? first : first + ((last - first) / step + 1) * step;
  }
  iterator begin() const { return iterator(a_, first_, step_); }
  iterator end() const { return iterator(a_, end_, step_); }
  // Number of records.
  Word size() const { return (end_ - first_) / step_; }
  bool empty() const { return end_ == first_; }
  // Record i (1-based).
  View operator[](Word i) const { return View(*a_, first_ + (i - 1) * step_); }
  // Position (1-based) of the record that starts at word `base`.
  Word index_of(Word base) const { return (base - first_) / step_ + 1; }

 private:
  Array* a_;
  Word first_;
  Word end_;
  Word step_;
};

inline RecordRange<SymopView> symop_records(WorkArray& A, const RunState& rs = run_state) {
  return {A, kFirstSymop, rs.symop_last, kSymopWords};
}
inline RecordRange<ConstSymopView> symop_records(const WorkArray& A, const RunState& rs = run_state) {
  return {A, kFirstSymop, rs.symop_last, kSymopWords};
}
inline RecordRange<LattView> lattice_entries(const WorkArray& A, const RunState& rs = run_state) {
  return {A, first_lattice_entry(rs), rs.latt_last, kLattWords};
}
inline RecordRange<SfacView> sfac_records(WorkArray& A, const RunState& rs = run_state) {
  return {A, first_sfac_record(rs), rs.sfac_last, kSfacWords};
}
inline RecordRange<ConstSfacView> sfac_records(const WorkArray& A, const RunState& rs = run_state) {
  return {A, first_sfac_record(rs), rs.sfac_last, kSfacWords};
}
inline RecordRange<AtomView> atom_records(WorkArray& A, const RunState& rs = run_state) {
  return {A, first_atom_record(rs), rs.atom_last, kAtomWords};
}
inline RecordRange<ConstAtomView> atom_records(const WorkArray& A, const RunState& rs = run_state) {
  return {A, first_atom_record(rs), rs.atom_last, kAtomWords};
}
inline RecordRange<SymequivView> symequiv_records(WorkArray& A, const RunState& rs = run_state) {
  return {A, first_symequiv_record(rs), rs.symequiv_last, kSymequivWords};
}
inline RecordRange<ConstSymequivView> symequiv_records(const WorkArray& A, const RunState& rs = run_state) {
  return {A, first_symequiv_record(rs), rs.symequiv_last, kSymequivWords};
}

}  // namespace kramol
