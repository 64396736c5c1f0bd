// Molecule drawing on the listing.
#include "fourier/molecule_drawing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/cell_geometry.hpp"
#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

constexpr double kMinimumAxisSq = 0.01;       // A²: pairs closer than 0.1 A give no axis
constexpr double kMinimumRange = 0.0001;      // A: a flatter molecule is not drawn
constexpr double kTurnBelowScale = 0.8;       // inches per A below which the page is turned
constexpr double kUprightLines = 55.0, kUprightColumns = 118.0;
constexpr double kTurnedLines = 92.0, kTurnedColumns = 118.0;
constexpr double kCentimetresPerInch = 2.54;
// Sits in key record 0, below every real key (each is at least 201.5), so the insertion sort at
// 624 stops there without a bounds test.
constexpr float kKeySentinel = -9.0e9f;
constexpr double kKeyLine = 200.0;            // a key is 200 x line + column + 1.5
// The 1.5 makes the column taken from a key at least 1, and the 200 moves every drawn line one
// past the line its row rounds to.
constexpr double kKeyOffset = 201.5;
constexpr int kLinesBeforeSecondBreak = 80;

// Over every pair (p, q), q after p and q not small, the longest of f(Q - P); among equal lengths
// the later pair. False when none is longer than 0.1 A.
template <class F>
bool longest_pair_vector(const std::vector<Cartesian>& xyz, const std::vector<bool>& small, F f, Cartesian& axis) {
  double best = kMinimumAxisSq;
  bool found = false;
  for (std::size_t p = 0; p < xyz.size(); ++p)
    for (std::size_t q = p + 1; q < xyz.size(); ++q) {
      if (small[q]) continue;
      const Cartesian d = f({xyz[q][0] - xyz[p][0], xyz[q][1] - xyz[p][1], xyz[q][2] - xyz[p][2]});
      const double length_sq = vec_dot(d, d);
      if (length_sq > kMinimumAxisSq && length_sq >= best) {
        best = length_sq;
        axis = d;
        found = true;
      }
    }
  // Scaled to unit length so that the projections at 597 are in Angstrom.
  if (found) axis = vec_scale(axis, 1.0 / std::sqrt(best));
  return found;
}

}  // namespace

void write_page_break(int unit) { units().write(unit, "(1X,A)", "\f"); }

