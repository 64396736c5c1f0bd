// The one instance of the run's global state.
#include "core/run_state.hpp"

namespace kramol {

RunState run_state;

void StringReferenceTable::reset() {
  entries.assign({std::string(6, ' '), std::string("0     ")});
  count = 2;
  bucket_lo.fill(kMaxStringReferences + 1);
  bucket_hi.fill(0);
  bucket_lo[0] = 1;
  bucket_hi[0] = 1;
}

}  // namespace kramol
