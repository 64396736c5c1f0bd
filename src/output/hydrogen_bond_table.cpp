// The hydrogen bonds named by HTAB: each donor-acceptor pair is four RTAB records (4DHA with the
// angle D-H...A and the atoms D, H, A; then 1DHA, 2DHA and 3DHA with D-H, H...A and D...A). A bond
// whose PARTs or geometry rule it out gets a note; the others are listed and, with ACTA, written to
// the CIF loop of hydrogen bonds. The s.u.s as printed are stored back into the records.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/atom_labels.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/cif_syntax.hpp"
#include "output/cif_values.hpp"
#include "output/geometry_tables.hpp"
#include "core/layout/table_records.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kHydrogenBondHeadingLayout =
    "(//' Specified hydrogen bonds (with esds except fixed and riding H)'/'  D-H',10X,'H...A',8X,'D...A',8X,"
    "'<(DHA)')";
inline constexpr std::string_view kNoSuitableBond = " ** No suitable H-bond found for ";
inline constexpr std::string_view kNoSuitableBondEnd = " A **";

constexpr std::array<std::string_view, 4> kRecordNames = {"4DHA", "1DHA", "2DHA", "3DHA"};

// A plausible hydrogen bond: the angle at H above 85 degrees, H...A below 3.6 A, D-H below 1.6 A.
constexpr float kSmallestAngle = 85.0f;
constexpr float kLongestHA = 3.6f;
constexpr float kLongestDH = 1.6f;

constexpr float kLargestSu = 99.99f;
constexpr float kSmallestBondSu = 1.0e-5f;  // D-H and H...A
constexpr float kSmallestDASu = 1.0e-6f;
constexpr float kSmallestAngleSu = 5.0e-6f;
constexpr float kNoSu = -1.0f;
// AFIX n of a hydrogen atom whose position is refined freely (or only restrained).
constexpr std::array<int, 4> kFreeHydrogenAfixN = {0, 2, 6, 9};

// Decimals codes (D-H, H...A, D...A, angle) and the listing columns (1-based) of their pieces.
constexpr std::array<int, 4> kDecimalsCodes = {-2, -2, -3, -1};
constexpr std::array<std::size_t, 4> kPieceColumns = {2, 15, 28, 41};
constexpr std::size_t kLabelColumn = 55;
constexpr std::size_t kLineBuffer = 128;

bool named(const WorkArray& A, Word record, std::string_view name) {
  if (!record_inside(A, record, kRtabLabel)) return false;
  const ConstRtabView r(A, record);
  return r.type_word() != 0.0f && r.code() == kw::kRtab && trim_right(reference_text(r.name_ref())) == name;
}

// The four records of one hydrogen bond from its 4DHA record, in the order 4DHA, 1DHA, 2DHA,
// 3DHA; none when the three that follow are not the ones HTAB made.
std::optional<std::array<Word, 4>> bond_records(const WorkArray& A, Word first) {
  std::array<Word, 4> records{first, 0, 0, 0};
  for (std::size_t k = 1; k < 4; ++k) {
    records[k] = ConstRestraintRecordView(A, records[k - 1]).next();
    if (!named(A, records[k], kRecordNames[k])) return std::nullopt;
  }
  return records;
}

// PARTs that may bond, with the symmetry flag of a pair that leaves the asymmetric unit.
bool parts_allow(const WorkArray& A, Word p, Word q) {
  const int symmetry = symmetry_position(p) || symmetry_position(q) ? 1 : 0;
  return !parts_exclude_bond(position_part(A, p), position_part(A, q), symmetry);
}

}  // namespace

