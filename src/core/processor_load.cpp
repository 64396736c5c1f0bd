#include "core/processor_load.hpp"

#include <dirent.h>
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

namespace kramol {

namespace {

// Whole contents of a small /proc file, or "" when it cannot be read.
std::string read_proc_file(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char buffer[512];
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, f);
    text.assign(buffer, got);
    std::fclose(f);
  }
  return text;
}

// Calls `visit(name)` for each entry of a /proc folder whose name is a number (a process or thread
// id); false when the folder cannot be read.
template <class Visit>
bool for_each_numbered_entry(const std::string& folder, Visit visit) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') visit(entry->d_name);
  }
  closedir(dir);
  return true;
}

// Threads of this process in state R (running or ready to run); -1 when /proc cannot be read.
int own_runnable_threads() {
  int runnable = 0;
  const bool read = for_each_numbered_entry("/proc/self/task", [&runnable](const char* tid) {
    const std::string stat = read_proc_file((std::string("/proc/self/task/") + tid + "/stat").c_str());
    if (task_stat_is_runnable(stat)) ++runnable;
  });
  return read ? runnable : -1;
}

// Runnable threads of other processes whose processor is one this process may run on; -1 when
// /proc or the affinity set cannot be read. Scans every thread of the machine, so it is used only
// when the run is confined to some of the processors and the machine has other runnable work.
int others_runnable_on(const cpu_set_t& allowed) {
  const std::string own = std::to_string(getpid());
  int runnable = 0;
  const bool read = for_each_numbered_entry("/proc", [&](const char* pid) {
    if (own == pid) return;
    const std::string tasks = std::string("/proc/") + pid + "/task";
    for_each_numbered_entry(tasks, [&](const char* tid) {
      const std::string stat = read_proc_file((tasks + "/" + tid + "/stat").c_str());
      const int processor = task_stat_processor(stat);
      if (task_stat_is_runnable(stat) && processor >= 0 && processor < CPU_SETSIZE && CPU_ISSET(processor, &allowed))
        ++runnable;
    });
  });
  return read ? runnable : -1;
}

}  // namespace

int free_processor_count(int processors, std::string_view runnable_field, int own_runnable) {
  processors = std::max(1, processors);
  int runnable = 0;
  const auto [end, error] =
      std::from_chars(runnable_field.data(), runnable_field.data() + runnable_field.size(), runnable);
  if (error != std::errc() || end == runnable_field.data() || own_runnable < 0) return processors;
  // One other runnable task is taken as passing (a kernel thread, a shell): the shares of a region
  // would then take as many rounds on all processors as on one fewer.
  const int others = std::max(0, runnable - std::max(1, own_runnable) - 1);
  return std::clamp(processors - others, 1, processors);
}

bool task_stat_is_runnable(std::string_view stat) {
  // "tid (name) S ...": the state follows the last ')' of the command name.
  const std::size_t close = stat.rfind(')');
  return close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] == 'R';
}

int task_stat_processor(std::string_view stat) {
  // The processor is field 39; the fields after the command name start at field 3 (the state).
  constexpr int kProcessorField = 39, kStateField = 3;
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return -1;
  at += 2;
  for (int field = kStateField; field < kProcessorField; ++field) {
    at = stat.find(' ', at);
    if (at == std::string_view::npos) return -1;
    ++at;
  }
  int processor = -1;
  const auto [end, error] = std::from_chars(stat.data() + at, stat.data() + stat.size(), processor);
  return error == std::errc() && end != stat.data() + at ? processor : -1;
}

int free_processor_count() {
  const int processors = std::max(1, omp_get_num_procs());
  const std::string loadavg = read_proc_file("/proc/loadavg");
  // "0.50 0.40 0.30 3/182 12345": the fourth field.
  std::size_t start = 0;
  for (int field = 0; field < 3 && start != std::string::npos; ++field) {
    start = loadavg.find(' ', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos || start >= loadavg.size()) return processors;
  const int own = own_runnable_threads();
  const int free_on_machine = free_processor_count(processors, std::string_view(loadavg).substr(start), own);
  // The machine-wide count also holds tasks on processors this run may not use (taskset, a
  // container's share): where the run is confined and others run, count only those on its own.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (free_on_machine == processors || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
      CPU_COUNT(&allowed) >= sysconf(_SC_NPROCESSORS_ONLN)) {
    return free_on_machine;
  }
  const int others = others_runnable_on(allowed);
  if (others < 0) return free_on_machine;
  return free_processor_count(processors, std::to_string(others + std::max(1, own)), own);
}

int threads_for_free_processors(int wanted) {
  if (wanted <= 1) return 1;
  return std::min(wanted, free_processor_count());
}

}  // namespace kramol
