// Refined parameters of a least-squares pass: which atom parameters the pass refines (BLOC), the
// EXYZ and EADP master links, the decoding of every parameter code into its value, the positional
// numbering of the refined parameters (overall block, then atom by atom with their riding and
// rigid-group parameters), and the layout of the normal equations in a column of B.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/free_variables.hpp"
#include "core/layout/aux_record.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

// ---------------------------------------------------------------------------------------------
// Packed atom words of the passes. The real words of A carry them as pointer + fraction; the exact
// values live beside them in run_state.pass_atom_words, and these readers are the one way to
// decode them (they fall back to the real word for an atom no pass has written yet).

// Fractions of atom_refine_word: base 0.01, coordinate bit 0.1, displacement bit 0.2.
inline constexpr float kRefineBase = 0.01f;
inline constexpr float kRefineCoordinateBit = 0.1f;
inline constexpr float kRefineDisplacementBit = 0.2f;
inline constexpr float kRefineAll = 0.31f;
inline constexpr std::int32_t kRefineCoordinates = 1;    // bit of PassAtomWords::refine_bits
inline constexpr std::int32_t kRefineDisplacements = 2;  // occupancy and displacement parameters

struct AtomRefine {
  Word exyz_master = 0;  // 0 = none
  bool coordinates = false;
  bool displacements = false;
};
AtomRefine atom_refine(const WorkArray& A, Word atom);
void set_atom_refine(WorkArray& A, Word atom, const AtomRefine& refine);

// Kinds of atom_link_word (10 x its fraction).
inline constexpr int kLinkContinuesRun = 0;  // riding atom continuing the run of the atom linked to
inline constexpr int kLinkRidesAfix3 = 1;
inline constexpr int kLinkRidesAfix4 = 2;
inline constexpr int kLinkRidesAfix8 = 3;
inline constexpr int kLinkRidesAfix7 = 4;
inline constexpr int kLinkPivotAfix6 = 5;   // rigid-group member, pivot with type digit 6
inline constexpr int kLinkPivotAfix9 = 6;   // rigid-group member, pivot with type digit 9

struct AtomLink {
  Word atom = 0;  // pointer of the atom linked to, 0 = no link
  int kind = 0;
};
AtomLink atom_link(const WorkArray& A, Word atom);

struct AtomParamBase {
  Word last_group_number = 0;  // H: the number given out just before the atom's own parameters
  int group_count = 0;         // G: its group parameters are H - G + 1 .. H
};
AtomParamBase atom_param_base(const WorkArray& A, Word atom);

// ---------------------------------------------------------------------------------------------
// Parameter codes (the code tests themselves are in core/free_variables.hpp).

// Value of parameter code c of the atom at `atom` (code word `code_word` of 8..17), with the free
// variables of the list: special-position codes (>= 1e6) refer to the atom's own values, codes
// 10m + p to p·FV(m), -(10m + p) to p·(1 - FV(m)), and |c| < 5 is the value itself.
float decode_parameter_code(const WorkArray& A, Word atom, float c);

// ---------------------------------------------------------------------------------------------
// The model preparation of a pass, in the order the pass driver calls it.

// First of the model preparation, after the pass is counted: which atom parameters the pass
// refines (BLOC blocks alternate by pass). Writes every atom_refine_word and returns the BLOC type
// switch for kBlocTypeSwitch (> 0 coordinates only, < 0 displacement parameters only, 0 mixed or no BLOC).
// In the final pass the words are kept (set to "all" when the final pass is the first pass) and
// the switch is 0. Stops with "Bad BLOC instruction" or "Bad BLOC_" + qualifier + " instruction".
int select_pass_parameters(WorkArray& A, int cycle_counter, bool final_pass);

// After the selection: EXYZ and EADP links; every atom of a linked set points at the lowest atom
// of the set. Stops with "MIXED ISOTROPIC/ANISOTROPIC EADP INVOLVING " + label.
void link_exyz_eadp(WorkArray& A);

