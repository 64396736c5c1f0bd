// Files embedded in the CIF at the end of the run: a text file (job.res, job.hkl, job.fab) copied
// line by line into a semicolon-delimited text field, with a checksum over its printing characters
// that a reader can recompute from the CIF to see that the copy is complete and unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgNoResForCif = "Cannot find .res file to insert it into .cif";
inline constexpr std::string_view kMsgNoHklForCif = "Cannot find .hkl file to insert it into .cif";
inline constexpr std::string_view kMsgNoFabForCif = "Cannot find .fab file to insert it into .cif";
inline constexpr std::string_view kNohklWarningLayout =
    "(/,' ** CIF file unsuitable for archiving and',' deposition: .hkl data missing **')";
inline constexpr std::string_view kReflectionsInInsWarning =
    " ** Warning: no reflections after HKLF in the .ins file - none embedded in the .cif **";

// The checksum: the character codes (0..255) of every character above the blank, summed in a
// signed 32-bit integer that wraps around (past 2^31 - 1 on files of some 20 MB and more it turns
// negative), then mixed once by the linear congruential step ((sum mod M) x m + c) mod M and
// reduced mod 100000, both remainders truncating and taking the sign of the sum. The constants are
// fixed once for every program that writes or verifies these checksums: M has six digits, m four,
// c is below M, and (M - 1) x m + c stays below 2^31, so no step overflows.
inline constexpr std::int32_t kChecksumModulus = 199999;
inline constexpr std::int32_t kChecksumMultiplier = 7919;
inline constexpr std::int32_t kChecksumAddend = 104729;
inline constexpr std::int32_t kChecksumDigits = 100000;
static_assert((kChecksumModulus - 1) * static_cast<std::int64_t>(kChecksumMultiplier) + kChecksumAddend <
              (std::int64_t{1} << 31));

// Characters of a source line that are copied; the rest of a longer line is dropped.
inline constexpr std::size_t kEmbeddedLineLength = 128;

// The checksum of a character-code sum (-99999..99999; an empty file gives c mod M mod 100000).
std::int32_t mix_checksum(std::int32_t sum);

// One source line as the checksum counts it: the first 128 characters without trailing blanks; a
// line ";" becomes ")", and any other line that begins with ";" gets a blank in front, so that no
// copied line can end the text field. The CIF receives it as cif_ascii writes it.
std::string embedded_line(std::string_view source_line);

// Adds the codes (as unsigned bytes) of the characters above the blank of an embedded line to
// `sum`, wrapping around in 32 bits.
void add_to_checksum(std::int32_t& sum, std::string_view embedded);

// Copies the open text file on `source_unit` into the CIF on `cif_unit`, line by line as
// embedded_line gives them (in printable ASCII), closes the source (the file stays on disk) and returns the checksum
// of what was copied. The end of the file or a read error ends the copy without a message; the
// caller writes the item name, the opening and closing ";" lines and the checksum item. [KMCPCK]
std::int32_t embed_text_file(int cif_unit, int source_unit);

// Closes the result file, embeds it (and the reflections and partial structure factors unless
// ACTA NOHKL) in the CIF, each text field followed by its checksum item, and closes the CIF. With
// a negative HKLF code the reflections embedded are the lines after the HKLF line of the
// instruction file. [part of KMFO]
void embed_files_in_cif(Workspace& ws);

}  // namespace kramol
