// Advisory lock of a job: flock on job.ins, which every run of the job reads and none writes, so
// the lock creates no file of its own and leaves nothing behind.
#include "app/job_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kramol {

JobLock lock_job(const std::string& instruction_path) {
  // The descriptor stays open on purpose: the lock ends with the process, however it ends.
  const int fd = ::open(instruction_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return JobLock::kUnavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return JobLock::kHeld;
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? JobLock::kHeldElsewhere : JobLock::kUnavailable;
}

}  // namespace kramol