void write_hydrogen_bond_table(WorkArray& A) {
  Units& out = units();
  const int lst = run_state.unit_lst;
  std::optional<CifWriter> cif = acta_cif(A);
  std::optional<CifLoop> loop = acta_loop(
      cif, {" _geom_hbond_atom_site_label_D ", " _geom_hbond_atom_site_label_H ", " _geom_hbond_atom_site_label_A ",
            " _geom_hbond_distance_DH ", " _geom_hbond_distance_HA ", " _geom_hbond_distance_DA ",
            " _geom_hbond_angle_DHA ", " _geom_hbond_site_symmetry_A ", " _geom_hbond_publ_flag"});
  bool met = false;
  for (ConstRestraintRecordView r : restraint_records(std::as_const(A), run_state)) {
    if (!named(A, r.base(), kRecordNames[0])) continue;
    const std::optional<std::array<Word, 4>> records = bond_records(A, r.base());
    if (!records) continue;
    if (!met) out.write(lst, kHydrogenBondHeadingLayout);
    met = true;
    // Records by quantity: angle, D-H, H...A, D...A.
    std::array<RtabView, 4> q = {RtabView(A, (*records)[0]), RtabView(A, (*records)[1]), RtabView(A, (*records)[2]),
                                 RtabView(A, (*records)[3])};
    const RtabView& angle = q[0];
    const RtabView& dh = q[1];
    const RtabView& ha = q[2];
    const RtabView& da = q[3];
    const Word d = angle.atom_at(1), h = angle.atom_at(2), a = angle.atom_at(3);

    if (!parts_allow(A, d, h) || !parts_allow(A, h, a) || !parts_allow(A, a, d) || angle.value() <= kSmallestAngle ||
        ha.value() >= kLongestHA || dh.value() >= kLongestDH) {
      std::string note = std::string(kNoSuitableBond) + atom_label(d, A) + "..." + atom_label(a, A) + " =";
      append_value_su(note, da.value(), da.su(), kDecimalsCodes[2]);
      note += kNoSuitableBondEnd;
      out.write(lst, "(A)", note);
      out.write(kUnitConsole, "(A)", note);
      continue;
    }

    for (RtabView* v : {&q[0], &q[1], &q[2], &q[3]}) v->su() = std::min(v->su(), kLargestSu);
    if (dh.su() < kSmallestBondSu) dh.su() = kNoSu;
    if (ha.su() < kSmallestBondSu) ha.su() = kNoSu;
    if (da.su() < kSmallestDASu) da.su() = kNoSu;
    if (angle.su() < kSmallestAngleSu) angle.su() = kNoSu;
    const int afix_n = ConstAtomView(A, source_atom_record(A, h, run_state)).afix_n();
    if (std::find(kFreeHydrogenAfixN.begin(), kFreeHydrogenAfixN.end(), afix_n) == kFreeHydrogenAfixN.end()) {
      dh.su() = ha.su() = angle.su() = kNoSu;
    }

    std::string cif_line;
    for (Word p : {d, h, a}) {
      if (!cif_line.empty()) cif_line += ' ';
      cif_line += cif_text(atom_label(source_atom_record(A, p, run_state), A));
    }
    std::string line(kLineBuffer, ' ');
    const std::array<const RtabView*, 4> printed = {&dh, &ha, &da, &angle};
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t from = cif_line.size();
      append_value_su(cif_line, printed[k]->value(), printed[k]->su(), kDecimalsCodes[k]);
      const std::string piece = cif_line.substr(from);
      line.replace(kPieceColumns[k] - 1, std::min(piece.size(), kLineBuffer - kPieceColumns[k] + 1), piece);
      line.resize(kLineBuffer, ' ');
    }
    const std::string bond = atom_label(d, A) + "-" + atom_label(h, A) + "..." + atom_label(a, A);
    line.replace(kLabelColumn - 1, std::min(bond.size(), kLineBuffer - kLabelColumn + 1), bond);
    line.resize(kLineBuffer, ' ');
    out.write(lst, "(A)", trim_right(line));
    if (loop) {
      append_site_symmetry(cif_line, a, A);
      loop->row(cif_line + " yes");
    }
  }
  if (met && cif) cif->line(" ");
}

}  // namespace kramol
