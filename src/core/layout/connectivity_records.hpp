// connectivity_list of A: the bonded neighbours of each atom, one word each after the word that the
// atom's kAtomConnListWord names (0 = no list), each an atom or symmetry_equivalent_record pointer
// held as an exact real, the last one negated. The lists of all atoms follow the residue groups and
// end at restr_base. `for (Word p : neighbours(atom)) ...` walks one list.
#pragma once

#include <cmath>
#include <iterator>
#include <vector>

#include "core/layout/records.hpp"

namespace kramol {

// The word before the first neighbour of `atom`, 0 when the atom has no list.
template <class Array>
Word connectivity_list_start(const BasicAtomView<Array>& atom) {
  return trunc_toward_zero(atom.word(kAtomConnListWord));
}

// Word of the j-th neighbour (j from 1) of the list that follows the word `start`.
inline constexpr Word neighbour_word(Word start, Word j) { return start + j; }

// The neighbour pointers of one list in list order (empty when `start` is 0).
class NeighbourRange {
 public:
  class iterator {
   public:
    using value_type = Word;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;
    iterator(const WorkArray* a, Word k) : a_(a), k_(k) {}
    Word operator*() const { return decode_int(std::abs(a_->real(k_))); }
    // Past the negated last neighbour the iterator is the end (word 0).
    iterator& operator++() {
      k_ = a_->real(k_) < 0.0f ? 0 : k_ + 1;
      return *this;
    }
    bool operator==(const iterator& other) const { return k_ == other.k_; }
    bool operator!=(const iterator& other) const { return k_ != other.k_; }

   private:
    const WorkArray* a_;
    Word k_;
  };

  NeighbourRange(const WorkArray& a, Word start) : a_(&a), start_(start) {}
  iterator begin() const { return iterator(a_, start_ == 0 ? 0 : neighbour_word(start_, 1)); }
  iterator end() const { return iterator(a_, 0); }
  bool empty() const { return start_ == 0; }

 private:
  const WorkArray* a_;
  Word start_;
};

inline NeighbourRange neighbours(const WorkArray& A, Word start) { return {A, start}; }
template <class Array>
NeighbourRange neighbours(const BasicAtomView<Array>& atom) {
  return {atom.array(), connectivity_list_start(atom)};
}

// The neighbour pointers of an atom's list collected in list order; empty when it has none.
template <class Array>
std::vector<Word> bonded_records(const BasicAtomView<Array>& atom) {
  std::vector<Word> out;
  for (Word p : neighbours(atom)) out.push_back(p);
  return out;
}

}  // namespace kramol
