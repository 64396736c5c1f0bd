// Name references: interning and normalisation of six-character texts, bucket bounds, decoding
// of unknown references, integer texts, residue designators, PART prefixes and the table limit.
#include "core/name_references.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

// Text of the blank entry, reference 1.
const std::string kBlank(6, ' ');

// Each test starts and ends with an empty table. There, entry 1 is the blank text and entry 2 is
// "0", so the first new text gets reference 3.
class NameRef : public ::testing::Test {
 protected:
  void SetUp() override { run_state.string_references.reset(); }
  void TearDown() override { run_state.string_references.reset(); }

  static float ref(std::string_view text) {
    return intern_name(text);
  }
  static std::int64_t count() { return run_state.string_references.count; }
  // lo and hi take a 1-based bucket number.
  static std::int64_t lo(int bucket) { return run_state.string_references.bucket_lo[static_cast<std::size_t>(bucket - 1)]; }
  static std::int64_t hi(int bucket) { return run_state.string_references.bucket_hi[static_cast<std::size_t>(bucket - 1)]; }
};

TEST_F(NameRef, same_text_gives_same_reference_and_one_new_entry) {
  const float c1 = ref("C1");
  EXPECT_EQ(c1, 3.0f);
  // Trailing blanks do not make a new text, so the count stays at 3.
  EXPECT_EQ(ref("C1    "), c1);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(ref("C2"), 4.0f);
  EXPECT_EQ(ref("C1"), c1);
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(reference_text(c1), "C1    ");
}

TEST_F(NameRef, texts_are_normalised_before_lookup) {
  struct Case {
    const char* text;
    const char* stored;
  };
  // Leading zeros and inner blanks are dropped, both before a number and after a colon. An
  // all-zero number after a colon leaves only the prefix, as "B:000" shows.
  const Case cases[] = {
      {"007", "7     "},    {"0 7", "7     "},  {" C1", "C1    "},   {"B:012", "B:12  "},
      {"0:05", "0:5   "},   {"B: 0 1", "B:1   "}, {"B:000", "B:    "}, {"O1", "O1    "},
      {"C1234567", "C12345"},  // cut to six characters
  };
  for (const Case& c : cases) EXPECT_EQ(reference_text(ref(c.text)), c.stored) << c.text;
  EXPECT_EQ(ref("007"), ref("7"));
  // A lone zero is the blank entry; entry 2 ("0") is never the answer of a lookup.
  for (const char* zero : {"0", "00", "000000", "      ", ""}) EXPECT_EQ(ref(zero), 1.0f) << '"' << zero << '"';
  EXPECT_EQ(reference_text(2.0f), "0     ");
}

// A colon text goes into the bucket numbered by the code of its first character (65 for 'A'), and
// other texts go into bucket 1. A bucket keeps only its lowest and highest entry, so buckets
// overlap: after A:1, C1 and A:2 at 3, 4 and 5, bucket 'A' spans 3 to 5 and bucket 1 spans 1 to 4.
TEST_F(NameRef, colon_texts_fill_the_bucket_of_their_first_character) {
  const int bucket_a = 'A';
  EXPECT_EQ(ref("A:1"), 3.0f);
  EXPECT_EQ(ref("C1"), 4.0f);
  EXPECT_EQ(ref("A:2"), 5.0f);
  EXPECT_EQ(lo(bucket_a), 3);
  EXPECT_EQ(hi(bucket_a), 5);
  EXPECT_EQ(lo(1), 1);
  EXPECT_EQ(hi(1), 4);
  // An unused bucket has lo above the table limit and hi 0, which is an empty range.
  EXPECT_EQ(lo('B'), kMaxStringReferences + 1);
  EXPECT_EQ(hi('B'), 0);
  // A:01 normalises to A:1 and is found in bucket 'A' without a new entry.
  EXPECT_EQ(ref("A:01"), 3.0f);
  EXPECT_EQ(count(), 5);
}

