// Tests of the instruction file reader: line limits, comments, continuation lines, include files,
// the order rules with their messages, the copy of lines on the instruction scratch, and the
// scanning of numbers, names, suffixes and PART carets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/text_utilities.hpp"
#include "instructions/instruction_line.hpp"
#include "instructions/keyword_table.hpp"
#include "core/name_references.hpp"
#include "instructions/reader_harness.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

using testing::kModelHeader;
using testing::ReaderHarness;

const std::string kHeader = kModelHeader;
// Holds only the cell and its errors, so that the order rules for SFAC, UNIT, DISP, SYMM and LATT
// can be tested from a point before SFAC has been read.
constexpr const char* kCellZerr = "CELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\n";
// An atom line with a name, scattering type 1 and three coordinates, ending in a newline so that
// it can be joined to other lines.
constexpr const char* kAtom = "C1 1 0.1 0.2 0.3\n";

// One whole input file and its include files by name, with the message the reader must stop on.
struct OutcomeCase {
  const char* name;
  std::string ins;
  std::map<std::string, std::string> includes;
  std::string message;  // empty: the file reads to its end
  // Passed on to expect_read_outcome; the value 8 bounds the number and name buffers of a line, so
  // FVAR with 8 numbers fits but 9 are refused, and SIMU with 3 names (1 qualifier word + 2 x 3 =
  // 7 words) fits but 4 names (9 words) do not.
  Word refl_block_length = 624;
};

// gtest prints a failing parameter through this, so only the case name is shown and the whole file
// text is left out.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// A line of `columns` characters whose last one is not blank.
std::string line_of(const std::string& start, std::size_t columns) {
  // resize pads the start with blanks, or cuts it, to columns - 1 characters, so columns must be
  // at least 1; for example, line_of("REM ", 80) gives 79 characters plus the X, 80 in all.
  std::string line = start;
  line.resize(columns - 1, ' ');
  // The last column is not blank, so trimming trailing blanks cannot shorten the line below the
  // length being tested.
  return line + "X";
}

// Builds the files i0 to i(files-1); each one includes the next with a "+" line, and the last one
// holds a plain MORE line, so "+i0" from the main file nests `files` levels deep.
std::map<std::string, std::string> include_chain(int files) {
  std::map<std::string, std::string> chain;
  for (int i = 0; i < files; ++i) {
    chain["i" + std::to_string(i)] = i + 1 < files ? "+i" + std::to_string(i + 1) + "\n" : "MORE 1\n";
  }
  return chain;
}

