// The CIF of the refined structure: the line conventions every item group shares (data name from
// column 1, value from column 35, "?" for what the program cannot know unless the reflection file
// supplied the item), and the item groups written in their fixed order.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

// Column of the first character of an item's value, and the width the data name is padded to.
inline constexpr std::size_t kCifNameWidth = 34;

// TEMP in degrees Celsius: 9999 or more means no temperature is known; the CIF gives kelvin with
// an s.u. of 2 K.
inline constexpr float kTemperatureUnknown = 9999.0f;
inline constexpr float kCelsiusToKelvin = 273.0f;
inline constexpr float kTemperatureSu = 2.0f;

// Writes the lines of the CIF to one unit, each through the formatter, and looks items up among
// the lines supplied after the last reflection of the reflection file.
class CifWriter {
 public:
  CifWriter(int unit, const std::vector<std::string>& supplied_lines);

  // One record as it stands (a "blank line" is " ", an "empty line" is ""), with the characters
  // outside printable ASCII written as cif_ascii gives them; a text holding line ends (a text field
  // of cif_quoted_text) is written as one record per line.
  void line(std::string_view text);
  // "name" padded to 34 characters, then the value text from column 35; a text-field value opens on
  // the line after the name.
  void literal(std::string_view name, std::string_view value);
  // "name" with value(s.u.) from `value_column` (see cif_value_line).
  void number(std::string_view name, float value, float su, int code, int value_column = 35);
  // The item whose data name is `name`, with the default value "?" (or `value`), unless a
  // supplied line carries it: the last supplied line whose first token is the name, outside text
  // fields. That line is copied from the data name on; a name without a value on its line takes
  // the text field that follows it (blank lines skipped, ";" ... ";", copied with one closing ";"),
  // or else the value on the next line that is not blank, unless that line begins with a data
  // name, a reserved word, a text field or a comment. [KMCIFIT]
  // What the reflection file supplies cannot break the CIF: a name with no value gives the
  // default value; a value that is not one CIF value (several words, an open quote) is written
  // quoted, or as a text field when no quote can hold it, and a quoted value that runs to the end
  // of a supplied line cut at its full length is closed again; a text field follows only an item
  // without a value on its line; and a line of the field that begins with ";" gets a blank before
  // it, so that only the closing ";" ends the field.
  void supplied_or_default(std::string_view name, std::string_view value = "?");

 private:
  // A text field holding `lines`, between two ";" lines.
  void text_field(std::span<const std::string> lines);
  // "name" and `text` as one value: a text that is not one CIF value is quoted as a whole.
  // `line_length` is the length of the supplied line the text ends, without trailing blanks: a line
  // that fills the kept width was cut.
  void supplied_value(std::string_view name, std::string_view text, std::size_t line_length);

  int unit_;
  const std::vector<std::string>& supplied_;
};

// A loop of the CIF, written through its writer: CIF allows no loop without values, so the
// "loop_" line and the data names go out with the first row, and a loop that gets no row is left
// out, or written with one row of "?" where a structure's CIF needs the loop (the atom sites).
class CifLoop {
 public:
  enum class WhenEmpty { kLeftOut, kUnknownRow };
  // `names` as written, each with its leading blank.
  CifLoop(CifWriter& cif, std::initializer_list<std::string_view> names, WhenEmpty when_empty = WhenEmpty::kLeftOut);
  void row(std::string_view text);
  // The end of the loop: the row of "?" of a loop that must appear and got no row.
  void finish();

 private:
  CifWriter& cif_;
  std::vector<std::string_view> names_;
  WhenEmpty when_empty_;
  std::size_t rows_ = 0;
};

// Group writers of the CIF body, in the order the writer calls them.
// Header, formula, atom types, crystal system, space group, symmetry loop and cell.
void write_cif_header_items(CifWriter& cif, const WorkArray& A, const AuxRecord& aux, int space_group_index);
// Crystal, absorption, diffraction and reflection statistics.
void write_cif_experiment_items(CifWriter& cif, const WorkArray& A, const AuxRecord& aux);
// Computing, refinement description, hydrogen treatment, extinction, absolute structure, R factors.
void write_cif_refinement_items(CifWriter& cif, const WorkArray& A, const AuxRecord& aux);
// Atom-site loop with refinement flags and disorder assemblies, anisotropic loop, closing blank.
void write_cif_atom_site_loops(CifWriter& cif, WorkArray& A, const AuxRecord& aux);

// The summary lines of the listing written after the refinement with or without ACTA:
// occupancy sums, and the SWAT, TDS and anisotropic-scaling parameters when refined.
void write_final_parameter_lines(const WorkArray& A, const AuxRecord& aux);

// The CIF of the refined structure (with ACTA). [KMCIF]
void write_cif(Workspace& ws);

}  // namespace kramol