bool draw_molecule(Workspace& ws, int m, const std::vector<DrawnPosition>& positions, Word free_word) {
  WorkArray& A = ws.A;
  const RunState& rs = run_state;
  const double d2 = A.real(kPlanD2);
  // The key list: a sentinel and one pair per position.
  if (free_word + kDrawKeyWords * static_cast<Word>(positions.size() + 1) - 1 > ws.a_length)
    fatal_error(kMsgNotEnoughMemoryForPlan);

  std::vector<Cartesian> xyz;
  std::vector<bool> small;
  for (const DrawnPosition& p : positions) {
    xyz.push_back(to_cartesian(A, entry_position(A, p.base)));
    small.push_back(is_small(bond_radius(ConstPeakEntryView(A, p.name_entry).radius()), d2));
  }
  Cartesian a2{}, a3{};
  if (!longest_pair_vector(xyz, small, [](const Cartesian& d) { return d; }, a2)) return false;
  // Fails when every pair lies along a2 within 0.1 A. a3 is then the normal of the plane holding
  // a2 and the pair farthest off it, and a1 completes the frame in that plane.
  if (!longest_pair_vector(xyz, small, [&](const Cartesian& d) { return vec_cross(d, a2); }, a3)) return false;
  const Cartesian a1 = vec_cross(a2, a3);

  std::vector<Cartesian> uvw;
  Cartesian low{1e30, 1e30, 1e30}, high{-1e30, -1e30, -1e30};
  for (const Cartesian& x : xyz) {
    const Cartesian p{vec_dot(a1, x), vec_dot(a2, x), vec_dot(a3, x)};
    for (std::size_t k = 0; k < 3; ++k) {
      low[k] = std::min(low[k], p[k]);
      high[k] = std::max(high[k], p[k]);
    }
    uvw.push_back(p);
  }
  const double range_u = high[0] - low[0], range_v = high[1] - low[1];
  if (std::min(range_u, range_v) < kMinimumRange) return false;

  // Upright: lines along u, columns along v; turned when that would print too small.
  double s = std::min({kUprightLines / (kPlotLinesPerInch * range_u), kUprightColumns / (kPlotColumnsPerInch * range_v), 1.0});
  const bool turned = s < kTurnBelowScale;
  if (turned)
    s = std::min({kTurnedLines / (kPlotLinesPerInch * range_v), kTurnedColumns / (kPlotColumnsPerInch * range_u), 1.0});
  const double line_factor = kPlotLinesPerInch * s, column_factor = kPlotColumnsPerInch * s;

  // Keys in ascending order in A from free_word, after the sentinel.
  auto key_record = [&](Word n) { return DrawKeyView(A, free_word + kDrawKeyWords * n); };
  key_record(0).key() = kKeySentinel;
  Word keys = 0;
  for (std::size_t n = 0; n < positions.size(); ++n) {
    const Cartesian& p = uvw[n];
    const double row = turned ? p[1] - low[1] : p[0] - low[0];
    // In the turned page the column runs from the high end of u, so the picture is rotated rather
    // than mirrored.
    const double column = turned ? high[0] - p[0] : p[1] - low[1];
    const float key = static_cast<float>(kKeyLine * std::trunc(row * line_factor + 0.5) + column * column_factor + kKeyOffset);
    Word place = keys + 1;
    // Insertion sort by key, so lines come out in order and names on one line left to right.
    while (key_record(place - 1).key() > key) {
      key_record(place).key() = key_record(place - 1).key();
      key_record(place).entry() = key_record(place - 1).entry();
      --place;
    }
    key_record(place).key() = key;
    key_record(place).entry() = static_cast<float>(positions[n].name_entry);
    ++keys;
    // Depth along a3, in inches, is stored in the position's word for the listing.
    PeakEntryView(A, positions[n].base).word(kEntryDepth) = static_cast<float>((p[2] - low[2]) * s);
  }

  Units& u = units();
  write_page_break(rs.unit_lst);
  u.write(rs.unit_lst, kDrawingTitleLayout, m, s, kCentimetresPerInch * s);
  std::string line(kPlotLineLength, ' ');
  int written = 0;
  auto flush_line = [&] {
    // Trailing blanks are cut; an all-blank line gives npos + 1 = 0 and prints empty.
    u.write(rs.unit_lst, "(1X,A)", line.substr(0, line.find_last_not_of(' ') + 1));
    line.assign(kPlotLineLength, ' ');
    ++written;
  };
  for (Word n = 1; n <= keys; ++n) {
    const double key = key_record(n).key();
    const Word entry = static_cast<Word>(std::lround(key_record(n).entry()));
    const int target = static_cast<int>(std::trunc(key / kKeyLine));
    while (written != target) flush_line();
    if (is_small(bond_radius(ConstPeakEntryView(A, entry).radius()), d2)) continue;
    std::size_t column = static_cast<std::size_t>(std::trunc(std::fmod(key, kKeyLine)));
    for (char c : entry_name(A, entry)) {
      // Names are cut at the page edge.
      if (column < 1 || column > kPlotLineLength) break;
      char& cell = line[column - 1];
      // A character falling on one already placed becomes '*', marking overlapping names.
      cell = cell == ' ' ? c : '*';
      ++column;
    }
  }
  flush_line();
  // A drawing longer than 80 lines gets a page break after it as well as before.
  if (written > kLinesBeforeSecondBreak) write_page_break(rs.unit_lst);
  return true;
}

}  // namespace kramol
