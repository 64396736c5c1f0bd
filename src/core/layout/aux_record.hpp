// Word numbers of the auxiliary parameter record (13,090 reals): further controls and results
// (anisotropic scaling, TDS, completeness counts, PAIR sums, twins) and the table of 999 EQIV codes.
#pragma once

#include "core/layout/records.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr Word kAuxRecordLength = 13090;

inline constexpr Word kAnscNparam = 1;            // 6 after ANSC; then the independent terms
inline constexpr Word kAnscParams = 2;            // 2..7: U11 U22 U33 U23 U13 U12, refined
inline constexpr Word kAnscParamCount = 6;
inline constexpr Word kAnscConstraintMap = 8;     // 8..19
inline constexpr Word kAnscEqualsMap = 8;         // 8..13: index of the term that term j equals (word 7 + j)
inline constexpr Word kAnscParamMap = 14;         // 14..19: ANSC parameter that term j follows (word 13 + j)
inline constexpr Word kAnsrSu = 20;               // ANSR sigma
inline constexpr Word kTdsSwitch = 21;            // always 0
inline constexpr Word kTdsNparam = 22;            // 2 after TDS
inline constexpr Word kTdsParams = 23;            // 23..24: TDS a, b
inline constexpr Word kTdsParamB = 24;
inline constexpr Word kCompletenessCounts = 51;   // 51..62
inline constexpr Word kCompletenessCountWords = 12;
inline constexpr Word kEsdReflectionCount = 55;    // unique reflections found (Laue): data of the esd scale
inline constexpr Word kFriedelPairsFound = 59;     // unique Friedel pairs measured, all data
inline constexpr Word kFriedelPairsPossible = 61;  // unique Friedel pairs possible, d >= d_min
// The counts one by one, measured and possible up to theta max (Max) and up to the ACTA theta
// full (Full): point group, Laue class and Friedel pairs.
inline constexpr Word kPointGroupMeasuredMax = 51;
inline constexpr Word kPointGroupMeasuredFull = 52;
inline constexpr Word kPointGroupPossibleMax = 53;
inline constexpr Word kPointGroupPossibleFull = 54;
inline constexpr Word kLaueMeasuredMax = 55;
inline constexpr Word kLaueMeasuredFull = 56;
inline constexpr Word kLauePossibleMax = 57;
inline constexpr Word kLauePossibleFull = 58;
inline constexpr Word kFriedelMeasuredMax = 59;
inline constexpr Word kFriedelMeasuredFull = 60;
inline constexpr Word kFriedelPossibleMax = 61;
inline constexpr Word kFriedelPossibleFull = 62;
// A possible count that was not formed (the cell too large for its count in bounded time).
inline constexpr float kPossibleNotCounted = -1.0f;
inline constexpr Word kConfMaxAngle = 63;
inline constexpr Word kParsonsQuotientCount = 64;
inline constexpr Word kSpecTolSq = 65;
inline constexpr Word kConfMaxBond = 66;
inline constexpr Word kNeutFlag = 67;
inline constexpr Word kPairS2Limit = 68;          // 0.25/d², 0 = no PAIR
inline constexpr Word kPairR1Sums = 69;           // 69..80
inline constexpr Word kPairR1SumWords = 12;
// The PAIR sums one by one: free-R (Fr) and other (Ot) data, Fo² > 2σ with s² < limit (Gt) or
// all with s² <= limit (All).
inline constexpr Word kPairFrFoGt = 69;
inline constexpr Word kPairFrDeltaGt = 70;
inline constexpr Word kPairFrFoAll = 71;
inline constexpr Word kPairFrDeltaAll = 72;
inline constexpr Word kPairFrCountAll = 73;
inline constexpr Word kPairFrCountGt = 74;
inline constexpr Word kPairOtFoGt = 75;
inline constexpr Word kPairOtDeltaGt = 76;
inline constexpr Word kPairOtCountAll = 77;
inline constexpr Word kPairOtCountGt = 78;
inline constexpr Word kPairOtFoAll = 79;
inline constexpr Word kPairOtDeltaAll = 80;
// After the final statistics: PAIR R1 of the non-free data, Fo > 4σ(Fo) and all.
inline constexpr Word kPairR1GtResult = 75;
inline constexpr Word kPairR1AllResult = 79;
// Fo > 4σ(Fo): Σ Fo and Σ |Fo - Fc| of the final pass; the final statistics turn word 81 into R1.
inline constexpr Word kSumFoGt = 81;              // from the final pass: Σ Fo
inline constexpr Word kR1Gt = 81;                 // after the final statistics: R1
inline constexpr Word kDfoSumGt = 82;             // Σ |Fo - Fc|
inline constexpr Word kAbinFvar1 = 90;            // non-zero selects the partial structure factors
inline constexpr Word kAbinFvar2 = 91;
inline constexpr Word kTwstComponent = 92;
inline constexpr Word kFlackMethod = 93;
inline constexpr Word kTwinComponents = 94;       // +- number of twin components
inline constexpr Word kSadiAllFlag = 95;
inline constexpr Word kRecipMetricOrig = 96;      // 96..101: copy of A(14..19) at CELL

// EQIV table: slot n (1..999) occupies words 13n + 91 .. 13n + 103.
inline constexpr Word kEqivTableFirst = 104;
inline constexpr Word kEqivSlots = 999;
inline constexpr Word kEqivSlotWords = 13;
inline constexpr Word eqiv_slot_first_word(Word slot) { return kEqivSlotWords * slot + 91; }
// Words 1..12 of a slot hold the operator (as a symmetry_operator_record), word 13 the string
// reference of "$n" (0 while the slot is free).
inline constexpr Word kEqivSlotOperatorWords = 12;
inline constexpr Word kEqivSlotCodeRef = 13;
// Word k (1..13) of slot `slot` in the record.
inline constexpr Word eqiv_slot_word(Word slot, Word k) { return eqiv_slot_first_word(slot) + k - 1; }

// The record as a 1-based array of reals.
class AuxRecord {
 public:
  AuxRecord() : words_(kAuxRecordLength) {}
  float& operator()(Word k) { return words_(k); }
  float operator()(Word k) const { return words_(k); }
  void clear() { words_.fill(0.0f); }

 private:
  RealColumn words_;
};

// EQIV slot n (1..999): the operator in the symmetry_operator_record layout (rotation by rows,
// then the translation), then the code reference (positive from EQIV, negative when the
// symmetry-image search made the code, 0 while the slot is free).
template <class Aux>
class BasicEqivSlotView {
 public:
  BasicEqivSlotView(Aux& aux, Word slot) : aux_(&aux), first_(eqiv_slot_first_word(slot)) {}
  decltype(auto) rotation(int i, int j) const { return operator_word(symop_rotation_word(i, j)); }
  decltype(auto) translation(int i) const { return operator_word(kSymopTranslation + (i - 1)); }
  // Operator word k = 1..12 (rotation by rows, then translation).
  decltype(auto) operator_word(Word k) const { return (*aux_)(first_ + k - 1); }
  decltype(auto) code_ref() const { return (*aux_)(first_ + kEqivSlotCodeRef - 1); }
  // The 12 operator words in a row, for the symmetry text.
  const float* operator_words() const { return &(*aux_)(first_); }

 private:
  Aux* aux_;
  Word first_;
};
using EqivSlotView = BasicEqivSlotView<AuxRecord>;
using ConstEqivSlotView = BasicEqivSlotView<const AuxRecord>;

}  // namespace kramol
