// The phase routines that the main program calls in a fixed order, one per step of the run. Each
// takes the whole workspace of the run: the work arrays, the reflection buffers, the auxiliary
// record and the sizes fixed from the command line.
#pragma once

#include "core/workspace.hpp"

namespace kramol {

// Job control and instruction input.
// Constant tables, parameter-block and auxiliary-record defaults and the list pointers. [KMINIT]
void initialise_tables_and_defaults(Workspace& ws);
// Reads job.ins and its include files into the parameter block, the lists of A and the
// instruction list in B. [KMRDINS]
void read_instructions(Workspace& ws);
// Post-read checks, dependent defaults, rigid groups, free variables and the space group. [KMSETUP]
void set_up_model(Workspace& ws);

// Connectivity and restraint set-up.
// Residue expansion, atom references, symmetry equivalents and the connectivity table. [KM3D]
void build_connectivity(Workspace& ws);
// The restraint and table instructions turned into records of the restraint list. [KMREST]
void set_up_restraints(Workspace& ws);

// Reflection data: reading, merging, blocks on the reflection scratch unit. [KMHKL]
void read_reflections(Workspace& ws);

// Constraints and hydrogen placement before the first pass. [KM3G]
void set_up_constraints(Workspace& ws);

// Structure factors, derivatives and normal equations: one pass of the refinement loop. [KM3H]
void run_refinement_pass(Workspace& ws);

// Restraints in the normal equations, wR2 and the goodness of fit. [KMAPRS]
void apply_restraints(Workspace& ws);

// Least-squares solution, shifts and the end of a cycle (final statistics after the last). [KMSH]
void complete_cycle(Workspace& ws);

// CIF and final tables.
// The CIF of the refined structure (with ACTA). [KMCIF]
void write_cif(Workspace& ws);
// Final analyses and the geometry tables with their CIF loops. [KMTABLE]
void write_final_tables(Workspace& ws);

// Fourier maps, peaks and reflection lists.
// Reflections merged for the Fourier maps and the reflection list file. [KMFM]
void merge_reflections_for_maps(Workspace& ws);
// Fourier syntheses, peak search and analysis, then the end of the run. [KMFO]
[[noreturn]] void run_fourier_and_end(Workspace& ws);

// Partial structure factors from job.fab, expanded over the symmetry operators into the two
// direct-address tables of the workspace.
void read_partial_structure_factors(Workspace& ws);

}  // namespace kramol
