// File units: the console, the formatted text files of a job (listing, result, reflection list,
// CIF, PDB, matrix; instruction, reflection and partial-structure-factor input) and the three
// scratch units of binary records, all addressed by the unit numbers of the design.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"

namespace kramol {

inline constexpr int kUnitConsoleOnly = 0;  // "no file": console output alone
inline constexpr int kUnitHkl = 1;
inline constexpr int kUnitScratch2 = 2;     // merge_scratch, later final_reflection_scratch
inline constexpr int kUnitCif = 3;
inline constexpr int kUnitScratch4 = 4;     // instruction_scratch, later fourier_temp_scratch
inline constexpr int kUnitConsole = 6;
inline constexpr int kUnitScratch8 = 8;     // reflection_scratch, later fourier_term_scratch
inline constexpr int kUnitRes = 9;
inline constexpr int kUnitLst = 10;
inline constexpr int kUnitFcf = 11;
inline constexpr int kUnitPdb = 12;
inline constexpr int kUnitFab = 13;
inline constexpr int kUnitMat = 14;
inline constexpr int kUnitIns = 15;         // 16, 17, ... for nested include files
inline constexpr int kMaxUnits = 64;

// How a created output file reaches the disk. Every write, flush, close and rename of an output
// file is checked; the first failure of a unit stops further writing to it and is kept as a
// message naming the file and the reason (write_failures).
enum class CreateMode {
  kDirect,          // written in place, created afresh: whatever had the name is removed first
                    // (a link is never written through) and its permissions kept (the listing)
  kReplaceOnCommit,  // written to "<name>.tmp" beside it and renamed over the name when the
                     // content is complete (at rewind, and at the close of a run that has not
                     // failed: mark_run_failed) and wholly written and flushed,
                     // so the file is never half-written; a unit that failed never replaces it;
                     // the new file keeps the permissions of the one it replaces
  kReplaceOnSuccess  // written to "<name>.tmp" and renamed over the name at close when the run
                     // has not failed (mark_run_failed), even when nothing was written: an empty
                     // result is still this run's result; a failed run leaves the previous file whole
};

// Suffix of the temporary file of a replaced output file. The name is fixed so that a run that
// is killed leaves at most one temporary per file, which the next run removes before it creates
// its own afresh (a link or another file of that name is never written through or reused).
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// From now on SIGHUP, SIGINT, SIGTERM and SIGPIPE remove the temporary files of every output unit
// and end the program by that signal, after the console line " ** RUN STOPPED BY SIGNAL n **";
// the files the temporaries would have replaced stay as they were. While the end of the run
// renames its outputs (close_all) such a signal is held, and acted on by stop_by_signal once they
// are all renamed or none is. Once a run that ended well has installed its outputs, the line is
// kMsgStoppedAfterInstall instead. A signal that was ignored when the program started stays ignored.
void remove_temporaries_on_stop_signals();

// End of the console line of a run stopped by a signal after its end installed every output.
inline constexpr std::string_view kMsgStoppedAfterInstall = " AFTER ITS OUTPUT FILES WERE INSTALLED";

// Ends the process by a stop signal that close_all held, as the signal itself would have (the
// temporaries go, the console line, the end by that signal).
[[noreturn]] void stop_by_signal(int signal_number);

// A file name for a message, followed by the reason in parentheses when there is one.
std::string name_with_reason(const std::string& name, std::string_view reason);

// True when `input` names the file at `name`: the same file as `name` itself (a hard link, or the
// file a link at `input` leads to) or as the file a link at `name` leads to.
bool names_same_file(const std::string& input, const std::string& name);

// A console line after a blank line, written with write(2) alone (no allocation, no lock): for an
// end of the process where memory may have run out or the console stream may be held.
void write_console_line_at_once(std::initializer_list<std::string_view> parts);

// Removes the temporary file of every output unit at once, with unlink alone (safe in a signal
// handler, and when memory has run out); the files they would have replaced stay as they were.
void remove_temporaries_at_once();

// Console line of a process that ends outside the normal end of its run.
inline constexpr std::string_view kMsgRunEndedEarly = " ** RUN ENDED BEFORE ITS END - EARLIER OUTPUT FILES KEPT **";
// Console line of a process that ends outside the normal end of a run that ended well, once its
// end has installed every output.
inline constexpr std::string_view kMsgRunEndedAfterInstall = " ** RUN ENDED AFTER ITS OUTPUT FILES WERE INSTALLED **";

// From now on a process that ends through exit() or quick_exit() (a library that gives up, a
// return from main) installs no output: the temporary files are removed, every unit is closed
// without committing (the listing keeps what was written), kMsgRunEndedEarly goes to the console
// and the listing, and the exit status is 1 whatever status was asked for. An exit in the middle of
// the renames of the run's end puts back what they replaced first; one after all of them, in a run
// that ended well, keeps the outputs, says kMsgRunEndedAfterInstall and exits 0. The normal end of
// a run (end_program) leaves by _Exit and is not affected.
void install_no_outputs_at_exit();

class Units {
 public:
  Units();
  ~Units();
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // Formatted sequential files. Each returns false when the file cannot be opened or created
  // (a folder in place of the file among the reasons). An input must be a regular file that this
  // run is not writing: a named pipe or a device would never end (or block), and a file written
  // as an output would be read as it is being replaced.
  bool open_existing(int unit, const std::string& path);
  // Why the last open_existing or create failed: a refusal of a file that is there ("not a
  // regular file", "the same file as <output>") or the system's reason ("No such file or
  // directory", "Permission denied").
  const std::string& refusal() const { return refusal_; }
  bool create(int unit, const std::string& path, CreateMode mode = CreateMode::kDirect);
  // The file the last create could not make: the output itself, or its temporary file.
  const std::string& unopened_path() const { return unopened_path_; }
  bool open_scratch(int unit);
  bool is_open(int unit) const;
  // The name of the file on a unit, for messages; empty when the unit is not open.
  std::string path_of(int unit) const;
  // Close; an output file is committed (see CreateMode), with `delete_file` it is removed instead.
  // Returns false when writing, committing or deleting failed (the reason joins write_failures).
  bool close(int unit, bool delete_file = false);
  // Close without committing: what was written to a replaced file's temporary goes, and the file
  // keeps its earlier content (or stays absent). False when writing or closing failed.
  bool discard(int unit);
  // The content of an output unit is complete: it takes no more lines and is flushed, and waits
  // for the end of the run to be committed with the others. False when the unit has failed.
  bool seal(int unit);
  // What a unit replaced on commit holds now is a whole file (the model of the final pass): the
  // close of a failed run installs it too, with whatever lines follow it, where it would otherwise
  // keep what the last rewind installed. Until then a failed run may have stopped half-way.
  void mark_whole(int unit);
  // The end of the run: closes every unit and installs the outputs it commits (see CreateMode),
  // all of them or none. Each is written out in full, synchronised to the disk and closed before
  // any is renamed, so that a failure at any file's last flush fails the run and installs none of
  // the files replaced on success; each rename exchanges the file with its temporary, so that one
  // failing part-way puts back what the earlier ones replaced. Stop signals are held while the
  // files are renamed (held_stop_signal). False when any output file failed. A failed allocation
  // before or after the renames abandons the end (abandon_end) and is passed on; the renames
  // themselves allocate nothing. A close_all entered while one is under way does nothing.
  bool close_all();
  // The end of the run could not go on (memory ran out during close_all): no output is installed,
  // the temporaries go and every unit is closed without committing.
  void abandon_end() noexcept;
  // The end of the run was abandoned: the earlier outputs were kept.
  bool end_abandoned() const { return end_abandoned_; }
  // For an exit() that may come at any point of the run's end, allocating nothing: renames the
  // end has begun are put back (or, where an earlier file cannot be put back, the remaining ones
  // are made too), and earlier files that a finished install left at the temporaries' names go.
  // True when the run ended well and its outputs stand installed.
  bool settle_end_at_exit() noexcept;
  // The stop signal that came while close_all renamed the outputs (0: none); the caller ends the
  // run by it (stop_by_signal) once it has reported the end.
  int held_stop_signal() const { return held_stop_signal_; }
  // Closes every unit without committing (discard): no output replaces its file. The units of
  // a run that has not reached its end go this way when they are destroyed.
  void discard_all();
  // The run is ending in failure: its close commits no output (a file replaced on commit keeps
  // what its last rewind committed, or what it held when marked whole, unless any file replaced
  // on commit failed: the model's files are then installed together or not at all).
  void mark_run_failed() { run_failed_ = true; }

