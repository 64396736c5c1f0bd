// Residues of the model and instructions qualified by a residue class or "*": the residue table
// (number, class, next and previous residue), the lookup of an atom by name, PART and residue, and
// the expansion of each qualified instruction into one instruction per matching residue (stages 1
// and 2 of build_connectivity).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/name_references.hpp"
#include "core/numeric.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"

namespace kramol {

inline constexpr std::string_view kMsgCannotAllocateTemporary = "CANNOT ALLOCATE TEMPORARY ARRAYS";
inline constexpr std::string_view kMsgConnectivityMemory = "INTERNAL MEMORY ERROR IN KM3D";
inline constexpr std::string_view kMsgCannotBeBoth = " CANNOT BE BOTH ";  // "RESIDUE " n ... c1 " AND " c2

// Lower bound of the atom-list work areas of the reference resolution.
inline constexpr Word kMinResolveCapacity = 100000;
// Keyword codes are 1..83; the counters of names without an atom are indexed by code.
inline constexpr int kCodeCount = 83;

// A residue reference that no atom carries: a next or previous designator that no longer fits
// six characters names no residue.
inline constexpr float kNoResidueReference = 0.0f;

// Residue table: the residues of the atoms with their class in order of first occurrence, then the
// same residue numbers again with the class "*", each with its next and previous designator.
struct ResidueTable {
  struct Entry {
    float number = 0.0f;    // residue number reference
    float klass = 0.0f;     // class reference ("*" in the second part)
    float next = 0.0f;      // reference of the residue number + 1
    float previous = 0.0f;  // reference of the residue number - 1
  };
  std::vector<Entry> entries;
  Word capacity = 0;  // 2N
};

// The temporary arrays of build_connectivity, alive from stage 1 to stage 8.
struct ConnectivityWork {
  ResidueTable residues;
  std::vector<Word> same_first_atoms;
  std::vector<Word> resolved_atoms;   // atom or record pointers of the entry being resolved
  std::vector<int> resolved_tags;     // name ordinal, later the PART, of each
  Word resolve_capacity = 0;
  // Names without an atom, per keyword code (own storage, not the reflection buffers).
  std::array<int, kCodeCount + 1> missing_by_code{};
};

// The residue_definition_table of aliases (written by the reader): keys(i) -> values(i) for
// i = 2 .. values(1).
struct ResidueAliases {
  const IntColumn& keys;
  const IntColumn& values;
  // Residue number that the first entry with key nint(reference) maps to; none when no entry has it.
  std::optional<float> lookup(float reference) const;
};

// An atom found by name and residue, and the residue number it was found in.
struct ResidueAtom {
  Word atom = 0;         // atom record, 0 when none
  float residue = 0.0f;  // the residue asked for, or the number its alias stands for
};

// First atom, in list order, whose name equals `name`, whose PART matches `part` (0 matches any)
// and whose residue number equals `residue` or, when `aliases` is given, the residue that the
// alias `residue` stands for.
ResidueAtom find_atom_in_residue(const WorkArray& A, float name, int part, float residue,
                                 const ResidueAliases* aliases);

// Number words before the residue qualifier for the codes that name atoms; -1 for other codes.
int entry_number_count(int code);

// The reference of the residue designator `designator` moved by `step` (+1 next, -1 previous):
// chain and colon kept, digits without blanks; kNoResidueReference when it no longer fits.
float neighbour_residue_reference(std::string_view designator, int step);

// Stage 1: allocates the work arrays and builds the residue table.
void build_residue_table(WorkArray& A, ConnectivityWork& work);
// Stage 2: expands the class- and "*"-qualified instructions, then compacts the instruction list
// (deleted entries and the already applied ANIS, CONN, HFIX are dropped).
// Copies stop with "ARRAY B TOO SMALL" at ws.b_length.
void expand_residue_instructions(Workspace& ws, const ResidueAliases& aliases, ConnectivityWork& work);
void compact_instruction_list(ColumnArray& B);

}  // namespace kramol
