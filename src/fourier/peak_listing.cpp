// Peak listing, result-file peaks and the distances between peaks.
#include "fourier/peak_listing.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/format.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "output/result_file.hpp"

namespace kramol {

namespace {

constexpr double kNoCutoff = 9.0e9;
constexpr std::size_t kNearestAtoms = 4;
// The same margin also serves insert_sorted as the closeness test: an entry within 0.001 below a
// new value, with the same key, counts as the same distance.
constexpr double kDistanceMargin = 0.001;   // added to each squared distance, taken off when stored
constexpr double kPolarContactSq = 16.0;    // O or N within 4 A
// The result-file occupancy field is 10 + |sof|, so sof 0.5 is written as 10.5, a fixed occupancy.
constexpr float kOccupancyFixed = 10.0f;

// One candidate for a peak's nearest-atom list; `entry` is the atom's entry base.
struct Nearest {
  double value;  // squared distance
  Word entry;
};

// One candidate for the pair table; a and b are peak numbers in list order (1-based), not entry
// bases.
struct PeakPair {
  double value;  // squared distance
  Word a, b;
};

Vec3 position_of(const PeakEntryView& e) { return {e.coordinate(1), e.coordinate(2), e.coordinate(3)}; }

std::string name_of(const PeakEntryView& e, std::size_t length) {
  return reference_text(e.name_ref()).substr(0, length);
}

// Inserts (value, key) after every element of `list` not above value unless the element just
// below is the same key at practically the same value; keeps at most `capacity` elements.
// Returns the place it took, or 0 when it was not inserted or fell beyond the capacity.
template <class T, class Same>
std::size_t insert_sorted(std::vector<T>& list, T item, std::size_t capacity, Same same) {
  // The list must start with a sentinel whose value (-1) lies below any distance, so place never
  // drops under 1 and list[place - 1] is always valid. Example: values {-1, 2.0, 5.0} and an item
  // of 3.0 stop the walk at place 2, between 2.0 and 5.0.
  std::size_t place = list.size();
  while (place > 1 && list[place - 1].value > item.value) --place;
  const T& below = list[place - 1];
  // Since below.value <= item.value, this drops the same key reached again through another
  // symmetry image at a distance within 0.001.
  if (below.value >= item.value - kDistanceMargin && same(below, item)) return 0;
  // Place 0 is the sentinel, so returning 0 can also mean "not inserted".
  if (place >= capacity) return 0;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(place), item);
  if (list.size() > capacity) list.pop_back();
  return place;
}

}  // namespace

// Uses the same layout as the listing line but passes no distance text; trailing blanks are
// trimmed.
std::string peak_result_line(std::string_view name, const Vec3& position, double occupancy_field, double height) {
  return trim_right(format_line(kPeakLineLayout, std::string(name), position[0], position[1], position[2],
                                occupancy_field, height));
}

