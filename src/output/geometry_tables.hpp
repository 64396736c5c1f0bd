// The geometry tables after the refinement: bonds and angles (BOND), torsion angles (CONF), named
// quantities (RTAB), hydrogen bonds (HTAB) and least-squares planes (MPLA), listed from the values
// and s.u.s that the derived geometry of the last least-squares pass stored in the table records,
// with the CIF loops of bonds, angles, torsions and hydrogen bonds when ACTA is set. Also the atom
// tests the tables share: hydrogen atoms whose geometry a constraint fixes, and PART numbers of
// atoms and symmetry-equivalent positions.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/work_arrays.hpp"
#include "output/cif_writer.hpp"

namespace kramol {

// AFIX n of hydrogen atoms whose distances carry no s.u. of their own (a constrained X-H bond),
// and of those whose angles and torsions carry none either.
inline constexpr std::array<int, 4> kDistanceFixingAfixN = {1, 3, 5, 7};
inline constexpr std::array<int, 6> kAngleFixingAfixN = {1, 3, 4, 5, 7, 8};

// The position (atom or symmetry-equivalent record) is a hydrogen or deuterium atom, judged by its
// atom in the asymmetric unit, whose AFIX n is one of `afix_n`.
bool constrained_hydrogen(const WorkArray& A, Word position, std::span<const int> afix_n);
// PART number of the atom behind a position.
int position_part(const WorkArray& A, Word position);
// True when the position is a symmetry-equivalent record rather than an atom.
bool symmetry_position(Word position);
// The atom label of a position as the CIF loops write it (short label of the negated pointer).
std::string cif_label(const WorkArray& A, Word position);

// True when at least one atom has a connectivity list (the bond, torsion and RTAB tables need it).
bool connectivity_exists(const WorkArray& A);
// True when the restraint list holds a record of keyword code `code`.
bool restraint_list_has(const WorkArray& A, int code);

// The CIF writer of the run when ACTA is set.
std::optional<CifWriter> acta_cif(const WorkArray& A);
// A loop of that writer, none without it.
std::optional<CifLoop> acta_loop(std::optional<CifWriter>& cif, std::initializer_list<std::string_view> names);

// Bond lengths and angles in the listing and, with ACTA, the CIF loops of bonds and angles. [KMTABLE: bonds]
void write_bond_angle_tables(const WorkArray& A);
// Selected torsion angles in the listing and the CIF loop of torsions. [KMTABLE: torsions]
void write_torsion_table(const WorkArray& A);
// The RTAB tables, grouped by name; listed records are relabelled so later walks pass them.
// [KMTABLE: RTAB tables]
void write_named_geometry_tables(WorkArray& A);
// The hydrogen bonds of HTAB in the listing and the CIF loop of hydrogen bonds. [KMTABLE: HTAB]
void write_hydrogen_bond_table(WorkArray& A);
// The equation line of a plane a x + b y + c z = d: one piece per coefficient (its value, its s.u.
// widened by the relative cell s.u. r, and a tag naming the coordinate and the sign of the next
// term), the blanks inside each piece collapsed to one and two blanks left between pieces.
std::string plane_equation_text(const std::array<float, 4>& coefficient, const std::array<float, 4>& su, double r);
// The least-squares planes of MPLA with the deviations of their atoms and the angles between
// consecutive planes. [KMTABLE: planes]
void write_plane_tables(WorkArray& A);

}  // namespace kramol
