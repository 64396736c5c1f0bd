// File units of a run: text files through stdio, scratch units as records in memory, and the
// temporary files of replaced outputs with their removal when a signal stops the run.
#include "core/units.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/memory_exhaustion.hpp"

namespace kramol {

struct Units::Unit {
  enum class Kind { kInput, kOutput, kScratch } kind = Kind::kOutput;
  std::FILE* file = nullptr;
  std::string path;       // the name the user sees
  std::string temp_path;  // kReplaceOnCommit/kReplaceOnSuccess: where the content is written first
  int temp_slot = -1;     // the temporary's entry in the list the signal handler removes
  bool dirty = false;     // kReplaceOnCommit: content written since the last commit
  bool failed = false;    // a write, flush, close or rename failed: nothing more is written
  bool committed = false;  // kReplaceOnCommit: the name holds content of this run
  bool only_on_success = false;  // kReplaceOnSuccess: a failed run leaves the previous file
  bool sealed = false;     // complete: takes no more lines (seal)
  bool whole = false;      // kReplaceOnCommit: holds a whole file since mark_whole; a failed run installs it
  bool ours = false;       // replaced: the temporary still named the file this run wrote when it was closed
  std::vector<std::vector<std::byte>> records;  // scratch
  std::size_t next_record = 0;
  long text_start = 0;  // input: where the text begins (after a byte-order mark)
  bool line_ended = true;  // input: the last line read ended with its line end
  int number = 0;
};

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

std::string temporary_name(const std::string& path) { return path + std::string(kTemporarySuffix); }

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The temporary files that exist now, for the signal handler. A slot is claimed, its path
// written, and only then marked ready; the handler reads ready slots alone, and calls nothing
// but unlink, write, sigaction and raise, which are safe in a handler.
constexpr std::size_t kTemporarySlots = 2 * kMaxUnits;
constexpr std::size_t kTemporaryPathLength = 4096;
enum SlotState : int { kSlotFree, kSlotClaimed, kSlotReady };
struct TemporarySlot {
  std::atomic<int> state{kSlotFree};
  char path[kTemporaryPathLength];
};
std::array<TemporarySlot, kTemporarySlots> temporary_slots;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");

// The slot that names `path` from now on; -1 when the path is too long for a slot or every slot
// is taken (the file is then not created).
int register_temporary(const std::string& path) {
  if (path.size() >= kTemporaryPathLength) return -1;
  for (std::size_t i = 0; i < kTemporarySlots; ++i) {
    int expected = kSlotFree;
    if (!temporary_slots[i].state.compare_exchange_strong(expected, kSlotClaimed)) continue;
    std::memcpy(temporary_slots[i].path, path.c_str(), path.size() + 1);
    temporary_slots[i].state.store(kSlotReady);
    return static_cast<int>(i);
  }
  return -1;
}

void release_temporary(int& slot) {
  if (slot >= 0) temporary_slots[static_cast<std::size_t>(slot)].state.store(kSlotFree);
  slot = -1;
}

// Creates `path` as a new, empty file. Whatever has that name already (an earlier output, the
// temporary of a killed run, or a link planted there) is removed first and never opened, so no
// existing file is written through a link or reused; O_EXCL refuses a name that reappears in
// between. The file gets the mode a newly created file gets (0666 less the umask). Null with
// errno set on failure.
std::FILE* create_fresh_file(const std::string& path) {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      errno = error;
    }
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

// The permissions of the regular file at `path`; none for a link or anything else.
std::optional<mode_t> regular_file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

// A file that replaces another takes its permissions, so that an output kept private stays
// private. Nothing is taken from a link or from anything else that is not a regular file.
bool take_mode(std::optional<mode_t> replaced_mode, std::FILE* file) {
  return !replaced_mode || ::fchmod(::fileno(file), *replaced_mode) == 0;
}

bool same_identity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while `path` still names the open file `file`.
bool still_named(std::FILE* file, const std::string& path) {
  struct stat opened {}, named {};
  return ::fstat(::fileno(file), &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && same_identity(opened, named);
}

// What a stop signal does: the low bits hold the mode, the bits above it a held signal. The
// handler may run on any thread (the OpenMP threads do not block signals), so the hold is one
// atomic word: a signal is either held before close_all takes the hold back, or finds the hold
// gone and stops the run itself; and a stop under way keeps close_all from renaming anything.
enum StopMode : int {
  kStopAtOnce = 0,    // a signal stops the run
  kStopHeld = 1,      // the outputs are being renamed: the first signal waits for the end of it
  kStopUnderWay = 2,  // a signal is stopping the run: a later one joins it
};
constexpr int kStopModeBits = 8;
constexpr int kStopModeMask = (1 << kStopModeBits) - 1;
std::atomic<int> stop_state{kStopAtOnce};
// The run ended well and its end installed its outputs: a stop from now on says so.
std::atomic<bool> outputs_installed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

// Writes the console line " ** RUN STOPPED BY SIGNAL n **" with write(2) alone; after the run's
// outputs were installed, with kMsgStoppedAfterInstall before its end.
void write_stop_message(int signal_number) {
  constexpr std::string_view kHead = "\n ** RUN STOPPED BY SIGNAL ";
  constexpr std::string_view kTail = " **\n";
  char text[128];
  std::size_t length = 0;
  for (const char c : kHead) text[length++] = c;
  const unsigned n = static_cast<unsigned>(signal_number) % 1000;
  if (n >= 100) text[length++] = static_cast<char>('0' + n / 100);
  if (n >= 10) text[length++] = static_cast<char>('0' + n / 10 % 10);
  text[length++] = static_cast<char>('0' + n % 10);
  if (outputs_installed.load()) {
    for (const char c : kMsgStoppedAfterInstall) text[length++] = c;
  }
  for (const char c : kTail) text[length++] = c;
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text, length);
}

// The temporaries go, the console says so, and the signal's default action ends the process, so
// the caller sees how it ended. In a handler the signal is blocked until it returns.
void stop_now(int signal_number) {
  remove_temporaries_at_once();
  write_stop_message(signal_number);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

// True when the signal is to stop the run now; false when it is held (or another one is).
bool claim_stop(int signal_number) {
  int state = stop_state.load();
  for (;;) {
    const int mode = state & kStopModeMask;
    if (mode == kStopHeld) {
      if (state >> kStopModeBits != 0) return false;
      if (stop_state.compare_exchange_weak(state, state | signal_number << kStopModeBits)) return false;
    } else if (mode == kStopUnderWay || stop_state.compare_exchange_weak(state, kStopUnderWay)) {
      return true;
    }
  }
}

// The run is stopped by a signal: the temporary files go and the files they would have replaced
// stay as they were; during the renames of the run's end the signal waits for them instead.
extern "C" void stop_on_signal(int signal_number) {
  const int saved_errno = errno;
  if (claim_stop(signal_number)) stop_now(signal_number);
  errno = saved_errno;
}

// From now on a stop signal waits. A stop already under way (a signal on another thread) ends the
// process without anything more being renamed.
void hold_stop_signals() {
  int expected = kStopAtOnce;
  if (!stop_state.compare_exchange_strong(expected, kStopHeld)) {
    for (;;) ::pause();
  }
}

// Stop signals act again; `installed` says that the run ended well with its outputs installed.
// Returns the signal held meanwhile, 0 when none came.
int release_stop_signals(bool installed) {
  outputs_installed.store(installed);
  return stop_state.exchange(kStopAtOnce) >> kStopModeBits;
}

// The process ends through exit() or quick_exit() outside the normal end of the run (a library
// that could not start a thread or allocate, a return from main): renames the end had begun are
// settled, the temporaries go, with unlink alone, then the units close without committing and the
// status is made a failure, unless a run that ended well had installed its outputs.
extern "C" void leave_earlier_outputs_on_exit() {
  Units& u = units();
  const bool installed = u.settle_end_at_exit();
  remove_temporaries_at_once();
  // What the console has buffered comes before the message; a stream another thread holds is
  // not waited for.
  if (::ftrylockfile(stdout) == 0) {
    std::fflush(stdout);
    ::funlockfile(stdout);
  }
  const std::string_view line = installed ? kMsgRunEndedAfterInstall : kMsgRunEndedEarly;
  write_console_line_at_once({line});
  try {
    u.write_line(kUnitLst, "");
    u.write_line(kUnitLst, line);
    u.discard_all();
  } catch (...) {
    // Memory ran out on the way: the temporaries are gone already.
  }
  std::_Exit(installed ? 0 : 1);
}

}  // namespace

std::string name_with_reason(const std::string& name, std::string_view reason) {
  return reason.empty() ? name : name + " (" + std::string(reason) + ")";
}

bool names_same_file(const std::string& input, const std::string& name) {
  struct stat in {}, at {}, behind {};
  if (::stat(input.c_str(), &in) != 0) return false;
  if (::lstat(name.c_str(), &at) == 0 && same_identity(in, at)) return true;
  return ::stat(name.c_str(), &behind) == 0 && same_identity(in, behind);
}

void write_console_line_at_once(std::initializer_list<std::string_view> parts) {
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, "\n", 1);
  for (const std::string_view part : parts) written = ::write(STDOUT_FILENO, part.data(), part.size());
  written = ::write(STDOUT_FILENO, "\n", 1);
}

