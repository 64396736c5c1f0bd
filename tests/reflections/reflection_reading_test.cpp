// Reflection records of every HKLF code: fixed columns, scaling and sigma floors, batches and
// test-set signs, the terminating record and the CIF lines after it, the condensed stream with its
// checksum, and the wrong-format echo.
#include "reflections/reflection_reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

constexpr float kLambda0 = 0.71073f;

// A record laid out as (3I4,2F8.0,I4,F8.4).
std::string rec(int h, int k, int l, const char* intensity, const char* sigma, int batch, const char* lambda = "") {
  // Each record is always 40 columns wide: h, k and l in columns 1-12, Fo2 in 13-20, sigma in
  // 21-28, the batch in 29-32 and the wavelength in 33-40. An empty lambda leaves columns 33-40
  // blank. A number wider than its field widens the line because snprintf does not cut it.
  char line[64];
  std::snprintf(line, sizeof line, "%4d%4d%4d%8s%8s%4d%8s", h, k, l, intensity, sigma, batch, lambda);
  return line;
}

// The records of the tests of a last line without its line end: a first record with its batch
// (and, for code 2, its wavelength), then the last record, which they cut.
std::string first_record(const char* lambda = "") { return rec(1, 0, 0, "5.", "1.", 1, lambda) + "\n"; }
// The substr offsets in the tests count on these column bounds. For example, substr(0, 6) stops
// inside k, substr(0, 28) stops right after sigma, and substr(0, 32) stops right after the batch.
std::string last_record(int batch = 3, const char* lambda = "") { return rec(2, -1, 3, "6.92794", "1.95137", batch, lambda); }
// Eight columns, right-justified, so it fills columns 33-40 as the wavelength of a code 2 record.
constexpr const char* kLaueWavelength = "  0.7107";

// Puts a backslash before each regex special character ("$&" is the whole match). The literal
// messages, with their asterisks and dots, then match only themselves in EXPECT_EXIT.
std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

class RecordReading : public ::testing::Test {
 protected:
  void SetUp() override {
    // Closes units left open by an earlier test, so each test starts with only the listing and the
    // file it writes.
    units().close_all();
    run_state = RunState{};
    // Sends console output to stderr, which is what the EXPECT_EXIT patterns are matched against.
    units().set_console([](std::string_view s) { std::cerr << s; });
    units().create(kUnitLst, (dir_ / "job.lst").string());
    run_state.unit_lst = kUnitLst;
    A_.allocate(kParamBlockWithIdentity);
    // The work array carries the same wavelength as settings(), so records without their own
    // wavelength come back with kLambda0.
    A_.real(kWavelength) = kLambda0;
  }
  void TearDown() override {
    units().close_all();
    units().reset_console();
  }

  // Writes the text as the reflection file and reads it with the given settings. It returns every
  // observation the callback receives, in order. The RecordsRead result is kept in read_, so tests
  // can check its terminated flag and record count.
  std::vector<Observation> read(const std::string& text, const ReadingSettings& s) {
    testing::write_file(dir_ / "job.hkl", text);
    // The hkl unit is closed and reopened on each call because the case loops call read() many
    // times on the same unit.
    units().close(kUnitHkl);
    units().open_existing(kUnitHkl, (dir_ / "job.hkl").string());
    std::vector<Observation> out;
    read_ = read_reflection_records(kUnitHkl, s, A_, [&out](const Observation& o) { out.push_back(o); });
    // Flushes the listing so that listing() sees what the reader wrote.
    units().flush(kUnitLst);
    return out;
  }
  // Only the code and wavelength are set; scale, sigma multiplier, ls_nrf and basf_count keep
  // their defaults unless a test overrides them.
  static ReadingSettings settings(int code) {
    ReadingSettings s;
    s.code = code;
    s.wavelength = kLambda0;
    return s;
  }
  std::string listing() const { return testing::read_file(dir_ / "job.lst"); }

  testing::ScratchDir dir_;
  WorkArray A_;
  RecordsRead read_;
};

