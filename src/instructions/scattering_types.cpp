// Scattering types: SFAC records from the element tables (dispersion for the wavelength of CELL,
// or neutron data after NEUT) or from explicit coefficients, DISP, the cell contents of UNIT with
// mass, F(000), mu and density, LAUE wavelength tables, and the neutron listing at HKLF.
#include "instructions/scattering_types.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "instructions/instruction_reader.hpp"
#include "instructions/instruction_scratch.hpp"
#include "instructions/model_instructions.hpp"
#include "core/name_references.hpp"
#include "core/run_services.hpp"
#include "instructions/symmetry_operators.hpp"
#include "core/text_utilities.hpp"
#include "core/element_table.hpp"
#include "core/fixed_fields.hpp"
#include "core/format.hpp"
#include "core/numeric.hpp"
#include "core/layout/param_block.hpp"
#include "core/radiation_tables.hpp"
#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

constexpr std::size_t kSymbolLength = 2;  // element symbols, blank padded
constexpr std::size_t kLabelLength = 4;   // labels are compared on four characters
constexpr int kHydrogenRow = 1;
constexpr int kFluorineRow = 9;

// The tabulated wavelengths (Å) and how close lambda must come to one to use its columns.
constexpr float kSilverWavelength = 0.5609f;
constexpr float kCopperWavelength = 1.5418f;
constexpr float kWavelengthMatch = 0.001f;

// Explicit coefficients, by their place on the line: a1 b1 a2 b2 a3 b3 a4 b4 c f' f'' mu r wt,
// or b f'' mu r wt for a type with a constant scattering factor b.
constexpr int kExplicitGaussianForm = 14;
constexpr int kGaussianA1 = 1, kGaussianC = 9, kGaussianFp = 10, kGaussianFdp = 11, kGaussianMu = 12,
              kGaussianRadius = 13, kGaussianWeight = 14;
constexpr int kConstantB = 1, kConstantFdp = 2, kConstantMu = 3, kConstantRadius = 4, kConstantWeight = 5;
constexpr float kSmallestWeight = 0.0001f;
constexpr int kGaussianWords = 8;  // a1 b1 ... a4 b4

constexpr float kNeutGiven = 0.5f;
constexpr float kTableMoreLevel = 2.5f;  // MORE above this lists the scattering factors at UNIT
constexpr float kLineMoreLevel = 0.5f;   // and above this the cell line
// Mass in u per Å³ to g/cm³ (10^24 / Avogadro's number).
constexpr float kDensityFactor = 1.66054f;
// Cross-sections in barn per Å³ give mu in cm^-1; mm^-1 is a tenth of it.
constexpr float kBarnPerCubicAngstromToPerMm = 0.1f;

// LAUE: the MERG code it sets, and the table layout (F7.3,2F8.3) of lambda, f', f''.
constexpr float kLaueMergCode = 1.1f;
constexpr float kLaueEndWavelength = 1e-6f;  // a smaller lambda ends the table
constexpr float kLaueWavelengthStep = 1e-6f;
constexpr Word kLaueEndMargin = 5;  // the table may not reach the last words of A
constexpr std::size_t kLaueLambdaWidth = 7;
constexpr std::size_t kLaueFactorWidth = 8;
constexpr int kLaueDecimals = 3;

constexpr std::string_view kScatteringHeaderLayout =
    "(/' Name    a1       b1       a2       b2       a3      ',' b3       a4       b4        c        f''       f\"        mu ','     M    rad'/)";
constexpr std::string_view kScatteringLineLayout = "(1X,A4,11F9.5,F10.2,F7.2,F6.2)";
constexpr std::string_view kCellLineLayout =
    "(/' V =',F12.2,5X,'F(000) =',F10.1,5X,'Mu =',F7.2,' mm-1',5X,' Cell Wt =',F12.2,'    Rho =',F7.3/)";
constexpr std::string_view kNeutronHeaderLayout = "(/A/A)";
constexpr std::string_view kNeutronLineLayout = "(3X,A4,F10.4,F12.4)";

