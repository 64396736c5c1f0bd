// Helpers for tests: scratch folders, running the built program, reading files.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kramol::testing {

// A fresh folder under the system temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kramol-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file-size limit (as `ulimit -f` sets) on this process and the programs it starts, lifted with
// the object. A write beyond it fails with EFBIG where SIGXFSZ is ignored.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

struct RunResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs the built kramol with `args` in `dir`.
inline RunResult run_kramol(const std::filesystem::path& dir, const std::string& args) {
  const std::filesystem::path out = dir / "console.out";
  const std::string cmd = "cd '" + dir.string() + "' && '" KRAMOL_BINARY "' " + args + " > '" + out.string() + "' 2>&1";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.output = read_file(out);
  std::filesystem::remove(out);
  return r;
}

// As run_kramol, but a run still going after `seconds` is killed (status -1), so that a hang
// fails the test instead of stopping the suite.
inline RunResult run_kramol_with_time_limit(const std::filesystem::path& dir, const std::string& args,
                                            int seconds = 60) {
  const std::filesystem::path out = dir / "console.out";
  const std::string cmd = "cd '" + dir.string() + "' && timeout -s KILL " + std::to_string(seconds) + " '" KRAMOL_BINARY
                          "' " + args + " > '" + out.string() + "' 2>&1";
  const int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) && WEXITSTATUS(raw) != 137 ? WEXITSTATUS(raw) : -1;
  r.output = read_file(out);
  std::filesystem::remove(out);
  return r;
}

}  // namespace kramol::testing
