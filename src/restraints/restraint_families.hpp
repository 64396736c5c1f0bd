// The restraint families of the restraint pass, each in its own file: antibumping, distances
// (DFIX, DANG, BUMP, SAME/SADI), chiral volumes and planes (CHIV, FLAT), displacement parameters
// (DELU, RIGU, SIMU, ISOR) and linear sums (SUMP, ANSR). standard_restraint_families() puts each
// in its slot of the walk; `target` and `sigma` are the record's words 3 and 4 after the walk's
// adjustments (restraint_pass.cpp).
#pragma once

#include <string_view>

#include "core/work_arrays.hpp"
#include "restraints/restraint_list.hpp"
#include "restraints/restraint_pass.hpp"
#include "restraints/restraint_terms.hpp"

namespace kramol {

// antibumping.cpp: contacts between non-bonded atoms shorter than the minimum distance of their
// two elements, found afresh over all symmetry operators and lattice translations and restrained
// to be at least that long (class ANTIBUMP, label "BUMP").
void apply_antibumping(RestraintPass& pass);

// distance_restraints.cpp: every atom pair of a DFIX, DANG or BUMP record (code 50) restrained to
// the record's target distance (BUMP only when shorter).
void apply_distance_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);
// One restraint of that path between positions a and b (d² taken at least 1e-4 Å²): a BUMP or
// ANTIBUMP restraint only when the distance is not longer than the target. The label, when listed,
// is the keyword, the two atoms and `suffix`.
void restrain_distance_pair(RestraintPass& pass, Word a, Word b, const RestraintTarget& target, float sigma,
                            Word class_word, std::string_view keyword, std::string_view suffix = {});
// The distances of a SAME/SADI record (code 51) restrained to be equal, pair by pair.
void apply_equal_distance_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);

// chirality_planarity_restraints.cpp: the signed tetrahedron volume of a chiral centre (CHIV) and
// the volumes that hold the atoms of a FLAT record in one plane.
void apply_chiral_volume_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);
void apply_planarity_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);

// displacement_restraints.cpp: the transformation from the six Uij of the cell to Cartesian
// components (once per pass), rigid-bond restraints (DELU, RIGU), similar Uij (SIMU) and
// approximate isotropy (ISOR).
void set_up_displacement_transform(RestraintPass& pass);
void apply_rigid_bond_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);
void apply_similarity_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);
void apply_isotropy_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);

// linear_restraints.cpp: a linear sum of free variables, BASF values and the extinction or
// solvent parameters (SUMP), and an anisotropic-scaling parameter restrained to zero (ANSR).
void apply_linear_record(RestraintPass& pass, RestraintRecordView record, float target, float sigma);

}  // namespace kramol
