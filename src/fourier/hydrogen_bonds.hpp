// Hydrogen-bond search: after the refinement every potential bond D-H...A of the model (acceptor
// within r(A) + t of a hydrogen, D-H...A at least 110 degrees) is listed with its geometry, and
// HTAB instructions (with the EQIV codes they need) are appended to the result file so that a
// later run tabulates these bonds with standard uncertainties.
#pragma once

#include <string_view>

#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kHydrogenBondHeading =
    "(/,' Hydrogen bonds with  H..A < r(A) +',F6.3,' Angstroms  and  <DHA > 110 deg.',/,' Appropriate HTAB',"
    "' instructions appended to .res file for future use.',/,/,' D-H',20X,'d(D-H)   d(H..A)   <DHA    d(D..A)    A')";
inline constexpr std::string_view kHtabResultHeading = "REM Instructions for potential hydrogen bonds";
inline constexpr std::string_view kNoHydrogenBonds = "REM No hydrogen bonds found for HTAB generation";
inline constexpr std::string_view kEqivTableFullWarning =
    " ** Warning: all 999 EQIV codes in use - HTAB line not written for ";
inline constexpr double kMinimumHydrogenBondAngle = 110.0;  // degrees
inline constexpr double kDonorHydrogenReach = 0.82;         // A beyond the donor's bond radius

// Lists the bonds and appends the HTAB and EQIV lines to the result file. Runs while the atom
// list still holds the full atom records. [KMHB]
void propose_hydrogen_bonds(Workspace& ws);

}  // namespace kramol
