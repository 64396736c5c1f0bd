#include "core/processor_load.hpp"

#include <dirent.h>
#include <omp.h>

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

// Threads of this process in state R (running or ready to run); -1 when /proc cannot be read.
int own_runnable_threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int runnable = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    const std::string stat = read_proc_file(path.c_str());
    // "tid (name) S ...": the state follows the last ')' of the command name.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') ++runnable;
  }
  closedir(tasks);
  return runnable;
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

int free_processor_count() {
  const std::string loadavg = read_proc_file("/proc/loadavg");
  // "0.50 0.40 0.30 3/182 12345": the fourth field.
  std::size_t start = 0;
  for (int field = 0; field < 3 && start != std::string::npos; ++field) {
    start = loadavg.find(' ', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos || start >= loadavg.size()) return std::max(1, omp_get_num_procs());
  return free_processor_count(omp_get_num_procs(), std::string_view(loadavg).substr(start), own_runnable_threads());
}

int threads_for_free_processors(int wanted) {
  if (wanted <= 1) return 1;
  return std::min(wanted, free_processor_count());
}

}  // namespace kramol
