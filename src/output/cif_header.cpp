// CIF header items: the data block, the chemical formula in Hill order with the formula weight,
// the atom types with their dispersion terms, the crystal system, space-group names and the
// symmetry-operation loop that defines the symmetry, and the cell with its s.u.s.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "core/cell_geometry.hpp"
#include "core/format.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/name_references.hpp"
#include "core/run_state.hpp"
#include "core/symmetry_text.hpp"
#include "core/text_utilities.hpp"
#include "output/cif_syntax.hpp"
#include "output/cif_values.hpp"
#include "output/cif_writer.hpp"
#include "setup/space_groups.hpp"

namespace kramol {
namespace {

inline constexpr std::string_view kAuditCreationLine = "_audit_creation_method            'KRAMOL-2018/3'";
inline constexpr std::string_view kVersionLine = "_kramo_KRAMOL_version_number      '2018/3'";
inline constexpr std::string_view kXraySource = " 'International Tables Vol C Tables 4.2.6.8 and 6.1.1.4'";
inline constexpr std::string_view kNeutronSource =
    " 'Neutron Data Booklet, ILL Grenoble, France (2003) ISBN 0-9704143-7-4'";
inline constexpr std::string_view kSymmetryComment[] = {
    "The symmetry employed for this kramol refinement is uniquely defined",
    "by the following loop, which should always be used as a source of",
    "symmetry information in preference to the above space-group names.",
    "They are only intended as comments.",
};

constexpr float kDegree = 0.0174533f;         // radians per degree, for angle s.u.s
constexpr float kThreeDegrees = 0.0523599f;   // 3 x kDegree: alpha = beta = gamma perturbed together
constexpr float kWholeNumberTolerance = 0.005f;
// The group N decides which cell parameters the volume s.u. treats as tied.
constexpr int kLastOrthorhombic = 74, kFirstCubic = 195, kLastCubic = 230;
constexpr int kFirstMonoclinicSetting = 231, kLastOrthorhombicSetting = 242;

std::string label_text(float reference) { return reference_text(reference); }

// Crystal system of entry N of the space-group tables ("?" when the group was not identified).
std::string_view crystal_system(int n) {
  if (n >= 1 && n <= 2) return "triclinic";
  if ((n >= 3 && n <= 15) || (n >= 231 && n <= 238)) return "monoclinic";
  if ((n >= 16 && n <= 74) || (n >= 239 && n <= 242)) return "orthorhombic";
  if (n >= 75 && n <= 142) return "tetragonal";
  if ((n >= 143 && n <= 167) || (n >= 243 && n <= 249)) return "trigonal";
  if (n >= 168 && n <= 194) return "hexagonal";
  if (n >= 195 && n <= 230) return "cubic";
  return "?";
}

// Whole numbers (within 0.005) are written without decimals, others with two.
int whole_number_code(float v) {
  return std::fabs(v - std::trunc(v + kWholeNumberTolerance)) <= kWholeNumberTolerance ? 0 : 2;
}

// Formula key of a scattering type: its label with characters 3 and 4 blanked and character 2
// lower-cased; keys compare by character code, blank lowest.
std::string formula_key(const std::string& label) {
  std::string key = label;
  key.resize(kNameLength, ' ');
  key[2] = key[3] = ' ';
  key[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[1])));
  return key;
}

