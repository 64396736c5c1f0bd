// Files embedded in the CIF: the line copy into a text field and its checksum.
#include "output/cif_embedding.hpp"

#include <string>

#include "core/text_utilities.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

constexpr unsigned char kBlank = 32;
// A copied line that is exactly ";" would close the text field: it is written as ")".
constexpr std::string_view kFieldDelimiter = ";";
constexpr std::string_view kDelimiterReplacement = ")";

}  // namespace

std::int32_t mix_checksum(std::uint32_t sum) {
  const std::uint32_t mixed = ((sum % kChecksumModulus) * kChecksumMultiplier + kChecksumAddend) % kChecksumModulus;
  return static_cast<std::int32_t>(mixed % kChecksumDigits);
}

std::string embedded_line(std::string_view source_line) {
  std::string line = trim_right(source_line.substr(0, std::min(source_line.size(), kEmbeddedLineLength)));
  if (line == kFieldDelimiter) return std::string(kDelimiterReplacement);
  // A blank before any other leading ";" keeps the field open and adds nothing to the checksum.
  if (!line.empty() && line.front() == kFieldDelimiter.front()) line.insert(line.begin(), ' ');
  return line;
}

void add_to_checksum(std::uint32_t& sum, std::string_view embedded) {
  for (char ch : embedded) {
    const auto code = static_cast<unsigned char>(ch);
    if (code > kBlank) sum += code;
  }
}

std::int32_t embed_text_file(int cif_unit, int source_unit) {
  Units& u = units();
  std::uint32_t sum = 0;
  std::string source_line;
  while (u.read_line(source_unit, source_line)) {
    const std::string line = embedded_line(source_line);
    u.write(cif_unit, "(A)", line);
    add_to_checksum(sum, line);
  }
  u.close(source_unit);
  return mix_checksum(sum);
}

}  // namespace kramol
