// File units of a run: text files through stdio, scratch units as records in memory.
#include "core/units.hpp"

#include <unistd.h>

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
  bool only_on_success = false;  // kReplaceOnSuccess: a failed run leaves the previous file
  std::vector<std::vector<std::byte>> records;  // scratch
  std::size_t next_record = 0;
  int number = 0;
};

namespace {

std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

// A temporary name beside `path`, unique to this process.
std::string temporary_name(const std::string& path) {
  return path + ".tmp" + std::to_string(static_cast<long>(::getpid()));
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
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  auto u = std::make_unique<Unit>();
  u->kind = Unit::Kind::kInput;
  u->file = f;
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

bool Units::close(int unit, bool delete_file) {
  Unit* u = find(unit);
  if (u == nullptr) return true;
  bool ok = true;
  if (u->file != nullptr) std::fclose(u->file);
  u->file = nullptr;
  if (!u->temp_path.empty()) {
    const bool commit = u->only_on_success ? !run_failed_ : u->dirty;
    if (commit && !delete_file) {
      ok = std::rename(u->temp_path.c_str(), u->path.c_str()) == 0;
    } else {
      std::remove(u->temp_path.c_str());
    }
  }
  if (delete_file && u->kind != Unit::Kind::kScratch) {
    ok = std::remove(u->path.c_str()) == 0;
  }
  units_[static_cast<std::size_t>(unit)].reset();
  return ok;
}

void Units::close_all() {
  for (int unit = 0; unit < kMaxUnits; ++unit) close(unit);
  flush(kUnitConsole);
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
  if (u == nullptr || u->kind != Unit::Kind::kOutput) return;
  std::fwrite(line.data(), 1, line.size(), u->file);
  std::fputc('\n', u->file);
  u->dirty = true;
}

void Units::write_lines(int unit, const std::vector<std::string>& lines) {
  for (const auto& line : lines) write_line(unit, line);
}

void Units::flush(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) {
    if (unit == kUnitConsole) std::fflush(stdout);
    return;
  }
  if (u->file != nullptr) std::fflush(u->file);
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

void Units::rewind(int unit) {
  Unit* u = find(unit);
  if (u == nullptr) return;
  switch (u->kind) {
    case Unit::Kind::kInput:
      std::rewind(u->file);
      break;
    case Unit::Kind::kScratch:
      u->next_record = 0;
      break;
    case Unit::Kind::kOutput:
      std::fflush(u->file);
      if (!u->temp_path.empty()) {
        // The content so far is complete: it becomes the file, and writing starts afresh. A file
        // kept for a successful run waits for the close, so that a later failure still keeps the old one.
        std::fclose(u->file);
        if (u->dirty && !u->only_on_success) std::rename(u->temp_path.c_str(), u->path.c_str());
        u->dirty = false;
        u->file = std::fopen(u->temp_path.c_str(), "wb");
      } else {
        if (::ftruncate(::fileno(u->file), 0) != 0) {
          std::freopen(u->path.c_str(), "wb", u->file);
        }
        std::rewind(u->file);
      }
      break;
  }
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
