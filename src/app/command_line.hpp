// The command line: the options that size the work arrays and pick threads and free-R groups,
// and the job name that names every file.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/workspace.hpp"

namespace kramol {

// The most threads a run starts: more would overflow the stacks of the thread start and the
// three-digit thread line, and a default taken from the environment is held to it as well.
inline constexpr int kMaxThreadCount = 999;

struct CommandLine {
  Word a_length = kDefaultALength;
  Word b_length = kDefaultBLength;
  Word deriv_rows_length = kDefaultDerivRowsLength;
  Word refl_block_length = kDefaultReflBlockLength;
  Word b_option = 0;           // largest -b value given
  int refl_group_count = 0;    // -g
  int refl_group_current = 0;  // -m
  int option_s_flag = 0;       // -s
  int thread_count = 1;        // -t, else the run time's maximum
  std::string job_name;        // the last argument that is not an option; empty when none
};

// Reads the arguments (without the program name) into `cl`, which holds the defaults and the
// default thread count on entry. Returns false for a bad command line. The -m/-g check is
// separate because it is made only after the option summary has been written.
bool parse_command_line(std::span<const std::string> args, CommandLine& cl);
bool group_options_consistent(const CommandLine& cl);

// The squeezed option summary: the job name and the six sizes, e.g. "job -a50000 -b3000 ...".
std::string option_summary(const CommandLine& cl);

// The help text written after the banner, each line beginning with one blank.
std::vector<std::string> help_lines(const CommandLine& cl);

// The fatal message when memory runs out, naming the settings a smaller value of which frees
// memory: those raised above their defaults, and -t when B holds a column for each of several
// threads ("OUT OF MEMORY - REDUCE -a OR -t SETTING"; "OUT OF MEMORY" when none is).
std::string out_of_memory_message(const CommandLine& cl);

}  // namespace kramol
