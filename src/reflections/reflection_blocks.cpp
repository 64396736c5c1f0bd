// Reflection blocks: the block buffer protocol and the records of the reflection scratch file.
#include "reflections/reflection_store.hpp"

namespace kramol {

void store_reflection(ReflectionStore&, int, int, int, int, float, float, float, float) {}
void finish_blocks(ReflectionStore&) {}
void KMHKLBF(float&, float&, Word&, IntColumn&, IntColumn&, IntColumn&, IntColumn&, RealColumn&,
             RealColumn&, RealColumn&, RealColumn&) {}

}  // namespace kramol
