// The instructions that describe the model: the crystal (CELL, ZERR, LATT, SYMM, SFAC, DISP, UNIT,
// NEUT, LAUE, EQIV), atom lines and the reading state they use (AFIX, PART, RESI, SPEC, MOVE,
// FRAG, FEND, ANIS, HFIX, the default U of TEMP), and the entries of the instruction list.
// The line reader checks the order rules, the number counts and the name forms of the keyword
// table before it calls these handlers.
#pragma once

#include "instructions/instruction_line.hpp"
#include "instructions/reading_state.hpp"

namespace kramol {

// Start of reading: the state that atom lines and residues begin with.
void begin_model_reading(ReaderContext& ctx);

// CELL, ZERR, LATT, SYMM, SFAC, DISP, UNIT, NEUT, LAUE and EQIV. SYMM and EQIV find their operator
// text in run_state.line_buffer from line.scan_start on.
void read_crystal_instruction(ReaderContext& ctx, const InstructionLine& line);

// An atom line: the keyword field is the atom name.
void read_atom_line(ReaderContext& ctx, const InstructionLine& line);

// AFIX, PART, RESI (its words in run_state.line_buffer), SPEC, MOVE, FRAG, FEND, ANIS, HFIX.
void read_atom_state_instruction(ReaderContext& ctx, const InstructionLine& line);

// An instruction_entry in B column 1 for the instructions that build one (FRAG, ANIS and HFIX
// through read_atom_state_instruction; OMIT, BOND, CONF, HTAB and SADI with atom names through
// read_control_instruction; EQIV with its 12 operator words as the numbers and "$n" as the name).
void add_instruction_entry(ReaderContext& ctx, const InstructionLine& line);

// TEMP: the default Uiso of the atoms that follow.
void set_default_uiso_for_temperature(ReaderContext& ctx, float temperature_celsius);

// At HKLF with NEUT: the neutron scattering length and absorption of every scattering type, listed.
void list_neutron_scattering_data(ReaderContext& ctx);

// At HKLF: the reading state must be complete (no AFIX group still open).
void close_model_at_hklf(ReaderContext& ctx);

}  // namespace kramol