void remove_temporaries_at_once() {
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.state.load() == kSlotReady) ::unlink(slot.path);
  }
}

[[noreturn]] void stop_by_signal(int signal_number) {
  int expected = kStopAtOnce;
  if (!stop_state.compare_exchange_strong(expected, kStopUnderWay)) {
    for (;;) ::pause();  // a signal on another thread is ending the process
  }
  stop_now(signal_number);
  std::_Exit(128 + signal_number);  // a signal whose default action does not end the process
}

void remove_temporaries_on_stop_signals() {
  for (int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) != 0) continue;
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void install_no_outputs_at_exit() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // The units exist before the handler is registered, so the handler runs before they are
    // destroyed.
    units();
    std::atexit(leave_earlier_outputs_on_exit);
    std::at_quick_exit(leave_earlier_outputs_on_exit);
  });
}

Units::Units() : units_(kMaxUnits) {
  reset_console();
  outputs_installed.store(false);
}

// Only the end of the run commits (close_all): units destroyed any other way install nothing.
Units::~Units() { discard_all(); }

Units& units() {
  static Units instance;
  return instance;
}

Units::Unit* Units::find(int unit) const {
  if (unit < 0 || unit >= kMaxUnits) return nullptr;
  return units_[static_cast<std::size_t>(unit)].get();
}