// The formula in Hill order: carbon first, then hydrogen, then the rest alphabetically; without
// carbon all types alphabetically. Counts per formula unit, 1 left out. Scattering types of one
// key (two SFAC lines for one element) give one entry with their counts summed, and an element
// that the cell does not contain (count 0) is left out; with none left the formula is empty.
std::string formula_text(const WorkArray& A) {
  struct Type {
    std::string key;
    float count;
    bool available;
  };
  std::vector<Type> types;
  for (const ConstSfacView sfac : sfac_records(A, run_state)) {
    const std::string key = formula_key(label_text(sfac.label_ref()));
    const float count = sfac.unit_count();
    if (!(count >= 0.0f)) continue;
    auto same = std::find_if(types.begin(), types.end(), [&](const Type& t) { return t.key == key; });
    if (same == types.end()) {
      types.push_back({key, count, true});
    } else {
      same->count += count;
    }
  }
  for (Type& t : types) t.available = t.count > 0.0f;
  const std::string carbon_key = formula_key("C"), hydrogen_key = formula_key("H");
  bool carbon = false;
  for (const Type& t : types) carbon = carbon || (t.available && t.key == carbon_key);
  const float z = A.real(kFormulaUnitsZ);

  std::string line;
  bool first = true;
  for (;;) {
    std::size_t chosen = types.size();
    auto first_with = [&](const std::string& key) {
      for (std::size_t i = 0; i < types.size(); ++i)
        if (types[i].available && types[i].key == key) return i;
      return types.size();
    };
    if (carbon) chosen = first_with(carbon_key);
    if (carbon && chosen == types.size()) chosen = first_with(hydrogen_key);
    if (chosen == types.size()) {
      for (std::size_t i = 0; i < types.size(); ++i)
        if (types[i].available && (chosen == types.size() || types[i].key < types[chosen].key)) chosen = i;
    }
    if (chosen == types.size()) break;
    Type& t = types[chosen];
    t.available = false;
    // A cell without formula units (Z = 0) is written per cell rather than divided by zero.
    const float n = z != 0.0f ? t.count / z : t.count;
    if (!first) line += ' ';
    first = false;
    line += t.key[0];
    if (t.key[1] != ' ') line += t.key[1];
    if (std::fabs(n - 1.0f) >= kWholeNumberTolerance) {
      std::string number = format_cif_line("(F12.2)", n);
      if (number.ends_with(".00")) number.resize(number.size() - 3);
      for (char ch : number)
        if (ch != ' ') line += ch;
    }
  }
  return line;
}

void write_atom_types(CifWriter& cif, const WorkArray& A, const AuxRecord& aux) {
  cif.line("");
  CifLoop loop(cif, {" _atom_type_symbol", " _atom_type_description", " _atom_type_scat_dispersion_real",
                     " _atom_type_scat_dispersion_imag", " _atom_type_scat_source"});
  const bool neutrons = aux(kNeutFlag) >= 0.5f;
  // The symbol names the row: a second scattering type of one symbol adds no row.
  std::vector<std::string> written;
  for (const ConstSfacView sfac : sfac_records(A, run_state)) {
    const std::string label = label_text(sfac.label_ref());
    std::string description;
    for (std::size_t i = 0; i < 4 && i < label.size(); ++i) {
      const char ch = i == 1 ? static_cast<char>(std::tolower(static_cast<unsigned char>(label[i]))) : label[i];
      if (ch != ' ') description += ch;
    }
    std::string symbol(1, label[0]);
    if (label.size() > 1 && label[1] >= 'A' && label[1] <= 'Z') symbol += static_cast<char>(std::tolower(label[1]));
    if (std::find(written.begin(), written.end(), symbol) != written.end()) continue;
    written.push_back(symbol);
    // The source, the row's last value, stands on a line of its own.
    loop.row(format_cif_line("(1X,A,2X,A,2F9.4)", cif_quoted_text(symbol), cif_quoted_text(description), sfac.fp(),
                             sfac.fdp()) +
             "\n" + std::string(neutrons ? kNeutronSource : kXraySource));
  }
}

void write_space_group(CifWriter& cif, const WorkArray& A, int n) {
  cif.line(" ");
  cif.line("_space_group_crystal_system       " + std::string(crystal_system(n)));
  const bool identified = n >= 1 && n <= kSpaceGroupCount;
  if (!identified) {
    cif.line("_space_group_IT_number             ?");
    cif.line("_space_group_name_H-M_alt         ?");
    cif.line("_space_group_name_Hall            ?");
  } else {
    cif.number("_space_group_IT_number", static_cast<float>(space_group_it_number(n)), 0.0f, 0);
    cif.line("_space_group_name_H-M_alt         '" + trim_right(space_group_symbol_table[static_cast<std::size_t>(n)]) + "'");
    cif.line("_space_group_name_Hall            '" + trim_right(hall_symbol_table[static_cast<std::size_t>(n)]) + "'");
  }
  cif.line(" ");
  cif.line("_kramo_space_group_comment");
  cif.line(";");
  for (std::string_view text : kSymmetryComment) cif.line(text);
  cif.line(";");
  cif.line(" ");
  CifLoop loop(cif, {" _space_group_symop_operation_xyz"});
  // Row n is symmetry operation n of the site-symmetry codes: lattice entries outer, operators inner.
  for (const LattView lattice : lattice_entries(A, run_state)) {
    for (const ConstSymopView op : symop_records(A, run_state)) {
      std::string line(kSymmetryTextLineLength, ' ');
      line[1] = '\'';
      int position = 2;
      append_symmetry_text(line, std::span<const float, kSymopWords>(op.words(), kSymopWords),
                           std::span<const float, kLattWords>(A.real_ptr(lattice.base()), kLattWords), position);
      loop.row(line.substr(0, static_cast<std::size_t>(position)) + "'");
    }
  }
}

