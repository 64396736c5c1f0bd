// End-of-run CIF contents: the embedded files with their checksums.
#include "fourier/cif_embedding.hpp"

#include <cstdint>
#include <string>

#include "app/run_services.hpp"
#include "core/format.hpp"
#include "core/layout/aux_record.hpp"
#include "core/numeric.hpp"
#include "core/atom_labels.hpp"
#include "core/run_state.hpp"
#include "core/text_utilities.hpp"
#include "core/units.hpp"

namespace kramol {

namespace {

constexpr std::size_t kCopiedLineLength = 128;

// Copies the open text file on `source_unit` into the CIF line by line (its first 128
// characters, trailing blanks dropped, a line ";" written as ")"), closes it, and returns the
// checksum of what was copied: the sum of the character codes above 32, mixed once and reduced
// to five digits.
std::int32_t copy_into_cif(int cif_unit, int source_unit) {
  Units& u = units();
  std::uint32_t sum = 0;  // wraps like the 32-bit sum it stands for
  std::string line;
  while (u.read_line(source_unit, line)) {
    if (line.size() > kCopiedLineLength) line.resize(kCopiedLineLength);
    std::string text = trim_right(line);
    if (text == ";") text = ")";
    u.write_line(cif_unit, text);
    for (unsigned char ch : text)
      if (ch > 32) sum += ch;
  }
  u.close(source_unit);
  const auto signed_sum = static_cast<std::int32_t>(sum);
  const std::int32_t mixed = ((signed_sum % kCifChecksumModulus) * kCifChecksumMultiplier + kCifChecksumIncrement) % kCifChecksumModulus;
  return mixed % kCifChecksumDigits;
}

void embed(int source_unit, std::string_view item) {
  Units& u = units();
  u.write_line(kUnitCif, "_kramo_" + std::string(item) + "_file");
  u.write_line(kUnitCif, ";");
  const std::int32_t checksum = copy_into_cif(kUnitCif, source_unit);
  u.write_line(kUnitCif, ";");
  u.write(kUnitCif, "(A,I8)", "_kramo_" + std::string(item) + "_checksum", checksum);
  u.write_line(kUnitCif, "");
}

// Positions the instruction file, opened on `unit`, after its HKLF line; false when it has none.
bool skip_to_reflections(int unit) {
  std::string line;
  while (units().read_line(unit, line)) {
    std::string key = line.substr(0, 4);
    for (char& ch : key) ch = to_upper(ch);
    if (key == "HKLF") return true;
  }
  return false;
}

}  // namespace

void embed_files_in_cif(Workspace& ws) {
  RunState& rs = run_state;
  Units& u = units();
  switch_phase(15);
  const std::string base = rs.job_name;
  u.close(kUnitRes);
  if (!u.open_existing(kUnitRes, base + ".res")) fatal_error(kMsgNoResForCif);
  u.write_line(kUnitCif, "");
  embed(kUnitRes, "res");

  if (rs.acta_nohkl == 0) {
    // With a negative HKLF code the reflections follow the HKLF line of the instruction file.
    if (rs.input_unit == kUnitHkl) {
      if (!u.open_existing(kUnitRes, base + ".hkl")) fatal_error(kMsgNoHklForCif);
      embed(kUnitRes, "hkl");
    } else if (u.open_existing(kUnitRes, base + ".ins") && skip_to_reflections(kUnitRes)) {
      embed(kUnitRes, "hkl");
    } else {
      u.close(kUnitRes);
      for (int unit : {kUnitConsole, rs.unit_lst}) u.write_line(unit, kReflectionsInInsWarning);
    }
    if (nint(ws.aux_param_record(kAbinFvar1)) != 0) {
      if (!u.open_existing(kUnitRes, base + ".fab")) fatal_error(kMsgNoFabForCif);
      embed(kUnitRes, "fab");
    }
  }
  u.close(kUnitCif);
  if (rs.acta_nohkl != 0)
    for (int unit : {kUnitConsole, rs.unit_lst}) u.write(unit, kNohklWarningLayout);
  switch_phase(20);
}

}  // namespace kramol
