// CIF writer: after the refinement the listing gets the final occupancy sums and solvent, TDS and
// anisotropic-scaling parameters; with ACTA the CIF body follows, group after group, each line
// through the formatter, and items the reflection file supplied replace the "?" defaults.
#include "output/cif_writer.hpp"

#include <algorithm>
#include <optional>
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

// The text without its leading blanks and tabs and its trailing blanks.
std::string value_text(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string() : trim_right(text.substr(first));
}

// The last supplied line whose first token is the data name; lines inside a text field (from a
// line that begins with ";" to the next one) hold text, not items.
std::optional<std::size_t> last_supplied_item(const std::vector<std::string>& lines, std::string_view name) {
  std::optional<std::size_t> found;
  bool in_text_field = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(';')) {
      in_text_field = !in_text_field;
    } else if (!in_text_field && first_token(lines[i]) == name) {
      found = i;
    }
  }
  return found;
}

}  // namespace

CifWriter::CifWriter(int unit, const std::vector<std::string>& supplied_lines) : unit_(unit), supplied_(supplied_lines) {}

void CifWriter::line(std::string_view text) {
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    units().write(unit_, "(A)", cif_ascii(text.substr(from, end == std::string_view::npos ? end : end - from)));
    if (end == std::string_view::npos) return;
    from = end + 1;
  }
}

void CifWriter::literal(std::string_view name, std::string_view value) {
  std::string text(name);
  if (text.size() < kCifNameWidth) text.resize(kCifNameWidth, ' ');
  line(cif_item(text, value));
}

void CifWriter::number(std::string_view name, float value, float su, int code, int value_column) {
  line(cif_value_line(name, value, su, code, value_column));
}

void CifWriter::text_field(std::span<const std::string> lines) {
  line(kTextFieldDelimiter);
  for (const std::string& source : lines) line(text_field_line(trim_right(source)));
  line(kTextFieldDelimiter);
}

void CifWriter::supplied_value(std::string_view name, std::string_view text, std::size_t line_length) {
  if (holds_one_cif_value(text)) {
    literal(name, text);
    return;
  }
  // A quoted value of a line cut to the kept width lost its closing quote with the cut.
  std::string_view value = text;
  const char quote = value.front();
  if (line_length >= kSuppliedCifLineLength && (quote == '\'' || quote == '"') &&
      !quote_closes_early(value.substr(1), quote)) {
    value.remove_prefix(1);
  }
  line(cif_item(std::string(name) + " ", cif_quoted_text(value)));
}

void CifWriter::supplied_or_default(std::string_view name, std::string_view value) {
  const std::optional<std::size_t> found = last_supplied_item(supplied_, name);
  if (!found) {
    literal(name, value);
    return;
  }
  const std::string& source = supplied_[*found];
  const std::string item = trim_right(std::string_view(source).substr(source.find(name)));
  const std::string_view own_value = std::string_view(item).substr(name.size());
  if (holds_one_cif_value(own_value)) {
    line(item);
    return;
  }
  if (!holds_no_cif_value(own_value)) {
    // Words that are not one CIF value are taken together as the item's text.
    supplied_value(name, value_text(own_value), trimmed_length(source));
    return;
  }
  std::size_t next = *found + 1;
  while (next < supplied_.size() && blank(supplied_[next])) ++next;
  if (next < supplied_.size() && begins_with_value(supplied_[next])) {
    supplied_value(name, value_text(supplied_[next]), trimmed_length(supplied_[next]));
    return;
  }
  if (next >= supplied_.size() || trim_right(supplied_[next]) != kTextFieldDelimiter) {
    literal(name, value);
    return;
  }
  std::size_t last = next + 1;
  while (last < supplied_.size() && trim_right(supplied_[last]) != kTextFieldDelimiter) ++last;
  line(item);
  text_field(std::span<const std::string>(supplied_).subspan(next + 1, last - next - 1));
}

CifLoop::CifLoop(CifWriter& cif, std::initializer_list<std::string_view> names, WhenEmpty when_empty)
    : cif_(cif), names_(names), when_empty_(when_empty) {}

void CifLoop::row(std::string_view text) {
  if (rows_++ == 0) {
    cif_.line("loop_");
    for (std::string_view name : names_) cif_.line(name);
  }
  cif_.line(text);
}

void CifLoop::finish() {
  if (rows_ > 0 || when_empty_ != WhenEmpty::kUnknownRow) return;
  std::string unknown;
  for (std::size_t i = 0; i < names_.size(); ++i) unknown += i == 0 ? "?" : " ?";
  row(unknown);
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
