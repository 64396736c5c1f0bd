// Bond lengths and angles: every BOND record (a central atom, its neighbours, the distances and the
// angles between the bonds with their s.u.s) as a block of the listing, and with ACTA the CIF loops
// of bonds (each bond once) and of angles.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/atom_labels.hpp"
#include "core/format.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "connectivity/symmetry_equivalents.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/cif_values.hpp"
#include "output/geometry_tables.hpp"
#include "core/layout/table_records.hpp"
#include "structure_factors/parameter_numbering.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kBondHeadingLayout = "(///' Bond lengths and angles')";
inline constexpr std::string_view kCentreLineLayout = "(/A,'Distance        Angles')";
inline constexpr std::string_view kNeighbourLineLayout = "(A,F7.4,' (',F6.4,') ',7(F7.2,' (',F4.2,')'))";

// The listing block: the central atom's line is cut after 17 characters (label and " -"), its
// column-heading field is 16 wide, each neighbour's field 10 in its line and 14 in the column line.
constexpr std::size_t kLineBuffer = 80;
constexpr std::size_t kCentreLead = 17;
constexpr std::size_t kCentreField = 16;
constexpr std::size_t kNeighbourField = 10;
constexpr std::size_t kColumnField = 14;
constexpr std::size_t kColumnBuffer = 128;
// Angles shown per neighbour, and neighbours named in the column line (one more is appended and
// then cut, so that the line names the atoms of the angle columns).
constexpr Word kAnglesShown = 7;
constexpr Word kColumnNeighbours = 8;
// Columns (1-based) of the "(s.u.)" parts blanked when there is no s.u.: the distance's, and
// angle j's at 14 j + 22 .. 14 j + 27.
constexpr std::size_t kDistanceSuFirst = 19, kDistanceSuLast = 27;
constexpr std::size_t kAngleSuFirst = 22, kAngleSuLast = 27, kAngleColumnStep = 14;
// Printed width of the line: 7 columns per value, 13 more.
constexpr std::size_t kColumnsPerValue = 7, kLineExtra = 13;

// S.u. limits.
constexpr float kLargestDistanceSu = 9.999f;
constexpr float kSmallestDistanceSu = 1.0e-6f;
constexpr float kLargestAngleSu = 9.99f;
constexpr float kSmallestAngleSu = 0.0005f;
// A straight angle with an s.u. below this is fixed by symmetry.
constexpr float kStraightAngle = 180.0f;
constexpr float kStraightTolerance = 0.01f;
constexpr float kStraightAngleSu = 0.01f;
constexpr float kNoSu = -1.0f;

// Decimals codes of the CIF values: exactly four and one decimals without an s.u.
constexpr int kBondDecimalsCode = -4;
constexpr int kAngleDecimalsCode = -1;
constexpr std::string_view kPublicationFlag = " ?";

// Angles between the two halves of a disordered methyl group (AFIX m = 12, six hydrogen atoms in a
// row after the carbon) are not published: atoms 1..3 and 4..6 after it.
constexpr int kDisorderedMethylM = 12;
constexpr Word kMethylHalf = 4, kMethylSpan = 7;

// The neighbour P that a bond or an angle ends at is taken as stored. A symmetry-equivalent
// position has no type and no PART of its own: it is never a hydrogen atom whose riding constraint
// fixes the bond (its bond to the centre is not the one to its pivot), and it excludes no other
// neighbour by PART (BOND $H admits hydrogen positions through symmetry whatever their PART, and
// the angles at the centre go with the bond).
bool constrained_hydrogen_neighbour(const WorkArray& A, Word neighbour, std::span<const int> afix_n) {
  return !symmetry_position(neighbour) && constrained_hydrogen(A, neighbour, afix_n);
}
int neighbour_part(const WorkArray& A, Word neighbour) {
  return symmetry_position(neighbour) ? 0 : position_part(A, neighbour);
}

