// What the instruction reader keeps while it reads one instruction file, and the context every
// instruction handler receives: the arrays of KMRDINS and this reading state.
#pragma once

#include "include/aux_record.hpp"
#include "include/element_table.hpp"
#include "include/work_arrays.hpp"

namespace kramol {

// Default isotropic U of atoms read before any low TEMP (A²).
inline constexpr float kDefaultUiso = 0.05f;
// Code of the record kept for the next empty line: a REM-coded line, or 1 = drop it.
inline constexpr int kEmptyLineKept = 12;
inline constexpr int kEmptyLineDropped = 1;

struct ReadingState {
  // Order rules: what has been read so far.
  bool cell_seen = false;
  bool zerr_seen = false;
  bool sfac_seen = false;
  bool unit_seen = false;
  bool atom_seen = false;  // an atom record (atoms inside FRAG...FEND do not count)
  bool laue_seen = false;
  bool exti_seen = false;
  bool swat_seen = false;
  bool pair_seen = false;
  int disp_count = 0;  // DISP instructions, for the wavelength warning at HKLF

  // Include files.
  int include_depth = 0;        // 0 while the main file is read
  bool plus_plus_open = false;  // a "++" file (and what it includes) is copied like the main file

  int next_empty_line_code = kEmptyLineKept;

  // Atom-line state.
  float default_uiso = kDefaultUiso;

  // Lines are copied on the instruction scratch from the main file and while a "++" file is open.
  bool copying() const { return include_depth == 0 || plus_plus_open; }
};

// The arguments of KMRDINS, as every instruction handler sees them.
struct ReaderContext {
  Word a_length;
  Word b_length;
  Word refl_block_length;
  IntColumn& resi_keys;     // residue_definition_table: alias references
  IntColumn& resi_values;   // residue numbers they stand for; word 1 the count
  RealColumn& line_numbers;
  RealColumn& centring;     // centring vectors while LATT/SFAC build the lattice list
  RealColumn& line_names;
  WorkArray& A;
  ColumnArray& B;
  ElementTable& element_table;
  float& wigl_value;
  AuxRecord& aux;
  ReadingState& state;

  // Number k of the current instruction (0 when not given).
  float x(int k) const { return line_numbers(k); }
};

}  // namespace kramol
