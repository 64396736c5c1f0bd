// The main program: command line, banner and option summary, work arrays, files and units, the
// phases in their fixed order and the refinement loop.
#pragma once

#include <string>

namespace kramol {

// Runs one job; returns the exit status where the run ends without finish_run (the early exits). [MAIN__]
int run_program(int argc, char** argv);

// " ** CANNOT OPEN FILE name **" on the console; the run ends with a failure status.
[[noreturn]] void report_cannot_open(const std::string& file_name);

}  // namespace kramol
