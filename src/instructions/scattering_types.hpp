// Scattering types: SFAC records by element (with the dispersion values of the wavelength, or
// neutron data after NEUT) or by explicit coefficients, DISP corrections, the cell contents of
// UNIT with the derived mass, F(000), absorption and density, and LAUE wavelength tables.
#pragma once

#include <string_view>

#include "instructions/instruction_line.hpp"
#include "instructions/reading_state.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

inline constexpr std::string_view kMsgUnknownElement = "UNKNOWN ELEMENT";
inline constexpr std::string_view kMsgNotTwiceOnSfac = "MAY NOT APPEAR MORE THAN ONCE ON SFAC";  // after 2 characters
inline constexpr std::string_view kMsgNoElementName = "NO ELEMENT NAME FOR SFAC";
inline constexpr std::string_view kMsgDispNeedsTypes = "DISP REQUIRES ATOM TYPES";
inline constexpr std::string_view kMsgUnknownDispElement = "UNKNOWN ELEMENT ";  // then the label
inline constexpr std::string_view kMsgForDisp = " FOR DISP";
inline constexpr std::string_view kMsgLaueNeedsElement = "LAUE REQUIRES ONE $EL TO SPECIFY ELEMENT";
inline constexpr std::string_view kMsgNoSfacForLaue = "NO SFAC FOR LAUE ELEMENT";
inline constexpr std::string_view kMsgTwoLaue = "TWO LAUE INSTRUCTIONS FOR ";  // then the label
inline constexpr std::string_view kMsgLaueNotAscending = "WAVELENGTHS NOT IN ASCENDING ORDER FOR LAUE ";
inline constexpr std::string_view kMsgLaueReadError = "ERROR OR END OF FILE READING DISPERSION FACTORS (LAUE)";

// Header lines of the neutron listing at HKLF.
inline constexpr std::string_view kNeutronSourceLine =
    " Data from Neutron Data Booklet, ILL Grenoble (2003) ISBN 0-9704134-7-4:";
inline constexpr std::string_view kNeutronColumnsLine = " Element  scat.len.  abs.coef.";

// Characters of a "$El" element list compared with the start of a scattering-type label.
inline constexpr std::size_t kElementListChars = 3;

// The first scattering type whose label begins with `label_start` (the element of a "$El" list,
// compared as written); 0 when there is none.
Word find_type_by_label_start(const WorkArray& A, std::string_view label_start);

// SFAC in either form; the first one builds the lattice translation list.
void read_sfac(ReaderContext& ctx, const InstructionLine& line);
// DISP $El f' [f'' [mu]].
void read_disp(ReaderContext& ctx, const InstructionLine& line);
// UNIT c1 c2 ...: ends the scattering-type list and derives the cell quantities.
void read_unit(ReaderContext& ctx, const InstructionLine& line);
// LAUE $El and the wavelength table on the lines that follow it.
void read_laue(ReaderContext& ctx, const InstructionLine& line);

}  // namespace kramol