// Byte 0xC3 (195) and NUL (0) lie outside 1 to 128 and land in bucket 1. Byte 0x80 counts as 128
// even where char is signed.
TEST_F(NameRef, colon_texts_beginning_outside_codes_1_to_128_share_bucket_1) {
  const auto before_lo = run_state.string_references.bucket_lo;
  const std::string high_byte = std::string(1, static_cast<char>(0xC3)) + ":1";
  const std::string nul = std::string(1, '\0') + ":1";
  const std::string code_128 = std::string(1, static_cast<char>(0x80)) + ":1";
  const float h = ref(high_byte);
  const float n = ref(nul);
  const float c = ref(code_128);
  EXPECT_EQ(h, 3.0f);
  EXPECT_EQ(n, 4.0f);
  EXPECT_EQ(c, 5.0f);
  EXPECT_EQ(ref(high_byte), h);
  EXPECT_EQ(ref(nul), n);
  EXPECT_EQ(hi(1), 4);
  EXPECT_EQ(lo(128), 5);  // code 128 is the last bucket
  // Buckets 2 to 127 keep the bounds they had after the reset.
  for (int b = 2; b < 128; ++b) EXPECT_EQ(lo(b), before_lo[static_cast<std::size_t>(b - 1)]) << b;
}

TEST_F(NameRef, a_reset_table_forgets_earlier_texts) {
  EXPECT_EQ(ref("C1"), 3.0f);
  EXPECT_EQ(ref("A:7"), 4.0f);
  run_state.string_references.reset();
  EXPECT_EQ(ref("N1"), 3.0f);
  EXPECT_EQ(ref("C1"), 4.0f);
  EXPECT_EQ(ref("A:7"), 5.0f);
  EXPECT_EQ(reference_text(3.0f), "N1    ");
}

TEST_F(NameRef, unknown_references_decode_to_question_mark_and_number) {
  ref("C1");
  ref("C2");  // count 4
  struct Case {
    float reference;
    const char* text;
  };
  // A reference is first rounded to the nearest entry: 2.5 gives 3 (C1), 4.49 gives 4 (C2), and
  // 1.4 gives the blank entry 1. A number outside 1 to count (here 4) prints as ? followed by the
  // number in five columns. One too wide for five columns, 1e30 or NaN prints as ?*****.
  const Case cases[] = {
      {0.0f, "?    0"},   {5.0f, "?    5"},   {-3.0f, "?   -3"},     {123456.0f, "?*****"},
      {1.4f, kBlank.c_str()}, {2.5f, "C1    "}, {4.49f, "C2    "}, {4.5f, "?    5"},
      {-0.4f, "?    0"},  {1.0e30f, "?*****"}, {std::numeric_limits<float>::quiet_NaN(), "?*****"},
  };
  for (const Case& c : cases) {
    const std::string text = reference_text(c.reference);
    EXPECT_EQ(text, c.text) << c.reference;
  }
}

TEST_F(NameRef, integers_enter_their_decimal_text) {
  float plus = 0.0f, minus = 0.0f;
  plus = number_reference(12);
  minus = number_reference(-12);
  EXPECT_EQ(plus, minus);
  EXPECT_EQ(reference_text(plus), "12    ");
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // A number enters the decimal text of its magnitude, so 12 and -12 share a reference and zero
  // gives the blank entry. Beyond six digits only the last six are kept and then normalised like
  // any text: 1000005 becomes "5", and the smallest int64, of magnitude 9223372036854775808,
  // becomes "775808".
  const Case cases[] = {
      {0, "      "},       {9, "9     "},        {100000, "100000"},
      {999999, "999999"}, {1234567, "234567"},   {1000005, "5     "},  // last six digits, then normalised
      {std::numeric_limits<std::int64_t>::min(), "775808"},
  };
  for (const Case& c : cases) {
    const float r = number_reference(c.n);
    EXPECT_EQ(reference_text(r), c.text) << c.n;
  }
  const float zero = number_reference(0);
  EXPECT_EQ(zero, 1.0f);
  float five = 0.0f, big = 0.0f;
  five = number_reference(5);
  big = number_reference(1000005);
  EXPECT_EQ(five, big);
}