float distance_su(const WorkArray& A, float stored, Word neighbour) {
  float su = std::min(stored, kLargestDistanceSu);
  if (su < kSmallestDistanceSu) su = kNoSu;
  if (constrained_hydrogen_neighbour(A, neighbour, kDistanceFixingAfixN)) su = kNoSu;
  return su;
}

// The s.u. of the angle other-centre-neighbour as the tables print it.
float angle_su(const WorkArray& A, float stored, float angle, Word other, Word neighbour) {
  float su = std::min(stored, kLargestAngleSu);
  if (su < kSmallestAngleSu) su = kNoSu;
  if (std::fabs(angle - kStraightAngle) <= kStraightTolerance && su < kStraightAngleSu) su = kNoSu;
  const Word other_atom = source_atom_record(A, other, run_state);
  const bool shared = atom_refine(A, other_atom).exyz_master == neighbour ||
                      (!symmetry_position(neighbour) && atom_refine(A, neighbour).exyz_master == other);
  if (shared) su = kNoSu;
  if (constrained_hydrogen(A, other, kAngleFixingAfixN) ||
      constrained_hydrogen_neighbour(A, neighbour, kAngleFixingAfixN)) {
    su = kNoSu;
  }
  return su;
}

void blank_columns(std::string& line, std::size_t first, std::size_t last) {
  for (std::size_t c = first; c <= last && c <= line.size(); ++c) line[c - 1] = ' ';
}

// A field of `width` characters: a blank, then the label of the position as stored.
std::string label_field(const WorkArray& A, Word position, std::size_t width) {
  std::string field(width, ' ');
  int at = 1;
  append_atom_label(position, field, at, A);
  return field;
}

void list_bond_record(const WorkArray& A, const ConstBondTableView& bond) {
  const int lst = run_state.unit_lst;
  Units& out = units();
  std::string centre(kLineBuffer, ' ');
  int at = 1;
  append_atom_label(bond.centre(), centre, at, A);
  const auto end = static_cast<std::size_t>(at);
  centre.replace(end, 2, " -");
  out.write(lst, kCentreLineLayout, centre.substr(0, kCentreLead));
  centre.replace(end, 2, "  ");
  std::string columns = centre.substr(0, kCentreField);

  const Word n = bond.neighbour_count();
  for (Word k = 1; k <= n; ++k) {
    const Word p = bond.neighbour(k);
    std::vector<FormatValue> values{label_field(A, p, kNeighbourField), std::fabs(bond.distance(k))};
    const float d_su = distance_su(A, bond.distance_su(k), p);
    values.emplace_back(std::fabs(d_su));
    const Word shown = std::min(k - 1, kAnglesShown);
    std::vector<bool> angle_without_su;
    for (Word m = 1; m <= shown; ++m) {
      const float su = angle_su(A, bond.angle_su(k, m), bond.angle(k, m), bond.neighbour(m), p);
      values.emplace_back(std::fabs(static_cast<double>(bond.angle(k, m))));
      values.emplace_back(std::fabs(static_cast<double>(su)));
      angle_without_su.push_back(su == kNoSu);
    }
    std::string line = format_lines(kNeighbourLineLayout, values).front();
    line.resize(kColumnsPerValue * (values.size() - 1) + kLineExtra, ' ');
    if (d_su == kNoSu) blank_columns(line, kDistanceSuFirst, kDistanceSuLast);
    for (std::size_t j = 1; j <= angle_without_su.size(); ++j) {
      if (angle_without_su[j - 1]) {
        blank_columns(line, kAngleColumnStep * j + kAngleSuFirst, kAngleColumnStep * j + kAngleSuLast);
      }
    }
    out.write(lst, "(A)", line);
    if (k <= kColumnNeighbours) columns += label_field(A, p, kColumnField);
  }
  columns.resize(std::min(columns.size(), kColumnBuffer));
  const std::size_t shown = columns.size() >= kColumnField ? columns.size() - kColumnField : 0;
  out.write(lst, "(A)", std::string(kCentreField, ' ') + columns.substr(0, shown));
}