std::vector<OutcomeCase> outcome_cases() {
  // 3 + 74 + 2 = 79 columns: a continuation line may be one column shorter than the 80 allowed for
  // an ordinary line.
  const std::string cont79 = std::string(" C2") + std::string(74, ' ') + "C3";
  // 3 + 75 + 2 = 80 columns, one more than a continuation line may hold.
  const std::string cont80 = std::string(" C2") + std::string(75, ' ') + "C3";
  // Cases with an empty message must read to the end of the file; the others must stop with
  // exactly that text, including its trailing blanks.
  return {
      // Line limits and comments.
      {"line_of_80_columns", kHeader + line_of("REM ", 80) + "\n", {}, ""},
      {"line_of_81_columns", kHeader + line_of("REM ", 81) + "\n", {},
       "INPUT INSTRUCTION REM                 ... IS LONGER THAN 80 CHARACTERS"},
      {"blanks_beyond_column_80", kHeader + "L.S. 4" + std::string(90, ' ') + "\n", {}, ""},
      {"continuation_of_79_columns", kHeader + "DELU C1 =\n" + cont79 + "\n", {}, ""},
      {"continuation_of_80_columns", kHeader + "DELU C1 =\n" + cont80 + "\n", {},
       "INPUT INSTRUCTION  C2                  ... LONGER THAN 79 CHARACTERS"},
      {"equals_sign_in_comment", kHeader + "L.S. 4 ! see =\nFMAP 2\n", {}, ""},
      {"continuation_must_start_blank", kHeader + "L.S. 4 =\nFMAP 2\n", {}, "BAD CONTINUATION LINE"},
      {"continuation_missing_at_end", kHeader + "L.S. 4 =\n", {}, "END OF FILE INSTEAD OF CONTINUATION LINE"},
      {"continuation_after_symm", std::string(kCellZerr) + "SYMM -X, Y, =\n -Z\n", {},
       "CONTINUATION LINE NOT ALLOWED AFTER SYMM  "},
      {"continuation_after_eqiv", kHeader + "EQIV $1 -X, Y, =\n -Z\n", {}, "CONTINUATION LINE NOT ALLOWED AFTER EQIV  "},
      {"continuation_after_resi", kHeader + "RESI ALA 1 =\n 2\n", {}, "CONTINUATION LINE NOT ALLOWED AFTER RESI  "},
      {"end_with_numbers", kHeader + "END 1\n", {}, "BAD END"},
      {"caret_in_keyword", kHeader + "C1^A 1 0.1 0.2 0.3\n", {}, "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"unknown_instruction", kHeader + "FOOB BAR\n", {}, "BAD ATOM OR UNKNOWN INSTRUCTION"},

      // Include files.
      {"plus_include", kHeader + "+inc\n", {{"inc", "L.S. 4\n"}}, ""},
      {"include_name_without_blanks", kHeader + "+ in c\n", {{"inc", "L.S. 4\n"}}, ""},
      {"include_ten_deep", kHeader + "+i0\n", include_chain(10), ""},
      {"include_eleven_deep", kHeader + "+i0\n", include_chain(11), "INCLUDE FILES NESTED TOO DEEPLY"},
      {"include_calls_itself", kHeader + "+a\n", {{"a", "+b\n"}, {"b", "+a\n"}}, "INCLUDE FILE CALLS ITSELF: a"},
      {"include_calls_main_file", kHeader + "+job.ins\n", {}, "INCLUDE FILE CALLS ITSELF: job.ins"},
      {"include_missing", kHeader + "+missing\n", {}, "CANNOT OPEN NESTED INPUT FILE missing (No such file or directory)"},
      {"include_directory", kHeader + "+.\n", {}, "CANNOT OPEN NESTED INPUT FILE . (not a regular file)"},
      {"plus_plus_from_include", kHeader + "+a\n", {{"a", "++b\n"}, {"b", "L.S. 4\n"}},
       "++file MAY NOT BE CALLED FROM ANOTHER INCLUDE FILE"},
      {"end_of_include_returns", kHeader + "+a\nFMAP 2\n", {{"a", "L.S. 4\nEND\nBAD LINE\n"}}, ""},
      {"afix_in_include", kHeader + "+a\n", {{"a", "AFIX 0\n"}}, "AFIX  NOT ALLOWED IN INCLUDE FILE"},
      {"atom_in_include", kHeader + "+a\n", {{"a", kAtom}}, "C1    NOT ALLOWED IN INCLUDE FILE"},
      {"wght_in_plus_plus_include", kHeader + "++a\n", {{"a", "WGHT 0.1\n"}}, "WGHT  NOT ALLOWED IN INCLUDE FILE"},

      // Order rules.
      {"instruction_before_unit", std::string(kCellZerr) + "L.S. 4\n", {}, "UNIT MISSING"},
      {"end_before_unit", std::string(kCellZerr) + "END\n", {}, "UNIT MISSING"},
      {"file_ends_before_unit", std::string(kCellZerr), {}, "UNIT MISSING"},
      {"atom_before_unit", std::string(kCellZerr) + kAtom, {}, "UNIT MISSING"},
      {"latt_before_cell", "LATT 1\n", {}, "CELL MISSING"},
      {"sfac_before_cell", "SFAC C\n", {}, "CELL MISSING"},
      {"sfac_before_zerr", "CELL 0.71073 10 11 12 90 100 90\nSFAC C\n", {}, "ZERR MISSING"},
      {"symm_after_sfac", kHeader + "SYMM -X, -Y, -Z\n", {}, "MISPLACED SYMM INSTRUCTION"},
      {"unit_before_sfac", std::string(kCellZerr) + "UNIT 1\n", {}, "SFAC MISSING"},
      {"disp_before_sfac", std::string(kCellZerr) + "DISP $C 0.1\n", {}, "DISP MUST COME BETWEEN SFAC AND UNIT"},
      {"disp_after_unit", kHeader + "DISP $C 0.1\n", {}, "DISP MUST COME BETWEEN SFAC AND UNIT"},
      {"disp_between_sfac_and_unit", std::string(kCellZerr) + "SFAC C\nDISP $C 0.1\nUNIT 1\n", {}, ""},
      {"temp_after_atom", kHeader + kAtom + "TEMP 20\n", {}, "TEMP MUST PRECEDE ALL ATOMS"},
      {"hfix_after_atom", kHeader + kAtom + "HFIX 43 C1\n", {}, "HFIX MUST PRECEDE ALL ATOMS IN .INS FILE"},
      {"laue_before_atoms", kHeader + "LAUE $C\n", {}, "LAUE MUST FOLLOW ALL ATOMS"},
      {"atom_after_laue", kHeader + kAtom + "LAUE $C\n  0.700\n  0.000\nC2 1 0.3 0.2 0.1\n", {}, "LAUE MUST FOLLOW ALL ATOMS"},
      {"instruction_inside_frag", kHeader + "FRAG 17\n" + kAtom + "AFIX 66\n", {},
       "AFIX   NOT ALLOWED IN FRAG...FEND SECTION"},
      {"frag_atoms_then_temp", kHeader + "FRAG 17\n" + kAtom + "FEND\nTEMP -100\n" + kAtom, {}, ""},
      {"cell_twice", kHeader + "CELL 0.71073 10 11 12 90 100 90\n", {}, "REPEATED CELL   INSTRUCTION"},
      {"unit_twice", kHeader + "UNIT 8 8 4\n", {}, "REPEATED UNIT   INSTRUCTION"},
      {"twin_twice", kHeader + "TWIN\nTWIN\n", {}, "REPEATED TWIN   INSTRUCTION"},
      {"tds_twice", kHeader + "TDS\nTDS\n", {}, "REPEATED TDS    INSTRUCTION"},
      {"pair_twice", kHeader + "PAIR 0.8\nPAIR 0.8\n", {}, "REPEATED PAIR   INSTRUCTION"},
      {"latt_primitive_then_centred", std::string(kCellZerr) + "LATT 1\nLATT 2\nSFAC C\nUNIT 1\n", {}, ""},
      {"latt_centred_then_primitive", std::string(kCellZerr) + "LATT 2\nLATT 1\n", {}, "REPEATED LATT   INSTRUCTION"},
      {"latt_after_sfac", kHeader + "LATT 1\n", {}, "REPEATED LATT   INSTRUCTION"},

      // Numbers and names.
      {"suffix_after_number", kHeader + "DFIX 1.5_2 C1 C2\n", {},
       "RESIDUE REFERENCE MUST IMMEDIATELY FOLLOW COMMAND OR ATOM NAME"},
      {"range_without_spaces", kHeader + "SIMU C1> C5\n", {}, "SPACE NEEDED BEFORE AND AFTER < OR >"},
      {"range_without_name_before", kHeader + "SIMU > C5\n", {}, "MISPLACED < OR >"},
      {"range_at_end_of_line", kHeader + "SIMU C1 >\n", {}, "MISPLACED < OR >"},
      {"range_doubled", kHeader + "SIMU C1 >> C5\n", {}, "BAD ATOM OR UNKNOWN INSTRUCTION"},
      {"range_over_continuation", kHeader + "SIMU C1 > =\n C5\n", {}, ""},
      {"range_not_accepted", kHeader + "DFIX 1.5 C1 > C5\n", {}, "> NOT ALLOWED HERE"},
      {"back_range_only_for_same", kHeader + "SIMU C1 < C5\n", {}, "< NOT ALLOWED HERE"},
      {"element_list_not_accepted", kHeader + "DFIX 1.5 $C C2\n", {}, "$C NOT ALLOWED HERE"},
      {"symmetry_code_as_name", kHeader + "SIMU $1 C2\n", {}, "$1 NOT ALLOWED HERE"},
      {"names_on_control_instruction", kHeader + "L.S. 4 C1\n", {}, "ATOM NAMES NOT ALLOWED"},
      {"malformed_suffix", kHeader + "DFIX 1.5 C1_A:X C2\n", {}, "BAD DFIX 1.5 C1_A:X C2"},
      {"class_suffix", kHeader + "DFIX_ALA 1.5 C1 C2_GLY\n", {}, ""},
      {"qualifier_not_accepted", kHeader + "L.S._2 4\n", {}, "ILLEGAL REFERENCE TO RESIDUE 2"},
      {"suffix_on_sfac_name", std::string(kCellZerr) + "SFAC C_1 H\n", {}, "ILLEGAL REFERENCE TO RESIDUE 1"},
      {"caret_without_letter", kHeader + "DFIX 1.5 C1^ C2\n", {}, "BAD DFIX 1.5 C1^ C2"},
      {"caret_without_name", kHeader + "DFIX 1.5 ^A C2\n", {}, "BAD DFIX 1.5 ^A C2"},
      {"two_carets", kHeader + "DFIX 1.5 C1^A^B C2\n", {}, "BAD DFIX 1.5 C1^A^B C2"},
      {"numbers_fill_the_buffer", kHeader + "FVAR 1 2 3 4 5 6 7 8\n", {}, "", 8},
      {"too_many_numbers", kHeader + "FVAR 1 2 3 4 5 6 7 8 9\n", {}, "TOO MANY NUMBERS IN COMMAND", 8},
      {"names_fill_the_buffer", kHeader + "SIMU C1 C2 C3\n", {}, "", 8},
      {"too_many_names", kHeader + "SIMU C1 C2 C3 C4\n", {}, "TOO MANY NAMES IN COMMAND", 8},
      {"wrong_number_count", kHeader + "SHEL 1\n", {}, "WRONG NUMBER OF NUMERICAL PARAMETERS"},
  };
}

// A fixture with no members; each OutcomeCase becomes one instance of the test below.
class InstructionReaderOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(InstructionReaderOutcome, reads_or_stops_with_the_message) {
  const OutcomeCase& c = GetParam();
  // Reads the main file together with its includes at the given block length, and compares the
  // stop message, or the lack of one.
  testing::expect_read_outcome(c.ins, c.message, c.includes, c.refl_block_length);
}

// Each instance is named after its case, so case names must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, InstructionReaderOutcome, ::testing::ValuesIn(outcome_cases()),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// Records expected on the instruction scratch after the five header lines.
struct Record {
  // The record code as stored; in the cases below, for example, an empty line is kept as 12, a
  // continuation line as 0 and a "+file" line as -1.
  int code;
  std::string text;
  // The keyword field, compared after trimming and only when it is given.
  std::string field = "";
  int last_column = 0;  // 0: the length of the text (1 for an empty line)
};

struct CopyCase {
  const char* name;
  std::string lines;
  std::map<std::string, std::string> includes;
  std::vector<Record> records;
};

TEST(InstructionReader, lines_are_copied_by_the_copy_rules) {
  const std::string atom1 = "C1 1 0.1 0.2 0.3";
  const std::string atom2 = "C2 1 0.3 0.2 0.1";
  const std::vector<CopyCase> cases = {
      {"one_empty_line_after_an_instruction", "L.S. 4\n\n\nFMAP 2\n", {},
       {{33, "L.S. 4", "L.S."}, {12, ""}, {21, "FMAP 2", "FMAP"}, {40, "HKLF 4", "HKLF"}}},
      {"empty_line_dropped_across_atoms", "L.S. 4\n\n" + atom1 + "\n\n" + atom2 + "\n", {},
       {{33, "L.S. 4"}, {12, ""}, {1, atom1, "C1"}, {1, atom2, "C2"}, {40, "HKLF 4"}}},
      {"exclamation_alone_is_empty_comment_line_ignored", "L.S. 4\n! note\n!\nFMAP 2\n", {},
       {{33, "L.S. 4"}, {12, "!"}, {21, "FMAP 2"}, {40, "HKLF 4"}}},
      {"continuations_follow_their_keyword_line", "DELU C1 =\n C2\nWGHT 0.1 =\n 0.2\n" + atom1 + " =\n 11 0.05\n", {},
       {{58, "DELU C1 =", "DELU"}, {0, " C2"}, {1, atom1 + " ="}, {40, "HKLF 4"}}},
      {"end_is_replaced_by_hklf_4", "L.S. 4\nEND\nFMAP 2\n", {}, {{33, "L.S. 4"}, {40, "HKLF 4", "HKLF"}}},
      {"hklf_without_blank", "HKLF4\n", {}, {{40, "HKLF4", "HKLF"}}},
      {"lower_case_keyword", "fmap 2\n", {}, {{21, "fmap 2", "FMAP"}, {40, "HKLF 4"}}},
      {"dang_keeps_its_keyword", "DANG 2.5 C1 C3\n", {}, {{50, "DANG 2.5 C1 C3", "DANG"}, {40, "HKLF 4"}}},
      {"plus_include_line_copied_not_its_lines", "+inc.ins\nFMAP 2\n", {{"inc.ins", "L.S. 4\n\n"}},
       {{-1, "+inc.ins"}, {21, "FMAP 2"}, {40, "HKLF 4"}}},
      {"plus_plus_include_lines_copied", "++inc\nFMAP 2\n", {{"inc", "L.S. 4\n+inner\n"}, {"inner", "MORE 2\n"}},
       {{33, "L.S. 4"}, {31, "MORE 2"}, {21, "FMAP 2"}, {40, "HKLF 4"}}},
      {"hklf_in_include_closes_with_end", "+inc\n", {{"inc", "HKLF 4\n"}}, {{-1, "+inc"}, {40, "END", "END", 4}}},
      {"hklf_in_plus_plus_include", "++inc\n", {{"inc", "HKLF 4\n"}}, {{40, "HKLF 4"}, {40, "END", "END", 4}}},
  };
  // Each of the five header lines leaves a record, and the cases below do not check these; "L.S.
  // 4", two empty lines and "FMAP 2" therefore expect 5 + 4 records, because the two empty lines
  // are kept as one record and an HKLF 4 record closes the file.
  constexpr std::size_t kHeaderRecords = 5;
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderHarness h;
    h.read(kHeader + c.lines, c.includes);
    // A copy of the scratch records, so the indexing below works on fixed data.
    const auto records = h.scratch();
    // The count is asserted first so that the loop never indexes past the records that were read.
    ASSERT_EQ(records.size(), kHeaderRecords + c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const Record& want = c.records[i];
      const InstructionScratchRecord& got = records[kHeaderRecords + i];
      SCOPED_TRACE(want.text);
      EXPECT_EQ(got.code, want.code);
      EXPECT_EQ(trim_right(got.text), want.text);
      // An empty line counts as one column, so "" expects 1; the END records written for include
      // files give their last column explicitly as 4, past the three letters.
      const int last = want.last_column != 0 ? want.last_column : std::max<int>(1, static_cast<int>(want.text.size()));
      EXPECT_EQ(got.last_column, last);
      if (!want.field.empty()) {
        EXPECT_EQ(trim_right(got.keyword_field), want.field);
      }
    }
  }
}

