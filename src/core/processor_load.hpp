// How many processors other work leaves free: a parallel region started with more threads than
// that waits for threads the scheduler shares with other programs, and on a busy machine runs
// slower than on one thread.
#pragma once

#include <string_view>

namespace kramol {

// Processors this process may run on, less the runnable tasks of other processes at this moment
// (the kernel's count of runnable tasks less this process's own) beyond the first; at least 1.
// A run confined to some of the machine's processors counts only the tasks queued on those. Where
// the counts cannot be read, all processors count as free.
int free_processor_count();

// The same from the two counts: `runnable_field` is the fourth field of /proc/loadavg
// ("runnable/total", all runnable tasks of the machine), `own_runnable` the runnable threads of
// this process among them.
int free_processor_count(int processors, std::string_view runnable_field, int own_runnable);

// From one line of /proc/<pid>/task/<tid>/stat: whether the thread is runnable (state R), and the
// processor it last ran on or is queued on (-1 when the line cannot be read).
bool task_stat_is_runnable(std::string_view stat);
int task_stat_processor(std::string_view stat);

// Threads for a region of `wanted` independent pieces of work: no more than the free processors.
int threads_for_free_processors(int wanted);

}  // namespace kramol
