// What the instruction reader keeps while it reads one instruction file, and the context every
// instruction handler receives: the arrays of read_instructions and this reading state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/element_table.hpp"
#include "core/work_arrays.hpp"

namespace kramol {

// Default isotropic U of atoms read before any low TEMP (A²).
inline constexpr float kDefaultUiso = 0.05f;
// Code of the record kept for the next empty line: a REM-coded line, or 1 = drop it.
inline constexpr int kEmptyLineKept = 12;
inline constexpr int kEmptyLineDropped = 1;

// One name of an HFIX entry, decoded once: an atom name (with its PART prefix split off), a "$"
// element list, or the ">" of a range.
struct HfixName {
  enum class Kind { kAtom, kElement, kRange } kind = Kind::kAtom;
  float name = 0.0f;    // reference of the name without its PART prefix
  int part = 0;         // PART given with the name, 0 for any
  float suffix = 1.0f;  // reference of the suffix, 1.0 (blank) when none
  std::string element;  // for "$El": the three characters after the "$", blank padded
};

// An HFIX entry as the hydrogen generation reads it.
struct HfixRequest {
  float mn = 0.0f;  // abs(mn)
  float u = 0.0f;   // Uiso of the hydrogens, negative: a multiple of the parent's
  float d = 0.0f;   // X-H distance, 0 for the default
  float qualifier = 1.0f;
  std::vector<HfixName> names;
};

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
  bool fvar_value_seen = false;  // the first FVAR value, the square root of the overall scale, is read
  int disp_count = 0;  // DISP instructions, for the wavelength warning at HKLF

  // Include files.
  int include_depth = 0;        // 0 while the main file is read
  bool plus_plus_open = false;  // a "++" file (and what it includes) is copied like the main file

  int next_empty_line_code = kEmptyLineKept;

  // Atom-line state.
  float default_uiso = kDefaultUiso;
  int afix_group_remaining = 0;  // atoms still to come in the counted AFIX group
  int afix_outer_remaining = 0;  // the enclosing group's count while a riding group nests in it
  bool afix_missing = false;     // a counted group has ended: the next atom needs a new AFIX
  std::int64_t anis_pending = 0;  // isotropic atoms still to be marked by ANIS n
  std::vector<HfixRequest> hfix_requests;  // the HFIX entries, decoded, in list order
  std::vector<Word> omit_atom_entries;     // first words of the OMIT entries with atom names

  // Where each scattering type's values came from, in SFAC order: the element row (0 for
  // explicit coefficients) and the absorption given with explicit coefficients, which UNIT
  // replaces in the record by the cell count. The neutron listing at HKLF needs both.
  struct ScatteringTypeSource {
    int element_row = 0;
    float explicit_absorption = 0.0f;
  };
  std::vector<ScatteringTypeSource> sfac_sources;

  // Lines are copied on the instruction scratch from the main file and while a "++" file is open.
  bool copying() const { return include_depth == 0 || plus_plus_open; }
};

// The arguments of read_instructions, as every instruction handler sees them.
struct ReaderContext {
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