// Relative s.u. of the volume squared, with the cell parameters that the lattice ties varied as one.
float relative_volume_variance(const WorkArray& A, int n) {
  const ConstCellWords cell(A);
  auto rel = [&](int i) { return cell.edge_su(i) / cell.edge(i); };
  auto angle_term = [&](int i, float factor) {
    const float t = factor * cell.angle_su(i) * std::cos(kDegree * cell.angle(i));
    return t * t;
  };
  const std::string_view symbol = n >= 1 && n <= kSpaceGroupCount ? space_group_symbol_table[static_cast<std::size_t>(n)] : "";
  if (n <= kLastOrthorhombic || (n >= kFirstMonoclinicSetting && n <= kLastOrthorhombicSetting)) {
    return rel(0) * rel(0) + rel(1) * rel(1) + rel(2) * rel(2) + angle_term(0, kDegree) + angle_term(1, kDegree) +
           angle_term(2, kDegree);
  }
  if (n >= kFirstCubic && n <= kLastCubic) return 9.0f * rel(0) * rel(0);
  if (symbol.find(":R") != std::string_view::npos) return 9.0f * rel(0) * rel(0) + angle_term(0, kThreeDegrees);
  return 4.0f * rel(0) * rel(0) + rel(2) * rel(2);
}

void write_cell(CifWriter& cif, const WorkArray& A, int n) {
  cif.line(" ");
  static constexpr std::string_view kLengths[] = {"_cell_length_a", "_cell_length_b", "_cell_length_c"};
  static constexpr std::string_view kAngles[] = {"_cell_angle_alpha", "_cell_angle_beta", "_cell_angle_gamma"};
  const ConstCellWords cell(A);
  for (int i = 0; i < 3; ++i) cif.number(kLengths[i], cell.edge(i), cell.edge_su(i), -3);
  for (int i = 0; i < 3; ++i) {
    std::string line = cif_value_line(kAngles[i], cell.angle(i), cell.angle_su(i), -2);
    // An exact right angle (or the hexagonal 120) without s.u. reads 90.
    if (line.ends_with(" 90.00") || (i == 2 && line.ends_with("120.00"))) line.resize(line.size() - 3);
    cif.line(line);
  }
  const float volume = A.real(kCellVolume);
  cif.number("_cell_volume", volume, volume * std::sqrt(relative_volume_variance(A, n)), -1);
  const float z = A.real(kFormulaUnitsZ);
  cif.number("_cell_formula_units_Z", z, 0.0f, whole_number_code(z));
}

}  // namespace

void write_cif_header_items(CifWriter& cif, const WorkArray& A, const AuxRecord& aux, int space_group_index) {
  cif.line(" ");
  cif.line(cif_block_header(run_state.job_name));
  cif.line(" ");
  cif.line(kAuditCreationLine);
  cif.line(kVersionLine);
  for (std::string_view name : {"_chemical_name_systematic", "_chemical_name_common", "_chemical_melting_point",
                                "_chemical_formula_moiety"}) {
    cif.supplied_or_default(name);
  }
  // The formula stands quoted on the line after its name; a symbol of the user's SFAC may hold
  // either quote.
  const std::string formula = formula_text(A);
  const std::string value = formula.empty() ? "?" : cif_quoted_text(formula);
  if (is_text_field(value)) {
    cif.line("_chemical_formula_sum" + value);
  } else {
    cif.line("_chemical_formula_sum");
    cif.line(" " + value + (formula.empty() ? "" : " "));
  }
  const float z = A.real(kFormulaUnitsZ);
  cif.number("_chemical_formula_weight", z != 0.0f ? A.real(kCellMass) / z : A.real(kCellMass), 0.0f, 2);
  write_atom_types(cif, A, aux);
  write_space_group(cif, A, space_group_index);
  write_cell(cif, A, space_group_index);
  const float temperature = A.real(kTempCelsius);
  if (temperature < kTemperatureUnknown) {
    cif.number("_cell_measurement_temperature", temperature + kCelsiusToKelvin, kTemperatureSu, 0);
  } else {
    cif.supplied_or_default("_cell_measurement_temperature");
  }
  for (std::string_view name : {"_cell_measurement_reflns_used", "_cell_measurement_theta_min",
                                "_cell_measurement_theta_max"}) {
    cif.supplied_or_default(name);
  }
  cif.line(" ");
}

}  // namespace kramol
