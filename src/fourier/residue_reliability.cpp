// Residue reliability table: one line per residue group with the difference density at its
// atoms, the highest peak near it, its displacement, anisotropy, similarity and antibumping
// figures, its occupancy and size; main-chain groups first, then side chains.
#include <algorithm>
#include <cctype>
#include <string>

#include "core/format.hpp"
#include "core/layout/fourier_records.hpp"
#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "fourier/molecule_analysis.hpp"
#include "fourier/molecule_positions.hpp"

namespace kramol {

namespace {
constexpr std::size_t kLabelField = 9;
}  // namespace

std::string residue_reliability_label(float class_ref, float number_ref) {
  std::string name = reference_text(class_ref).substr(0, 6);
  // The class is printed as Ala, Gly, ...: its 2nd and 3rd characters lower-cased.
  for (std::size_t k = 1; k < std::min<std::size_t>(3, name.size()); ++k)
    name[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[k])));
  std::string number = reference_text(std::fabs(number_ref));
  number = number.substr(number.find_first_not_of(' ') == std::string::npos ? number.size() : number.find_first_not_of(' '));
  return (trim_right(name) + "_" + trim_right(number)).substr(0, 9);
}

void write_residue_reliability_table(Workspace& ws) {
  const ColumnArray& B = ws.B;
  const RunState& rs = run_state;
  Units& u = units();
  for (const bool main_chain : {true, false}) {
    bool headed = false;
    for (Word e = rs.resi_table_base + 3; e <= rs.resi_table_end; e += kResidueEntryWords) {
      const auto r = BasicResidueEntryView<const ColumnArray>(B, e);
      const Word number = nint(r.number_ref());
      if (number == 0 || (number < 0) != main_chain) continue;
      if (!headed) {
        u.write(rs.unit_lst, kResidueReliabilityTitle, main_chain ? "(main-chain)" : "(side-chain)");
        u.write(rs.unit_lst, kResidueReliabilityHeading);
        headed = true;
      }
      u.write(rs.unit_lst, kResidueReliabilityLine,
              left_in(residue_reliability_label(r.word(kResidueClassRef), r.number_ref()), kLabelField),
              r.density_sum() / std::max(0.1f, r.density_count()), r.min_density(), r.max_peak(),
              r.word(kResidueMeanU), r.word(kResidueMaxU), r.word(kResidueMeanAnisotropy),
              r.word(kResidueMinAnisotropy), r.word(kResidueMaxSimu), r.word(kResidueMaxBump),
              r.word(kResidueOccupancySum), nint(r.word(kResidueAtomCount)));
    }
  }
}

}  // namespace kramol