// The text cut or blank padded to `n` characters, upper case.
std::string padded_upper(std::string_view text, std::size_t n) {
  std::string s = upper_case(text.substr(0, std::min(text.size(), n)));
  s.resize(n, ' ');
  return s;
}

// Row of the element whose symbol is the first two characters of `name`; 0 when none is.
int element_row(std::string_view name) {
  const std::string symbol = padded_upper(name, kSymbolLength);
  for (int row = 1; row <= kElementRows; ++row) {
    if (kElementSymbols[static_cast<std::size_t>(row - 1)] == symbol) return row;
  }
  return 0;
}

// The record of the first scattering type whose label matches `label` on four characters; 0
// when there is none.
Word find_sfac_record(ReaderContext& ctx, std::string_view label) {
  const std::string key = padded_upper(label, kLabelLength);
  for (SfacView type : sfac_records(ctx.A, run_state)) {
    if (padded_upper(reference_text(type.label_ref()), kLabelLength) == key) return type.base();
  }
  return 0;
}

// A cleared record after the last one.
SfacView append_sfac_record(ReaderContext& ctx) {
  RunState& rs = run_state;
  const Word p = rs.sfac_last + kSfacWords;
  if (record_last_word(p, kSfacWords) > ctx.A.length()) fatal_error(kMsgArrayATooSmall);
  ctx.A.fill_real(p, record_last_word(p, kSfacWords), 0.0f);
  rs.sfac_last = p;
  return SfacView(ctx.A, p);
}

// H, D and F may each be one scattering type only.
void set_special_type(int& slot, Word record, std::string_view name) {
  if (slot != 0) fatal_error(padded_upper(name, kSymbolLength) + std::string(kMsgNotTwiceOnSfac));
  slot = static_cast<int>(record);
}

// f', f'' and mu of element `row` for the wavelength.
DispersionRow dispersion_for(const ElementTable& table, int row, float lambda) {
  DispersionRow d{table(row, kElemFpMo), table(row, kElemFdpMo), table(row, kElemAbsMo)};
  if (std::fabs(lambda - kSilverWavelength) <= kWavelengthMatch) {
    d = {table(row, kElemFpAg), table(row, kElemFdpAg), table(row, kElemAbsAg)};
  } else if (std::fabs(lambda - kCopperWavelength) <= kWavelengthMatch) {
    d = {table(row, kElemFpCu), table(row, kElemFdpCu), table(row, kElemAbsCu)};
  }
  if (std::fabs(lambda - kGaKalphaWavelength) <= kWavelengthMatch) {
    d = kGaKalphaDispersion[static_cast<std::size_t>(row - 1)];
  } else if (std::fabs(lambda - kInKalphaWavelength) <= kWavelengthMatch) {
    d = kInKalphaDispersion[static_cast<std::size_t>(row - 1)];
  }
  return d;
}

void add_element_types(ReaderContext& ctx, const InstructionLine& line) {
  RunState& rs = run_state;
  const ElementTable& table = ctx.element_table;
  const bool neutrons = ctx.aux(kNeutFlag) >= kNeutGiven;
  for (int k = 1; k <= line.name_count(); ++k) {
    const float label = ctx.line_names(2 * k);
    const std::string name = reference_text(label);
    const int row = element_row(name);
    if (row == 0) fatal_error(kMsgUnknownElement);
    SfacView s = append_sfac_record(ctx);
    if (row == kHydrogenRow) set_special_type(rs.first_h_sfac, s.base(), name);
    if (row == kDeuteriumRow) set_special_type(rs.first_d_sfac, s.base(), name);
    if (row == kFluorineRow) set_special_type(rs.first_f_sfac, s.base(), name);

    s.radius() = table(row, kElemRadius);
    s.mass() = table(row, kElemMass);
    s.label_ref() = label;
    if (neutrons) {
      const NeutronRow& n = kNeutronData[static_cast<std::size_t>(row - 1)];
      s.constant() = n.scattering_length;
      s.mu() = n.absorption;
      s.electrons() = static_cast<float>(row == kDeuteriumRow ? kHydrogenRow : row);  // Z
    } else {
      const DispersionRow d = dispersion_for(table, row, ctx.A.real(kWavelength));
      s.fp() = d.fp;
      s.fdp() = d.fdp;
      s.mu() = d.mu;
      float electrons = table(row, kElemC);
      for (int i = 1; i <= kGaussianWords; ++i) {
        s.gaussian_word(i) = table(row, kElemA1 + i - 1);
        if (i % 2 == 1) electrons += table(row, kElemA1 + i - 1);  // the a's
      }
      s.constant() = table(row, kElemC) + d.fp;
      s.electrons() = static_cast<float>(trunc_toward_zero(electrons + 0.5f));
      if (row == kHydrogenRow) rs.xray_h_sfac = static_cast<int>(s.base());
      if (row == kDeuteriumRow) rs.xray_d_sfac = static_cast<int>(s.base());
    }
    ctx.state.sfac_sources.push_back({row, 0.0f});
  }
}