bool Units::is_open(int unit) const { return find(unit) != nullptr; }

std::string Units::path_of(int unit) const {
  const Unit* u = find(unit);
  return u == nullptr ? std::string() : u->path;
}

const std::string* Units::output_file_named_by(const struct stat& opened) const {
  for (const auto& u : units_) {
    if (u == nullptr || u->kind != Unit::Kind::kOutput || u->file == nullptr) continue;
    struct stat st {};
    if (::fstat(::fileno(u->file), &st) == 0 && same_identity(st, opened)) {
      return u->temp_path.empty() ? &u->path : &u->temp_path;
    }
  }
  return nullptr;
}

bool Units::open_existing(int unit, const std::string& path) {
  if (unit <= 0 || unit >= kMaxUnits) return false;
  close(unit);
  refusal_.clear();
  constexpr std::string_view kNotRegular = "not a regular file";
  struct stat st {};
  // A named pipe, device or socket is refused before it is opened (opening one may wait or act),
  // and the file opened is checked again, as the name may lead elsewhere by then; O_NONBLOCK
  // keeps a named pipe that appears in between from holding the open.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    refusal_ = kNotRegular;
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refusal_ = kNotRegular;
    ::close(fd);
    return false;
  }
  if (const std::string* output = output_file_named_by(st)) {
    refusal_ = "the same file as " + *output;
    ::close(fd);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  std::FILE* f = flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
  if (f == nullptr) {
    const int error = errno;
    ::close(fd);
    return refuse(error);
  }
  auto u = std::make_unique<Unit>();
  u->kind = Unit::Kind::kInput;
  u->file = f;
  // Editors may begin a UTF-8 file with a byte-order mark; it is not part of the first line.
  unsigned char mark[3] = {};
  if (std::fread(mark, 1, 3, f) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) u->text_start = 3;
  std::fseek(f, u->text_start, SEEK_SET);
  std::clearerr(f);  // a read error shows again, as such, at the first line
  u->path = path;
  u->number = unit;
  units_[static_cast<std::size_t>(unit)] = std::move(u);
  return true;
}