  // Text output to a unit: kUnitConsole is the console; a unit that is not open (0 among them)
  // takes nothing.
  void write_line(int unit, std::string_view line);
  void write_lines(int unit, const std::vector<std::string>& lines);
  template <class... Ts>
  void write(int unit, std::string_view layout, const Ts&... values) {
    write_lines(unit, format_record(layout, values...));
  }
  // Flushes an output unit; false when the unit has failed.
  bool flush(int unit);
  void flush_all();

  // Failures of output files not yet taken, each as "CANNOT WRITE FILE <name> (<reason>)"; taking
  // them empties the list, so each failure is reported once.
  std::vector<std::string> take_write_failures();
  bool has_write_failures() const { return !failures_.empty(); }

  // Text input: the next line without its line end (and without a trailing CR); false at the end
  // and after a failed read, which is first handed to the read-failure handler.
  bool read_line(int unit, std::string& line);
  // The last line read_line gave ended with its line end: false only for the last line of a file
  // that stops inside that line.
  bool last_line_ended(int unit) const;
  // Takes "CANNOT READ FILE <name> (<reason>)" for every failed read, so that a read error never
  // passes for the end of the file; the run ends there. Without a handler the failure joins
  // write_failures and fails the run at its end.
  void set_read_failure_handler(std::function<void(const std::string&)> handler);

