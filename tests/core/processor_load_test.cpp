#include "core/processor_load.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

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

TEST(ProcessorLoad, a_task_stat_line_gives_its_state_and_processor) {
  struct Case {
    const char* line;
    bool runnable;
    int processor;
  };
  // Fields after the name: state (3) ... processor (39); a name may hold spaces and parentheses.
  const std::string tail = " 1 1 0 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 900 9000 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 ";
  const std::string with_processor_6 = tail + "6 0 0 0 0 0";
  const std::string line_r = "1234 (kramol) R" + with_processor_6;
  const std::string line_s = "1234 (kramol) S" + with_processor_6;
  const std::string line_odd_name = "77 (a (b) c) R" + with_processor_6;
  const Case cases[] = {
      {line_r.c_str(), true, 6},
      {line_s.c_str(), false, 6},
      {line_odd_name.c_str(), true, 6},
      {"1234 (kramol) R 1 1", true, -1},  // cut short: no processor field
      {"", false, -1},
      {"garbage", false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(task_stat_is_runnable(c.line), c.runnable) << c.line;
    EXPECT_EQ(task_stat_processor(c.line), c.processor) << c.line;
  }
}

TEST(ProcessorLoad, the_running_thread_reads_as_runnable_on_a_processor_it_may_use) {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/stat");
  if (!in) GTEST_SKIP() << "no /proc";
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(task_stat_is_runnable(stat)) << stat;
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int processor = task_stat_processor(stat);
  ASSERT_GE(processor, 0) << stat;
  EXPECT_TRUE(CPU_ISSET(processor, &allowed)) << processor;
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