bool Units::refuse(int error_number) {
  refusal_ = std::strerror(error_number);
  return false;
}

bool Units::create(int unit, const std::string& path, CreateMode mode) {
  if (unit <= 0 || unit >= kMaxUnits) return false;
  close(unit);
  auto u = std::make_unique<Unit>();
  u->kind = Unit::Kind::kOutput;
  u->path = path;
  u->number = unit;
  unopened_path_ = path;
  refusal_.clear();
  // A folder of that name could never be replaced: the run would end with nothing written.
  if (is_folder(path)) return refuse(EISDIR);
  if (mode != CreateMode::kDirect) {
    u->only_on_success = mode == CreateMode::kReplaceOnSuccess;
    u->temp_path = temporary_name(path);
    unopened_path_ = u->temp_path;
    if (!open_temporary(*u)) return refuse(errno);
  } else {
    const std::optional<mode_t> replaced_mode = regular_file_mode(path);
    u->file = create_fresh_file(path);
    if (u->file == nullptr) return refuse(errno);
    if (!take_mode(replaced_mode, u->file)) fail(*u, errno);
  }
  std::setvbuf(u->file, nullptr, _IOFBF, 1 << 16);
  units_[static_cast<std::size_t>(unit)] = std::move(u);
  return true;
}

// The temporary of a replaced output, created afresh and known to the signal handler from before
// it exists until after it is renamed or removed.
bool Units::open_temporary(Unit& u) {
  u.temp_slot = register_temporary(u.temp_path);
  if (u.temp_slot < 0) {
    errno = ENAMETOOLONG;
    return false;
  }
  u.file = create_fresh_file(u.temp_path);
  if (u.file == nullptr) {
    const int error = errno;
    release_temporary(u.temp_slot);
    errno = error;
    return false;
  }
  return true;
}

bool Units::open_scratch(int unit) {
  if (unit <= 0 || unit >= kMaxUnits) return false;
  close(unit);
  auto u = std::make_unique<Unit>();
  u->kind = Unit::Kind::kScratch;
  u->path = "SCRATCH";
  u->number = unit;
  units_[static_cast<std::size_t>(unit)] = std::move(u);
  return true;
}

void Units::fail(Unit& u, int error_number, const std::string* failed_path) {
  fail(u, std::strerror(error_number), failed_path);
}

void Units::fail(Unit& u, std::string_view reason, const std::string* failed_path) {
  if (u.failed) return;
  u.failed = true;
  if (!u.temp_path.empty() && !u.only_on_success) model_failed_ = true;
  const std::string& name = failed_path != nullptr ? *failed_path : u.path;
  failures_.push_back("CANNOT WRITE FILE " + name_with_reason(name, reason));
}

std::vector<std::string> Units::take_write_failures() {
  std::vector<std::string> taken;
  taken.swap(failures_);
  return taken;
}

// Whether a replaced unit's content goes to its name now. A file replaced on commit takes the
// content at every rewind and at the close of a run that did not fail (a failed run may have
// stopped in the middle of writing it, unless mark_whole said its content is whole); one that
// nothing was written to is created empty at the close of a successful run, as a direct file
// would be, but never replaces content at a rewind. A file replaced on success waits for the close
// of a run that did not fail (a rewind discards what was written before it). A unit that failed
// replaces nothing.
bool Units::wanted(const Unit& u, bool closing) const {
  const bool complete = closing ? !run_failed_ || (u.whole && !model_failed_) : u.dirty;
  return !u.temp_path.empty() && !u.failed && complete &&
         (u.only_on_success ? closing : u.dirty || (closing && !u.committed));
}

