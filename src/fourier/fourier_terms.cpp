// Slot table and Fourier term records.
#include "fourier/fourier_terms.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kramol {

SlotTable place_slot_table(WorkArray& A, const MapFrame& frame, Word first, Word a_length, const Hkl& reach) {
  SlotTable t;
  t.first = first;
  t.m1 = frame.second_part(reach);
  t.m2 = frame.first_part(reach);
  // Index images outside a shrunk box simply get no term.
  while (t.last() > a_length && (t.m1 > 0 || t.m2 > 0)) {
    if (t.m1 > 0) --t.m1;
    if (t.m2 > 0) --t.m2;
    t.shrunk = true;
  }
  A.fill_real(t.first, t.last(), kSlotEmpty);
  return t;
}

FourierTermWriter::FourierTermWriter(int unit, Word capacity)
    : unit_(unit), capacity_(capacity), slot_word_(static_cast<std::size_t>(capacity)),
      section_index_(static_cast<std::size_t>(capacity)), a_(static_cast<std::size_t>(capacity)),
      b_(static_cast<std::size_t>(capacity)) {
  // The unit is rewound so that the first record starts at its beginning.
  units().rewind(unit_);
}

void FourierTermWriter::write_record() {
  // Every record carries all capacity entries, filled or not, so the reader must use the same
  // capacity and stops at slot word 0.
  const auto n = static_cast<std::size_t>(capacity_);
  units().write_record(unit_, {record_field(slot_word_.data(), n), record_field(section_index_.data(), n),
                               record_field(a_.data(), n), record_field(b_.data(), n)});
}

void FourierTermWriter::add(const FourierTerm& term) {
  const auto j = static_cast<std::size_t>(fill_);
  slot_word_[j] = term.slot_word;
  section_index_[j] = term.section_index;
  a_[j] = term.a;
  b_[j] = term.b;
  ++written_;
  if (++fill_ == capacity_) {
    write_record();
    fill_ = 0;
  }
}

void FourierTermWriter::finish() {
  // If the buffer was just flushed, fill_ is 0, and the last record then holds only the end mark.
  slot_word_[static_cast<std::size_t>(fill_)] = 0;
  write_record();
  units().rewind(unit_);
}

void add_reflection_terms(const Hkl& h, double a, double b, const IndexSymmetry& symmetry, const MapFrame& frame,
                          const SlotTable& table, WorkArray& A, FourierTermWriter& writer) {
  std::vector<std::pair<Word, int>> made;
  made.reserve(symmetry.size());
  const Word row = 2 * static_cast<Word>(table.m2) + 1;
  for (std::size_t i = 0; i < symmetry.size(); ++i) {
    const MapIndices m = map_indices(symmetry.image(h, i), frame);
    if (std::abs(m.i1) > table.m1 || std::abs(m.i2) > table.m2) continue;
    // Example: m2 = 3 gives row = 7, and (i1, i2) = (-1, 2) gives lin = -5. That image is stored
    // at first + 5 as a Friedel mate, with i3 and b negated.
    const Word lin = m.i1 * row + m.i2;
    // Only the half lin >= 0 is stored; on the line lin = 0 the section index decides, so that
    // a Friedel pair along the section axis is one term there too and not counted twice.
    const int sign = (lin > 0 || (lin == 0 && m.i3 >= 0)) ? 1 : -1;
    const Word slot = table.first + std::abs(lin);
    const int section_index = sign * m.i3;
    A.real(slot) = kSlotUsed;
    // The pair (slot, section index) identifies a term; the first operator that yields it wins.
    if (std::find(made.begin(), made.end(), std::make_pair(slot, section_index)) != made.end()) continue;
    made.emplace_back(slot, section_index);
    const double phi = symmetry.phase_shift(h, i);
    const double c = std::cos(phi), s = std::sin(phi);
    // The shift turns (a, b) by phi, and b changes sign for an image that came from the negative
    // half.
    writer.add({static_cast<std::int32_t>(slot), section_index, static_cast<float>(a * c + b * s),
                static_cast<float>((b * c - a * s) * sign)});
  }
}

}  // namespace kramol