TEST(InstructionReader, reading_ends_with_an_hklf_code) {
  // The code comes from the first HKLF read, and is 4 when none is read; END stops the reading
  // before a later HKLF 5, and nothing after HKLF -3 is read, so the bad "L.S. x" raises no error.
  const std::vector<std::pair<std::string, float>> cases = {
      {"HKLF4\n", 4.0f}, {"HKLF 5\n", 5.0f}, {"", 4.0f}, {"END\nHKLF 5\n", 4.0f}, {"HKLF -3\nL.S. x\n", -3.0f}};
  for (const auto& [lines, code] : cases) {
    SCOPED_TRACE(lines);
    ReaderHarness h;
    h.read(kHeader + lines);
    // The HKLF code is read back as a real word of the parameter block.
    EXPECT_EQ(h.a(kHklfCode), code);
  }
}

TEST(InstructionReader, title_keeps_case_and_stops_at_the_comment) {
  ReaderHarness h;
  // Replaces the first header line with a mixed-case title that is followed by a comment.
  h.read("TITL Sucrose in P2(1) ! from the CIF\n" + kHeader.substr(kHeader.find('\n') + 1));
  // The leading blank after TITL and the lower-case letters are kept, and the text ends before the
  // "!".
  EXPECT_EQ(trim_right(run_state.title_text), " Sucrose in P2(1)");
  // The stored title is padded with blanks to 76 characters.
  EXPECT_EQ(run_state.title_text.size(), 76u);
}