// Writes out what the stream of an output unit holds and closes it; with `to_disk` the content
// reaches the disk before the stream is closed. A temporary that is `installing` (about to be
// renamed over its name) takes the permissions of the file it replaces; only the file this run
// created is renamed or removed: a temporary name that now leads elsewhere (another program
// replaced or removed it) fails the unit and is left alone.
void Units::write_out(Unit& u, bool installing, bool to_disk) {
  if (u.file == nullptr) return;
  u.ours = !u.temp_path.empty() && still_named(u.file, u.temp_path);
  if (!u.failed && (std::fflush(u.file) != 0 || std::ferror(u.file) != 0)) fail(u, errno);
  // A file system that writes data later reports a failure of it here (some report a full disk
  // only then). Neither the folder nor a file system without the call is synchronised.
  if (to_disk && !u.failed && ::fdatasync(::fileno(u.file)) != 0 && errno != EINVAL && errno != ENOSYS) fail(u, errno);
  if (installing && !u.failed && !u.ours) {
    struct stat st {};
    if (::lstat(u.temp_path.c_str(), &st) == 0) {
      fail(u, "replaced by another program", &u.temp_path);
    } else {
      fail(u, errno, &u.temp_path);
    }
  }
  if (installing && !u.failed && !take_mode(regular_file_mode(u.path), u.file)) fail(u, errno);
  if (std::fclose(u.file) != 0) fail(u, errno);
  u.file = nullptr;
}

// Makes the content written so far the file: flushed, closed and renamed over its name when it
// is wanted, otherwise the temporary goes. False when any step failed.
bool Units::commit(Unit& u, bool closing) {
  const bool installing = wanted(u, closing);
  write_out(u, installing);
  if (u.temp_path.empty()) return !u.failed;
  bool renamed = false;
  if (installing && !u.failed) {
    renamed = std::rename(u.temp_path.c_str(), u.path.c_str()) == 0;
    if (!renamed) fail(u, errno);
    u.committed = renamed;
  }
  u.dirty = false;
  u.whole = false;
  if (u.ours && !renamed) std::remove(u.temp_path.c_str());
  release_temporary(u.temp_slot);
  return !u.failed;
}

// Putting back an exchange or a fresh name fails with errno; a replaced earlier file is gone.
constexpr int kEarlierFileGone = -1;

// Renames `temp` over `name`: an earlier file there is exchanged with it where the file system
// can, so that it can be put back. A folder at `name` is never moved (the rename fails).
bool Units::place(const std::string& temp, const std::string& name, Placement& placement) {
  struct stat st {};
  bool earlier = ::lstat(name.c_str(), &st) == 0;
  if (earlier && !S_ISDIR(st.st_mode)) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
      placement = Placement::kExchanged;
      return true;
    }
    if (errno == ENOENT) {
      earlier = ::lstat(name.c_str(), &st) == 0;  // the earlier file went meanwhile
    } else if (errno != EINVAL && errno != ENOSYS) {
      return false;
    }
  }
  placement = earlier ? Placement::kReplaced : Placement::kFresh;
  return std::rename(temp.c_str(), name.c_str()) == 0;
}

// Undoes `place`: the earlier file, or no file, has the name again, and the new content is back
// at the temporary's name. 0 when done; otherwise errno, or kEarlierFileGone.
int Units::put_back(const std::string& temp, const std::string& name, Placement placement) {
  switch (placement) {
    case Placement::kExchanged:
      return ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    case Placement::kFresh:
      return std::rename(name.c_str(), temp.c_str()) == 0 ? 0 : errno;
    case Placement::kReplaced:
      break;
  }
  return kEarlierFileGone;
}

namespace {

std::string_view restore_reason(int restore_error) {
  return restore_error == kEarlierFileGone ? "the file system cannot keep the earlier file" : std::strerror(restore_error);
}

}  // namespace

// Renames the temporary of every unit of install_set_ over its name, all or none, allocating
// nothing (stop signals are held, and an exit() may come between two renames: placed_ says how
// far they went). A rename that fails part-way puts back what the earlier renames replaced, in
// reverse order (report_failed_install names what could not be). Once all are renamed, the
// earlier files (now at the temporaries' names) are removed.
bool Units::install() noexcept {
  placed_count_ = 0;
  install_stage_ = InstallStage::kRenaming;
  while (placed_count_ < install_count_) {
    const Unit& u = *install_set_[placed_count_];
    Placement placement{};
    if (!place(u.temp_path, u.path, placement)) {
      rename_error_ = errno;
      put_back_placed();
      return false;
    }
    placed_[placed_count_] = Placed{placement, 0};
    ++placed_count_;
  }
  install_stage_ = InstallStage::kRenamed;
  remove_replaced_files();
  return true;
}

