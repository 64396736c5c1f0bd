// Merging of equivalent observations with R(int) and R(sigma).
#include "reflections/reflection_store.hpp"

namespace kramol {

void merge_add(ReflectionStore&, int, int, int, float, float, float) {}
void merge_reflections(ReflectionStore&) {}
void list_unmerged_summary(ReflectionStore&) {}

}  // namespace kramol
