// The restraint list in A: the layout of restraint_record (type word, length word, type-specific
// words) with views of the record kinds and ranges over the records. The restraint set-up and the
// reflection reader write the records, the structure-factor pass, the restraint pass, the derived
// geometry and the tables read them.
#pragma once

#include <cstddef>
#include <iterator>

#include "core/layout/keyword_codes.hpp"
#include "core/layout/record_lists.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// restraint_record header; every word is a real, integers read back by truncation.
inline constexpr Word kRestrType = 1;    // keyword code + 0.1 (58.0, 67.0 and 49.0 without the 0.1)
inline constexpr Word kRestrLength = 2;  // L, or L + 0.1, header included
inline constexpr Word kRestrBody = 3;    // first type-specific word
inline constexpr Word kRestrHeaderWords = 2;

// A result pair (derived value, s.u.) as the set-up leaves it for a later phase to fill.
inline constexpr float kResultValueUnset = 0.0f;
inline constexpr float kResultSuUnset = -1.0f;

// Distance restraint (50.1, DFIX and DANG): target, sigma (negative for DANG), then atom pairs.
inline constexpr Word kDistanceTarget = 3;
inline constexpr Word kDistanceSigma = 4;
inline constexpr Word kDistancePairs = 5;

// Equal-distance restraint (51.1, SAME, SADI, NCSY): sigma, then atom pairs.
inline constexpr Word kEqualSigma = 3;
inline constexpr Word kEqualPairs = 4;

// Pair restraints of displacement parameters (58.0 DELU, 67.0 RIGU, 59.1 SIMU): 5 words.
inline constexpr Word kPairRecordWords = 5;
inline constexpr Word kPairSigma = 3;
inline constexpr Word kPairFirst = 4;
inline constexpr Word kPairSecond = 5;

// ISOR (60.1): sigma, then the atoms; FLAT (55.1): sigma, then the atoms.
inline constexpr Word kIsorSigma = 3;
inline constexpr Word kIsorAtoms = 4;
inline constexpr Word kFlatSigma = 3;
inline constexpr Word kFlatAtoms = 4;

// CHIV (56.1, length 8.1): volume, sigma, central atom, three bonded atoms.
inline constexpr Word kChivWords = 8;
inline constexpr Word kChivVolume = 3;
inline constexpr Word kChivSigma = 4;
inline constexpr Word kChivCentre = 5;
inline constexpr Word kChivBonded = 6;  // 6..8

// SUMP (49.1): c, sigma, then (c_i, free-variable number m_i) pairs.
inline constexpr Word kSumpTarget = 3;
inline constexpr Word kSumpSigma = 4;
inline constexpr Word kSumpTerms = 5;

// Anisotropic-scaling restraint (49.0) of the reflection reader: marker, sigma, parameter index
// n(t) of the scaling term, term number + 1.
inline constexpr Word kAnscRecordWords = 6;
inline constexpr Word kAnscMarker = 3;
inline constexpr Word kAnscSigma = 4;
inline constexpr Word kAnscParameter = 5;
inline constexpr Word kAnscTerm = 6;

// BOND table (47.1): central atom, then per neighbour k its pointer and k result pairs.
inline constexpr Word kBondCentre = 3;
// CONF torsion (52.1): the two limits, four atoms, one result pair.
inline constexpr Word kConfWords = 10;
inline constexpr Word kConfLimits = 3;   // 3, 4
inline constexpr Word kConfAtoms = 5;    // 5..8
inline constexpr Word kConfResult = 9;   // 9, 10
// RTAB (53.1): residue qualifier, result pair, label, atoms.
inline constexpr Word kRtabQualifier = 3;
inline constexpr Word kRtabResult = 4;   // 4, 5
inline constexpr Word kRtabLabel = 6;
inline constexpr Word kRtabAtoms = 7;
// MPLA (54.1): n, four result pairs, then (atom, result pair) per atom.
inline constexpr Word kMplaCount = 3;
inline constexpr Word kMplaResults = 4;  // 4..11
inline constexpr Word kMplaAtoms = 12;

// Record type words without the 0.1: the keyword code of the pass that takes them (the
// anisotropic-scaling restraints ride with SUMP under BIND's code).
inline constexpr float kRestraintTypeAnsc = static_cast<float>(kw::kBind);
inline constexpr float kRestraintTypeDelu = static_cast<float>(kw::kDelu);
inline constexpr float kRestraintTypeRigu = static_cast<float>(kw::kRigu);
inline constexpr float restraint_type_word(int code) { return static_cast<float>(code) + 0.1f; }

// A restraint record of A seen from its first word (the type word); over a mutable array the
// word accessors give references, over a const one values.
template <class Array>
class BasicRestraintRecordView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) type_word() const { return word(kRestrType); }
  decltype(auto) length_word() const { return word(kRestrLength); }
  int code() const { return static_cast<int>(trunc_toward_zero(type_word())); }
  Word length() const { return trunc_toward_zero(length_word()); }
  // Atom pointer held in word k (atom words carry + 0.1 or the value left by the resolution).
  Word atom(Word k) const { return trunc_toward_zero(word(k)); }
  // First word of the record that follows.
  Word next() const { return this->base() + length(); }
};
using RestraintRecordView = BasicRestraintRecordView<WorkArray>;
using ConstRestraintRecordView = BasicRestraintRecordView<const WorkArray>;

