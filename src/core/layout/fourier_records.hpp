// Record layouts of the Fourier part after the refinement: the merge entries and their address
// table in column 1 of B, the 9-word atom and peak entries that replace the atom list in A, the
// per-atom map words and residue reliability entries in B, and the resolution bins of the
// weighted maps in A.
#pragma once

#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// fourier_merge_entry: 8 words in column 1 of B per unique reflection of the merge.
inline constexpr Word kMergeEntryWords = 8;
inline constexpr Word kMergeEntryIndices = 1;        // 1..3: unique h, k, l
inline constexpr Word kMergeEntryWeightedIc = 4;      // sum of w x corrected intensity
inline constexpr Word kMergeEntryWeightSum = 5;      // sum of w
inline constexpr Word kMergeEntryInverseVariance = 6;  // sum of 1/sigma²
inline constexpr Word kMergeEntryFcA = 7;            // A of Fc of the last reflection merged, at the representative
inline constexpr Word kMergeEntryFcB = 8;            // B of Fc, likewise and times the Friedel sign

template <class Array>
class BasicMergeEntryView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) index(int i) const { return word(kMergeEntryIndices + i - 1); }  // i = 1..3
  decltype(auto) weighted_ic() const { return word(kMergeEntryWeightedIc); }
  decltype(auto) weight_sum() const { return word(kMergeEntryWeightSum); }
  decltype(auto) inverse_variance_sum() const { return word(kMergeEntryInverseVariance); }
  decltype(auto) fc_a() const { return word(kMergeEntryFcA); }
  decltype(auto) fc_b() const { return word(kMergeEntryFcB); }
};
using MergeEntryView = BasicMergeEntryView<ColumnArray>;

// peak_entry: 9 words in A. The atoms become such entries after the refinement (from the first
// atom record on, up to atom_last); the peak list continues them up to peak_end.
inline constexpr Word kEntryWords = 9;
inline constexpr Word kEntryNameRef = 1;
inline constexpr Word kEntryResiRef = 2;       // residue number reference (peaks: six blanks)
inline constexpr Word kEntryX = 3;             // 3..5: fractional x, y, z
inline constexpr Word kEntrySof = 6;           // atom: occupancy; peak: 1/m, m = images within tolerance
inline constexpr Word kEntryHeight = 7;        // atom: strongest coinciding extremum (0 = none); peak: height
inline constexpr Word kEntryRadius = 8;        // bond radius of the type, negated for carbon
inline constexpr Word kEntrySpecialFlag = 9;   // 0.5 near a special position with low occupancy, else 0

template <class Array>
class BasicPeakEntryView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) name_ref() const { return word(kEntryNameRef); }
  decltype(auto) resi_ref() const { return word(kEntryResiRef); }
  decltype(auto) coordinate(int i) const { return word(kEntryX + i - 1); }  // i = 1..3
  decltype(auto) sof() const { return word(kEntrySof); }
  decltype(auto) height() const { return word(kEntryHeight); }
  decltype(auto) radius() const { return word(kEntryRadius); }
  decltype(auto) special_flag() const { return word(kEntrySpecialFlag); }
  // Words 3..9 (position to flag), the part of an entry that moves when the peak list is sorted.
  static constexpr Word kMovingFirst = kEntryX;
  static constexpr Word kMovingLast = kEntrySpecialFlag;
};
using PeakEntryView = BasicPeakEntryView<WorkArray>;
using ConstPeakEntryView = BasicPeakEntryView<const WorkArray>;

// With a negative PLAN number word 8 of every entry also carries its molecule number m once
// assigned: |word 8| = 100 m + r, the sign of the radius kept; word 9 holds the depth below the
// drawing plane once the molecule has been drawn.
inline constexpr float kMoleculeNumberStep = 100.0f;
inline constexpr Word kEntryDepth = 9;

// generated_position: 9 words after the peak list, per molecule during its listing, a symmetry
// image that completes the molecule or touches it. Words 3..5, 8 and 9 as in an entry.
inline constexpr Word kGeneratedSource = 1;    // entry start of the position it is an image of
inline constexpr Word kGeneratedLattice = 6;   // start of the lattice entry of the image
inline constexpr Word kGeneratedOperator = 7;  // start of the symmetry operator record of the image

template <class Array>
class BasicGeneratedPositionView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) source() const { return word(kGeneratedSource); }
  decltype(auto) coordinate(int i) const { return word(kEntryX + i - 1); }  // i = 1..3
  decltype(auto) lattice_entry() const { return word(kGeneratedLattice); }
  decltype(auto) operator_record() const { return word(kGeneratedOperator); }
  decltype(auto) radius() const { return word(kEntryRadius); }
  decltype(auto) depth() const { return word(kEntryDepth); }
};
using GeneratedPositionView = BasicGeneratedPositionView<WorkArray>;

// Image list of the molecule assembly (3 words per image: x, y, z) and key list of the molecule
// drawing (2 words per position: key, entry), both in A after the peak list.
inline constexpr Word kImageWords = 3;
inline constexpr Word kImageX = 1;  // 1..3: fractional x, y, z
inline constexpr Word kDrawKeyWords = 2;
inline constexpr Word kDrawKeyValue = 1;  // 200 x line + column + 1.5
inline constexpr Word kDrawKeyEntry = 2;  // start of the entry whose name is printed

