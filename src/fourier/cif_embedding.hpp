// End-of-run CIF contents: the result file, the reflection file and the partial-structure-factor
// file copied into the CIF as text fields, each followed by its checksum item, and the CIF closed.
#pragma once

#include <cstdint>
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

// The checksum of an embedded file: the sum of its character codes above 32, mixed by one linear
// congruential step and reduced to five digits. Every program that verifies it uses these values.
inline constexpr std::int32_t kCifChecksumModulus = 199017;
inline constexpr std::int32_t kCifChecksumMultiplier = 9901;
inline constexpr std::int32_t kCifChecksumIncrement = 97381;
inline constexpr std::int32_t kCifChecksumDigits = 100000;

// Closes the result file, embeds it (and the reflections and partial structure factors unless
// ACTA NOHKL) in the CIF and closes the CIF. With a negative HKLF code the reflections embedded
// are the lines after the HKLF line of the instruction file. [part of KMFO]
void embed_files_in_cif(Workspace& ws);

}  // namespace kramol
