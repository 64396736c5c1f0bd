// Selected torsion angles: every window of four atoms along the chains of the CONF records whose
// atoms may bond (PART) and whose geometry stays within the record's limits on the central bond
// and the two bond angles, in the listing and, with ACTA, in the CIF loop of torsions.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "connectivity/symmetry_equivalents.hpp"
#include "core/atom_labels.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "core/layout/keyword_codes.hpp"
#include "output/cif_values.hpp"
#include "output/geometry_tables.hpp"
#include "core/layout/table_records.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kTorsionHeadingLayout = "(///' Selected torsion angles'/)";
inline constexpr std::string_view kTorsionLayout = "(F9.2,' (',F5.2,')  ',A)";
inline constexpr std::string_view kTorsionWithoutSuLayout = "(F9.2,2X,A)";

constexpr float kLargestTorsionSu = 99.99f;
constexpr float kSmallestTorsionSu = 1.0e-5f;
constexpr float kNoSu = -1.0f;
constexpr double kDegreesPerRadian = 57.29578;
constexpr int kTorsionDecimalsCode = -1;

using Window = std::array<Word, 4>;

// Any two atoms of the window whose PARTs exclude a bond drop the torsion.
bool parts_allow(const WorkArray& A, const Window& w) {
  for (std::size_t k = 1; k < 4; ++k)
    for (std::size_t j = 0; j < k; ++j)
      if (parts_exclude_bond(position_part(A, w[k]), position_part(A, w[j]), symmetry_position(w[k]) ? 1 : 0))
        return false;
  return true;
}

// The bond angle at the middle atom of a - b - c, in degrees, from the three distances; none when
// two of the atoms coincide.
std::optional<double> bond_angle(double ab, double bc, double ac) {
  if (!(ab > 0.0) || !(bc > 0.0)) return std::nullopt;
  const double c = (ab * ab + bc * bc - ac * ac) / (2.0 * ab * bc);
  return std::atan2(std::sqrt(std::fabs(1.0 - c * c)), c) * kDegreesPerRadian;
}

// The central bond and both bond angles within the record's limits.
bool geometry_allows(const WorkArray& A, const Window& w, float max_bond, float max_angle) {
  auto d = [&](std::size_t i, std::size_t j) { return static_cast<double>(atom_distance(w[i], w[j], A)); };
  const double d23 = d(1, 2);
  if (d23 > max_bond) return false;
  const std::optional<double> at2 = bond_angle(d(0, 1), d23, d(0, 2));
  const std::optional<double> at3 = bond_angle(d23, d(2, 3), d(1, 3));
  return at2 && at3 && *at2 <= max_angle && *at3 <= max_angle;
}

float torsion_su(const WorkArray& A, float stored, const Window& w) {
  float su = std::min(stored, kLargestTorsionSu);
  if (su < kSmallestTorsionSu) su = kNoSu;
  for (Word p : w)
    if (constrained_hydrogen(A, p, kAngleFixingAfixN)) su = kNoSu;
  return su;
}

}  // namespace

void write_torsion_table(const WorkArray& A) {
  const int lst = run_state.unit_lst;
  Units& out = units();
  std::optional<CifWriter> cif = acta_cif(A);
  std::optional<CifLoop> loop = acta_loop(
      cif, {" _geom_torsion_atom_site_label_1", " _geom_torsion_atom_site_label_2", " _geom_torsion_atom_site_label_3",
            " _geom_torsion_atom_site_label_4", " _geom_torsion", " _geom_torsion_site_symmetry_1",
            " _geom_torsion_site_symmetry_2", " _geom_torsion_site_symmetry_3", " _geom_torsion_site_symmetry_4",
            " _geom_torsion_publ_flag"});
  bool heading = false;
  for (const ConstRestraintRecordView r : restraint_records(A, run_state)) {
    if (r.code() != kw::kConf) continue;
    if (!heading) out.write(lst, kTorsionHeadingLayout);
    heading = true;
    const ConstConfTableView conf(A, r.base());
    for (Word t = 1; t <= conf.torsion_count(); ++t) {
      const Window w = {conf.chain_atom(t), conf.chain_atom(t + 1), conf.chain_atom(t + 2), conf.chain_atom(t + 3)};
      if (!parts_allow(A, w) || !geometry_allows(A, w, conf.max_bond(), conf.max_angle())) continue;
      const float value = conf.torsion(t);
      const float su = torsion_su(A, conf.torsion_su(t), w);
      std::string atoms;
      for (Word p : w) {
        if (!atoms.empty()) atoms += " - ";
        atoms += atom_label(p, A);
      }
      if (su == kNoSu) {
        out.write(lst, kTorsionWithoutSuLayout, value, atoms);
      } else {
        out.write(lst, kTorsionLayout, value, su, atoms);
      }
      if (!loop) continue;
      std::string line;
      for (Word p : w) {
        if (!line.empty()) line += ' ';
        line += cif_label(A, source_atom_record(A, p, run_state));
      }
      append_value_su(line, value, su, kTorsionDecimalsCode);
      for (Word p : w) append_site_symmetry(line, p, A);
      loop->row(line + " ?");
    }
  }
  if (heading && cif) cif->line(" ");
}

}  // namespace kramol