// Inputs are the code, the line and scale/sigma_mult/ls_nrf; the rest is the single observation
// expected back.
struct RecordCase {
  const char* what;
  int code;
  std::string line;
  float scale, sigma_mult, ls_nrf;
  int h, k, l;
  float fo2, sigma;
  int batch;
  float lambda, sign;
};

// Worked cases: scale 2 on Fo2 100 gives 200, and sigma |-5| × 2 × 1.5 gives 15. Code 3 turns F =
// 10, sigma 1 into Fo2 100 and sigma 20. The wavelength "    5000" takes four implied decimals and
// becomes 0.5. Batch -4 gives sign -1 only with ls_nrf -1; with -3 it keeps sign 1.
TEST_F(RecordReading, each_code_gives_fo2_sigma_batch_and_wavelength_on_the_common_scale) {
  const RecordCase cases[] = {
      {"code 4 as read", 4, rec(1, -2, 3, "100.00", "5.00", 2), 1, 1, 0, 1, -2, 3, 100, 5, 2, kLambda0, 1},
      {"code 4 scaled", 4, rec(1, 2, 3, "100.00", "-5.00", 1), 2, 1.5f, 0, 1, 2, 3, 200, 15, 1, kLambda0, 1},
      {"code 4 sigma 0 becomes 0.1", 4, rec(1, 2, 3, "7.0", "0.0", 1), 1, 1, 0, 1, 2, 3, 7, 0.1f, 1, kLambda0, 1},
      {"code 4 no decimal point", 4, rec(1, 2, 3, "1234", "56", 1), 1, 1, 0, 1, 2, 3, 1234, 56, 1, kLambda0, 1},
      {"code 4 batch 0 becomes 1", 4, rec(1, 2, 3, "1.", "1.", 0), 1, 1, 0, 1, 2, 3, 1, 1, 1, kLambda0, 1},
      {"code 4 ignores columns 33-40", 4, rec(1, 2, 3, "1.", "1.", 3, "  0.5000"), 1, 1, 0, 1, 2, 3, 1, 1, 3, kLambda0,
       1},
      {"code 4 test-set batch", 4, rec(1, 2, 3, "9.", "1.", -4), 1, 1, -1, 1, 2, 3, 9, 1, 4, kLambda0, -1},
      {"negative batch without nrf -1", 4, rec(1, 2, 3, "9.", "1.", -4), 1, 1, -3, 1, 2, 3, 9, 1, 4, kLambda0, 1},
      {"code 3 from F", 3, rec(1, 2, 3, "10.0", "1.0", 1), 1, 1, 0, 1, 2, 3, 100, 20, 1, kLambda0, 1},
      {"code 3 F and sigma 0", 3, rec(1, 2, 3, "0.0", "0.0", 1), 1, 1, 0, 1, 2, 3, 0, 0.0002f, 1, kLambda0, 1},
      {"code 2 wavelength of the record", 2, rec(1, 2, 3, "5.", "1.", 1, "  0.5000"), 1, 1, 0, 1, 2, 3, 5, 1, 1, 0.5f,
       1},
      {"code 2 wavelength with implied decimals", 2, rec(1, 2, 3, "5.", "1.", 1, "    5000"), 1, 1, 0, 1, 2, 3, 5, 1,
       1, 0.5f, 1},
      {"code 5 keeps the signed component", 5, rec(1, 2, 3, "5.", "1.", -2), 1, 1, -1, 1, 2, 3, 5, 1, -2, kLambda0, 1},
      {"code 6 component 0 becomes 1", 6, rec(1, 2, 3, "5.", "1.", 0), 1, 1, 0, 1, 2, 3, 5, 1, 1, kLambda0, 1},
      {"tab read as a blank", 4, "   1   2   3    5.0\t   1.0   1", 1, 1, 0, 1, 2, 3, 5, 1, 1, kLambda0, 1},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReadingSettings s = settings(c.code);
    s.scale = c.scale;
    s.sigma_mult = c.sigma_mult;
    s.ls_nrf = c.ls_nrf;
    // The line end is added so the record is complete and none of the cut-record rules apply.
    const auto obs = read(c.line + "\n", s);
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].h, c.h);
    EXPECT_EQ(obs[0].k, c.k);
    EXPECT_EQ(obs[0].l, c.l);
    EXPECT_FLOAT_EQ(obs[0].fo2, c.fo2);
    EXPECT_FLOAT_EQ(obs[0].sigma, c.sigma);
    EXPECT_EQ(obs[0].batch, c.batch);
    EXPECT_FLOAT_EQ(obs[0].lambda, c.lambda);
    EXPECT_EQ(obs[0].sign, c.sign);
  }
}