// The renames made so far are undone, last first. An earlier file that cannot be put back at an
// exchanged name stays at the temporary's name, which no signal or removal of temporaries takes.
void Units::put_back_placed() noexcept {
  for (std::size_t k = placed_count_; k-- > 0;) {
    Unit& back = *install_set_[k];
    placed_[k].restore_error = put_back(back.temp_path, back.path, placed_[k].placement);
    if (placed_[k].restore_error != 0 && placed_[k].placement == Placement::kExchanged) {
      back.ours = false;
      release_temporary(back.temp_slot);
    }
  }
  install_stage_ = InstallStage::kNone;
}

void Units::remove_replaced_files() noexcept {
  for (std::size_t k = 0; k < install_count_; ++k) {
    Unit& u = *install_set_[k];
    u.committed = true;
    if (placed_[k].placement == Placement::kExchanged && u.ours) ::unlink(u.temp_path.c_str());
    u.ours = false;
  }
}

// The failures of an install that was put back: the rename that failed, and each earlier file
// that could not be put back, by name.
void Units::report_failed_install() {
  fail(*install_set_[placed_count_], rename_error_);
  for (std::size_t k = 0; k < placed_count_; ++k) {
    if (placed_[k].restore_error == 0) continue;
    failures_.push_back("CANNOT RESTORE FILE " + name_with_reason(install_set_[k]->path, restore_reason(placed_[k].restore_error)));
  }
}

bool Units::settle_end_at_exit() noexcept {
  if (install_stage_ == InstallStage::kRenaming) {
    bool restorable = true;
    for (std::size_t k = 0; k < placed_count_; ++k) restorable = restorable && placed_[k].placement != Placement::kReplaced;
    // Where an earlier file is gone, the set can only be made whole by the new files.
    while (!restorable && placed_count_ < install_count_) {
      const Unit& u = *install_set_[placed_count_];
      Placement placement{};
      if (!place(u.temp_path, u.path, placement)) break;
      placed_[placed_count_] = Placed{placement, 0};
      ++placed_count_;
    }
    if (placed_count_ == install_count_) {
      install_stage_ = InstallStage::kRenamed;
    } else {
      put_back_placed();
      for (std::size_t k = 0; k < placed_count_; ++k) {
        if (placed_[k].restore_error == 0) continue;
        write_console_line_at_once({" ** CANNOT RESTORE FILE ", install_set_[k]->path, " (", restore_reason(placed_[k].restore_error), ") **"});
      }
      return false;
    }
  }
  if (install_stage_ == InstallStage::kRenamed) {
    remove_replaced_files();
    return ending_well_;
  }
  return outputs_installed.load();
}

// A unit whose stream is closed leaves: a temporary not renamed goes.
void Units::finish(int unit) {
  Unit& u = *units_[static_cast<std::size_t>(unit)];
  if (u.ours) std::remove(u.temp_path.c_str());
  release_temporary(u.temp_slot);
  units_[static_cast<std::size_t>(unit)].reset();
}

bool Units::close(int unit, bool delete_file) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  if (delete_file) {
    const std::string path = u->kind != Unit::Kind::kScratch ? u->path : std::string();
    bool ok = discard(unit);
    if (!path.empty()) ok = std::remove(path.c_str()) == 0 && ok;
    return ok;
  }
  bool ok = true;
  if (u->kind == Unit::Kind::kOutput) {
    ok = commit(*u, true);
  } else if (u->file != nullptr) {
    std::fclose(u->file);
  }
  units_[static_cast<std::size_t>(unit)].reset();
  return ok;
}