void write_bond_loop(const WorkArray& A, CifWriter& cif) {
  CifLoop loop(cif, {" _geom_bond_atom_site_label_1", " _geom_bond_atom_site_label_2", " _geom_bond_distance",
                     " _geom_bond_site_symmetry_2", " _geom_bond_publ_flag"});
  for (const ConstRestraintRecordView r : restraint_records(A, run_state)) {
    if (r.code() != kw::kBond) continue;
    const ConstBondTableView bond(A, r.base());
    const Word centre = bond.centre();
    const Word centre_atom = source_atom_record(A, centre, run_state);
    for (Word k = 1; k <= bond.neighbour_count(); ++k) {
      const Word p = bond.neighbour(k);
      // Each bond once: from the atom that comes first, a bond to hydrogen from the other atom.
      if (symmetry_position(p) ? source_atom_record(A, p, run_state) < centre
                               : (!is_hydrogen_type(ConstAtomView(A, p).sfac_record(), run_state) && p < centre)) {
        continue;
      }
      std::string line = cif_label(A, centre_atom) + " " + cif_label(A, p);
      append_value_su(line, bond.distance(k), distance_su(A, bond.distance_su(k), p), kBondDecimalsCode);
      append_site_symmetry(line, p, A);
      loop.row(line + std::string(kPublicationFlag));
    }
  }
  cif.line(" ");
}

// Angles between the two halves of a disordered methyl group riding on the centre.
bool methyl_halves(const WorkArray& A, Word other_atom, Word centre_atom, Word neighbour) {
  if (ConstAtomView(A, other_atom).afix_m() != kDisorderedMethylM) return false;
  const Word i = (other_atom - centre_atom) / kAtomWords;
  const Word j = (source_atom_record(A, neighbour, run_state) - centre_atom) / kAtomWords;
  return i < kMethylSpan && j < kMethylSpan && ((i < kMethylHalf && j >= kMethylHalf) || (j < kMethylHalf && i >= kMethylHalf));
}

void write_angle_loop(const WorkArray& A, CifWriter& cif) {
  CifLoop loop(cif, {" _geom_angle_atom_site_label_1", " _geom_angle_atom_site_label_2",
                     " _geom_angle_atom_site_label_3", " _geom_angle", " _geom_angle_site_symmetry_1",
                     " _geom_angle_site_symmetry_3", " _geom_angle_publ_flag"});
  for (const ConstRestraintRecordView r : restraint_records(A, run_state)) {
    if (r.code() != kw::kBond) continue;
    const ConstBondTableView bond(A, r.base());
    const Word centre_atom = source_atom_record(A, bond.centre(), run_state);
    for (Word k = 2; k <= bond.neighbour_count(); ++k) {
      const Word p = bond.neighbour(k);
      for (Word m = 1; m < k; ++m) {
        const Word o = bond.neighbour(m);
        const Word o_atom = source_atom_record(A, o, run_state);
        if (parts_exclude_bond(position_part(A, o_atom), neighbour_part(A, p), 0)) continue;
        if (methyl_halves(A, o_atom, centre_atom, p)) continue;
        std::string line = cif_label(A, o_atom) + " " + cif_label(A, centre_atom) + " " + cif_label(A, p);
        const float angle = bond.angle(k, m);
        append_value_su(line, angle, angle_su(A, bond.angle_su(k, m), angle, o, p), kAngleDecimalsCode);
        append_site_symmetry(line, o, A);
        append_site_symmetry(line, p, A);
        loop.row(line + std::string(kPublicationFlag));
      }
    }
  }
  cif.line(" ");
}

}  // namespace

void write_bond_angle_tables(const WorkArray& A) {
  bool heading = false;
  for (const ConstRestraintRecordView r : restraint_records(A, run_state)) {
    if (r.code() != kw::kBond) continue;
    if (!heading) units().write(run_state.unit_lst, kBondHeadingLayout);
    heading = true;
    list_bond_record(A, ConstBondTableView(A, r.base()));
  }
  if (std::optional<CifWriter> cif = acta_cif(A)) {
    write_bond_loop(A, *cif);
    write_angle_loop(A, *cif);
  }
}

}  // namespace kramol
