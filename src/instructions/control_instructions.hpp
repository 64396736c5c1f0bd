// Control instructions: refinement, weighting, output and data options (L.S., CGLS, WGHT, EXTI,
// SWAT, MERG, OMIT s 2theta, SHEL, FMAP, PLAN, GRID, MORE, LIST, ACTA, DAMP, TEMP, SIZE, WPDB,
// XNPD, PRIG, STIR, WIGL, BUMP, DEFS, ANSC, ANSR, TDS, PAIR, TWST, ABIN, TWIN, HKLF, and the
// forms of BOND, CONF, HTAB and SADI without atoms). Each stores its numbers into the parameter
// block, the auxiliary record or the run state; the forms with atoms go to the instruction list.
#pragma once

#include <string>
#include <string_view>

#include "instructions/instruction_line.hpp"
#include "instructions/reading_state.hpp"

namespace kramol {

inline constexpr std::string_view kMsgExtiAndSwat = "EXTI and SWAT may not be used together";
inline constexpr std::string_view kMsgMergWithLaue = "MERG NOT COMPATIBLE WITH LAUE";
inline constexpr std::string_view kMsgBedeNotImplemented = "BEDE not implemented in this version";
inline constexpr std::string_view kMsgLoneNotImplemented = "LONE not implemented in this version";
inline constexpr std::string_view kWghtOldSchemeWarning =
    " ** KRAMO-76/KLS weights are inappropriate for refinement against F-squared **";
inline constexpr std::string_view kDispWarning =
    " ** Warning: DISP instructions may be required for this wavelength **";

// Stores the instruction (HKLF included, which ends reading) or hands its atom form on.
void read_control_instruction(ReaderContext& ctx, const InstructionLine& line);

// ACTA options: the words NOHKL, TABS and TAGS anywhere in line[from, end) set acta_nohkl and
// acta_tabs and are blanked out, so that the scanner does not read them as names.
void take_acta_options(std::string& line, std::size_t from, std::size_t end);

// 2theta in degrees at sin(theta)/lambda = 0.6, the default resolution of ACTA; 180 when the
// wavelength is too long to reach it.
float acta_default_two_theta(float wavelength);

}  // namespace kramol