TEST(NameRefResidue, designators_give_chain_and_number) {
  struct Case {
    const char* designator;
    char chain;
    int number;
  };
  // A plain number gives a blank chain, and "A:" before the number names the chain. A non-numeric
  // designator gives '$' and keeps any leading digits, as "12A" keeps 12. Numbers from -999 to
  // 9999 fit, so 10000 and -1000 give '?' but keep their value. A two-letter chain, an empty chain
  // or a second colon also give '?'.
  const Case cases[] = {
      {"12", ' ', 12},     {"A:12", 'A', 12},   {"-5", ' ', -5},      {"ALA", '$', 0},
      {"A:X", '?', 0},     {"10000", '?', 10000}, {"-1000", '?', -1000}, {"AB:1", '?', 1},
      {"9999", ' ', 9999}, {"-999", ' ', -999},  {"A:-5", 'A', -5},   {":12", '?', 12},
      {"", ' ', 0},        {"-", ' ', 0},       {"123456", '?', 123456}, {"12A", '$', 12},
      {"A:1:2", '?', 1},   {"7 X", ' ', 7},     {"A:", 'A', 0},
  };
  for (const Case& c : cases) {
    // The preset values show that both outputs are written in every case, the empty designator
    // included.
    char chain = 'x';
    int number = -77;
    parse_residue_designator(c.designator, chain, number);
    EXPECT_EQ(chain, c.chain) << '"' << c.designator << '"';
    EXPECT_EQ(number, c.number) << '"' << c.designator << '"';
  }
}

TEST_F(NameRef, part_prefix_is_split_from_the_name) {
  struct Case {
    const char* name;
    int part;
    const char* rest;  // nullptr: the reference is returned unchanged
  };
  // A part needs a caret first and then a lower-case letter, counting a = 1 to z = 26. rest is
  // then the reference of what follows, which for "^z" is the blank entry. An upper-case letter or
  // digit after the caret, or a caret later in the name, leaves part 0 and rest equal to name.
  const Case cases[] = {
      {"^bC1", 2, "C1"}, {"^aO12", 1, "O12"}, {"^z", 26, ""},   {"^BC1", 0, nullptr},
      {"C1", 0, nullptr}, {"^1C", 0, nullptr}, {"b^C1", 0, nullptr},
  };
  for (const Case& c : cases) {
    const float name = ref(c.name);
    float rest = -1.0f;
    int part = -1;
    split_part_prefix(name, rest, part);
    EXPECT_EQ(part, c.part) << c.name;
    EXPECT_EQ(rest, c.rest ? ref(c.rest) : name) << c.name;
  }
  float rest = -1.0f;
  int part = -1;
  // Reference 0 is not a table entry, yet it also gives part 0 and passes through unchanged.
  split_part_prefix(0.0f, rest, part);
  EXPECT_EQ(part, 0);
  EXPECT_EQ(rest, 0.0f);
}

TEST_F(NameRef, full_table_accepts_entry_640000_and_stops_at_the_next) {
  // number_reference(n) makes entry n + 2, because entries 1 and 2 already exist, so the last
  // entry ends up holding "639998". After that, a new text ends the run with status 1, while a
  // known text such as "1" is still found.
  for (std::int64_t n = 1; count() < kMaxStringReferences; ++n) {
    static_cast<void>(number_reference(n));
  }
  EXPECT_EQ(count(), kMaxStringReferences);
  EXPECT_EQ(reference_text(static_cast<float>(kMaxStringReferences)), "639998");
  EXPECT_EQ(ref("1"), 3.0f);  // known texts are still found
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        run_state.unit_lst = 0;
        ref("C1");
      },
      ::testing::ExitedWithCode(1), "TOO MANY STRING REFERENCES");
}

}  // namespace
}  // namespace kramol
