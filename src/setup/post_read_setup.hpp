// Post-read set-up: consistency checks, dependent defaults, rigid groups, free variables, atom
// lists, symmetry codes, duplicate atoms and the space group, between reading and connectivity.
#pragma once

#include <string>

#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

// Builds the free-variable list from the FVAR entries, sets the overall scale from FV(1) and
// checks the ABIN references.
void build_free_variable_list(WorkArray& A, ColumnArray& B, float abin_fvar1, float abin_fvar2);

// The number n of a symmetry code "$n" (digits after the first character, at most five); 0 when
// there are none.
int symmetry_code_number(std::string_view code_text);

// Stops the run at the first duplicate atom (same name, residue number and class).
void check_duplicate_atoms(WorkArray& A);

// The atom lists of ANIS, CONN, HFIX and OMIT entries, applied to the atoms.
void apply_atom_lists(WorkArray& A, ColumnArray& B);

// Post-read checks, dependent defaults, rigid groups, free variables and the space group. [KMSETUP]
void set_up_model(Workspace& ws);

}  // namespace kramol