  // Rewind: input is read again from the start; output and scratch units are rewritten from the
  // start and everything after the new content is discarded. An output unit replaced on commit
  // commits its content first. False when the output unit has failed.
  bool rewind(int unit);
  // An output unit starts afresh as at a rewind, but what was written since its last commit is
  // dropped instead of committed: a replaced file keeps the content it had.
  bool drop_content(int unit);

  // Scratch records: a record is the concatenation of the given fields, read back whole and in
  // the order written. read_record returns false at the end of the unit.
  void write_record(int unit, std::initializer_list<std::span<const std::byte>> fields);
  bool read_record(int unit, std::initializer_list<std::span<std::byte>> fields);
  std::size_t record_count(int unit) const;

  // Console sink (standard output unless redirected, for tests).
  void set_console(std::function<void(std::string_view)> sink);
  void reset_console();

 private:
  struct Unit;
  Unit* find(int unit) const;
  // The first failure of a unit, naming its file (or `failed_path`, the file that failed).
  void fail(Unit& u, int error_number, const std::string* failed_path = nullptr);
  void fail(Unit& u, std::string_view reason, const std::string* failed_path = nullptr);
  // The output file this run is writing that is the file `opened` describes; null when none.
  const std::string* output_file_named_by(const struct stat& opened) const;
  bool refuse(int error_number);
  bool open_temporary(Unit& u);
  bool wanted(const Unit& u, bool closing) const;
  void write_out(Unit& u, bool installing, bool to_disk = false);
  bool commit(Unit& u, bool closing);
  // The renames of the end, all or none (see close_all): over install_set_, journalled in
  // placed_ so that an exit() between two of them can settle them.
  bool install() noexcept;
  void put_back_placed() noexcept;
  void remove_replaced_files() noexcept;
  void report_failed_install();
  void finish(int unit);
  std::vector<std::string> failures_;
  std::string unopened_path_;
  std::string refusal_;
  std::function<void(const std::string&)> read_failure_;
  std::vector<std::unique_ptr<Unit>> units_;
  std::function<void(std::string_view)> console_;
  bool run_failed_ = false;
  bool model_failed_ = false;  // a file replaced on commit failed: a failed run installs none of them
  int held_stop_signal_ = 0;

  // The end of the run (close_all) and its renames, in storage fixed before they begin.

  // How a temporary was renamed over its name, for undoing it.
  enum class Placement : unsigned char {
    kExchanged,  // the earlier file now has the temporary's name
    kFresh,      // the name held nothing
    kReplaced,   // the earlier file is gone (a file system that cannot exchange two names)
  };
  struct Placed {
    Placement placement{};
    int restore_error = 0;  // putting it back failed: errno, or -1 when the earlier file is gone
  };
  enum class InstallStage : unsigned char { kNone, kRenaming, kRenamed };
  static bool place(const std::string& temp, const std::string& name, Placement& placement);
  static int put_back(const std::string& temp, const std::string& name, Placement placement);
  bool closing_ = false;
  bool end_abandoned_ = false;
  bool ending_well_ = false;  // the run being closed has not failed
  InstallStage install_stage_ = InstallStage::kNone;
  std::array<Unit*, kMaxUnits> install_set_{};
  std::size_t install_count_ = 0;
  std::size_t placed_count_ = 0;  // the renames made so far, in the order of install_set_
  std::array<Placed, kMaxUnits> placed_{};
  int rename_error_ = 0;          // errno of the rename that failed
};

// The units of the run.
Units& units();

// Byte views of typed arrays, for scratch records.
template <class T>
std::span<const std::byte> record_field(const T* data, std::size_t count) {
  return std::as_bytes(std::span<const T>(data, count));
}
template <class T>
std::span<std::byte> record_field_out(T* data, std::size_t count) {
  return std::as_writable_bytes(std::span<T>(data, count));
}

}  // namespace kramol