// After the links, only with NEUT (aux kNeutFlag >= 0.5): a riding Uiso after an anisotropic atom
// (or of an anisotropic atom) is refined freely from 0.05 instead. Stops with "EADP CLASHES WITH
// NEUT ISOTROPIC U RIDING MODEL FOR " + label for an EADP-linked riding atom.
void neutron_riding_check(WorkArray& A);

// The anisotropy delay D of the pass: ANIS atoms become anisotropic once cycle_counter > D.
int anisotropy_delay(const WorkArray& A);

// Counts of the overall block (free variables, BASF, TDS, ANSC, EXTI or SWAT g, SWAT U).
struct OverallBlock {
  Word last_number = 0;        // K, the last number of the block
  Word exti_param_number = 0;  // number of EXTI x or SWAT g, 0 when not given
};
OverallBlock overall_parameter_block(const WorkArray& A, const AuxRecord& aux);

// After the twin fraction, before the symmetry equivalents follow the new coordinates and the
// hydrogen positions are idealised: decodes every atom's codes into values, converts the ANIS
// atoms whose delay has passed, sets riding Uiso values, writes atom_link_word and
// atom_param_base_word and numbers the refined parameters (in every pass, the final one included).
// Stops with label + " CANNOT RIDE" or "NO PIVOT ATOM FOR RIGID GROUP CONTAINING " + label.
struct PassNumbering {
  Word n = 0;                  // refined parameters of the pass (the driver sets 0 in the final pass)
  Word total = 0;              // refinable parameters: ls_param_total
  Word exti_param_number = 0;
};
PassNumbering number_pass_parameters(WorkArray& A, const AuxRecord& aux, int cycle_counter, int anis_delay);

// ---------------------------------------------------------------------------------------------
// Least-squares storage in a column of B.

// Word of the packed normal matrix element (p, q) (either order) of n parameters: the lower
// triangle by columns (the upper by rows) from word n + 1.
inline Word ls_matrix_word(Word n, Word p, Word q) {
  if (p > q) {
    const Word t = p;
    p = q;
    q = t;
  }
  return q + p * (2 * n - p + 1) / 2;
}

// Full matrix: rhs, packed matrix, calculated vector; CGLS: rhs, diagonal, calculated vector.
inline Word ls_store_size_for(Word n, bool cgls) { return cgls ? 3 * n : n * (n + 5) / 2; }

inline constexpr std::string_view kMsgIncreaseA = "ARRAYS TOO SMALL - INCREASE -a";
inline constexpr std::string_view kMsgIncreaseB = "ARRAYS TOO SMALL - INCREASE -b";
inline constexpr std::string_view kParamsForCycleFormat = "(//I6,' l.s. parameters for cycle',I5)";
// Extra words per reflection of the final pass: the two absolute-structure columns, which follow
// the chunk's words_per_reflection columns in the thread's column.
inline constexpr Word kFinalPassExtraColumns = 2;

struct LsStorage {
  Word words_per_reflection = 0;  // 2 x (scattering types) + 2n + 37, the chunk's own columns
  Word store_size = 0;          // S: ls_store_size
  Word chunk_length = 0;        // deriv_chunk_length
  Word b_free = 0;              // ls_b_free = S + 1
  Word vector_base = 0;         // ls_vector_base = S - n + 1
  bool fits = false;
};

// The sizing without side effects (fits = false where the pass must stop).
LsStorage plan_ls_storage(Word n, bool cgls, bool final_pass, Word b_length, Word refl_block_length,
                          Word deriv_rows_length, Word sfac_last, Word latt_last);

// After the result file is written and before the reflection blocks are loaded: sizes the storage
// of the pass (n = 0 in the final pass) from the sizes of the workspace; on failure writes the
// " l.s. parameters for cycle" line to the console and the listing and stops with "... INCREASE -a"
// (n < 1) or "... -b". Sets ls_b_free, deriv_chunk_length and ls_store_size (the pass-time
// hand-over words).
LsStorage size_ls_storage(const Workspace& ws, Word n, bool final_pass);

// At the end of the pass, after the reduction of the thread columns: the hand-over words.
void set_pass_hand_over(const LsStorage& storage, const PassNumbering& numbering, Word n);

}  // namespace kramol
