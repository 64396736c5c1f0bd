// File units: the console, the formatted text files of a job (listing, result, reflection list,
// CIF, PDB, matrix; instruction, reflection and partial-structure-factor input) and the three
// scratch units of binary records, all addressed by the unit numbers of the design.
#pragma once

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

// How a created output file reaches the disk.
enum class CreateMode {
  kDirect,          // written in place; an existing file is replaced at once
  kReplaceOnCommit,  // written to a temporary file beside it and renamed over the name when the
                     // content is complete (at rewind and close), so the file is never half-written
  kReplaceOnSuccess  // written to a temporary file and renamed over the name at close when the run
                     // has not failed (mark_run_failed), even when nothing was written: an empty
                     // result is still this run's result; a failed run leaves the previous file whole
};

class Units {
 public:
  Units();
  ~Units();
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // Formatted sequential files. Each returns false when the file cannot be opened or created.
  bool open_existing(int unit, const std::string& path);
  bool create(int unit, const std::string& path, CreateMode mode = CreateMode::kDirect);
  bool open_scratch(int unit);
  bool is_open(int unit) const;
  // Close; with `delete_file` the file is removed. Returns false when the deletion failed.
  bool close(int unit, bool delete_file = false);
  void close_all();
  // The run is ending in failure: files created with kReplaceOnSuccess are not committed.
  void mark_run_failed() { run_failed_ = true; }

  // Text output to a unit: kUnitConsole is the console; a unit that is not open (0 among them)
  // takes nothing.
  void write_line(int unit, std::string_view line);
  void write_lines(int unit, const std::vector<std::string>& lines);
  template <class... Ts>
  void write(int unit, std::string_view layout, const Ts&... values) {
    write_lines(unit, format_record(layout, values...));
  }
  void flush(int unit);
  void flush_all();

  // Text input: the next line without its line end (and without a trailing CR); false at the end.
  bool read_line(int unit, std::string& line);

  // Rewind: input is read again from the start; output and scratch units are rewritten from the
  // start and everything after the new content is discarded.
  void rewind(int unit);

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
  std::vector<std::unique_ptr<Unit>> units_;
  std::function<void(std::string_view)> console_;
  bool run_failed_ = false;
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
