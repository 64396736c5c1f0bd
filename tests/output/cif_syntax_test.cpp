// CIF 1.1 syntax of copied text: non-ASCII characters as CIF markup (both encodings of a name give
// the same text), data block codes, and which supplied texts are one CIF value.
#include "output/cif_syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kramol {
namespace {

TEST(CifSyntax, characters_beyond_printable_ascii_become_markup_or_code_points) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"plain ASCII, tab\tand ~", "plain ASCII, tab\tand ~"},
      {"Jos\xE9 M\xFCller", "Jos\\'e M\\\"uller"},                           // Latin-1
      {"Jos\xC3\xA9 M\xC3\xBCller", "Jos\\'e M\\\"uller"},                   // the same in UTF-8
      {"\xC3\x85ngstr\xC3\xB6m \xE2\x84\xAB", "\\%Angstr\\\"om \\%A"},      // A ring, Angstrom sign
      {"\xC3\x98 \xC3\x9F \xC5\x82 \xC4\x8D \xC5\x91 \xC4\xB1", "\\/O \\&s \\/l \\<c \\>o \\?i"},
      {"\xCE\xB1\xCE\xB2 \xCE\xA9 \xC2\xB5", "\\a\\b \\W \\m"},              // Greek, micro sign
      {"\xE2\x80\x93 \xC2\xB0 \xF0\x9F\x98\x80", "<U+2013> <U+00B0> <U+1F600>"},  // no markup: code point
      {"a\x01" "b\x7F" "c\r", "a<U+0001>b<U+007F>c<U+000D>"},                    // control characters
      {"\xC3(\xE0\x80\x80\xED\xA0\x80", "\\~A(\\`a<U+0080><U+0080>\\'i<U+00A0><U+0080>"},  // not UTF-8: Latin-1
  };
  for (const Case& c : cases) {
    const std::string out = cif_ascii(c.text);
    EXPECT_EQ(out, c.written) << c.text;
    for (char ch : out) EXPECT_TRUE(ch == '\t' || (ch >= ' ' && ch <= '~')) << c.text;
  }
}

TEST(CifSyntax, data_block_codes_hold_no_blank_and_at_most_75_characters) {
  EXPECT_EQ(cif_block_header("amine"), "data_amine");
  EXPECT_EQ(cif_block_header("my job\tone"), "data_my_job_one");
  EXPECT_EQ(cif_block_header("caf\xE9"), "data_caf\\'e");
  EXPECT_EQ(cif_block_header(std::string(75, 'a')), "data_" + std::string(75, 'a'));
  EXPECT_EQ(cif_block_header(std::string(75, 'a') + "bc"), "data_" + std::string(75, 'a'));
  // Cut after the markup: 25 e acute are 75 characters of "\'e".
  std::string markup;
  for (int i = 0; i < 25; ++i) markup += "\\'e";
  EXPECT_EQ(cif_block_header(std::string(26, '\xE9')), "data_" + markup);
}

// A text value comes back unchanged from a CIF reader: quoted with the quote it does not end
// early, as a text field when it would end both, and bare (labels, symbols) only where a bare word
// is not one of the nulls "?" and ".".
TEST(CifSyntax, text_values_take_the_quote_they_do_not_end_else_a_text_field) {
  struct Case {
    const char* text;
    const char* quoted;
    const char* bare_where_possible;
  };
  const Case cases[] = {
      {"C22 H23 N", "'C22 H23 N'", "'C22 H23 N'"},
      {"C22 H23 B' N", "\"C22 H23 B' N\"", "\"C22 H23 B' N\""},
      {"B' N\"", "\n;B' N\"\n;", "\n;B' N\"\n;"},
      {"it's", "'it's'", "it's"},
      {"H1'", "\"H1'\"", "H1'"},
      {"N1^a", "'N1^a'", "N1^a"},
      {"?", "'?'", "'?'"},
      {".", "'.'", "'.'"},
      {"?a", "'?a'", "?a"},
      {"_x", "'_x'", "'_x'"},
      {"", "''", "''"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cif_quoted_text(c.text), c.quoted) << c.text;
    EXPECT_EQ(cif_text(c.text), c.bare_where_possible) << c.text;
  }
}

TEST(CifSyntax, one_cif_value_and_no_value) {
  struct Case {
    const char* text;
    bool one_value;
    bool no_value;
  };
  const Case cases[] = {
      {"", false, true},
      {"   ", false, true},
      {"  # a comment", false, true},
      {" colourless", true, false},
      {" colourless  # with a comment", true, false},
      {" 'sealed tube'", true, false},
      {" \"it's\"", true, false},
      {" 'it's'", true, false},  // the inner quote is followed by a letter
      {" dark red", false, false},
      {" 'sealed tube", false, false},
      {" 'a' b", false, false},
      {" _other_name", false, false},
      {" ;x", false, false},
      {" $ref", false, false},
      {" [1,2]", false, false},
      {" loop_", false, false},
      {" DATA_x", false, false},
      {" red#x", true, false},  // "#" inside a word is part of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_one_cif_value(c.text), c.one_value) << "[" << c.text << "]";
    EXPECT_EQ(holds_no_cif_value(c.text), c.no_value) << "[" << c.text << "]";
  }
}

}  // namespace
}  // namespace kramol