// The code 5 component |-3| = 3 is larger than the starting twin_n of 2.01, so twin_n ends at 3.
// The later component 1 does not lower it.
TEST_F(RecordReading, code_5_raises_twin_n_to_the_largest_component) {
  A_.real(kTwinN) = 2.01f;
  const auto obs = read(rec(1, 2, 3, "5.", "1.", -3) + "\n" + rec(1, 2, 3, "5.", "1.", 1) + "\n", settings(5));
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_FLOAT_EQ(A_.real(kTwinN), 3.0f);
}

// After the blank line, the second record is no longer data: it and the following lines are stored
// padded or cut to 128 columns. The 200-character line keeps its first 128.
TEST_F(RecordReading, blank_line_ends_the_data_and_the_rest_becomes_cif_lines) {
  const std::string cif_long(200, 'x');
  const auto obs = read(rec(1, 0, 0, "5.", "1.", 1) + "\n\n" + rec(2, 0, 0, "5.", "1.", 1) + "\n_a 1\n" + cif_long + "\n",
                        settings(4));
  EXPECT_EQ(obs.size(), 1u);
  const auto& cif = run_state.supplied_cif_lines;
  ASSERT_EQ(cif.size(), 3u);
  std::string first = rec(2, 0, 0, "5.", "1.", 1);
  // Pads to 128 blanks because each stored CIF line has exactly that width.
  first.resize(128, ' ');
  EXPECT_EQ(cif[0], first);
  EXPECT_EQ(cif[1].size(), 128u);
  EXPECT_EQ(cif[1].substr(0, 4), "_a 1");
  EXPECT_EQ(cif[2], std::string(128, 'x'));
}

TEST_F(RecordReading, only_the_first_999_cif_lines_are_kept) {
  std::string text = rec(1, 0, 0, "5.", "1.", 1) + "\n   0   0   0\n";
  for (int i = 1; i <= 1000; ++i) text += "_line " + std::to_string(i) + "\n";
  read(text, settings(4));
  ASSERT_EQ(run_state.supplied_cif_lines.size(), 999u);
  EXPECT_EQ(run_state.supplied_cif_lines.back().substr(0, 9), "_line 999");
}

TEST_F(RecordReading, end_of_file_ends_the_data_without_cif_lines) {
  // The second record has no line end and is complete. Both are read, and read_.records counts
  // them.
  const auto obs = read(rec(1, 0, 0, "5.", "1.", 1) + "\n" + rec(2, 0, 0, "6.", "1.", 1), settings(4));
  EXPECT_EQ(obs.size(), 2u);
  EXPECT_TRUE(run_state.supplied_cif_lines.empty());
  EXPECT_EQ(read_.records, 2);
}

