// The table records of the restraint list (BOND, CONF, RTAB, MPLA): the words that the restraint
// set-up writes, the derived geometry fills with values and s.u.s after the last least-squares
// pass, and the final tables print, with views that name them.
#pragma once

#include <algorithm>
#include <cmath>

#include "core/layout/restraint_records.hpp"
#include "core/numeric.hpp"

namespace kramol {

// Atom pointers in table records are whole numbers held as reals (some with + 0.1, neighbours of
// a BOND record possibly negated); the tables read them rounded.
template <class Array>
Word table_pointer(const BasicRestraintRecordView<Array>& r, Word k) {
  return nint(std::fabs(r.word(k)));
}

// BOND table (47.1): the central atom, then neighbour k = 1, 2, ... as 2k + 1 words: its pointer,
// the distance and its s.u., then for each earlier neighbour m = 1..k-1 the angle
// (neighbour m)-centre-(neighbour k) and its s.u. Entry k starts at word 3 + k².
template <class Array>
class BasicBondTableView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  Word centre() const { return table_pointer(*this, kBondCentre); }
  // Neighbours whose entries lie wholly inside the record.
  Word neighbour_count() const {
    Word k = 0;
    while (entry_word(k + 1) + 2 * (k + 1) <= this->length()) ++k;
    return k;
  }
  Word neighbour(Word k) const { return table_pointer(*this, entry_word(k)); }
  decltype(auto) distance(Word k) const { return word(entry_word(k) + 1); }
  decltype(auto) distance_su(Word k) const { return word(entry_word(k) + 2); }
  // Angle between neighbour m (m < k) and neighbour k at the centre.
  decltype(auto) angle(Word k, Word m) const { return word(entry_word(k) + 1 + 2 * m); }
  decltype(auto) angle_su(Word k, Word m) const { return word(entry_word(k) + 2 + 2 * m); }

 private:
  static constexpr Word entry_word(Word k) { return kBondCentre + k * k; }
};
using BondTableView = BasicBondTableView<WorkArray>;
using ConstBondTableView = BasicBondTableView<const WorkArray>;

// CONF torsion chain (52.1): the largest central bond (A) and the largest bond angle (degrees) of
// the torsions to list, the first three atoms of the chain, then per further atom a triple: the
// atom, the torsion (degrees) of the last four atoms and its s.u.
inline constexpr Word kConfRecordMaxBond = kConfLimits;
inline constexpr Word kConfRecordMaxAngle = kConfLimits + 1;
inline constexpr Word kConfChainStart = kConfAtoms;         // 5..7
inline constexpr Word kConfTriples = kConfAtoms + 3;        // 8..L
inline constexpr Word kConfTripleWords = 3;

template <class Array>
class BasicConfTableView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) max_bond() const { return word(kConfRecordMaxBond); }
  decltype(auto) max_angle() const { return word(kConfRecordMaxAngle); }
  Word torsion_count() const {
    const Word words = this->length() - kConfTriples + 1;
    return words > 0 ? words / kConfTripleWords : 0;
  }
  // Atom i = 1 .. torsion_count() + 3 of the chain.
  Word chain_atom(Word i) const {
    return i <= 3 ? table_pointer(*this, kConfChainStart + i - 1) : table_pointer(*this, triple_word(i - 3));
  }
  // Torsion t of the chain: atoms t .. t + 3.
  decltype(auto) torsion(Word t) const { return word(triple_word(t) + 1); }
  decltype(auto) torsion_su(Word t) const { return word(triple_word(t) + 2); }

 private:
  static constexpr Word triple_word(Word t) { return kConfTriples + kConfTripleWords * (t - 1); }
};
using ConfTableView = BasicConfTableView<WorkArray>;
using ConstConfTableView = BasicConfTableView<const WorkArray>;

// RTAB named quantity (53.1): the value and its s.u., the string reference of the table name and
// the atoms (word 3, the residue qualifier, is not read after the set-up).
template <class Array>
class BasicRtabView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) value() const { return word(kRtabResult); }
  decltype(auto) su() const { return word(kRtabResult + 1); }
  decltype(auto) name_ref() const { return word(kRtabLabel); }
  Word atom_count() const { return std::max<Word>(0, this->length() - kRtabAtoms + 1); }
  // Atom i = 1 .. atom_count().
  Word atom_at(Word i) const { return table_pointer(*this, kRtabAtoms + i - 1); }
};
using RtabView = BasicRtabView<WorkArray>;
using ConstRtabView = BasicRtabView<const WorkArray>;

// MPLA plane (54.1): the number of atoms that define the plane (negative: a plane that is not
// listed), the coefficients a, b, c, d of a x + b y + c z = d (fractional x, y, z) each with its
// s.u., then per atom a triple: the atom, its deviation from the plane (A) and its s.u.
inline constexpr Word kMplaCoefficientWords = 2;
inline constexpr Word kMplaTripleWords = 3;

template <class Array>
class BasicMplaView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) defining_word() const { return word(kMplaCount); }
  // Coefficient i = 1..4 (a, b, c, d) and its s.u.
  decltype(auto) coefficient(int i) const { return word(kMplaResults + kMplaCoefficientWords * (i - 1)); }
  decltype(auto) coefficient_su(int i) const { return word(kMplaResults + kMplaCoefficientWords * (i - 1) + 1); }
  Word atom_count() const {
    const Word words = this->length() - kMplaAtoms + 1;
    return words > 0 ? words / kMplaTripleWords : 0;
  }
  // Atom triple t = 1 .. atom_count().
  Word atom_at(Word t) const { return table_pointer(*this, triple_word(t)); }
  decltype(auto) deviation(Word t) const { return word(triple_word(t) + 1); }
  decltype(auto) deviation_su(Word t) const { return word(triple_word(t) + 2); }

 private:
  static constexpr Word triple_word(Word t) { return kMplaAtoms + kMplaTripleWords * (t - 1); }
};
using MplaView = BasicMplaView<WorkArray>;
using ConstMplaView = BasicMplaView<const WorkArray>;

}  // namespace kramol