bool Units::discard(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  bool ok = true;
  if (u->kind == Unit::Kind::kOutput) {
    u->dirty = false;  // the content is not wanted: the temporary goes
    ok = commit(*u, false);
  } else if (u->file != nullptr) {
    std::fclose(u->file);
  }
  units_[static_cast<std::size_t>(unit)].reset();
  return ok;
}

bool Units::close_all() {
  if (closing_) return false;
  closing_ = true;
  // Every output is written out and closed first, and each that may be installed reaches the
  // disk: a failure of any (the listing among them) makes the run a failure before anything is
  // renamed. (An exchange of names, unlike a rename over a file, makes no file system write the
  // new content out first; without the synchronisation a crash could leave an empty file.)
  std::array<int, kMaxUnits> outputs{};
  std::size_t output_count = 0;
  bool ok = true;
  try {
    for (int unit = 0; unit < kMaxUnits; ++unit) {
      Unit* u = find(unit);
      if (u == nullptr) continue;
      if (u->kind != Unit::Kind::kOutput) {
        close(unit);
        continue;
      }
      const bool installing = wanted(*u, true);
      write_out(*u, installing, installing);
      outputs[output_count++] = unit;
      ok = ok && !u->failed;
    }
  } catch (...) {
    abandon_end();
    throw;
  }
  if (!ok) run_failed_ = true;
  ending_well_ = !run_failed_;
  install_count_ = 0;
  for (std::size_t k = 0; k < output_count; ++k) {
    if (Unit* u = find(outputs[k]); wanted(*u, true)) install_set_[install_count_++] = u;
  }
  hold_stop_signals();
  const bool installed = install();
  held_stop_signal_ = release_stop_signals(installed && ending_well_ && install_count_ > 0);
  if (!installed) {
    try {
      report_failed_install();
    } catch (...) {
      abandon_end();
      throw;
    }
  }
  for (std::size_t k = 0; k < output_count; ++k) finish(outputs[k]);
  install_stage_ = InstallStage::kNone;
  install_count_ = 0;
  closing_ = false;
  flush(kUnitConsole);
  return ok && installed;
}

void Units::abandon_end() noexcept {
  end_abandoned_ = true;
  remove_temporaries_at_once();
  try {
    discard_all();
  } catch (...) {
    // Memory ran out on the way: the temporaries are gone already.
  }
  install_stage_ = InstallStage::kNone;
  install_count_ = 0;
  closing_ = false;
}

bool Units::seal(int unit) {
  const bool ok = flush(unit);
  if (Unit* u = find(unit)) u->sealed = true;
  return ok;
}

void Units::mark_whole(int unit) {
  if (Unit* u = find(unit); u != nullptr && u->kind == Unit::Kind::kOutput && !u->temp_path.empty() && !u->only_on_success) {
    u->whole = true;
  }
}

void Units::discard_all() {
  for (int unit = 0; unit < kMaxUnits; ++unit) discard(unit);
}

void Units::set_read_failure_handler(std::function<void(const std::string&)> handler) {
  read_failure_ = std::move(handler);
}

void Units::set_console(std::function<void(std::string_view)> sink) { console_ = std::move(sink); }

void Units::reset_console() {
  console_ = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
}

void Units::write_line(int unit, std::string_view line) {
  if (unit == kUnitConsole) {
    std::lock_guard<std::mutex> lock(console_mutex());
    console_(line);
    console_("\n");
    return;
  }
  // Unit 0 stands for "no file" (a run without a listing): nothing is written.
  // A unit whose stream the end of the run has closed takes nothing either.
  Unit* u = find(unit);
  if (u == nullptr || u->kind != Unit::Kind::kOutput || u->file == nullptr || u->failed || u->sealed) return;
  if (std::fwrite(line.data(), 1, line.size(), u->file) != line.size() || std::fputc('\n', u->file) == EOF) {
    fail(*u, errno);
    return;
  }
  u->dirty = true;
}

void Units::write_lines(int unit, const std::vector<std::string>& lines) {
  for (const auto& line : lines) write_line(unit, line);
}

bool Units::flush(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) {
    if (unit == kUnitConsole) std::fflush(stdout);
    return true;
  }
  if (u->kind == Unit::Kind::kOutput && u->file != nullptr && !u->failed && std::fflush(u->file) != 0) {
    fail(*u, errno);
  }
  return !u->failed;
}

