#include "core/processor_load.hpp"

#include <gtest/gtest.h>
#include <omp.h>

namespace kramol {
namespace {

TEST(ProcessorLoad, other_programs_runnable_tasks_take_processors) {
  struct Case {
    int processors;
    const char* field;
    int own;
    int free;
  };
  const Case cases[] = {
      {8, "1/180", 1, 8},    // only this process
      {8, "4/180", 4, 8},    // this process's own threads spinning
      {8, "2/180", 1, 8},    // one passing task
      {8, "5/180", 1, 5},    // four other tasks
      {8, "9/180", 1, 1},    // eight busy competitors: one thread, never none
      {8, "40/180", 2, 1},   // overloaded
      {8, "3/180", 0, 7},    // the reader itself counts as running
      {8, "x/180", 1, 8},    // unreadable counts: all processors
      {8, "", 1, 8},
      {8, "3/180", -1, 8},   // own threads unknown
      {0, "1/1", 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(free_processor_count(c.processors, c.field, c.own), c.free) << c.field;
}

TEST(ProcessorLoad, a_region_never_gets_more_threads_than_wanted_or_processors) {
  EXPECT_EQ(threads_for_free_processors(1), 1);
  EXPECT_EQ(threads_for_free_processors(0), 1);
  const int many = threads_for_free_processors(1000);
  EXPECT_GE(many, 1);
  EXPECT_LE(many, omp_get_num_procs());
}

}  // namespace
}  // namespace kramol
