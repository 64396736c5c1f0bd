// Command-line options, the option summary and the help text.
#include "app/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/format.hpp"
#include "core/memory_exhaustion.hpp"
#include "core/text_utilities.hpp"

namespace kramol {

namespace {

// The value of an option: a complete free-format integer from the third character on
// (leading and trailing blanks allowed, optional sign). Empty when unreadable.
std::optional<std::int64_t> read_option_value(const std::string& arg) {
  // The first two characters are the '-' and the option letter; the caller has already checked
  // that the argument has at least two characters.
  std::string_view text(arg);
  text.remove_prefix(2);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // std::from_chars accepts a '-' but not a '+', so a single leading plus is stripped here; "-a
  // +500" reads as 500.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A bare letter such as "-a", or one followed only by blanks, has no value and makes the command
  // line bad.
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "-a50x" stops parsing at 'x' and is refused, and a value
  // beyond 64 bits gives an error code.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  // The values are 32-bit integers.
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  return v;
}

}  // namespace

// Arguments not starting with '-' set the job name, so the last one wins, while empty arguments
// are skipped; the letter is case-insensitive, and "-s" ignores anything after it.
bool parse_command_line(std::span<const std::string> args, CommandLine& cl) {
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] != '-') {
      if (!arg.empty()) cl.job_name = arg;
      continue;
    }
    if (arg.size() < 2) return false;
    const char letter = to_lower(arg[1]);
    if (letter == 's') {
      cl.option_s_flag = 1;
      continue;
    }
    if (std::string_view("abcgmt").find(letter) == std::string_view::npos) return false;
    const std::optional<std::int64_t> value = read_option_value(arg);
    if (!value) return false;
    const std::int64_t n = *value;
    switch (letter) {
      case 'a':
        if (n <= 0) return false;
        // -a counts in hundreds of words: -a500 asks for 50000 and keeps the larger of that and
        // the current length.
        cl.a_length = std::max(100 * n, cl.a_length);
        break;
      case 'b':
        if (n <= 0) return false;
        // Both sizes grow with n, so repeats keep the largest n and every size it sets.
        cl.b_option = std::max<Word>(cl.b_option, n);
        // Here -b9000 gives 72000 derivative rows, while any -b up to 1250 gives the floor of
        // 10000.
        cl.deriv_rows_length = std::max<Word>(8 * cl.b_option, 10000);
        // The division is integer division: -b9000 gives 4500 * 9006 = 40527000 words, -b3 gives 1
        // * 9 = 9, and -b1 gives 0, so the default stays.
        cl.b_length = std::max((n / 2) * (n + 6), cl.b_length);
        break;
      case 'c':
        // For -c, -g, -m and -t the last value given wins, unlike -a and -b.
        if (n <= 0 || n % 8 != 0) return false;
        cl.refl_block_length = n;
        break;
      case 'g':
        if (n < 2) return false;
        cl.refl_group_count = static_cast<int>(n);
        break;
      case 'm':
        if (n <= 0) return false;
        cl.refl_group_current = static_cast<int>(n);
        break;
      case 't':
        if (n <= 0 || n > kMaxThreadCount) return false;
        cl.thread_count = static_cast<int>(n);
        break;
      default:
        return false;
    }
  }
  return true;
}

// With neither -g nor -m both values are 0 and pass; a -m without a -g fails, since -m is at least
// 1.
bool group_options_consistent(const CommandLine& cl) { return cl.refl_group_current <= cl.refl_group_count; }

std::string option_summary(const CommandLine& cl) {
  // The sizes are divided back into option units, so the shown -b comes from the derivative rows:
  // -b1000 leaves 10000 rows and shows as -b1250.
  std::string line = format_line("(A,1X,7(A,I8))", cl.job_name + " ", "$-a", cl.a_length / 100, "$-b",
                                 cl.deriv_rows_length / 8, "$-c", cl.refl_block_length, "$-g",
                                 cl.refl_group_count, "$-m", cl.refl_group_current, "$-t", cl.thread_count);
  if (line.size() > kSqueezeLength) {
    // A long job name: squeeze the tail that holds the options and keep the name whole.
    const std::string tail = line.substr(cl.job_name.size());
    std::string squeezed = tail;
    squeeze_text(squeezed);
    std::string name = cl.job_name;
    // Blanks and control characters are dropped from the name, because the tail keeps the blank
    // that separates the name from the options.
    std::erase_if(name, [](char ch) { return static_cast<unsigned char>(ch) <= 32; });
    return name + trim_right(squeezed);
  }
  squeeze_text(line);
  return trim_right(line);
}

std::vector<std::string> help_lines(const CommandLine& cl) {
  return {
      " Command line parameters: " + option_summary(cl),
      "",
      " -a sets the approximate maximum number of atoms including hydrogens.",
      " -b sets the maximum number of full-matrix parameters (not used by CGLS).",
      " For example -b9000 allows refinement of 1000 anisotropic atoms or 3000",
      " with BLOC 1. For a 32-bit version, -b times the square root of the",
      " number of threads should not exceed about 65500. -c sets the reflection",
      " buffer size. This depends on the CPU cache size but will rarely",
      " need changing.",
      "",
      " -g sets the number of reflection groups used for calculating R_complete,",
      " This must be greater than 1 but not greater than the total number of",
      " reflections for refinement. -m sets the current reflection group number.",
      " This may not be less than 1 nor greater than the number set by -g. These",
      " command line flags override other ways of defining free-R reflections.",
      " The -m value is also used as a seed for the WIGL pseudo-random shifts.",
      "",
      " -t sets the number of threads, otherwise it is set to the apparent",
      " number of CPUs. For optimal performance on hyperthreading systems,",
      " -t should be set to a little more than half the number of CPUs;",
      " e.g. -t4 or -t5 for an Intel i7 processor.",
  };
}

std::string out_of_memory_message(const CommandLine& cl) {
  std::vector<std::string_view> settings;
  if (cl.a_length > kDefaultALength) settings.push_back("-a");
  if (cl.b_length > kDefaultBLength || cl.deriv_rows_length > kDefaultDerivRowsLength) settings.push_back("-b");
  if (cl.refl_block_length > kDefaultReflBlockLength) settings.push_back("-c");
  // -t is named whenever more than one thread runs, because B holds a column per thread.
  if (cl.thread_count > 1) settings.push_back("-t");
  std::string text(kMsgOutOfMemory);
  for (std::size_t k = 0; k < settings.size(); ++k) {
    // Three settings join as " - REDUCE -a, -b OR -t SETTING", and a single one as " - REDUCE -a
    // SETTING".
    text += k == 0 ? " - REDUCE " : (k + 1 == settings.size() ? " OR " : ", ");
    text += settings[k];
  }
  // With nothing raised and one thread, the message is the bare out-of-memory text.
  if (!settings.empty()) text += " SETTING";
  return text;
}

}  // namespace kramol
