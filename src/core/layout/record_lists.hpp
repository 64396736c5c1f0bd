// The fixed-length record lists of A (symmetry operators, lattice translations, scattering types,
// atoms, symmetry-equivalent atoms) located from the list pointers of the run state, and ranges of
// record views over them: `for (AtomView atom : atom_records(A, rs)) ...`.
#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {

// First records of the lists; each list ends at the first word of its last record, held in the
// run state (symop_last, latt_last, sfac_last, atom_last, symequiv_last). The symmetry operators
// start at kFirstSymop, the identity operator of the parameter block.
// The lattice translation list follows the last operator record; latt_last is the first word of
// its last entry (both signs counted).
inline Word first_lattice_entry(const RunState& rs) { return rs.symop_last + kSymopWords; }
inline Word first_sfac_record(const RunState& rs) { return rs.latt_last + kLattWords; }
inline Word first_atom_record(const RunState& rs) { return rs.sfac_last + kSfacWords; }
inline Word first_symequiv_record(const RunState& rs) { return rs.fvar_last + 1; }
// The one temporary symmetry_equivalent_record after the list (the antibumping builds it there).
inline Word temporary_symequiv_record(const RunState& rs) { return rs.symequiv_last + kSymequivWords; }

// Lengths of the free-variable list (FV(1) included) and of the BASF list after the restraints.
inline Word free_variable_count(const RunState& rs) { return rs.fvar_last - rs.fvar_base; }
// Free variable m = 1 .. free_variable_count(rs) (FV(1) is 1.0 once its value is the overall scale).
inline float free_variable(const WorkArray& A, Word m, const RunState& rs) {
  return A.real(rs.fvar_base + m);
}
inline Word basf_value_count(const RunState& rs) {
  return rs.basf_last > rs.restr_end ? rs.basf_last - rs.restr_end : 0;
}

// True when p is the first word of a record of the atom list.
inline bool is_atom_record(Word p, const RunState& rs) {
  const Word first = first_atom_record(rs);
  return p >= first && p <= rs.atom_last && (p - first) % kAtomWords == 0;
}
// Number (1-based) of the atom record at p in the atom list.
inline Word atom_record_number(Word p, const RunState& rs) {
  return (p - first_atom_record(rs)) / kAtomWords + 1;
}
// Number (1-based) of the scattering type whose record starts at p.
inline Word sfac_record_number(Word p, const RunState& rs) {
  return (p - first_sfac_record(rs)) / kSfacWords + 1;
}
inline Word free_variable_word(Word m, const RunState& rs) { return rs.fvar_base + m; }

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
    // Views are made on demand: dereferencing yields a view by value, with no address to give.
    using reference = View;
    using pointer = void;
    iterator() = default;
    iterator(Array* a, Word q, Word step) : a_(a), q_(q), step_(step) {}
    View operator*() const { return View(*a_, q_); }
    iterator& operator++() {
      q_ += step_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      q_ += step_;
      return before;
    }
    bool operator==(const iterator& other) const { return q_ == other.q_; }
    bool operator!=(const iterator& other) const { return q_ != other.q_; }

   private:
    Array* a_ = nullptr;
    Word q_ = 0;
    Word step_ = 1;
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

inline RecordRange<SymopView> symop_records(WorkArray& A, const RunState& rs) {
  return {A, kFirstSymop, rs.symop_last, kSymopWords};
}
inline RecordRange<ConstSymopView> symop_records(const WorkArray& A, const RunState& rs) {
  return {A, kFirstSymop, rs.symop_last, kSymopWords};
}
inline RecordRange<LattView> lattice_entries(const WorkArray& A, const RunState& rs) {
  return {A, first_lattice_entry(rs), rs.latt_last, kLattWords};
}
inline RecordRange<SfacView> sfac_records(WorkArray& A, const RunState& rs) {
  return {A, first_sfac_record(rs), rs.sfac_last, kSfacWords};
}
inline RecordRange<ConstSfacView> sfac_records(const WorkArray& A, const RunState& rs) {
  return {A, first_sfac_record(rs), rs.sfac_last, kSfacWords};
}
inline RecordRange<AtomView> atom_records(WorkArray& A, const RunState& rs) {
  return {A, first_atom_record(rs), rs.atom_last, kAtomWords};
}
inline RecordRange<ConstAtomView> atom_records(const WorkArray& A, const RunState& rs) {
  return {A, first_atom_record(rs), rs.atom_last, kAtomWords};
}
inline RecordRange<SymequivView> symequiv_records(WorkArray& A, const RunState& rs) {
  return {A, first_symequiv_record(rs), rs.symequiv_last, kSymequivWords};
}
inline RecordRange<ConstSymequivView> symequiv_records(const WorkArray& A, const RunState& rs) {
  return {A, first_symequiv_record(rs), rs.symequiv_last, kSymequivWords};
}

// The atom records from `atom` on, and those after it, to the end of the atom list.
inline RecordRange<ConstAtomView> atom_records_from(const WorkArray& A, Word atom,
                                                    const RunState& rs) {
  return {A, atom, rs.atom_last, kAtomWords};
}
inline RecordRange<ConstAtomView> atom_records_after(const WorkArray& A, Word atom,
                                                     const RunState& rs) {
  return {A, atom + kAtomWords, rs.atom_last, kAtomWords};
}

// Index (from 0) of the atom record at `atom` in the atom list.
inline std::size_t atom_record_index(Word atom, const RunState& rs) {
  return static_cast<std::size_t>((atom - first_atom_record(rs)) / kAtomWords);
}

// The atom record a position stands for: an atom itself, or the atom a symmetry-equivalent
// record (the records after the atom list) was generated from.
inline Word source_atom_record(const WorkArray& A, Word position, const RunState& rs) {
  return position <= rs.atom_last ? position : ConstSymequivView(A, position).source_atom();
}

// An atom has a connectivity list: atom word kAtomConnListWord holds the word before its first
// entry (0: no list).
inline bool has_bond_list(const WorkArray& A, Word atom) {
  return trunc_toward_zero(ConstAtomView(A, atom).word(kAtomConnListWord)) > 0;
}

}  // namespace kramol
