// Reflection statistics and completeness counts.
#include "reflections/reflection_store.hpp"

namespace kramol {

void KMST(Word&, Word&, IntColumn&, IntColumn&, IntColumn&, IntColumn&, RealColumn&, RealColumn&,
          RealColumn&, RealColumn&, WorkArray&, AuxRecord&) {}

}  // namespace kramol