// A file that stops inside its last line (cut short, or still being written): the record is refused
// with its number when the cut leaves a field in part or leaves out one that the file's records
// give (the batch of a file with batches, the wavelength of code 2). A complete record, with or
// without its line end, and the blanks before a record's first digit end the data without their
// terminating record.
TEST_F(RecordReading, a_last_line_without_its_line_end_is_refused_when_its_fields_are_cut) {
  const std::string with_batch = first_record();
  // A 28-column record with no batch field, so the file gives no batches.
  const std::string without_batch = "   1   0   0      5.      1.\n";
  const std::string last = last_record();
  // Cut after the "1" of batch 12: the batch number is left in part.
  const std::string last_batch_12 = last_record(12);
  const std::string laue = first_record(kLaueWavelength);
  const std::string last_laue = last_record(3, kLaueWavelength);
  struct Case {
    const char* what;
    int code;
    std::string text;
    bool refused;
    std::size_t reflections;
    bool terminated;
  };
  // Each text has one complete first record, so a cut record is always record 2. "reflections"
  // counts what is read before the data end; "terminated" tells whether a terminating record or
  // line ended them.
  const Case cases[] = {
      {"inside k", 4, with_batch + last.substr(0, 6), true, 0, false},
      {"after l", 4, with_batch + last.substr(0, 12), true, 0, false},
      {"inside Fo2", 4, with_batch + last.substr(0, 16), true, 0, false},
      {"after Fo2", 4, with_batch + last.substr(0, 20), true, 0, false},
      {"inside sigma", 4, with_batch + last.substr(0, 24), true, 0, false},
      {"after sigma of a file with batches", 4, with_batch + last.substr(0, 28), true, 0, false},
      {"inside the batch", 4, with_batch + last.substr(0, 30), true, 0, false},
      {"inside the batch of a file without batches", 4, without_batch + last_batch_12.substr(0, 31), true, 0, false},
      {"inside the component of code 5", 5, with_batch + last.substr(0, 31), true, 0, false},
      {"before the wavelength of code 2", 2, laue + last_laue.substr(0, 32), true, 0, false},
      {"inside the wavelength of code 2", 2, laue + last_laue.substr(0, 38), true, 0, false},
      {"after sigma of a file without batches", 4, without_batch + last.substr(0, 28), false, 2, false},
      {"whole record without its line end", 4, with_batch + last, false, 2, false},
      {"whole code 2 record without its line end", 2, laue + last_laue, false, 2, false},
      {"whole record with its line end", 4, with_batch + last + "\n", false, 2, false},
      {"blanks before the first digit", 4, with_batch + "  ", false, 1, false},
      {"terminating record without its line end", 4, with_batch + "   0   0   0", false, 1, true},
      {"terminating record cut inside", 4, with_batch + "   0   0", false, 1, true},
      {"blank terminating line", 4, with_batch + "\n" + last.substr(0, 16), false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) {
      // The refused record is number 2, printed right-aligned in eight columns.
      EXPECT_EXIT(read(c.text, settings(c.code)), ::testing::ExitedWithCode(1),
                  regex_escape(" ** REFLECTION       2  HAS WRONG FORMAT **"));
      continue;
    }
    const auto obs = read(c.text, settings(c.code));
    EXPECT_EQ(read_.terminated, c.terminated);
    ASSERT_EQ(obs.size(), c.reflections);
    // Only when the cut record was accepted do its Fo2 and sigma come from last_record.
    if (c.reflections == 2) {
      EXPECT_FLOAT_EQ(obs[1].fo2, 6.92794f);
      EXPECT_FLOAT_EQ(obs[1].sigma, 1.95137f);
    }
  }
}

// Blanks, a tab or an end-of-file byte after the last record of a file without its line end: after
// a complete record they are an empty field and the data end there; after a record that stops
// inside a number, or before a field the file's records give, the record stays cut short.
TEST_F(RecordReading, blanks_after_a_complete_last_record_end_the_data) {
  // Records without batches, with blanks after each as some writers leave them.
  const std::string without_batch = "   1   0   0      5.      1.  \n";
  const std::string with_batch = first_record();
  const std::string last = last_record();
  const std::string laue = first_record(kLaueWavelength);
  const std::string last_laue = last_record(3, kLaueWavelength);
  struct Cut {
    const char* what;
    int code;
    std::string text;  // the file before the ending
    bool refused;
  };
  // "first record of its file" has no earlier record showing that batches are given, so a record
  // stopping after sigma is accepted.
  const Cut cuts[] = {
      {"after sigma of a file without batches", 4, without_batch + last.substr(0, 28), false},
      {"after sigma, first record of its file", 4, last.substr(0, 28), false},
      {"after sigma of a file with batches", 4, with_batch + last.substr(0, 28), true},
      {"inside sigma", 4, without_batch + last.substr(0, 24), true},
      {"after Fo2", 4, without_batch + last.substr(0, 20), true},
      {"after sigma of code 2", 2, laue + last_laue.substr(0, 28), true},
      {"inside the wavelength of code 2", 2, laue + last_laue.substr(0, 35), true},
  };
  struct Ending {
    const char* what;
    const char* text;
  };
  // "\x1a" is the end-of-file byte named above; each ending is tried after every cut.
  const Ending endings[] = {{"one blank", " "},           {"two blanks", "  "},
                            {"three blanks", "   "},      {"a tab", "\t"},
                            {"an end-of-file byte", "\x1a"}, {"blanks and an end-of-file byte", "  \x1a"}};
  for (const Cut& c : cuts) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(c.what) + ", then " + e.what);
      const std::string text = c.text + e.text;
      if (c.refused) {
        EXPECT_EXIT(read(text, settings(c.code)), ::testing::ExitedWithCode(1),
                    regex_escape(" ** REFLECTION       2  HAS WRONG FORMAT **"));
        continue;
      }
      const auto obs = read(text, settings(c.code));
      EXPECT_FALSE(read_.terminated);
      // Expects one observation per line end in the text before the ending, plus the cut last
      // record.
      ASSERT_EQ(obs.size(), static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n') + 1));
      EXPECT_EQ(obs.back().h, 2);
      EXPECT_EQ(obs.back().k, -1);
      EXPECT_EQ(obs.back().l, 3);
      EXPECT_FLOAT_EQ(obs.back().fo2, 6.92794f);
      EXPECT_FLOAT_EQ(obs.back().sigma, 1.95137f);
      // The accepted last records stop after sigma, so the batch they get is 1, not the 3 of
      // last_record.
      EXPECT_EQ(obs.back().batch, 1);
    }
  }
}