void list_peaks(Workspace& ws, const SpaceGroupOperations& ops) {
  WorkArray& A = ws.A;
  const RunState& rs = run_state;
  Units& u = units();
  const double plan = A.real(kPlanPeaks);
  const double d1 = A.real(kPlanD1), d2_limit = A.real(kPlanD2);
  // A PLAN tolerance d1 above 0.1 in magnitude turns on the marking of possible solvent sites;
  // then only marked peaks are appended at the end.
  const bool marks = std::fabs(d1) > 0.1;

  // Negative PLAN: each peak goes straight to the result file and its sof is made non-negative;
  // nothing is listed or paired.
  if (plan < 0.0) {
    for (PeakEntryView p : peak_entries(A, rs)) {
      append_result_line(peak_result_line(name_of(p, 4), position_of(p), std::fabs(p.sof()) + kOccupancyFixed, p.height()));
      p.sof() = std::fabs(p.sof());
    }
    return;
  }

  u.write(rs.unit_lst, kPeakListingHeading);
  for (PeakEntryView p : peak_entries(A, rs)) {
    // f1 drops to -1 when an O or N lies within 4 A; f2 rises to +1 on a close contact. Only f1 =
    // f2 = -1 makes the sof negative at the end, which marks the peak.
    double f1 = 1.0, f2 = -1.0;
    std::vector<Nearest> nearest{{-1.0, 0}};
    // Once the list holds four atoms, the cutoff becomes the fourth-nearest distance, and farther
    // atoms are skipped before any insertion.
    double cutoff = kNoCutoff;
    const Vec3 start = position_of(p);
    for (std::size_t i = 0; i < ops.operators().size(); ++i) {
      for (std::size_t j = 0; j < ops.lattice_entries().size(); ++j) {
        const Vec3 image = ops.image_with_offset(start, i, j);
        for (PeakEntryView a : atom_entries(A, rs)) {
          const Vec3 q = position_of(a);
          const Vec3 d = SpaceGroupOperations::nearest_difference(image, q);
          const double d2 = ops.distance_sq(d) + kDistanceMargin;
          const char c = reference_text(a.name_ref())[0];
          // A special-flagged atom within d1 passes the flag to the peak; the element tests are
          // then skipped for that atom.
          if (a.special_flag() >= 0.1f && d2 < d1 * d1) {
            p.special_flag() = 0.5f;
          } else if (c != 'H') {
            if (c == 'O' || c == 'N') {
              if (d2 < kPolarContactSq) f1 = -1.0;
              // For O and N a contact within d1 counts as bonded; other elements use the d2 limit
              // at 181.
              if (d2 < d1 * d1) f2 = 1.0;
            } else if (d2 < d2_limit * d2_limit) {
              f2 = 1.0;
            }
          }
          if (d2 > cutoff) continue;
          // The list holds the sentinel plus at most four atoms; the margin is taken off again
          // before storing.
          const std::size_t place = insert_sorted(nearest, Nearest{d2 - kDistanceMargin, a.base()}, kNearestAtoms + 1,
                                                  [](const Nearest& x, const Nearest& y) { return x.entry == y.entry; });
          if (place == 0) continue;
          if (nearest.size() == kNearestAtoms + 1) cutoff = nearest.back().value;
          // The peak moves to its image next to its nearest atom.
          if (place == 1)
            for (int c3 = 1; c3 <= 3; ++c3)
              p.coordinate(c3) = static_cast<float>(q[static_cast<std::size_t>(c3 - 1)] + d[static_cast<std::size_t>(c3 - 1)]);
        }
      }
    }
    std::string text;
    for (std::size_t k = 1; k < nearest.size(); ++k) {
      // Entries start at 1 to skip the sentinel; max(0, ...) keeps sqrt off a value that rounding
      // made slightly negative. Example: 1.234 formats as "    1.23", and the leading blanks are
      // stripped.
      const std::string distance = format_line("(F8.2)", std::sqrt(std::max(0.0, nearest[k].value)));
      text.append("  ").append(distance.substr(distance.find_first_not_of(' '))).append(" ");
      // atom_entry_labels is filled in atom order by build_peak_tables, so entry number n reads
      // element n - 1.
      text.append(rs.atom_entry_labels[static_cast<std::size_t>(entry_number(nearest[k].entry, rs) - 1)].label);
    }
    // The listing shows the sof before the mark is applied.
    u.write(rs.unit_lst, kPeakLineLayout, " " + name_of(p, 4), p.coordinate(1), p.coordinate(2), p.coordinate(3),
            p.sof(), p.height(), text);
    p.sof() = static_cast<float>(std::max(f1, f2) * p.sof());
    // Without marks every peak is appended here, and its sof is made positive again right after.
    if (!marks) {
      append_result_line(peak_result_line(name_of(p, 4), position_of(p), std::fabs(p.sof()) + kOccupancyFixed, p.height()));
      p.sof() = std::fabs(p.sof());
    }
  }

  // Shortest distances between peaks, symmetry equivalents included.
  const auto peaks = peak_entries(A, rs);
  // One slot is the sentinel, so with refl_block_length 50 up to 48 pairs are kept; the floor of 2
  // leaves room for at least one pair.
  const std::size_t capacity = static_cast<std::size_t>(std::max<Word>(ws.refl_block_length - 1, 2));
  std::vector<PeakPair> pairs{{-1.0, 0, 0}};
  // Pairs farther than 3 A never enter the table.
  double cutoff = kPeakPairReachSq;
  // nb starts at na, so each unordered pair is searched once, including a peak paired with its own
  // symmetry images.
  for (Word na = 1; na <= peaks.size(); ++na) {
    const PeakEntryView a = peaks[na];
    for (std::size_t i = 0; i < ops.operators().size(); ++i) {
      for (std::size_t j = 0; j < ops.lattice_entries().size(); ++j) {
        const Vec3 image = ops.image_with_offset(position_of(a), i, j);
        for (Word nb = na; nb <= peaks.size(); ++nb) {
          const PeakEntryView b = peaks[nb];
          const double d2 = ops.distance_sq(SpaceGroupOperations::nearest_difference(image, position_of(b)));
          // A distance below 0.1 A from a peak to itself is its own position (or an image on it),
          // not a pair.
          if (d2 < 0.01 && nb == na) continue;
          // A marked peak (sof <= 0) hands its special flag to every peak within d1; a flag below
          // 0.1 also makes that peak's sof positive, so it is not appended as a mark.
          if (d2 <= d1 * d1 && a.sof() <= 0.0f) {
            b.special_flag() = a.special_flag();
            if (b.special_flag() < 0.1f) b.sof() = std::fabs(b.sof());
          }
          if (d2 > cutoff) continue;
          insert_sorted(pairs, PeakPair{d2, na, nb}, capacity,
                        [](const PeakPair& x, const PeakPair& y) { return x.a == y.a && x.b == y.b; });
          // Once the table is full, only pairs closer than its longest entry can still enter.
          if (pairs.size() == capacity) cutoff = pairs.back().value;
        }
      }
    }
  }
  if (pairs.size() > 1) {
    u.write(rs.unit_lst, kPeakPairHeading);
    // Values go in (a, b, distance) triples, seven triples to a line by the layout.
    std::vector<FormatValue> values;
    for (std::size_t k = 1; k < pairs.size(); ++k) {
      values.emplace_back(static_cast<std::int64_t>(pairs[k].a));
      values.emplace_back(static_cast<std::int64_t>(pairs[k].b));
      values.emplace_back(std::sqrt(pairs[k].value));
    }
    u.write_lines(rs.unit_lst, format_lines(kPeakPairLayout, values));
  } else {
    u.write(rs.unit_lst, kNoClosePeaks);
  }

  if (!marks) return;
  // Only the peaks still marked (sof <= 0) are appended.
  for (PeakEntryView p : peaks) {
    if (p.sof() > 0.0f) continue;
    // Example: sof -1 gives a field of 11 with flag 0 and 10.5 with flag 0.5; the field value is
    // kept as the sof.
    p.sof() = (1.0f - p.special_flag()) * std::fabs(p.sof()) + kOccupancyFixed;
    // Names are cut to six characters here, against four in the listing.
    append_result_line(peak_result_line(name_of(p, 6), position_of(p), p.sof(), p.height()));
  }
}

}  // namespace kramol
