// One run per job name and folder: an advisory lock on the job's lock file, taken before any
// output file of the job is created or truncated and held until the process ends.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kramol {

enum class JobLock {
  kHeld,         // this run holds the lock
  kHeldElsewhere,  // another run of the same job in the same folder holds it
  kUnavailable   // the lock file cannot be made, or a file system without locks: the run goes on unlocked
};

// Console message of a run that finds its job already running.
inline constexpr std::string_view kMsgJobAlreadyRunning = "ANOTHER RUN OF THIS JOB IS ACTIVE IN THIS FOLDER";

// Extension of the lock file beside the job's files (job.lock).
inline constexpr std::string_view kLockFileExtension = ".lock";

// Locks the job named `job_name` for the lifetime of the process.
JobLock lock_job(const std::string& job_name);

// Removes the temporary file (kTemporarySuffix) of each of the job's outputs named by
// `extensions` that a killed run left behind. Only the run that holds the job's lock may: no
// other live run of the job can be writing them.
void remove_temporaries_left_behind(const std::string& job_name, std::span<const std::string_view> extensions);

}  // namespace kramol
