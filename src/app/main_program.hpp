// The main program: command line, banner and option summary, work arrays, files and units, the
// phases in their fixed order and the refinement loop.
#pragma once

namespace kramol {

// Runs one job; returns the exit status where the run ends without finish_run (the early exits). [MAIN__]
int run_program(int argc, char** argv);

}  // namespace kramol