TEST(InstructionReader, lines_are_echoed_while_more_is_set) {
  ReaderHarness h;
  h.read(kHeader + "FMAP 2\nMORE 0\nPLAN 5\n");
  const std::string listing = h.listing();
  // Echoed lines carry one leading blank.
  EXPECT_NE(listing.find(" FMAP 2\n"), std::string::npos);
  // The MORE 0 line is listed, but no line after it is, so PLAN 5 never appears.
  EXPECT_NE(listing.find(" MORE 0\n"), std::string::npos);  // echoed before it takes effect
  EXPECT_EQ(listing.find("PLAN"), std::string::npos);
}

// The scanner alone: numbers digit by digit, names of six characters, suffixes and PART carets.
struct ScanCase {
  int code;
  std::string text;  // as after the case rule
  // The numbers in the order read, or none when only names follow.
  std::vector<float> numbers;
  std::vector<std::string> names;     // six characters, as interned
  std::vector<std::string> suffixes;  // six characters
  // Six blanks stand for a command with no qualifier.
  std::string qualifier = "      ";
};

TEST(InstructionReader, scanner_reads_numbers_names_and_suffixes) {
  const std::string none = "      ";
  // Among these cases: a sign starts a new number ("-1-2+3" gives three numbers); commas separate
  // numbers and an empty field adds nothing; "/" ends the scan, so "3 C1" is dropped; "ABCDEFGH"
  // splits into "ABCDEF" and "GH"; and a PART caret moves to the front in lower case, cutting the
  // name to six characters ("C1234^B" gives "^bC123").
  const std::vector<ScanCase> cases = {
      {kw::kDfix, " 1.5 C1 C2", {1.5f}, {"C1    ", "C2    "}, {none, none}},
      {kw::kFvar, " -1-2+3 .5 0.71073 12.", {-1.0f, -2.0f, 3.0f, 0.5f, 0.71073f, 12.0f}, {}, {}},
      {kw::kFvar, " 1,2,,3", {1.0f, 2.0f, 3.0f}, {}, {}},
      {kw::kFvar, " 1 2 / 3 C1", {1.0f, 2.0f}, {}, {}},
      {kw::kSadi, " ABCDEFGH", {}, {"ABCDEF", "GH    "}, {none, none}},
      {kw::kDfix, "_ALA 1.5 C1_2 C2_0", {1.5f}, {"C1    ", "C2    "}, {"2     ", "0     "}, "ALA   "},
      {kw::kHtab, " C1 O4_$1", {}, {"C1    ", "O4    "}, {none, "$1    "}},
      {kw::kSadi, " N1_a:12 N2_+ N3_-", {}, {"N1    ", "N2    ", "N3    "}, {"a:12  ", "+     ", "-     "}},
      {kw::kSadi, " C1^A C1234^B O1_3^C ^AC1", {}, {"^aC1  ", "^bC123", "^cO1  ", "^aC1  "}, {none, none, "3     ", none}},
      {kw::kSimu, " $C C1 > C5", {}, {"$C    ", "C1    ", ">     ", "C5    "}, {none, none, none, none}},
      {kw::kAtom, " 1 0.1 0.2 0.3 11 0.05", {1.0f, 0.1f, 0.2f, 0.3f, 11.0f, 0.05f}, {}, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case starts from an empty names table, so references and counts do not carry over from
    // the case before.
    run_state.string_references.reset();
    // Large enough that no case reaches the buffer limits; those are tested with the length 8 in
    // the outcome cases.
    const Word capacity = 64;
    RealColumn numbers(capacity), names(capacity);
    LineScanner scanner(numbers, names, capacity, keyword_entry(c.code), c.code == kw::kAtom);
    std::string line = c.text;
    // The line is padded to the full width that read lines have before effective_end fixes where
    // the scan stops.
    line.resize(kLineColumns, ' ');
    std::size_t end = effective_end(line);
    // Every case must run to the end of its line and not stop early; finish is called before the
    // counts are read.
    ASSERT_EQ(scanner.scan(line, 0, end, true), ScanStop::kEndOfLine);
    scanner.finish();
    ASSERT_EQ(scanner.number_count(), static_cast<int>(c.numbers.size()));
    for (std::size_t i = 0; i < c.numbers.size(); ++i) EXPECT_FLOAT_EQ(numbers(static_cast<Word>(i + 1)), c.numbers[i]);
    // One qualifier word, then a name and suffix pair for each name, so two names give 1 + 2 x 2 =
    // 5 words.
    ASSERT_EQ(scanner.name_words(), static_cast<Word>(1 + 2 * c.names.size()));
    EXPECT_EQ(reference_text(names(1)), c.qualifier);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // Names and suffixes alternate, 1-based: the name of pair i is at 2 + 2i and its suffix at 3
      // + 2i.
      EXPECT_EQ(reference_text(names(static_cast<Word>(2 + 2 * i))), c.names[i]);
      EXPECT_EQ(reference_text(names(static_cast<Word>(3 + 2 * i))), c.suffixes[i]);
    }
  }
}

