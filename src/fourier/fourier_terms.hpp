// Fourier terms of the map: the slot table in A that marks which pairs of in-section indices
// carry terms, and the term records on the Fourier term scratch unit that hand every distinct
// symmetry image of every merged reflection (its slot, section index and coefficients a, b) from
// the merge to the summation.
#pragma once

#include <cstdint>
#include <vector>

#include "core/units.hpp"
#include "core/work_arrays.hpp"
#include "fourier/index_symmetry.hpp"
#include "fourier/map_frame.hpp"

namespace kramol {

// Slot-table words: empty, and used by at least one term (before the summation numbers them).
inline constexpr float kSlotEmpty = -2.0f;
inline constexpr float kSlotUsed = 1.1f;

// The slot table A(first .. first + size): one word per in-section index pair (i1, i2) with
// lin = i1 (2 m2 + 1) + i2 >= 0 (the other half are Friedel mates), i2 along the rows (the first
// in-plane axis), i1 across them; the last word belongs to no pair.
struct SlotTable {
  Word first = 0;
  int m1 = 0;  // largest |i1|
  int m2 = 0;  // largest |i2|
  bool shrunk = false;  // smaller than the terms need: A ends too early
  Word size() const { return (2 * static_cast<Word>(m2) + 1) * m1 + 1 + m2; }
  Word last() const { return first + size(); }
};

// m1 and m2 from `reach`, the largest |h|, |k|, |l| over every symmetry image of the merged
// reflections (in cubic and trigonal groups the images reach beyond the limits of the unique
// indices), shrunk until the table ends at or below a_length; the words are set to kSlotEmpty.
SlotTable place_slot_table(WorkArray& A, const MapFrame& frame, Word first, Word a_length, const Hkl& reach);

// In-section indices (i1 across the rows, i2 along them) and the section index i3 of a triple.
struct MapIndices {
  int i1 = 0, i2 = 0, i3 = 0;
};
inline MapIndices map_indices(const Hkl& h, const MapFrame& frame) {
  return {frame.second_part(h), frame.first_part(h), frame.section_part(h)};
}

// One term: the index in A of its slot word, its index along the section axis and its
// coefficients of cos and sin.
struct FourierTerm {
  std::int32_t slot_word = 0;
  std::int32_t section_index = 0;
  float a = 0.0f;
  float b = 0.0f;
};

// Fourier term records: four arrays of `capacity` words (slot words, section indices, a, b),
// written whenever the buffer fills; the last record carries a slot word of 0 after its terms.
class FourierTermWriter {
 public:
  FourierTermWriter(int unit, Word capacity);
  void add(const FourierTerm& term);
  // Writes the last record with its end mark and rewinds the unit.
  void finish();
  Word written() const { return written_; }

 private:
  void write_record();
  int unit_;
  Word capacity_;
  std::vector<std::int32_t> slot_word_, section_index_;
  std::vector<float> a_, b_;
  Word fill_ = 0;
  Word written_ = 0;
};

// Calls f(term) for every term of the unit from its start, up to the end mark; leaves the unit
// rewound. `capacity` is the record length the writer used.
template <class F>
void for_each_fourier_term(int unit, Word capacity, F&& f) {
  Units& u = units();
  const auto n = static_cast<std::size_t>(capacity);
  std::vector<std::int32_t> slot_word(n), section_index(n);
  std::vector<float> a(n), b(n);
  u.rewind(unit);
  bool more = true;
  while (more && u.read_record(unit, {record_field_out(slot_word.data(), n), record_field_out(section_index.data(), n),
                                      record_field_out(a.data(), n), record_field_out(b.data(), n)})) {
    for (std::size_t j = 0; j < n; ++j) {
      if (slot_word[j] == 0) {
        more = false;
        break;
      }
      f(FourierTerm{slot_word[j], section_index[j], a[j], b[j]});
    }
  }
  u.rewind(unit);
}

// The terms of one merged reflection with unique indices h and term coefficients (a, b) = c (A, B):
// for every operator R in list order the image h R, when it lies inside the slot table, gives the
// term of its slot with the phase shifted by 2 pi h.t; an image whose slot and section index an
// earlier operator already gave is dropped. Marks the slots used.
void add_reflection_terms(const Hkl& h, double a, double b, const IndexSymmetry& symmetry, const MapFrame& frame,
                          const SlotTable& table, WorkArray& A, FourierTermWriter& writer);

}  // namespace kramol
