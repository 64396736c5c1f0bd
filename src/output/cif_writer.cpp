// CIF writer: after the refinement the listing gets the final occupancy sums and solvent, TDS and
// anisotropic-scaling parameters; with ACTA the CIF body follows, group after group, each line
// through the formatter, and items the reflection file supplied replace the "?" defaults.
#include "output/cif_writer.hpp"

#include <algorithm>
#include <span>

#include "core/layout/param_block.hpp"
#include "core/numeric.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "output/cif_syntax.hpp"
#include "output/cif_values.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kOccupancySumLayout =
    "(/,' Occupancy sum of asymmetric unit =',F9.2,' for non-hydrogen and',F9.2,' for H and D atoms')";
inline constexpr std::string_view kSwatLayout = "(/,' Final diffuse solvent parameters (SWAT) are',2F10.5)";
inline constexpr std::string_view kTdsLayout = "(/,' Final TDS parameters:  a =',F14.8,',   b =',F14.8)";
inline constexpr std::string_view kAnscLayout =
    "(/,' Final anisotropic scaling parameters and restraint ','esd',/,'      U11        U22        U33        U23   ',"
    "'     U13        U12        esd',/,7F11.5)";

// The text field of a supplied item opens and closes with a line that holds ";" alone.
inline constexpr std::string_view kTextFieldDelimiter = ";";

bool hydrogen_or_deuterium(std::int64_t sfac) {
  const RunState& rs = run_state;
  return is_hydrogen_type(sfac, rs);
}

bool blank(std::string_view line) { return trimmed_length(line) == 0; }

}  // namespace

CifWriter::CifWriter(int unit, const std::vector<std::string>& supplied_lines) : unit_(unit), supplied_(supplied_lines) {}

void CifWriter::line(std::string_view text) { units().write(unit_, "(A)", cif_ascii(text)); }

void CifWriter::literal(std::string_view name, std::string_view value) {
  std::string text(name);
  if (text.size() < kCifNameWidth) text.resize(kCifNameWidth, ' ');
  text += value;
  line(text);
}

void CifWriter::number(std::string_view name, float value, float su, int code, int value_column) {
  line(cif_value_line(name, value, su, code, value_column));
}

void CifWriter::text_field(std::span<const std::string> lines) {
  line(kTextFieldDelimiter);
  for (const std::string& source : lines) line(text_field_line(trim_right(source)));
  line(kTextFieldDelimiter);
}

void CifWriter::supplied_or_default(std::string_view name, std::string_view value) {
  const std::string key = std::string(name) + " ";
  std::size_t found = supplied_.size(), column = 0;
  for (std::size_t i = 0; i < supplied_.size(); ++i) {
    const std::size_t at = supplied_[i].find(key);
    if (at != std::string::npos) {
      found = i;
      column = at;
    }
  }
  if (found == supplied_.size()) {
    literal(name, value);
    return;
  }
  const std::string item = trim_right(std::string_view(supplied_[found]).substr(column));
  const std::string_view own_value = std::string_view(item).substr(name.size());
  if (holds_one_cif_value(own_value)) {
    line(item);
    return;
  }
  if (!holds_no_cif_value(own_value)) {
    // Words that are not one CIF value are taken together as the item's text.
    const std::string text = trim_right(own_value.substr(own_value.find_first_not_of(" \t")));
    if (!quote_closes_early(text, '\'') || !quote_closes_early(text, '"')) {
      line(std::string(name) + " " + cif_quoted_text(text));
    } else {
      line(name);
      text_field(std::span<const std::string>(&text, 1));
    }
    return;
  }
  std::size_t next = found + 1;
  while (next < supplied_.size() && blank(supplied_[next])) ++next;
  if (next >= supplied_.size() || trim_right(supplied_[next]) != kTextFieldDelimiter) {
    literal(name, value);
    return;
  }
  std::size_t last = next + 1;
  while (last < supplied_.size() && trim_right(supplied_[last]) != kTextFieldDelimiter) ++last;
  line(item);
  text_field(std::span<const std::string>(supplied_).subspan(next + 1, last - next - 1));
}

void write_final_parameter_lines(const WorkArray& A, const AuxRecord& aux) {
  const int lst = run_state.unit_lst;
  double heavy = 0.0, light = 0.0;
  for (const ConstAtomView atom : atom_records(A, run_state)) {
    (hydrogen_or_deuterium(atom.sfac_record()) ? light : heavy) += atom.sof();
  }
  Units& u = units();
  u.write(lst, kOccupancySumLayout, heavy, light);
  if (swat_given(A)) u.write(lst, kSwatLayout, A.real(kExtiSwatG), A.real(kSwatU));
  if (nint(aux(kTdsNparam)) >= 1) u.write(lst, kTdsLayout, aux(kTdsParams), aux(kTdsParamB));
  if (aux(kAnscNparam) > 0.5f) {
    u.write(lst, kAnscLayout, aux(kAnscParams), aux(kAnscParams + 1), aux(kAnscParams + 2), aux(kAnscParams + 3),
            aux(kAnscParams + 4), aux(kAnscParams + 5), aux(kAnsrSu));
  }
}

void write_cif(Workspace& ws) {
  WorkArray& A = ws.A;
  const AuxRecord& aux = ws.aux_param_record;
  write_final_parameter_lines(A, aux);
  if (A.real(kActa2Theta) >= 0.5f) {
    CifWriter cif(kUnitCif, run_state.supplied_cif_lines);
    write_cif_header_items(cif, A, aux, ws.space_group_index);
    write_cif_experiment_items(cif, A, aux);
    write_cif_refinement_items(cif, A, aux);
    write_cif_atom_site_loops(cif, A, aux);
  }
  // The final tables read the final reflection list from its first record.
  units().rewind(kUnitScratch2);
}

}  // namespace kramol