TEST(InstructionReader, suffix_zero_keeps_its_own_reference) {
  // "0" names residue 0 explicitly; interned it would normalise to the blank "no suffix".
  run_state.string_references.reset();
  RealColumn numbers(16), names(16);
  LineScanner scanner(numbers, names, 16, keyword_entry(kw::kDfix), false);
  std::string line = " 1.5 C1_0 C2";
  line.resize(kLineColumns, ' ');
  std::size_t end = effective_end(line);
  scanner.scan(line, 0, end, true);
  // With the fresh table, the suffix "0" of C1 (word 3) holds reference 2, while the blank suffix
  // of C2 (word 5) holds reference 1, so the two stay apart.
  EXPECT_EQ(names(3), 2.0f);
  EXPECT_EQ(names(5), 1.0f);
}

TEST(InstructionReader, case_rule_keeps_letters_before_a_colon) {
  std::string line = "dfix_a:12 1.5 c1_b:3 c2";
  // Only the text from column index 4 on is changed, so "dfix" stays as it was; atom names are
  // raised to upper case, but a letter just before a colon keeps its case, whether in the
  // qualifier or in a suffix.
  apply_case_rule(line, 4, line.size());
  EXPECT_EQ(line, "dfix_a:12 1.5 C1_b:3 C2");
}

TEST(InstructionReader, continuation_lines_keep_a_chain_letter) {
  ReaderHarness h;
  h.read(kHeader + "DFIX 1.5 C1_a:12 =\n C2_b:3\n");
  // The last line read is the supplied HKLF; the chain letters are checked through the scratch
  // copy, which keeps the text as read, and through the names table.
  const Word count_before = run_state.string_references.count;
  const float a12 = intern_name("a:12");
  const float b3 = intern_name("b:3");
  // Interning a text already in the table adds no entry, so an unchanged count shows that both
  // lower-case chain forms were stored while reading, one of them from the continuation line.
  EXPECT_EQ(run_state.string_references.count, count_before);  // both were interned while reading
  EXPECT_NE(a12, b3);
  // The upper-case form adds a new entry, so the table tells chain letters apart by case.
  const float upper = intern_name("A:12");
  EXPECT_EQ(run_state.string_references.count, count_before + 1);
  EXPECT_NE(upper, a12);
}

}  // namespace
}  // namespace kramol
