// The CIF of the refined structure: the line conventions every item group shares (data name from
// column 1, value from column 35, "?" for what the program cannot know unless the reflection file
// supplied the item), and the item groups written in their fixed order.
#pragma once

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
  // outside printable ASCII written as cif_ascii gives them.
  void line(std::string_view text);
  // "name" padded to 34 characters, then the value text from column 35.
  void literal(std::string_view name, std::string_view value);
  // "name" with value(s.u.) from `value_column` (see cif_value_line).
  void number(std::string_view name, float value, float su, int code, int value_column = 35);
  // The item whose data name is `name`, with the default value "?" (or `value`), unless a
  // supplied line carries it: then that line from the data name on, and a text field that follows
  // it (blank lines skipped, ";" ... ";") copied with one closing ";". [KMCIFIT]
  // What the reflection file supplies cannot break the CIF: a supplied line with no value and no
  // text field after it gives the default value; a value that is not one CIF value (several words,
  // an open quote) is written quoted, or as a text field when no quote can hold it; a text field
  // follows only an item without a value on its line; and a line of the field that begins with ";"
  // gets a blank before it, so that only the closing ";" ends the field.
  void supplied_or_default(std::string_view name, std::string_view value = "?");

 private:
  // A text field holding `lines`, between two ";" lines.
  void text_field(std::span<const std::string> lines);

  int unit_;
  const std::vector<std::string>& supplied_;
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