// Distance restraint (50.1): target, sigma (negative for DANG), then atom pairs i = 1, 2, ...
template <class Array>
class BasicDistanceRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) target() const { return word(kDistanceTarget); }
  decltype(auto) sigma() const { return word(kDistanceSigma); }
  bool dang() const { return sigma() < 0.0f; }
  Word pair_count() const { return (this->length() - kDistancePairs + 1) / 2; }
  Word pair_first(Word i) const { return this->atom(kDistancePairs + 2 * (i - 1)); }
  Word pair_second(Word i) const { return this->atom(kDistancePairs + 2 * (i - 1) + 1); }
};
using DistanceRestraintView = BasicDistanceRestraintView<WorkArray>;
using ConstDistanceRestraintView = BasicDistanceRestraintView<const WorkArray>;

// Equal-distance restraint (51.1, SAME, SADI, NCSY): sigma, then atom pairs i = 1, 2, ...
template <class Array>
class BasicEqualDistanceRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) sigma() const { return word(kEqualSigma); }
  Word pair_count() const { return (this->length() - kEqualPairs + 1) / 2; }
  Word pair_first(Word i) const { return this->atom(kEqualPairs + 2 * (i - 1)); }
  Word pair_second(Word i) const { return this->atom(kEqualPairs + 2 * (i - 1) + 1); }
};
using EqualDistanceRestraintView = BasicEqualDistanceRestraintView<WorkArray>;

// Chiral-volume restraint (56.1): target volume, sigma, then the atoms i = 1, 2, ... (the centre
// and its bonded atoms as the set-up writes them; every atom after the third makes one volume
// with the first three).
template <class Array>
class BasicChiralVolumeRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) volume() const { return word(kChivVolume); }
  decltype(auto) sigma() const { return word(kChivSigma); }
  Word atom_count() const { return this->length() - kChivCentre + 1; }
  Word atom_at(Word i) const { return this->atom(kChivCentre + i - 1); }
};
using ChiralVolumeRestraintView = BasicChiralVolumeRestraintView<WorkArray>;

// Linear restraint (49.1, SUMP): target, sigma, then the terms i = 1, 2, ... (coefficient, number
// of the free variable or later overall parameter).
template <class Array>
class BasicLinearRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) target() const { return word(kSumpTarget); }
  decltype(auto) sigma() const { return word(kSumpSigma); }
  Word term_count() const { return (this->length() - kSumpTerms + 1) / 2; }
  decltype(auto) coefficient(Word i) const { return word(kSumpTerms + 2 * (i - 1)); }
  decltype(auto) number_word(Word i) const { return word(kSumpTerms + 2 * (i - 1) + 1); }
};
using LinearRestraintView = BasicLinearRestraintView<WorkArray>;

// Anisotropic-scaling restraint (49.0, ANSR): marker above kAnscMarkerAbove, sigma, the ANSC
// parameter index and the aux word (kAnscParams .. kAnscParams + 5) of the scaling term.
inline constexpr float kAnscMarkerAbove = 8.0e9f;
template <class Array>
class BasicAnscRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  bool is_ansc() const { return word(kAnscMarker) > kAnscMarkerAbove; }
  decltype(auto) sigma() const { return word(kAnscSigma); }
  decltype(auto) parameter_word() const { return word(kAnscParameter); }
  decltype(auto) term_word() const { return word(kAnscTerm); }
};
using AnscRestraintView = BasicAnscRestraintView<WorkArray>;

// Pair restraint of displacement parameters (58.0 DELU, 67.0 RIGU, 59.1 SIMU).
template <class Array>
class BasicPairRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  decltype(auto) sigma() const { return word(kPairSigma); }
  Word first() const { return this->atom(kPairFirst); }
  Word second() const { return this->atom(kPairSecond); }
};
using PairRestraintView = BasicPairRestraintView<WorkArray>;

// Restraint on a list of atoms (60.1 ISOR, 55.1 FLAT): sigma, then the atom words i = 1, 2, ...
template <class Array>
class BasicAtomListRestraintView : public BasicRestraintRecordView<Array> {
 public:
  using BasicRestraintRecordView<Array>::BasicRestraintRecordView;
  using RecordView<Array>::word;
  static_assert(kIsorSigma == kFlatSigma && kIsorAtoms == kFlatAtoms);
  decltype(auto) sigma() const { return word(kIsorSigma); }
  decltype(auto) atom_word(Word i) const { return word(kIsorAtoms + i - 1); }
  Word atom_count() const { return this->length() - kIsorAtoms + 1; }
};
using AtomListRestraintView = BasicAtomListRestraintView<WorkArray>;

// The records of the restraint list from `first` up to the 0 type word that ends it (a record
// whose length word is not positive ends the walk as well): `for (RestraintRecordView r : ...)`.
template <class View>
class RestraintRecordRange {
 public:
  using Array = typename View::array_type;
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    iterator(Array* a, Word p) : a_(a), p_(p) {}
    View operator*() const { return View(*a_, p_); }
    iterator& operator++() {
      p_ = View(*a_, p_).next();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const {
      const View r(*a_, p_);
      return r.type_word() == 0.0f || r.length() <= 0;
    }

   private:
    Array* a_;
    Word p_;
  };

  RestraintRecordRange(Array& a, Word first) : a_(&a), first_(first) {}
  iterator begin() const { return iterator(a_, first_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  Array* a_;
  Word first_;
};

// Every record of the restraint list, which starts after restr_base.
inline RestraintRecordRange<RestraintRecordView> restraint_records(WorkArray& A,
                                                                   const RunState& rs) {
  return {A, rs.restr_base + 1};
}
inline RestraintRecordRange<ConstRestraintRecordView> restraint_records(const WorkArray& A,
                                                                        const RunState& rs) {
  return {A, rs.restr_base + 1};
}

// The 5-word pair records that lie from `first` up to `end` (exclusive), as one pass writes them.
inline RecordRange<PairRestraintView> pair_records(WorkArray& A, Word first, Word end) {
  return {A, first, end - kPairRecordWords, kPairRecordWords};
}

}  // namespace kramol
