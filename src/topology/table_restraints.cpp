// Tables and linear restraints: SUMP, BOND, CONF, RTAB, MPLA and EXYZ records, and the check of
// restrained distances in residues.
#include "topology/restraint_setup.hpp"

namespace kramol {

void check_residue_distances(RestraintSetup& /*s*/) {}

void mark_exyz_atoms(RestraintSetup& /*s*/) {}

void write_table_records(RestraintSetup& /*s*/, bool /*conf_all*/) {}

void handle_table_entry(RestraintSetup& /*s*/, int /*code*/, EntryView& /*entry*/) {}

void list_sump_record(RestraintSetup& /*s*/, EntryView& /*entry*/) {}

}  // namespace kramol