class ImageRecordView : public RecordView<WorkArray> {
 public:
  using RecordView<WorkArray>::RecordView;
  float& coordinate(int i) const { return word(kImageX + i - 1); }  // i = 1..3
};
class DrawKeyView : public RecordView<WorkArray> {
 public:
  using RecordView<WorkArray>::RecordView;
  float& key() const { return word(kDrawKeyValue); }
  float& entry() const { return word(kDrawKeyEntry); }
};

// Atom entries, from the first atom record to atom_last; peak entries after them to peak_end
// (restr_end after the cycles). Both ranges hold only once the atom list has been compacted.
inline Word first_peak_entry(const RunState& rs) { return rs.atom_last + kEntryWords; }
inline RecordRange<PeakEntryView> atom_entries(WorkArray& A, const RunState& rs) {
  return {A, first_atom_record(rs), rs.atom_last, kEntryWords};
}
inline RecordRange<PeakEntryView> peak_entries(WorkArray& A, const RunState& rs) {
  return {A, first_peak_entry(rs), rs.restr_end, kEntryWords};
}
inline RecordRange<PeakEntryView> all_entries(WorkArray& A, const RunState& rs) {
  return {A, first_atom_record(rs), rs.restr_end, kEntryWords};
}
// Number of the entry starting at `base` (atoms first, 1-based).
inline Word entry_number(Word base, const RunState& rs) {
  return (base - first_atom_record(rs)) / kEntryWords + 1;
}

// Per-atom map words: three words in B for atom m, from B(3m - 2).
inline constexpr Word kAtomMapWords = 3;
inline constexpr Word kAtomMapResidueEntry = 1;  // index in B of the residue entry + 0.1, 0 = none
inline constexpr Word kAtomMapSectionTag = 2;    // sections from the atom's to the last, both counted
inline constexpr Word kAtomMapGridOffset = 3;    // offset of its nearest grid point in a section buffer
inline Word atom_map_words(Word m) { return kAtomMapWords * (m - 1) + 1; }

template <class Array>
class BasicAtomMapView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) residue_entry() const { return word(kAtomMapResidueEntry); }
  decltype(auto) section_tag() const { return word(kAtomMapSectionTag); }
  decltype(auto) grid_offset() const { return word(kAtomMapGridOffset); }
};
using AtomMapView = BasicAtomMapView<ColumnArray>;

// residue_reliability_entry: 14 words in B per residue group, after the atom map words.
inline constexpr Word kResidueEntryWords = 14;
inline constexpr Word kResidueNumberRef = 1;     // negative for a main-chain group
inline constexpr Word kResidueClassRef = 2;
inline constexpr Word kResidueOccupancySum = 3;
inline constexpr Word kResidueAtomCount = 4;
inline constexpr Word kResidueMeanU = 5;
inline constexpr Word kResidueMaxU = 6;
inline constexpr Word kResidueMeanAnisotropy = 7;
inline constexpr Word kResidueMinAnisotropy = 8;
inline constexpr Word kResidueMaxSimu = 9;
inline constexpr Word kResidueMaxBump = 10;
inline constexpr Word kResidueMinDensity = 11;   // lowest map value at an atom (starts at 999)
inline constexpr Word kResidueMaxPeak = 12;      // highest peak within 2 A of an atom of the group
inline constexpr Word kResidueDensitySum = 13;
inline constexpr Word kResidueDensityCount = 14;
inline constexpr float kResidueNoDensity = 999.0f;

template <class Array>
class BasicResidueEntryView : public RecordView<Array> {
 public:
  using RecordView<Array>::RecordView;
  using RecordView<Array>::word;
  decltype(auto) number_ref() const { return word(kResidueNumberRef); }
  decltype(auto) min_density() const { return word(kResidueMinDensity); }
  decltype(auto) max_peak() const { return word(kResidueMaxPeak); }
  decltype(auto) density_sum() const { return word(kResidueDensitySum); }
  decltype(auto) density_count() const { return word(kResidueDensityCount); }
};
using ResidueEntryView = BasicResidueEntryView<ColumnArray>;

// Resolution bins of the Sim-weighted maps: three tables of 11 words in A from basf_last + 1.
// During the first reading they hold the sums S1 (weight x Ic/eps), N (weights) and S3
// (weight x |Fc|²/eps); the bin statistics turn them into Q1, Q3 and D².
inline constexpr int kResolutionBins = 11;
inline constexpr Word kBinIntensityTable = 0;     // S1, then Q1 = 1/<Ic/eps>
inline constexpr Word kBinWeightTable = 11;       // N, then Q3 = 1/<|Fc|²/eps>
inline constexpr Word kBinCalculatedTable = 22;   // S3, then D²
inline constexpr Word kBinWords = 33;
// Word of bin j (1..11) of a table.
inline Word resolution_bin_word(Word basf_last, Word table, int j) { return basf_last + table + j; }

}  // namespace kramol