void add_explicit_type(ReaderContext& ctx, const InstructionLine& line) {
  RunState& rs = run_state;
  if (line.name_count() == 0) fatal_error(kMsgNoElementName);
  if (line.name_count() > 1) fatal_error(kMsgWrongNumberOfNames);
  const auto x = [&ctx](int k) { return ctx.x(k); };
  const bool gaussians = line.number_count == kExplicitGaussianForm;
  const float weight = gaussians ? x(kGaussianWeight) : x(kConstantWeight);
  if (weight < kSmallestWeight) fatal_error(kMsgParameterOutOfRange);

  SfacView s = append_sfac_record(ctx);
  float mu = 0.0f;
  if (gaussians) {
    s.fp() = x(kGaussianFp);
    s.fdp() = x(kGaussianFdp);
    s.radius() = x(kGaussianRadius);
    // f0 at zero angle (the a's and c), unrounded, stands for the electron count.
    float electrons = x(kGaussianC);
    for (int i = 1; i <= kGaussianWords; ++i) {
      s.gaussian_word(i) = x(kGaussianA1 + i - 1);
      if (i % 2 == 1) electrons += x(kGaussianA1 + i - 1);  // the a's
    }
    s.constant() = x(kGaussianC) + x(kGaussianFp);
    s.electrons() = electrons;
    mu = x(kGaussianMu);
  } else {
    s.fdp() = x(kConstantFdp);
    s.radius() = x(kConstantRadius);
    s.constant() = x(kConstantB);
    mu = x(kConstantMu);
  }
  // A negative mass marks explicit coefficients until UNIT.
  s.mass() = -weight;
  s.mu() = mu;
  const float label = ctx.line_names(2);
  s.label_ref() = label;

  const std::string key = padded_upper(reference_text(label), kLabelLength);
  const bool neutrons = ctx.aux(kNeutFlag) >= kNeutGiven;
  if (key == padded_upper(kElementSymbols[kHydrogenRow - 1], kLabelLength)) {
    set_special_type(rs.first_h_sfac, s.base(), key);
    if (!neutrons) rs.xray_h_sfac = static_cast<int>(s.base());
  } else if (key == padded_upper(kElementSymbols[kDeuteriumRow - 1], kLabelLength)) {
    set_special_type(rs.first_d_sfac, s.base(), key);
    if (!neutrons) rs.xray_d_sfac = static_cast<int>(s.base());
  } else if (key == padded_upper(kElementSymbols[kFluorineRow - 1], kLabelLength)) {
    rs.first_f_sfac = static_cast<int>(s.base());
  }
  ctx.state.sfac_sources.push_back({0, mu});
}

// The next line of the input file for the LAUE table, copied with the LAUE line so that a result
// file rebuilt from the copy still holds its table.
std::string read_laue_line(ReaderContext& ctx) {
  std::string raw;
  if (!units().read_line(run_state.input_unit, raw)) fatal_error(kMsgLaueReadError);
  std::string line = raw.substr(0, std::min(raw.size(), kLineColumns));
  blank_control_characters(line);
  if (ctx.state.copying()) {
    write_instruction_scratch(kScratchContinuation, static_cast<std::int32_t>(last_column(line)), "", line);
  }
  return line;
}

}  // namespace

