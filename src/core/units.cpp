// File units of a run: text files through stdio, scratch units as records in memory.
#include "core/units.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace kramol {

struct Units::Unit {
  enum class Kind { kInput, kOutput, kScratch } kind = Kind::kOutput;
  std::FILE* file = nullptr;
  std::string path;       // the name the user sees
  std::string temp_path;  // kReplaceOnCommit/kReplaceOnSuccess: where the content is written first
  bool dirty = false;     // kReplaceOnCommit: content written since the last commit
  bool failed = false;    // a write, flush, close or rename failed: nothing more is written
  bool committed = false;  // kReplaceOnCommit: the name holds content of this run
  bool only_on_success = false;  // kReplaceOnSuccess: a failed run leaves the previous file
  std::vector<std::vector<std::byte>> records;  // scratch
  std::size_t next_record = 0;
  long text_start = 0;  // input: where the text begins (after a byte-order mark)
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

}  // namespace

Units::Units() : units_(kMaxUnits) { reset_console(); }

Units::~Units() { close_all(); }

Units& units() {
  static Units instance;
  return instance;
}

Units::Unit* Units::find(int unit) const {
  if (unit < 0 || unit >= kMaxUnits) return nullptr;
  return units_[static_cast<std::size_t>(unit)].get();
}

bool Units::is_open(int unit) const { return find(unit) != nullptr; }

bool Units::open_existing(int unit, const std::string& path) {
  if (unit <= 0 || unit >= kMaxUnits) return false;
  close(unit);
  if (is_folder(path)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  auto u = std::make_unique<Unit>();
  u->kind = Unit::Kind::kInput;
  u->file = f;
  // Editors may begin a UTF-8 file with a byte-order mark; it is not part of the first line.
  unsigned char mark[3] = {};
  if (std::fread(mark, 1, 3, f) == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) u->text_start = 3;
  std::fseek(f, u->text_start, SEEK_SET);
  u->path = path;
  u->number = unit;
  units_[static_cast<std::size_t>(unit)] = std::move(u);
  return true;
}

bool Units::create(int unit, const std::string& path, CreateMode mode) {
  if (unit <= 0 || unit >= kMaxUnits) return false;
  close(unit);
  auto u = std::make_unique<Unit>();
  u->kind = Unit::Kind::kOutput;
  u->path = path;
  u->number = unit;
  // A folder of that name could never be replaced: the run would end with nothing written.
  if (is_folder(path)) return false;
  if (mode != CreateMode::kDirect) {
    u->only_on_success = mode == CreateMode::kReplaceOnSuccess;
    u->temp_path = temporary_name(path);
    u->file = std::fopen(u->temp_path.c_str(), "wb");
  } else {
    u->file = std::fopen(path.c_str(), "wb");
  }
  if (u->file == nullptr) return false;
  std::setvbuf(u->file, nullptr, _IOFBF, 1 << 16);
  units_[static_cast<std::size_t>(unit)] = std::move(u);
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

void Units::fail(Unit& u, int error_number) {
  if (u.failed) return;
  u.failed = true;
  failures_.push_back("CANNOT WRITE FILE " + u.path + " (" + std::strerror(error_number) + ")");
}

std::vector<std::string> Units::take_write_failures() {
  std::vector<std::string> taken;
  taken.swap(failures_);
  return taken;
}

// Makes the content written so far the file: flushed, closed and renamed over its name. The
// stream is closed afterwards; false when any step failed. A file replaced on commit takes the
// content at every rewind and at the close; one that nothing was written to is created empty at
// the close of a successful run, as a direct file would be, but never replaces content at a rewind
// or in a failed run. A file replaced on success waits for the close of a run that did not fail
// (a rewind discards what was written before it).
bool Units::commit(Unit& u, bool closing) {
  if (u.file != nullptr) {
    if (!u.failed && (std::fflush(u.file) != 0 || std::ferror(u.file) != 0)) fail(u, errno);
    if (std::fclose(u.file) != 0) fail(u, errno);
    u.file = nullptr;
  }
  if (u.temp_path.empty()) return !u.failed;
  const bool wanted = u.only_on_success ? closing && !run_failed_
                                         : u.dirty || (closing && !u.committed && !run_failed_);
  if (wanted && !u.failed) {
    if (std::rename(u.temp_path.c_str(), u.path.c_str()) != 0) fail(u, errno);
    u.committed = !u.failed;
  }
  u.dirty = false;
  std::remove(u.temp_path.c_str());  // after a rename there is nothing left to remove
  return !u.failed;
}

bool Units::close(int unit, bool delete_file) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  bool ok = true;
  if (u->kind == Unit::Kind::kOutput) {
    if (delete_file) u->dirty = false;  // the content is not wanted: the temporary goes
    ok = commit(*u, !delete_file);
  } else if (u->file != nullptr) {
    std::fclose(u->file);
  }
  if (delete_file && u->kind != Unit::Kind::kScratch) {
    ok = std::remove(u->path.c_str()) == 0 && ok;
  }
  units_[static_cast<std::size_t>(unit)].reset();
  return ok;
}

bool Units::close_all() {
  bool ok = true;
  for (int unit = 0; unit < kMaxUnits; ++unit) ok = close(unit) && ok;
  flush(kUnitConsole);
  return ok;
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
  Unit* u = find(unit);
  if (u == nullptr || u->kind != Unit::Kind::kOutput || u->failed) return;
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
  const ssize_t length = ::getline(&buffer.data, &buffer.capacity, u->file);
  if (length <= 0) return false;
  line.assign(buffer.data, static_cast<std::size_t>(length));
  if (line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool Units::rewind(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  switch (u->kind) {
    case Unit::Kind::kInput:
      std::clearerr(u->file);
      std::fseek(u->file, u->text_start, SEEK_SET);
      break;
    case Unit::Kind::kScratch:
      u->next_record = 0;
      break;
    case Unit::Kind::kOutput:
      if (u->failed) return false;
      if (!u->temp_path.empty()) {
        // The content so far is complete: it becomes the file, and writing starts afresh.
        if (!commit(*u, false)) return false;
        u->file = std::fopen(u->temp_path.c_str(), "wb");
        if (u->file == nullptr) {
          fail(*u, errno);
          return false;
        }
        std::setvbuf(u->file, nullptr, _IOFBF, 1 << 16);
      } else {
        if (std::fflush(u->file) != 0) {
          fail(*u, errno);
          return false;
        }
        if (::ftruncate(::fileno(u->file), 0) != 0) {
          u->file = std::freopen(u->path.c_str(), "wb", u->file);
        }
        if (u->file == nullptr) {
          fail(*u, errno);
          return false;
        }
        std::rewind(u->file);
      }
      break;
  }
  return true;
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
