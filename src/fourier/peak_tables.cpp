// Atom and residue tables for the peak analysis.
#include "fourier/peak_tables.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/run_services.hpp"
#include "connectivity/connectivity_list.hpp"
#include "core/atom_labels.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/text_utilities.hpp"
#include "fourier/map_frame.hpp"
#include "fourier/space_group_operations.hpp"

namespace kramol {

namespace {

constexpr float kLowOccupancy = 0.6f;
// This slack lets an atom lying on the box edge count as inside.
constexpr float kBoxTolerance = 1.0e-4f;

// One atom as the tables need it, read before the compaction overwrites the records.
struct AtomData {
  float name_ref = 0, resi_ref = 0;
  Vec3 position{};
  float sof = 0, radius = 0, part = 0;
  // The residue-group record word read for this atom from the group vector.
  Word group = 0;
};

// The map box in crystal coordinates: centre and half width along the section, first and second axes.
struct MapBox {
  MapFrame frame;
  std::array<double, 3> centre{}, half{};  // in map order: section, first, second
  double centre_section = 0.0;             // section number of the centre plus 1
};

// Steps are in 1/100 of an axis. Example: step 2 with 11 sections gives a section half width of 2
// * 0.005 * 10 = 0.1 and a centre_section of 6.5.
MapBox map_box_of(const WorkArray& A) {
  MapBox b;
  b.frame = map_frame(A);
  const double h = b.frame.half_row;
  const double nl = static_cast<double>(b.frame.sections);
  b.half[0] = A.real(kGridSectionStep) * 0.005 * (nl - 1.0);
  b.half[1] = A.real(kGridFirstAxisStep) * h / 100.0;
  b.half[2] = A.real(kGridSecondAxisStep) * h / 100.0;
  b.centre[0] = A.real(kGridSectionStart) / 100.0 + b.half[0];
  b.centre[1] = A.real(kGridFirstAxisStart) / 100.0 + b.half[1];
  b.centre[2] = A.real(kGridSecondAxisStart) / 100.0 + b.half[2];
  b.centre_section = (nl - 1.0) / 2.0 + 1.5;
  return b;
}

// The last scattering type named "C" (its atoms get negated radii), 0 when none.
Word carbon_type(WorkArray& A) {
  // Each match overwrites the last, so the last "C" type wins.
  Word carbon = 0;
  for (SfacView t : sfac_records(A, run_state))
    if (trim_right(reference_text(t.label_ref())) == "C") carbon = t.base();
  return carbon;
}

}  // namespace

// All atoms are read before any entry is written, because the entries are written over the atom
// records. Fills B with atom map words and residue entries, and sets the atom and peak bounds in
// the run state.
Word build_peak_tables(Workspace& ws) {
  WorkArray& A = ws.A;
  ColumnArray& B = ws.B;
  RunState& rs = run_state;
  const SpaceGroupOperations ops(A);
  const MapBox box = map_box_of(A);
  const Word carbon = carbon_type(A);
  // Special flags are only set while PLAN n >= 0.
  const bool plan_positive = A.real(kPlanPeaks) >= 0.0f;

  std::vector<AtomData> atoms;
  // Labels are rebuilt in atom order so that entry number m reads element m - 1 (see list_peaks).
  rs.atom_entry_labels.clear();
  for (AtomView atom : atom_records(A, rs)) {
    AtomData d;
    d.name_ref = atom.name_ref();
    d.resi_ref = atom.resi_number_ref();
    for (int i = 1; i <= 3; ++i) d.position[static_cast<std::size_t>(i - 1)] = atom.coordinate(i);
    d.sof = atom.sof();
    const Word type = atom.sfac_record();
    d.radius = SfacView(A, type).radius();
    if (type == carbon) d.radius = -d.radius;
    d.part = atom.part_word();
    // The group vector is indexed by the 1-based atom number.
    d.group = nint(A.real(residue_group_vector_word(static_cast<Word>(atoms.size()) + 1)));
    atoms.push_back(d);
    rs.atom_entry_labels.push_back({atom_label(atom.base(), A), atom_label(-atom.base(), A)});
  }
  const Word natoms = static_cast<Word>(atoms.size());

  // Residue entries in group-record order, the first after the atom map words.
  std::map<Word, Word> residue_entry_of_group;
  std::vector<Word> groups;
  // Group records follow the atom vector; the walk stops at a zero key or at the end of A.
  for (Word g = residue_group_vector_word(natoms + 1);
       g + kResidueGroupWords - 1 <= A.length() && nint(ConstResidueGroupView(A, g).key()) != 0; g += kResidueGroupWords) {
    // Residue entry n (0-based) lies at kAtomMapWords * natoms + 1 + n * kResidueEntryWords,
    // directly after the atom map words.
    residue_entry_of_group[g] = kAtomMapWords * natoms + 1 + kResidueEntryWords * static_cast<Word>(groups.size());
    groups.push_back(g);
  }
  const Word b_needed = kAtomMapWords * natoms + kResidueEntryWords * static_cast<Word>(groups.size());
  if (b_needed > ws.b_length) fatal_error(kMsgArrayBTooSmall);

  const std::array<float, 3> steps{A.real(kGridSectionStep), A.real(kGridFirstAxisStep), A.real(kGridSecondAxisStep)};
  const bool grid_usable = map_request_problem(A).empty();
  const double h = box.frame.half_row;
  for (Word m = 1; m <= natoms; ++m) {
    const AtomData& d = atoms[static_cast<std::size_t>(m - 1)];
    AtomMapView map(B, atom_map_words(m));
    map.residue_entry() = 0.0f;
    map.section_tag() = 0.0f;
    map.grid_offset() = 0.0f;
    const auto residue = residue_entry_of_group.find(d.group);
    // A grid that makes no map (a step of 0, refused before the merge) places no atom in it.
    bool placed = residue == residue_entry_of_group.end() || !grid_usable;
    const Vec3 centre = box.frame.fractional(box.centre[0], box.centre[1], box.centre[2]);
    double nearest_self = 9.0e9;
    for (std::size_t i = 0; i < ops.operators().size(); ++i) {
      for (std::size_t j = 0; j < ops.lattice_entries().size(); ++j) {
        const Vec3 image = ops.image_with_offset(d.position, i, j);
        if (!placed) {
          const Vec3 dc = SpaceGroupOperations::nearest_difference(image, centre);
          const std::array<double, 3> dm{box.frame.section_part(dc), box.frame.first_part(dc), box.frame.second_part(dc)};
          bool inside = true;
          // An image is inside when each map-axis component lies within its half width plus the
          // tolerance; the first image inside sets the map words.
          for (std::size_t a = 0; a < 3; ++a) inside = inside && std::fabs(dm[a]) <= box.half[a] + kBoxTolerance;
          if (inside) {
            placed = true;
            // The 0.1 lets nint and truncation in add_extremum recover the word.
            map.residue_entry() = static_cast<float>(static_cast<double>(residue->second) + 0.1);
            map.section_tag() = static_cast<float>(box.centre_section - 100.0 * dm[0] / steps[0]);
            // Rows hold 2h + 1 points, so this is the grid index of the point: column offset plus
            // row number times the row length, shifted by h + 0.5.
            map.grid_offset() = static_cast<float>(100.0 * dm[1] / steps[1] +
                                                   static_cast<double>(trunc_toward_zero(100.0 * dm[2] / steps[2] + h + 0.5)) *
                                                       (2.0 * h + 1.0) +
                                                   h + 0.5);
          }
        }
        // The identity image is skipped, so nearest_self is the distance to the nearest distinct
        // image.
        if (i == 0 && j == 0) continue;
        nearest_self = std::min(nearest_self, ops.distance_sq(SpaceGroupOperations::nearest_difference(image, d.position)));
      }
    }
    PeakEntryView e(A, first_atom_record(rs) + kEntryWords * (m - 1));
    e.name_ref() = d.name_ref;
    e.resi_ref() = d.resi_ref;
    for (int i = 1; i <= 3; ++i) e.coordinate(i) = static_cast<float>(d.position[static_cast<std::size_t>(i - 1)]);
    e.sof() = d.sof;
    // A height of 0 lets a nearby peak replace it in add_extremum (see 481).
    e.height() = 0.0f;
    e.radius() = d.radius;
    // An atom is special only outside any part, with sof below 0.6, and with an image within the
    // special-position distance.
    const bool special = plan_positive && std::fabs(d.part) <= 0.5f && d.sof < kLowOccupancy &&
                         nearest_self <= kSpecialPositionDistanceSq;
    e.special_flag() = special ? 0.5f : 0.0f;
  }

  for (std::size_t n = 0; n < groups.size(); ++n) {
    const ConstResidueGroupView group(A, groups[n]);
    const ResidueEntryView entry(B, residue_entry_of_group[groups[n]]);
    // The floor of 1e-4 prevents division by zero for a group whose occupancy sum is zero.
    const float occupancy = std::max(group.word(kResidueGroupOccupancySum), 1.0e-4f);
    for (Word k = 1; k <= kResidueEntryWords; ++k) entry.word(k) = 0.0f;
    for (Word k = 1; k <= kResidueGroupWords; ++k) entry.word(k) = group.word(k);
    // Means are occupancy-weighted: the summed occupancy × Ueq divided by the summed occupancy.
    entry.word(kResidueMeanU) = group.word(kResidueGroupOccupancyUeqSum) / occupancy;
    entry.word(kResidueMeanAnisotropy) = group.word(kResidueGroupOccupancyAnisotropySum) / occupancy;
    entry.min_density() = kResidueNoDensity;
  }

  rs.resi_table_base = kAtomMapWords * natoms - 2;
  rs.resi_table_end = groups.empty() ? rs.resi_table_base - 11
                                     : kAtomMapWords * natoms + 1 + kResidueEntryWords * (static_cast<Word>(groups.size()) - 1);
  // restr_end starts at the last atom, so the peak list is empty.
  rs.atom_last = first_atom_record(rs) + kEntryWords * (natoms - 1);
  rs.restr_end = rs.atom_last;
  const Word plan = trunc_toward_zero(std::fabs(A.real(kPlanPeaks)));
  // The peak area reaches past the BASF bins and leaves room for |PLAN n| peaks plus two entries;
  // add_extremum writes up to one entry past the last peak.
  rs.peak_area_top = std::max(rs.basf_last + kBinWords + 1, rs.restr_end + kEntryWords * plan + 2 * kEntryWords);
  if (ws.a_length < rs.peak_area_top + kPeakAreaReserve) fatal_error(kMsgPeakListTooLarge);
  // Returns the number of atoms.
  return natoms;
}

}  // namespace kramol
