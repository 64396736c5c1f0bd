// What a run does when memory runs out: a failed allocation (an exhausted heap or an absurd
// size), on any thread and wherever it happens, ends the run through fatal_error with a message
// that says so, instead of an abort that leaves the temporary files behind.
#pragma once

#include <string>
#include <string_view>

namespace kramol {

inline constexpr std::string_view kMsgOutOfMemory = "OUT OF MEMORY";

// From now on std::bad_alloc and std::length_error that no caller takes (also one thrown inside a
// parallel region, or through a function that may not throw) end the run through fatal_error with
// `message`. A reserve of memory is set aside and given back at the first failed allocation, so
// that the message, the time profile and the closing of the files find what they need. Callers
// that catch an allocation failure to report it their own way keep doing so.
void end_run_when_memory_runs_out(std::string message);

// The end of the run when memory has run out: the reserve is given back and fatal_error reports
// the message given to end_run_when_memory_runs_out (kMsgOutOfMemory before it is called).
[[noreturn]] void report_memory_exhausted();

}  // namespace kramol