// The echo a wrong record gets on the console, and the message.
std::string echo_pattern(const std::string& ruler, const std::string& echoed, int record) {
  char message[40];
  // "REFLECTION", eight columns of number and the text come to 36 characters, so the 40-byte
  // buffer holds the message in full.
  std::snprintf(message, sizeof message, "REFLECTION%8d  HAS WRONG FORMAT", record);
  return regex_escape("\n" + ruler + "\n >>" + echoed + "<< ??\n") + ".*" + regex_escape(std::string(" ** ") + message + " **");
}

TEST_F(RecordReading, wrong_records_stop_with_their_number_and_echo) {
  // 35 characters, as long as the " >>" prefix plus a 32-column echo. Code 2 echoes 40 columns
  // under the full ruler.
  const std::string ruler32(kRecordRuler.substr(0, 35));
  const std::string ruler40(kRecordRuler);
  struct Case {
    const char* what;
    int code;
    int basf;
    std::string bad;
    std::string ruler;
    std::string echoed;
  };
  const std::string left = "1   2   3       5.00    1.00   1";
  // With basf_count 0 (single component), component 0 is refused for code 5. With basf_count 1,
  // components up to 2 are allowed, so 3 is refused.
  const std::string zero = rec(1, 2, 3, "5.", "1.", 0), three = rec(1, 2, 3, "5.", "1.", 3);
  const Case cases[] = {
      {"left-justified indices", 4, 0, left, ruler32, left},
      {"letters in a number", 4, 0, "   1   2   3    5.x0    1.00   1", ruler32, "   1   2   3    5.x0    1.00   1"},
      {"echo cut at column 32", 4, 0, "   1   2   3   5.00x    1.00   1  extra", ruler32,
       "   1   2   3   5.00x    1.00   1"},
      {"code 2 echoes 40 columns", 2, 0, "   1   2   3   5.00x    1.00   1  0.7107", ruler40,
       "   1   2   3   5.00x    1.00   1  0.7107"},
      {"code 5 component 0", 5, 0, zero, ruler32, zero.substr(0, 32)},
      {"code 5 component beyond BASF + 1", 5, 1, three, ruler32, three.substr(0, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadingSettings s = settings(c.code);
    s.basf_count = c.basf;
    // The first record carries a wavelength so it is also valid for code 2, which makes the bad
    // line always record 2.
    const std::string text = rec(1, 0, 0, "5.", "1.", 1, "  0.7107") + "\n" + c.bad + "\n";
    EXPECT_EXIT(read(text, s), ::testing::ExitedWithCode(1), echo_pattern(c.ruler, c.echoed, 2));
  }
}

TEST_F(RecordReading, missing_wavelength_and_batch_beyond_basf_are_fatal) {
  EXPECT_EXIT(read(rec(1, 2, 3, "5.", "1.", 1) + "\n", settings(2)), ::testing::ExitedWithCode(1),
              regex_escape(" ** " + std::string(kMsgLaueWavelength) + " **"));
  // One BASF value allows batch magnitudes up to 2, so batch -3 is refused with the echo of its
  // first 32 columns.
  ReadingSettings s = settings(4);
  s.basf_count = 1;
  const std::string line = rec(1, 2, 3, "5.", "1.", -3);
  EXPECT_EXIT(read(line + "\n", s), ::testing::ExitedWithCode(1),
              regex_escape(" >>" + line.substr(0, 32) + "<< ??") + ".*" + regex_escape(" ** " + std::string(kMsgBatchBeyondBasf) + " **"));
  // Batch 2 with one BASF value is the second component: accepted.
  EXPECT_EQ(read(rec(1, 2, 3, "5.", "1.", 2) + "\n", s).size(), 1u);
}

// The condensed form, written from the decoder's rules: P = 10000 l + 100 k + h, index steps of
// 100 v (0 < v < 1000) and |v| (v < 0), then a reflection token that adds 1 and carries the
// variance code 5 10 (m1 = 10), and the amplitude 123 (exponent code 4).
struct Condensed {
  std::vector<int> tokens;
  float start = 0.0f;
  // Emits index steps so that adding the reflection token's 1 lands exactly on the target. For
  // example, from 99 (-1 1 0) to 3 -2 1: target 9803, rest 9803 - 99 - 1 = 9703. That gives token
  // 97 (adds 9700), then token -3.
  void reflection(int h, int k, int l, float& packed) {
    const int target = 10000 * l + 100 * k + h;
    int rest = target - static_cast<int>(packed) - 1;
    while (rest >= 100) {
      // Steps are capped at 999 so every token fits the I4 field and keeps v below 1000.
      const int t = std::min(999, rest / 100);
      tokens.push_back(t);
      rest -= 100 * t;
    }
    while (rest > 0) {
      const int t = std::min(999, rest);
      tokens.push_back(-t);
      rest -= t;
    }
    tokens.push_back(1510);
    tokens.push_back(4123);
    // The next reflection's steps are counted from this one's packed index.
    packed = static_cast<float>(target);
  }
  // Lines of twenty I4 fields; the terminating 0, then `checksum` (computed when `good`).
  std::string text(bool with_checksum, int checksum_offset = 0) const {
    std::vector<int> all = tokens;
    // The terminating 0 is part of the weighted sum, though it adds nothing to it.
    all.push_back(0);
    int c = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const int q = static_cast<int>(i / 20) % 99 + 1;
      // The sum is reduced modulo 10000 at each step, the same rule condensed_checksum is tested
      // against below.
      c = static_cast<int>((c + static_cast<long>(q) * all[i]) % 10000);
    }
    // Without a checksum, the token after the terminator is 0. The reader then ends quietly,
    // without printing a checksum line.
    all.push_back(with_checksum ? c + checksum_offset : 0);
    std::string out;
    for (std::size_t i = 0; i < all.size(); ++i) {
      char field[8];
      std::snprintf(field, sizeof field, "%4d", all[i]);
      out += field;
      // Starts a new line after every twentieth field, as the weights in the checksum assume.
      if (i % 20 == 19) out += "\n";
    }
    return out + "\n";
  }
};

// advance_condensed_index adds 100 v for a positive step and |v| for a negative one.
// condensed_checksum gives 9990 + 3·7 = 10011, which becomes 11. A negative sum keeps its sign: 10
// + 2·(-20) = -30.
TEST(CondensedFormat, packed_index_unpacks_to_h_k_l) {
  struct Case {
    float packed;
    int h, k, l;
  } const cases[] = {{1, 1, 0, 0}, {99, -1, 1, 0}, {9803, 3, -2, 1}, {-50, -50, 1, 0}, {250347, 47, 3, 25}};
  for (const Case& c : cases) {
    const CondensedIndices i = unpack_condensed_index(c.packed);
    EXPECT_EQ(i.h, c.h) << c.packed;
    EXPECT_EQ(i.k, c.k) << c.packed;
    EXPECT_EQ(i.l, c.l) << c.packed;
  }
  EXPECT_FLOAT_EQ(advance_condensed_index(5.0f, 3), 305.0f);
  EXPECT_FLOAT_EQ(advance_condensed_index(5.0f, -7), 12.0f);
  EXPECT_FLOAT_EQ(advance_condensed_index(-500.0f, 2), -300.0f);
  float f = 0, c = 0;
  condensed_amplitude(1510, 4123, f, c);
  EXPECT_FLOAT_EQ(f, 123.0f);
  EXPECT_FLOAT_EQ(c, 0.123f);  // max(0.001 F, 1/m1) = 0.123
  condensed_amplitude(1400, 2450, f, c);  // m1 = 0: c = 100 F
  EXPECT_FLOAT_EQ(f, 4.5f);
  EXPECT_FLOAT_EQ(c, 450.0f);
  EXPECT_EQ(condensed_checksum(9990, 3, 7), 11);
  EXPECT_EQ(condensed_checksum(10, 2, -20), -30);
}

// Six reflections cover positive and negative steps and index changes in h, k and l. A sigma
// multiplier of 2 shows up in the expected sigma of the first observation.
TEST_F(RecordReading, condensed_stream_decodes_with_its_checksum) {
  Condensed s;
  float packed = 0.0f;
  const int want[][3] = {{1, 0, 0}, {2, 0, 0}, {-1, 1, 0}, {3, -2, 1}, {5, 4, 12}, {-7, 0, 13}};
  for (const auto& r : want) s.reflection(r[0], r[1], r[2], packed);
  ReadingSettings set = settings(1);
  set.sigma_mult = 2.0f;
  const auto obs = read(s.text(true), set);
  ASSERT_EQ(obs.size(), std::size(want));
  for (std::size_t i = 0; i < obs.size(); ++i) {
    EXPECT_EQ(obs[i].h, want[i][0]);
    EXPECT_EQ(obs[i].k, want[i][1]);
    EXPECT_EQ(obs[i].l, want[i][2]);
  }
  EXPECT_FLOAT_EQ(obs[0].fo2, 123.0f * 123.0f);
  EXPECT_NEAR(obs[0].sigma, 2.0 * 123.0 * std::sqrt(0.123) * 2.0, 1e-3);
  EXPECT_EQ(obs[0].batch, 1);
  EXPECT_FLOAT_EQ(obs[0].lambda, kLambda0);
  // Checks the listing line the reader prints when the checksum matches.
  EXPECT_NE(listing().find("\n Checksum O.K.\n"), std::string::npos);
  EXPECT_TRUE(run_state.supplied_cif_lines.empty());
}

TEST_F(RecordReading, condensed_stream_without_checksum_ends_silently) {
  Condensed s;
  float packed = 0.0f;
  s.reflection(1, 0, 0, packed);
  EXPECT_EQ(read(s.text(false), settings(1)).size(), 1u);
  EXPECT_EQ(listing().find("Checksum"), std::string::npos);
}

TEST_F(RecordReading, condensed_stream_with_bad_checksum_or_cut_short_is_fatal) {
  Condensed s;
  float packed = 0.0f;
  s.reflection(1, 0, 0, packed);
  s.reflection(4, 3, 2, packed);
  const std::string bad = regex_escape(" ** " + std::string(kMsgBadCondensedData) + " **");
  // An offset of 1 makes the stored checksum differ from the computed one.
  EXPECT_EXIT(read(s.text(true, 1), settings(1)), ::testing::ExitedWithCode(1), bad);
  std::string steps;
  // Twenty steps of 1 make one full line with no terminating 0, so the stream ends before its end.
  for (int i = 0; i < 20; ++i) steps += "   1";
  EXPECT_EXIT(read(steps + "\n", settings(1)), ::testing::ExitedWithCode(1), bad);  // cut before its end
  // A letter inside a condensed field is refused as a wrong record, here record 1.
  EXPECT_EXIT(read("   1   0  x0\n", settings(1)), ::testing::ExitedWithCode(1), "REFLECTION       1  HAS WRONG FORMAT");
}

}  // namespace
}  // namespace kramol
