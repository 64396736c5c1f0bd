// Files embedded in the CIF: the line copy into a text field and its checksum, and the end-of-run
// embedding of the result, reflection and partial-structure-factor files.
#include "output/cif_embedding.hpp"

#include <string>

#include "core/run_services.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"
#include "output/cif_syntax.hpp"

namespace kramol {
namespace {

constexpr unsigned char kBlank = 32;
// A copied line that is exactly ";" would close the text field: it is written as ")".
constexpr std::string_view kFieldDelimiter = ";";
constexpr std::string_view kDelimiterReplacement = ")";

// One embedded file: its item, the text field and the checksum item; `source_unit` is open at the
// first line of the file and is closed by the copy.
void embed_as_item(int source_unit, std::string_view item) {
  Units& u = units();
  const std::string name = "_kramo_" + std::string(item);
  u.write(kUnitCif, "(A,/,A)", name + "_file", kFieldDelimiter);
  const std::int32_t checksum = embed_text_file(kUnitCif, source_unit);
  u.write(kUnitCif, "(A,/,A,I8,/)", kFieldDelimiter, name + "_checksum", checksum);
}

// Positions the instruction file, opened on `unit`, after its HKLF line; false when it has none.
bool skip_to_reflections(int unit) {
  std::string line;
  while (units().read_line(unit, line)) {
    if (upper_case(std::string_view(line).substr(0, 4)) == "HKLF") return true;
  }
  return false;
}

}  // namespace

std::int32_t mix_checksum(std::int32_t sum) {
  const std::int32_t mixed = ((sum % kChecksumModulus) * kChecksumMultiplier + kChecksumAddend) % kChecksumModulus;
  return mixed % kChecksumDigits;
}

std::string embedded_line(std::string_view source_line) {
  const std::string line = trim_right(source_line.substr(0, std::min(source_line.size(), kEmbeddedLineLength)));
  if (line == kFieldDelimiter) return std::string(kDelimiterReplacement);
  // A blank before any other leading ";" keeps the field open and adds nothing to the checksum.
  return text_field_line(line);
}

void add_to_checksum(std::int32_t& sum, std::string_view embedded) {
  // Summed unsigned, where wrapping is defined; the conversion back is modulo 2^32 as well.
  auto total = static_cast<std::uint32_t>(sum);
  for (char ch : embedded) {
    const auto code = static_cast<unsigned char>(ch);
    if (code > kBlank) total += code;
  }
  sum = static_cast<std::int32_t>(total);
}

std::int32_t embed_text_file(int cif_unit, int source_unit) {
  Units& u = units();
  std::int32_t sum = 0;
  std::string source_line;
  while (u.read_line(source_unit, source_line)) {
    const std::string line = embedded_line(source_line);
    u.write(cif_unit, "(A)", cif_ascii(line));
    add_to_checksum(sum, line);
  }
  u.close(source_unit);
  return mix_checksum(sum);
}

void embed_files_in_cif(Workspace& ws) {
  const RunState& rs = run_state;
  Units& u = units();
  switch_phase(TimePhase::kDependentQuantities);
  const std::string& base = rs.job_name;
  // The result file is complete: it is read back from the disk on its own unit.
  u.close(kUnitRes);
  if (!u.open_existing(kUnitRes, base + ".res")) fatal_error(kMsgNoResForCif);
  u.write_line(kUnitCif, "");
  embed_as_item(kUnitRes, "res");

  if (rs.acta_nohkl == 0) {
    // With a negative HKLF code the reflections follow the HKLF line of the instruction file.
    if (rs.input_unit == kUnitHkl) {
      if (!u.open_existing(kUnitRes, base + ".hkl")) fatal_error(kMsgNoHklForCif);
      embed_as_item(kUnitRes, "hkl");
    } else if (u.open_existing(kUnitRes, base + ".ins") && skip_to_reflections(kUnitRes)) {
      embed_as_item(kUnitRes, "hkl");
    } else {
      u.close(kUnitRes);
      for (int unit : {kUnitConsole, rs.unit_lst}) u.write_line(unit, kReflectionsInInsWarning);
    }
    if (nint(ws.aux_param_record(kAbinFvar1)) != 0) {
      if (!u.open_existing(kUnitRes, base + ".fab")) fatal_error(kMsgNoFabForCif);
      embed_as_item(kUnitRes, "fab");
    }
  }
  // Complete, but installed only by the end of a run that does not fail.
  u.seal(kUnitCif);
  if (rs.acta_nohkl != 0) {
    for (int unit : {kUnitConsole, rs.unit_lst}) u.write(unit, kNohklWarningLayout);
  }
  switch_phase(TimePhase::kAnalysePeaks);
}

}  // namespace kramol
