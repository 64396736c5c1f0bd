// The state set_up_restraints shares with the restraint families while it builds the restraint list, and the
// steps each family contributes: similarity restraints (SAME, SADI, NCSY), tables and linear
// restraints (SUMP, BOND, CONF, RTAB, MPLA, EXYZ, the residue distance check) and the generated
// restraints (DELU, RIGU, SIMU, ISOR, CHIV, FLAT).
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "core/layout/aux_record.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/work_arrays.hpp"
#include "core/workspace.hpp"
#include "restraints/restraint_list.hpp"

namespace kramol {

// The state set_up_restraints shares with the restraint families while it works.
// The records of the generated pass under way start at `start`; SIMU finds an earlier record of a
// pair through `simu_pairs`. A pass with no entry of its type leaves `code` at 0.
struct GeneratedPass {
  int code = 0;
  Word start = 0;
  std::map<std::pair<Word, Word>, Word> simu_pairs;  // (P, Q) -> first word of its record
};

struct RestraintSetup {
  explicit RestraintSetup(Workspace& ws)
      : b_length(ws.b_length), A(ws.A), B(ws.B), aux(ws.aux_param_record), writer(ws.A), listing(ws.A) {}
  Word b_length;
  WorkArray& A;
  ColumnArray& B;
  AuxRecord& aux;
  RestraintListWriter writer;
  RestraintListing listing;
  std::vector<std::int32_t> neighbours;  // one atom's neighbours for its BOND record
  int bad_chiv_count = 0;
  GeneratedPass generated_pass;
};

// Similarity restraints (similarity_restraint_setup.cpp): the equal-distance entries (51.1) derived from
// SAME, SADI and NCSY before the passes, and the NCSY and SAME-class entries of their passes.
void derive_equal_distance_entries(RestraintSetup& s);
void handle_similarity_entry(RestraintSetup& s, int code, EntryView& entry);

// Tables and linear restraints (table_restraint_setup.cpp).
// With BUMP: the 1,2 and 1,3 distances in residues not covered by distance restraints.
void check_residue_distances(RestraintSetup& s);
// Word 6 := 2 for the EXYZ atoms after the first that may bond to it.
void mark_exyz_atoms(RestraintSetup& s);
// BOND tables, and the all-torsion CONF records when `conf_all`.
void write_table_records(RestraintSetup& s, bool conf_all);
// CONF, RTAB and MPLA entries of their passes.
void handle_table_entry(RestraintSetup& s, int code, EntryView& entry);
void list_sump_record(RestraintSetup& s, EntryView& entry);

// Generated displacement, chirality and planarity restraints (generated_restraint_setup.cpp): CHIV,
// DELU, SIMU, ISOR and RIGU entries, the records written after the last entry of a pass (ISOR,
// tidying of pair records), and the FLAT listing.
void handle_generated_entry(RestraintSetup& s, int code, EntryView& entry);
void finish_generated_pass(RestraintSetup& s, int code);
void list_flat_record(RestraintSetup& s, EntryView& entry);

// The restraint and table instructions turned into records of the restraint list. [KMREST]
void set_up_restraints(Workspace& ws);

}  // namespace kramol