Word find_type_by_label_start(const WorkArray& A, std::string_view label_start) {
  for (ConstSfacView type : sfac_records(A, run_state)) {
    if (reference_text(type.label_ref()).substr(0, label_start.size()) == label_start) return type.base();
  }
  return 0;
}

void read_sfac(ReaderContext& ctx, const InstructionLine& line) {
  if (!ctx.state.sfac_seen) {
    const bool centrosymmetric = ctx.A.real(kNoncentroFlag) < 0.5f;
    build_lattice_translation_list(ctx.A, static_cast<int>(run_state.latt_type()), centrosymmetric);
  }
  if (line.number_count > 0) {
    add_explicit_type(ctx, line);
  } else {
    if (line.name_count() == 0) fatal_error(kMsgNoElementName);
    add_element_types(ctx, line);
  }
}

void read_disp(ReaderContext& ctx, const InstructionLine& line) {
  if (line.name_count() == 0) fatal_error(kMsgDispNeedsTypes);
  const auto refuse_suffix = [](float reference) {
    if (reference != 1.0f) fatal_error(std::string(kMsgIllegalResidue) + trim_right(reference_text(reference)));
  };
  refuse_suffix(ctx.line_names(1));
  for (int k = 1; k <= line.name_count(); ++k) refuse_suffix(ctx.line_names(2 * k + 1));

  for (int k = 1; k <= line.name_count(); ++k) {
    std::string label = trim_right(reference_text(ctx.line_names(2 * k)));
    if (!label.empty() && label[0] == '$') label.erase(0, 1);
    const Word p = find_sfac_record(ctx, label);
    if (p == 0) fatal_error(std::string(kMsgUnknownDispElement) + label + std::string(kMsgForDisp));
    SfacView s(ctx.A, p);
    // The constant word holds c + f', so it follows the new f'.
    s.constant() = s.constant() - s.fp() + ctx.x(1);
    s.fp() = ctx.x(1);
    if (line.number_count >= 2) s.fdp() = ctx.x(2);
    if (line.number_count >= 3) s.mu() = ctx.x(3);
  }
}

void read_unit(ReaderContext& ctx, const InstructionLine& line) {
  WorkArray& A = ctx.A;
  RunState& rs = run_state;
  const auto types = sfac_records(A, rs);
  if (types.empty()) fatal_error(kMsgSfacMissing);
  if (line.number_count != types.size()) fatal_error(kMsgWrongNumberOfNumbers);
  // The atom list is empty and its first record will follow the last scattering type.
  rs.atom_last = first_atom_record(rs) - kAtomWords;
  A.real(kLattMultiplicity) = static_cast<float>(lattice_entries(A, rs).size());

  const float more = std::fabs(A.real(kMoreLevel));
  if (more > kTableMoreLevel) units().write(rs.unit_lst, kScatteringHeaderLayout);
  double mass = 0.0, f000 = 0.0, mu = 0.0;
  int k = 1;
  for (SfacView s : types) {
    if (more > kTableMoreLevel) {
      std::vector<FormatValue> values = {reference_text(s.label_ref())};
      for (int i = 1; i <= kGaussianWords; ++i) values.emplace_back(static_cast<double>(s.gaussian_word(i)));
      for (float v : {s.constant() - s.fp(), s.fp(), s.fdp(), s.mu(), s.mass(), s.radius()}) {
        values.emplace_back(static_cast<double>(v));
      }
      units().write_lines(rs.unit_lst, format_lines(kScatteringLineLayout, values));
    }
    const float count = ctx.x(k++);
    mass += std::fabs(s.mass()) * count;
    f000 += s.electrons() * count;
    mu += s.mu() * count;
    s.mass() = 0.0f;
    s.unit_count() = count;  // the word of mu from here on
  }
  const float volume = A.real(kCellVolume);
  A.real(kCellMass) = static_cast<float>(mass);
  A.real(kF000) = static_cast<float>(f000);
  A.real(kDensityCalc) = A.real(kCellMass) * kDensityFactor / volume;
  A.real(kAbsorptionMu) = static_cast<float>(mu) * kBarnPerCubicAngstromToPerMm / volume;
  if (more > kLineMoreLevel) {
    units().write(rs.unit_lst, kCellLineLayout, volume, A.real(kF000), A.real(kAbsorptionMu), A.real(kCellMass),
                  A.real(kDensityCalc));
  }
}