void Units::flush_all() {
  for (int unit = 0; unit < kMaxUnits; ++unit) flush(unit);
  std::fflush(stdout);
}

bool Units::read_line(int unit, std::string& line) {
  Unit* u = find(unit);
  line.clear();
  if (u == nullptr || u->kind != Unit::Kind::kInput) return false;
  // A whole line at a time from the C library's buffer (one call per line, not per character);
  // the buffer of each thread grows to the longest line read.
  struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
  };
  thread_local LineBuffer buffer;
  errno = 0;
  const ssize_t length = ::getline(&buffer.data, &buffer.capacity, u->file);
  if (length <= 0) {
    // getline ends both at the end of the file and at a failed read (EIO, ENOMEM): only the
    // first sets the end-of-file indicator. A line that finds no memory is memory running out.
    if (!std::feof(u->file) && errno == ENOMEM) report_memory_exhausted();
    if (!std::feof(u->file)) {
      const std::string failure = "CANNOT READ FILE " + name_with_reason(u->path, std::strerror(errno != 0 ? errno : EIO));
      if (read_failure_) {
        read_failure_(failure);
      } else {
        failures_.push_back(failure);
      }
    }
    return false;
  }
  line.assign(buffer.data, static_cast<std::size_t>(length));
  u->line_ended = line.back() == '\n';
  if (u->line_ended) line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool Units::last_line_ended(int unit) const {
  const Unit* u = find(unit);
  return u == nullptr || u->line_ended;
}

bool Units::rewind(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  switch (u->kind) {
    case Unit::Kind::kInput:
      std::clearerr(u->file);
      std::fseek(u->file, u->text_start, SEEK_SET);
      u->line_ended = true;
      break;
    case Unit::Kind::kScratch:
      u->next_record = 0;
      break;
    case Unit::Kind::kOutput:
      if (u->failed) return false;
      if (!u->temp_path.empty()) {
        // The content so far is complete: it becomes the file, and writing starts afresh.
        if (!commit(*u, false)) return false;
        if (!open_temporary(*u)) {
          fail(*u, errno, &u->temp_path);  // the temporary file is the one that could not be made
          return false;
        }
        std::setvbuf(u->file, nullptr, _IOFBF, 1 << 16);
      } else {
        if (std::fflush(u->file) != 0) {
          fail(*u, errno);
          return false;
        }
        if (::ftruncate(::fileno(u->file), 0) != 0) {
          fail(*u, errno);
          return false;
        }
        std::rewind(u->file);
      }
      break;
  }
  return true;
}

bool Units::drop_content(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  if (u->kind == Unit::Kind::kOutput) u->dirty = false;  // a content not wanted is not committed
  return rewind(unit);
}

void Units::write_record(int unit, std::initializer_list<std::span<const std::byte>> fields) {
  Unit* u = find(unit);
  if (u == nullptr || u->kind != Unit::Kind::kScratch) return;
  std::size_t total = 0;
  for (const auto& f : fields) total += f.size();
  std::vector<std::byte> record;
  record.reserve(total);
  for (const auto& f : fields) record.insert(record.end(), f.begin(), f.end());
  // Sequential semantics: a record written after a rewind ends the unit there.
  u->records.resize(u->next_record);
  u->records.push_back(std::move(record));
  u->next_record = u->records.size();
}

bool Units::read_record(int unit, std::initializer_list<std::span<std::byte>> fields) {
  Unit* u = find(unit);
  if (u == nullptr || u->kind != Unit::Kind::kScratch) return false;
  if (u->next_record >= u->records.size()) return false;
  const auto& record = u->records[u->next_record++];
  std::size_t offset = 0;
  for (const auto& f : fields) {
    const std::size_t n = std::min(f.size(), record.size() - std::min(offset, record.size()));
    if (n > 0) std::memcpy(f.data(), record.data() + offset, n);
    offset += f.size();
  }
  return true;
}

std::size_t Units::record_count(int unit) const {
  const Unit* u = find(unit);
  return u == nullptr ? 0 : u->records.size();
}

}  // namespace kramol
