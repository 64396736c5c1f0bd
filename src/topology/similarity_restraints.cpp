// Similarity restraints: SAME, SADI and NCSY turned into classes of equal distances and into their
// restraint records and listings.
#include "topology/restraint_setup.hpp"

namespace kramol {

void derive_equal_distance_entries(RestraintSetup& /*s*/) {}

void handle_similarity_entry(RestraintSetup& /*s*/, int /*code*/, EntryView& /*entry*/) {}

}  // namespace kramol