void read_laue(ReaderContext& ctx, const InstructionLine& line) {
  WorkArray& A = ctx.A;
  RunState& rs = run_state;
  if (line.name_count() == 0) fatal_error(kMsgLaueNeedsElement);
  A.real(kMergCode) = kLaueMergCode;
  std::string label = trim_right(reference_text(ctx.line_names(2)));
  if (!label.empty() && label[0] == '$') label.erase(0, 1);

  std::string text = read_laue_line(ctx);
  const Word type = find_sfac_record(ctx, label);
  if (type == 0) fatal_error(kMsgNoSfacForLaue);
  SfacView s(A, type);
  if (s.mass() > 0.5f) fatal_error(std::string(kMsgTwoLaue) + label);

  // After the atoms, or after the table of an earlier LAUE.
  const Word after_atoms = rs.atom_last + kAtomWords;
  const Word start = rs.fvar_base >= after_atoms ? rs.fvar_base + 1 : after_atoms;
  const Word last_allowed = A.length() - kLaueEndMargin;
  Word entries = 0;
  float previous = 0.0f;
  for (;;) {
    float lambda = 0.0f, fp = 0.0f, fdp = 0.0f;
    if (!read_fixed_field(text, 0, kLaueLambdaWidth, kLaueDecimals, lambda) ||
        !read_fixed_field(text, kLaueLambdaWidth, kLaueFactorWidth, kLaueDecimals, fp) ||
        !read_fixed_field(text, kLaueLambdaWidth + kLaueFactorWidth, kLaueFactorWidth, kLaueDecimals, fdp)) {
      fatal_error(kMsgLaueReadError);
    }
    if (lambda < kLaueEndWavelength) break;
    if (entries > 0 && !(lambda - previous > kLaueWavelengthStep)) fatal_error(std::string(kMsgLaueNotAscending) + label);
    LaueEntryView entry(A, laue_entry_word(start, entries + 1));
    if (record_last_word(entry.base(), kLaueEntryWords) > last_allowed) fatal_error(kMsgProblemTooLarge);
    entry.wavelength() = lambda;
    entry.fp() = fp;
    entry.fdp() = fdp;
    previous = lambda;
    ++entries;
    text = read_laue_line(ctx);
  }
  if (entries == 0) fatal_error(kMsgWrongNumberOfNumbers);
  if (start > last_allowed) fatal_error(kMsgProblemTooLarge);
  A.real(start) = encode_int(laue_entry_word(start, entries));
  s.mass() = encode_int(start);  // the mass word points at the table
  rs.fvar_base = record_last_word(laue_entry_word(start, entries), kLaueEntryWords);
}

void list_neutron_scattering_data(ReaderContext& ctx) {
  const RunState& rs = run_state;
  units().write(rs.unit_lst, kNeutronHeaderLayout, kNeutronSourceLine, kNeutronColumnsLine);
  std::size_t k = 0;
  for (SfacView s : sfac_records(ctx.A, rs)) {
    // Element types by their row (deuterium has its own); explicit coefficients by their own
    // values, since their electrons word holds no element number.
    const ReadingState::ScatteringTypeSource source =
        k < ctx.state.sfac_sources.size() ? ctx.state.sfac_sources[k] : ReadingState::ScatteringTypeSource{};
    float length = s.constant();
    float absorption = source.explicit_absorption;
    if (source.element_row > 0) {
      const NeutronRow& n = kNeutronData[static_cast<std::size_t>(source.element_row - 1)];
      length = n.scattering_length;
      absorption = n.absorption;
    }
    units().write(rs.unit_lst, kNeutronLineLayout, reference_text(s.label_ref()), length, absorption);
    ++k;
  }
}

}  // namespace kramol
