// Advisory lock of a job: flock on job.lock, an empty file beside the job that is created when
// missing and left in place. No run writes or replaces it, so the lock holds whatever an editor
// does to job.ins (saving by renaming a new file over it gives job.ins a new inode).
#include "app/job_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/units.hpp"

namespace kramol {

JobLock lock_job(const std::string& job_name) {
  const std::string path = job_name + std::string(kLockFileExtension);
  // O_NOFOLLOW: a link planted at the name is not followed to create a file elsewhere;
  // O_NONBLOCK: a named pipe there cannot hold the open. The descriptor stays open on purpose:
  // the lock ends with the process, however it ends.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return JobLock::kUnavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return JobLock::kHeld;
  const int error = errno;
  ::close(fd);
  return error == EWOULDBLOCK ? JobLock::kHeldElsewhere : JobLock::kUnavailable;
}

void remove_temporaries_left_behind(const std::string& job_name, std::span<const std::string_view> extensions) {
  for (const std::string_view extension : extensions) {
    // unlink: a link is removed itself, never what it leads to, and a folder is left alone.
    ::unlink((job_name + std::string(extension) + std::string(kTemporarySuffix)).c_str());
  }
}

}  // namespace kramol
