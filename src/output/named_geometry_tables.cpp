// Named geometry tables of RTAB: distances, angles, dihedral angles, chiral volumes and distances
// to the centroid of a group (D2CG), listed under the table name in the order of each name's first
// record. Listed records are relabelled with the FREE code, so that no later walk of the restraint
// list takes them for tables; the hydrogen-bond records of HTAB are left to their own table.
#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/atom_labels.hpp"
#include "core/format.hpp"
#include "core/layout/connectivity_records.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/geometry_tables.hpp"
#include "core/layout/table_records.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kGroupGapLayout = "(/)";
inline constexpr std::string_view kCentroidHeadingLayout =
    "(/' Distances from first atom to centroid of a group of atoms (D2CG) and x,y,z of centroid')";
inline constexpr std::string_view kKindLineLayout = "(A,A6)";
inline constexpr std::string_view kDistanceLayout = "(1X,1X,F8.4,' (',F6.4,')  ',A)";
inline constexpr std::string_view kDistanceWithoutSuLayout = "(1X,1X,F8.4,2X,A)";
inline constexpr std::string_view kAngleLayout = "(F9.2,' (',F5.2,')  ',A)";
inline constexpr std::string_view kAngleWithoutSuLayout = "(F9.2,2X,A)";
inline constexpr std::string_view kCentroidLayout = "(3F9.5)";

// The kinds of quantity by the atom count of a group's first record.
constexpr std::array<std::string_view, 4> kKindTexts = {" Chiral volume ", " Distance ", " Angle ",
                                                        " Dihedral angle "};
constexpr std::string_view kCentroidName = "D2CG";
constexpr std::array<std::string_view, 4> kHydrogenBondNames = {"1DHA", "2DHA", "3DHA", "4DHA"};

// A listed record carries the FREE code, which no reader of table records takes.
const float kListedRtabType = restraint_type_word(kw::kFree);

// D2CG: labels stop with "..." once one ends in this column or later; the line buffer is 128 wide.
constexpr std::size_t kLastLabelColumn = 61;
constexpr std::size_t kTextBuffer = 128;
constexpr int kChiralNeighbours = 3;

constexpr float kLargestDistanceSu = 9.999f, kSmallestDistanceSu = 0.0001f;
constexpr float kLargestAngleSu = 99.99f, kSmallestAngleSu = 5.0e-6f;
constexpr float kNoSu = -1.0f;
// The centroid of no atoms divides by this instead of 0.
constexpr double kEmptyGroupCount = 0.01;

std::string table_name(const ConstRtabView& r) { return trim_right(reference_text(r.name_ref())); }

bool hydrogen_bond_record(const ConstRtabView& r) {
  const std::string name = table_name(r);
  return std::find(kHydrogenBondNames.begin(), kHydrogenBondNames.end(), name) != kHydrogenBondNames.end();
}

// The name reference of the first RTAB table still to list, if any.
std::optional<float> next_table(const WorkArray& A) {
  for (const ConstRestraintRecordView r : restraint_records(A, run_state)) {
    if (r.code() != kw::kRtab) continue;
    const ConstRtabView rtab(A, r.base());
    if (!hydrogen_bond_record(rtab)) return rtab.name_ref();
  }
  return std::nullopt;
}

std::string joined_labels(const WorkArray& A, const ConstRtabView& r) {
  std::string text;
  for (Word i = 1; i <= r.atom_count(); ++i) {
    if (i > 1) text += " - ";
    text += atom_label(r.atom_at(i), A);
  }
  return text;
}

// First atom, the others in brackets (cut with "..." at column 61), and the centroid of the others.
std::string centroid_text(const WorkArray& A, const ConstRtabView& r) {
  const Word n = r.atom_count();
  std::string text = n >= 1 ? atom_label(r.atom_at(1), A) : std::string();
  text += " - [ ";
  std::array<double, 3> sum{};
  for (Word i = 2; i <= n; ++i) {
    const Word p = r.atom_at(i);
    const ConstAtomView position(A, p);  // a symmetry-equivalent record keeps x, y, z in the same words
    for (int c = 1; c <= 3; ++c) sum[static_cast<std::size_t>(c - 1)] += position.coordinate(c);
  }
  bool cut = false;
  for (Word i = 2; i <= n && !cut; ++i) {
    text += atom_label(r.atom_at(i), A);
    if (i < n && text.size() >= kLastLabelColumn) {
      text += " ...";
      cut = true;
    } else if (i < n) {
      text += " ";
    }
  }
  text += " ]";
  const double others = std::max(static_cast<double>(n - 1), kEmptyGroupCount);
  text += format_line(kCentroidLayout, sum[0] / others, sum[1] / others, sum[2] / others);
  return text.substr(0, kTextBuffer);
}

