// The parts of the peak analysis that treat atoms and peaks as molecules or residues: the residue
// reliability table after the map, and, for a negative PLAN, the molecule assembly before the
// result-file peaks and the molecule listing with its drawings after the CIF embedding.
#pragma once

#include <string>
#include <string_view>

#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kResidueReliabilityTitle = "(/,/,' Residue reliability criteria ',A)";
inline constexpr std::string_view kResidueReliabilityHeading =
    "(' Residue  Mean(DD) Min(DD) Max(Peak)  Mean(U)   ','Max(U) Mean(Anis) Min(Anis) Max(SIMU)  Max(BUMP)  Sum(occ)',"
    "' N(ats)')";
inline constexpr std::string_view kResidueReliabilityLine = "(1X,A9,F6.2,2F9.2,7F10.3,I6)";

inline constexpr std::string_view kAssemblyHeading =
    "(/,/,' Unique Molecule Assembly',/,/,' Atom      Mole  Peak','     x        y        z     Bonded to',/)";
// One row per position as it seeds (nothing after the position) or joins a molecule.
inline constexpr std::string_view kAssemblyRow = "(1X,A9,I4,F6.2,3F9.4,2X,A)";
inline constexpr std::string_view kMoleculeHeading = "(/,/,/,' Molecule',I3)";
inline constexpr std::string_view kMoleculeListingHeading =
    "(/,/,' Atom      Peak    x',7X,'y',7X,'z',5X,'Sof  Height Code/Atom   Distances and Angles')";
inline constexpr std::string_view kMoleculeFirstLine = "(/,1X,A9,F5.2,3F8.4,F6.3,F6.2,I4,1X,A9,F5.3)";
inline constexpr std::string_view kMoleculeNeighbourLine = "(51X,I4,1X,A9,F5.3,10F6.1)";
inline constexpr std::string_view kGeneratedHeading =
    "(/,/,' Code/Atom         x       y       z   Height','  Symmetry Transformation',/)";
inline constexpr std::string_view kGeneratedLine = "(I4,1X,A9,3F8.4,F6.1,1X,3(F8.4,A4))";

// The label of a residue in the table: class as Ala, "_", residue number; 9 characters at most.
std::string residue_reliability_label(float class_ref, float number_ref);

// Residue reliability criteria of every residue group, after the last section of the map. [part of KMFO]
void write_residue_reliability_table(Workspace& ws);
// Atoms and peaks grouped into molecules by bonding distances (PLAN n < 0). [part of KMFO]
void assemble_molecules(Workspace& ws);
// Every molecule completed by symmetry, drawn when large enough and listed with distances and
// angles (PLAN n < 0). [part of KMFO]
void list_molecules(Workspace& ws);

}  // namespace kramol
