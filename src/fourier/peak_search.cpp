// Peak search, peak list and peak names.
#include "fourier/peak_search.hpp"

#include <algorithm>
#include <cmath>

#include "core/cell_geometry.hpp"
#include "core/format.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"

namespace kramol {

namespace {

// The averaging runs at most three rounds.
constexpr int kSpecialPositionRounds = 3;
constexpr double kSpecialPositionContinue = 0.9;  // another round while 1/m stays at or below
// The tolerance widens from 0.1 to 0.3 A² when any cell angle exceeds this.
constexpr double kObliqueAngle = 110.0;
constexpr double kNoDistance = 9.0e9;
// Peak numbers below this get plain numbered names.
constexpr int kNumberedPeaks = 1000;
// 3599 - 1000 = 2599 gives the digits 9, 9 and the letter 'Z', the last lettered name Q99Z.
constexpr Word kLastLetteredPeak = 3599;

// Vertex offset of the parabola through f-, f, f+ in half steps; 0 on a plateau, within one step.
double parabola_offset(double f_minus, double f, double f_plus) {
  // For a maximum f- + f+ - 2f < 0. Example: f- = 1, f = 2, f+ = 1.5 gives -1.5 and an offset of
  // (1 - 1.5) / -1.5 = 0.33 half steps toward f+.
  const double denominator = f_minus + f_plus - 2.0 * f;
  if (denominator == 0.0) return 0.0;
  return std::clamp((f_minus - f_plus) / denominator, -1.0, 1.0);
}

}  // namespace

// The field holds width - 1 blanks, so "?" lands in the last column.
std::string density_field(double value, int width) {
  std::string text(static_cast<std::size_t>(std::max(width - 1, 0)), ' ');
  if (!std::isfinite(value)) return text.append(1, '?');
  text = format_line("(F" + std::to_string(width) + ".3)", value);
  // Asterisks mark a value too wide for Fw.3. Example: width 7 with 12345.678 gives "*******",
  // which becomes " 12345.678".
  if (text.find('*') == std::string::npos) return text;
  const std::string wide = format_line("(F40.3)", value);
  return std::string(1, ' ').append(wide, wide.find_first_not_of(' '));
}

std::string peak_name(Word n) {
  // The sign of n is ignored.
  const Word m = n < 0 ? -n : n;
  std::string name = "Q";
  if (m < kNumberedPeaks) return name.append(std::to_string(m));
  // Example: n = 1000 gives 0 and Q00A; n = 1027 gives 27, which is digits 0, 1 and letter B:
  // Q01B.
  const Word a = (m >= kLastLetteredPeak ? kLastLetteredPeak : m) - kNumberedPeaks;
  name.push_back(static_cast<char>('0' + a / 260));
  name.push_back(static_cast<char>('0' + (a / 26) % 10));
  name.push_back(static_cast<char>('A' + a % 26));
  return name;
}

float peak_name_reference(Word n) { return intern_name(peak_name(n)); }

double special_position_tolerance(const WorkArray& A) {
  const ConstCellWords cell(A);
  const double largest = std::max({cell.angle(0), cell.angle(1), cell.angle(2)});
  return largest > kObliqueAngle ? 0.3 : 0.1;
}

double average_special_position(const SpaceGroupOperations& ops, double tolerance, Vec3& p) {
  double fraction = 1.0;
  // The loop continues only while 1/m <= 0.9, which means m >= 2; a single image within tolerance
  // ends it.
  for (int round = 0; round < kSpecialPositionRounds; ++round) {
    int count = 0;
    Vec3 sum{};
    ops.for_each_image(p, p, [&](const Vec3& d, std::size_t, std::size_t) {
      if (ops.distance_sq(d) > tolerance) return;
      ++count;
      // p + d is the image as placed nearest p, so the mean is taken over neighbouring positions.
      for (std::size_t c = 0; c < 3; ++c) sum[c] += p[c] + d[c];
    });
    fraction = 1.0 / count;
    // p is moved in place, so the next round starts from the mean.
    for (std::size_t c = 0; c < 3; ++c) p[c] = sum[c] * fraction;
    if (fraction > kSpecialPositionContinue) break;
  }
  return fraction;
}

// largest_peak_end_ is the entry base of the last of |PLAN n| peaks after the atoms. first_radius_
// is the radius of the first scattering type, 0 when there is none. A negative FMAP code ranks
// holes by |height|.
PeakSearch::PeakSearch(Workspace& ws, const MapFrame& frame, const SpaceGroupOperations& ops)
    : ws_(ws), frame_(frame), ops_(ops), tolerance_(special_position_tolerance(ws.A)),
      holes_listed_(ws.A.real(kFmapCode) < 0.0f),
      largest_peak_end_(run_state.atom_last + kEntryWords * trunc_toward_zero(std::fabs(ws.A.real(kPlanPeaks)))),
      first_radius_(sfac_records(ws.A, run_state).empty() ? 0.0f : sfac_records(ws.A, run_state)[1].radius()) {}

void PeakSearch::search_section(const float* lower, const float* middle, const float* upper, double upper_coordinate) {
  const WorkArray& A = ws_.A;
  const int n = frame_.points;
  const double section_step = A.real(kGridSectionStep);
  const double first_step = A.real(kGridFirstAxisStep), second_step = A.real(kGridSecondAxisStep);
  const double middle_coordinate = upper_coordinate - section_step;
  // Points are read 1-based, column i within row j, N values to a row. Border rows and columns are
  // never tested because they lack a full neighbourhood.
  auto at = [n](const float* s, int i, int j) { return s[static_cast<std::size_t>(n * (j - 1) + (i - 1))]; };

  for (int j = 2; j <= n - 1; ++j) {
    const double v = A.real(kGridSecondAxisStart) + (j - 1) * second_step;
    for (int i = 2; i <= n - 1; ++i) {
      const float f = at(middle, i, j);
      // The statistics include every interior point, whether or not it is an extremum.
      sum_ += f;
      sum_sq_ += static_cast<double>(f) * f;
      // A peak is not below any of its 18 neighbours, a hole not above; ties pass.
      const bool peak = f >= 0.0f;
      auto passes = [&](float g) { return peak ? g <= f : g >= f; };
      bool extremum = true;
      for (int dj = -1; dj <= 1 && extremum; ++dj)
        for (int di = -1; di <= 1 && extremum; ++di)
          if (di != 0 || dj != 0) extremum = passes(at(middle, i + di, j + dj));
      // Each outer section adds its point and that point's four in-plane neighbours: 8 + 5 + 5 =
      // 18 neighbours.
      for (const float* s : {lower, upper}) {
        if (!extremum) break;
        extremum = passes(at(s, i, j)) && passes(at(s, i - 1, j)) && passes(at(s, i + 1, j)) &&
                   passes(at(s, i, j - 1)) && passes(at(s, i, j + 1));
      }
      if (!extremum) continue;

      const double u = A.real(kGridFirstAxisStart) + (i - 1) * first_step;
      const double fs_minus = at(lower, i, j), fs_plus = at(upper, i, j);
      const double fv_minus = at(middle, i, j - 1), fv_plus = at(middle, i, j + 1);
      const double fu_minus = at(middle, i - 1, j), fu_plus = at(middle, i + 1, j);
      const double ts = parabola_offset(fs_minus, f, fs_plus);
      const double tv = parabola_offset(fv_minus, f, fv_plus);
      const double tu = parabola_offset(fu_minus, f, fu_plus);
      // The mean of the three one-dimensional parabola heights.
      const double height =
          f - ((fs_minus - fs_plus) * ts + (fv_minus - fv_plus) * tv + (fu_minus - fu_plus) * tu) / 24.0;
      // The offsets are in half steps of a grid step given in 1/100, so each adds 0.005 t step to
      // a coordinate in fractions.
      const Vec3 p = frame_.fractional(middle_coordinate / 100.0 + 0.005 * ts * section_step,
                                       0.01 * u + 0.005 * tu * first_step, 0.01 * v + 0.005 * tv * second_step);
      add_extremum(p, height);
    }
  }
}

void PeakSearch::add_extremum(Vec3 p, double height) {
  WorkArray& A = ws_.A;
  RunState& rs = run_state;
  // The peak is compared at its averaged position, and 1/m becomes its sof.
  const double fraction = average_special_position(ops_, tolerance_, p);

  // Without hole listing a hole keeps a negative key and is refused at 490; with it, holes compete
  // with peaks by |height|.
  const double key = holes_listed_ ? std::fabs(height) : height;
  // The nearest entry of any kind, the nearest atom, and the nearest atom within 2 A that
  // belongs to a residue; and whether a listed peak at least as strong lies within tolerance.
  double any_sq = kNoDistance, atom_sq = kNoDistance, residue_sq = kResiduePeakDistanceSq;
  Word any_entry = 0, atom_entry = 0, residue_entry = 0;
  bool stronger_peak_near = false;
  for (std::size_t i = 0; i < ops_.operators().size(); ++i) {
    for (std::size_t j = 0; j < ops_.lattice_entries().size(); ++j) {
      const Vec3 image = ops_.image_with_offset(p, i, j);
      for (PeakEntryView e : all_entries(A, rs)) {
        const Vec3 q{e.coordinate(1), e.coordinate(2), e.coordinate(3)};
        const double d2 = ops_.distance_sq(SpaceGroupOperations::nearest_difference(image, q));
        // With <=, a later entry at equal distance wins.
        if (d2 <= any_sq) {
          any_sq = d2;
          any_entry = e.base();
        }
        // Entries past atom_last are peaks already in the list.
        if (e.base() > rs.atom_last) {
          if (d2 <= tolerance_ && std::fabs(e.height()) >= key) stronger_peak_near = true;
          continue;
        }
        if (d2 <= atom_sq) {
          atom_sq = d2;
          atom_entry = e.base();
        }
        if (d2 <= residue_sq) {
          const AtomMapView map(ws_.B, atom_map_words(entry_number(e.base(), rs)));
          if (nint(map.residue_entry()) != 0) {
            residue_sq = d2;
            residue_entry = trunc_toward_zero(map.residue_entry());
          }
        }
      }
    }
  }

  auto record = [&](Word value_word, Word xyz_word, Word distance_word, Word atom_word) {
    A.real(value_word) = static_cast<float>(height);
    for (Word c = 0; c < 3; ++c) A.real(xyz_word + c) = static_cast<float>(p[static_cast<std::size_t>(c)]);
    A.real(distance_word) = static_cast<float>(std::sqrt(atom_sq));
    A.real(atom_word) = static_cast<float>(atom_entry);
  };
  // Highest peak and deepest hole are updated before any refusal, so extrema beside an atom count
  // too.
  if (A.real(kHighestPeak) < height) record(kHighestPeak, kHighestPeakXyz, kHighestPeakDistance, kHighestPeakAtom);
  if (height < A.real(kDeepestHole)) record(kDeepestHole, kDeepestHoleXyz, kDeepestHoleDistance, kDeepestHoleAtom);

  // The default place lies just past the current end, so a new peak is appended and then sorted
  // in.
  Word place = rs.restr_end + kEntryWords;
  if (any_sq <= tolerance_) {
    PeakEntryView near(A, any_entry);
    // A weaker peak that is nearest is replaced, unless a stronger one is also within tolerance:
    // one feature of the map stays one peak.
    const bool near_peak = any_entry > rs.atom_last;
    // An atom's height is 0 (set in build_peak_tables), so a positive key overwrites it and
    // `place` becomes the atom, which is not listed. A weaker nearest peak gives up its slot to
    // the new peak, which is then sorted in.
    if (std::fabs(near.height()) < key && !(near_peak && stronger_peak_near)) {
      near.height() = static_cast<float>(height);
      place = any_entry;
    } else {
      // An entry at least as strong (or a stronger peak also in range) drops the new extremum.
      place = rs.atom_last;
    }
  }
  bool refused = false;
  if (place > rs.atom_last) {
    if (key < 0.0) {
      refused = true;
    } else {
      // The list grows by one entry up to |PLAN n| peaks; once it is full, an entry moved past
      // restr_end falls off the list.
      if (place == rs.restr_end + kEntryWords) rs.restr_end = std::min(place, largest_peak_end_);
      Word below = place - kEntryWords;
      while (below > rs.atom_last && std::fabs(PeakEntryView(A, below).height()) <= key) below -= kEntryWords;
      for (Word from = place - kEntryWords; from > below; from -= kEntryWords) {
        const PeakEntryView src(A, from), dst(A, from + kEntryWords);
        // Shifting runs from the bottom up so that no entry is overwritten before it is copied.
        for (Word w = PeakEntryView::kMovingFirst; w <= PeakEntryView::kMovingLast; ++w) dst.word(w) = src.word(w);
      }
      const PeakEntryView e(A, below + kEntryWords);
      for (int c = 1; c <= 3; ++c) e.coordinate(c) = static_cast<float>(p[static_cast<std::size_t>(c - 1)]);
      e.sof() = static_cast<float>(fraction);
      e.height() = static_cast<float>(height);
      e.radius() = first_radius_;
      e.special_flag() = 0.0f;
    }
  }
  // Residues take their highest peak from every extremum not refused, including those that landed
  // on an atom.
  if (!refused && residue_entry != 0) {
    ResidueEntryView r(ws_.B, residue_entry);
    r.max_peak() = std::max(r.max_peak(), static_cast<float>(height));
  }
}

// Numbers run 1, 2, ... in list order, so Q1 is the strongest listed peak.
void name_peaks(WorkArray& A) {
  const float blank = intern_name("      ");
  Word n = 0;
  for (PeakEntryView e : peak_entries(A, run_state)) {
    e.name_ref() = peak_name_reference(++n);
    e.resi_ref() = blank;
  }
}

}  // namespace kramol
