// Generated restraints: DELU, RIGU, SIMU and ISOR on displacement parameters, CHIV chiral volumes
// and FLAT planes, built from the connectivity lists.
#include "topology/restraint_setup.hpp"

namespace kramol {

void handle_generated_entry(RestraintSetup& /*s*/, int /*code*/, EntryView& /*entry*/) {}

void finish_generated_pass(RestraintSetup& /*s*/, int /*code*/) {}

void list_flat_record(RestraintSetup& /*s*/, EntryView& /*entry*/) {}

}  // namespace kramol