// The chiral centre and its three bonded non-hydrogen atoms in the order of their names; none
// unless the atom is in the asymmetric unit with exactly three such neighbours.
std::optional<std::string> chiral_text(const WorkArray& A, Word centre) {
  if (symmetry_position(centre) || !is_atom_record(centre, run_state)) return std::nullopt;
  const ConstAtomView atom(A, centre);
  std::vector<Word> found;
  for (Word p : neighbours(atom)) {
    const ConstAtomView source(A, source_atom_record(A, p, run_state));
    if (is_xray_hydrogen_type(source.sfac_record(), run_state)) continue;
    if (parts_exclude_bond(atom.part(), source.part(), 0)) continue;
    found.push_back(p);
  }
  if (found.size() != kChiralNeighbours) return std::nullopt;
  auto name = [&](Word p) { return reference_text(ConstAtomView(A, source_atom_record(A, p, run_state)).name_ref()); };
  std::stable_sort(found.begin(), found.end(), [&](Word x, Word y) { return name(x) < name(y); });
  std::string text = atom_label(centre, A) + "  [";
  for (Word p : found) text.append(" ").append(atom_label(p, A));
  return text + " ]";
}

void list_record(WorkArray& A, const ConstRtabView& r, bool centroid) {
  const int lst = run_state.unit_lst;
  Units& out = units();
  const Word n = r.atom_count();
  for (Word i = 1; i <= n; ++i)
    if (constrained_hydrogen(A, r.atom_at(i), kAngleFixingAfixN)) RtabView(A, r.base()).su() = kNoSu;

  std::optional<std::string> text;
  if (centroid) {
    text = centroid_text(A, r);
  } else if (n == 1) {
    text = chiral_text(A, r.atom_at(1));
  } else {
    text = joined_labels(A, r);
  }
  if (!text) return;
  if (centroid || n == 2) {
    const float su = std::min(r.su(), kLargestDistanceSu);
    if (su > kSmallestDistanceSu) {
      out.write(lst, kDistanceLayout, r.value(), su, *text);
    } else {
      out.write(lst, kDistanceWithoutSuLayout, r.value(), *text);
    }
  } else {
    const float su = std::min(r.su(), kLargestAngleSu);
    if (su >= kSmallestAngleSu) {
      out.write(lst, kAngleLayout, r.value(), su, *text);
    } else {
      out.write(lst, kAngleWithoutSuLayout, r.value(), *text);
    }
  }
}

}  // namespace

void write_named_geometry_tables(WorkArray& A) {
  const int lst = run_state.unit_lst;
  Units& out = units();
  bool centroid_heading = false;
  while (const std::optional<float> name = next_table(A)) {
    bool first = true;
    for (const ConstRestraintRecordView r : restraint_records(std::as_const(A), run_state)) {
      if (r.code() != kw::kRtab) continue;
      const ConstRtabView rtab(A, r.base());
      if (!same_reference(rtab.name_ref(), *name)) continue;
      const bool centroid = table_name(rtab) == kCentroidName;
      if (first) {
        out.write(lst, kGroupGapLayout);
        if (centroid && !centroid_heading) {
          out.write(lst, kCentroidHeadingLayout);
          centroid_heading = true;
        } else if (!centroid && rtab.atom_count() >= 1 && rtab.atom_count() <= 4) {
          out.write(lst, kKindLineLayout, kKindTexts[static_cast<std::size_t>(rtab.atom_count() - 1)],
                    reference_text(rtab.name_ref()));
        }
        first = false;
      }
      list_record(A, rtab, centroid);
      RtabView(A, r.base()).type_word() = kListedRtabType;
    }
  }
}

}  // namespace kramol
