// job.cif and job.fcf stay readable CIF whatever the user's files hold: accented titles and labels,
// supplied items that are not sound CIF, numbers too wide for their fields, two SFAC lines for one
// element, symbols and labels that CIF would misread, loops left without rows, long job names.
// Each case runs the example job with one change; every job.cif and job.fcf written must be read
// by a CIF reader, hold only the CIF 1.1 characters, name its data block after the job (at most 75
// characters), carry the embedded files with the checksum of the files on disk, and give the item
// values checked here. A run that cannot write its CIF must say why and exit non-zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "reflections/observation_rules.hpp"
#include "test_support.hpp"

#if KRAMOL_HAVE_GEMMI
#include <gemmi/cif.hpp>
#endif

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExample = fs::path(KRAMOL_SOURCE_DIR) / "examples" / "amine";

// Replaces the first line of `text` that starts with `start` by `line`.
std::string replace_line(std::string text, const std::string& start, const std::string& line) {
  const std::size_t at = text.starts_with(start) ? 0 : text.find("\n" + start);
  if (at == std::string::npos) return text;
  const std::size_t begin = at == 0 ? 0 : at + 1;
  return text.replace(begin, text.find('\n', begin) - begin, line);
}

// The example's instructions up to its second atom (C1, C3: one bond, no angle), without the rest.
std::string first_two_atoms(std::string ins) {
  const std::size_t third = ins.find("\nC6 ");
  return third == std::string::npos ? ins : ins.substr(0, third + 1) + "HKLF 4\nEND\n";
}

// Renames the atom at the start of a line.
std::string rename_atom(std::string ins, const std::string& from, const std::string& to) {
  const std::size_t at = ins.find("\n" + from + " ");
  return at == std::string::npos ? ins : ins.replace(at + 1, from.size(), to + std::string(from.size() - to.size(), ' '));
}

// SFAC lines that give explicit coefficients (boron's) to a symbol, continued on a second line.
std::string explicit_sfac(const std::string& symbol) {
  return "SFAC " + symbol + " 2.0545 23.2185 1.3326 1.021 =\n   1.0979 60.3498 0.7068 0.1403 -0.1932 0.0013 0.0007 " +
         "0.39 0.82 10.81";
}

// Supplied lines numbered from 1, each an item with a one-word value.
std::string numbered_items(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "_kramo_note_" + std::to_string(i) + " x\n";
  return text;
}

struct HostileCase {
  const char* name;
  std::function<std::string(std::string)> edit_ins;  // of the example's instructions
  std::string after_reflections = {};                // lines appended after the 0 0 0 record
  int status = 0;
  std::string message = {};                                 // expected in the console output
  std::map<std::string, std::optional<std::string>> cif = {};  // item -> value (nullopt: "?" or ".")
  std::map<std::string, std::optional<std::string>> fcf = {};
  std::function<void(const std::string& cif_text)> more = {};  // further checks of job.cif
  // Loop column of job.cif -> values it holds as text, none of them a null; an empty list: the
  // loop is not written.
  std::map<std::string, std::vector<std::string>> columns = {};
  std::vector<std::string> listing = {};  // expected in the listing
  std::string job = "amine";
  bool writes_fcf = true;  // false: an earlier job.fcf is left as it was
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::string no_change(std::string ins) { return ins; }

const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {"latin1_title", [](std::string t) { return replace_line(t, "TITL", "TITL amine Jos\xE9 M\xFCller"); }, "", 0, "",
       {}, {{"_kramo_title", "amine Jos\\'e M\\\"uller"}}},
      {"utf8_title", [](std::string t) { return replace_line(t, "TITL", "TITL amine Jos\xC3\xA9 \xC3\x85ngstr\xC3\xB6m"); },
       "", 0, "", {}, {{"_kramo_title", "amine Jos\\'e \\%Angstr\\\"om"}}},
      {"latin1_label",
       [](std::string t) {
         const std::size_t at = t.find("\nC1 ");
         return at == std::string::npos ? t : t.replace(at + 1, 2, "C\xE9");
       },
       "", 0, "", {}, {},
       [](const std::string& cif) { EXPECT_NE(cif.find("\nC\\'e "), std::string::npos); }},
      {"text_field_line_starting_with_semicolon", no_change,
       "_refine_special_details\n;\nfirst line\n;x stray\nlast line\n;\n", 0, "",
       {{"_refine_special_details", "first line\n ;x stray\nlast line"}}},
      {"supplied_item_without_value", no_change, "_exptl_crystal_colour\n_exptl_crystal_description  block\n", 0, "",
       {{"_exptl_crystal_colour", std::nullopt}, {"_exptl_crystal_description", "block"}}},
      {"supplied_text_that_is_not_cif", no_change,
       // The stray ";" opens a text field that holds the rest.
       "this is not CIF at all\n_exptl_crystal_colour dark red\n"
       "_exptl_crystal_description  rouge fonc\xE9 it's \"x\" y\n_diffrn_source  'sealed tube\n;\n",
       0, "",
       {{"_exptl_crystal_colour", "dark red"},
        {"_diffrn_source", "'sealed tube"},
        {"_exptl_crystal_description", "rouge fonc\\'e it's \"x\" y"}}},
      {"list4_scaled_by_a_million", [](std::string t) { return replace_line(t, "ACTA", "ACTA\nLIST 4 1000000"); }, "",
       0, "", {}, {{"_kramo_F_squared_multiplier", "1000000.000"}, {"_kramo_refln_list_code", "4"}}},
      {"list3_scaled_by_a_million", [](std::string t) { return replace_line(t, "ACTA", "ACTA\nLIST 3 1000000"); }, "",
       0, "", {}, {{"_kramo_refln_list_code", "3"}}},
      {"list6_scaled_by_1e9", [](std::string t) { return replace_line(t, "ACTA", "ACTA\nLIST 6 1000000000"); }, "", 0,
       "", {}, {{"_kramo_refln_list_code", "6"}}},
      {"two_sfac_lines_for_one_element",
       [](std::string t) { return replace_line(replace_line(t, "SFAC", "SFAC C H N C O"), "UNIT", "UNIT 40 46 2 4 0"); },
       "", 0, "", {{"_chemical_formula_sum", "C22 H23 N"}}, {},
       [](const std::string& cif) {
         // One atom-type row per element: C, H, N and O.
         std::size_t rows = 0;
         for (const char* row : {"\n 'C'  'C'", "\n 'H'  'H'", "\n 'N'  'N'", "\n 'O'  'O'"}) {
           std::size_t at = 0;
           while ((at = cif.find(row, at)) != std::string::npos) ++rows, ++at;
         }
         EXPECT_EQ(rows, 4u);
       }},
      {"cell_a_thousand_times_too_large",
       [](std::string t) {
         return replace_line(t, "CELL", "CELL 0.71073   9743.80   9922.40  10984.00  64.0859  78.3544  63.5035");
       },
       "", 1, std::string(kMsgActaDataTooLow)},
      {.name = "two_atoms_one_bond_and_no_angle",
       .edit_ins = first_two_atoms,
       .columns = {{"_geom_bond_atom_site_label_1", {"C1"}}, {"_geom_angle_atom_site_label_1", {}}}},
      {.name = "hydrogen_bond_rejected",
       .edit_ins = [](std::string t) { return replace_line(t, "BOND", "BOND $H\nHTAB C4 C5"); },
       .message = "No suitable H-bond found for C4...C5",
       .columns = {{"_geom_hbond_atom_site_label_D", {}}}},
      {.name = "formula_symbol_with_apostrophe",
       .edit_ins =
           [](std::string t) {
             return replace_line(replace_line(t, "SFAC", "SFAC C  H  N\n" + explicit_sfac("B'")), "UNIT",
                                 "UNIT 44  46  2  2");
           },
       .cif = {{"_chemical_formula_sum", "C22 H23 B' N"}}},
      {.name = "formula_symbols_with_both_quotes",
       .edit_ins =
           [](std::string t) {
             return replace_line(
                 replace_line(t, "SFAC", "SFAC C  H  N\n" + explicit_sfac("B'") + "\n" + explicit_sfac("Q\"")),
                 "UNIT", "UNIT 44  46  2  2  2");
           },
       .cif = {{"_chemical_formula_sum", "C22 H23 B' N Q\""}}},
      {.name = "labels_that_read_as_cif_nulls",
       .edit_ins = [](std::string t) { return rename_atom(rename_atom(t, "C1", "?"), "C3", "."); },
       .columns = {{"_atom_site_label", {"?", "."}},
                   {"_atom_site_aniso_label", {"?", "."}},
                   {"_geom_bond_atom_site_label_1", {"?", "."}},
                   {"_geom_bond_atom_site_label_2", {"."}},
                   {"_geom_angle_atom_site_label_2", {"?", "."}}}},
      {.name = "job_name_longer_than_a_block_code",
       .edit_ins = no_change,
       .job = std::string(70, 'a') + "_bcdefghijk"},
      {.name = "supplied_name_only_where_an_item_begins",
       .edit_ins = no_change,
       .after_reflections = "_chemical_name_common 'see _exptl_crystal_colour red'\n"
                            "_refine_special_details\n;\n_exptl_crystal_description needle\n;\n",
       .cif = {{"_chemical_name_common", "see _exptl_crystal_colour red"},
               {"_exptl_crystal_colour", std::nullopt},
               {"_exptl_crystal_description", std::nullopt},
               {"_refine_special_details", "_exptl_crystal_description needle"}}},
      {.name = "supplied_value_on_the_next_line",
       .edit_ins = no_change,
       .after_reflections = "_exptl_crystal_colour\n  colourless\n_diffrn_source\n"
                            "_diffrn_measurement_device_type\n\n  'four-circle diffractometer'\n",
       .cif = {{"_exptl_crystal_colour", "colourless"},
               {"_diffrn_source", std::nullopt},
               {"_diffrn_measurement_device_type", "four-circle diffractometer"}}},
      {.name = "supplied_line_cut_and_lines_dropped",
       .edit_ins = no_change,
       // 34 columns up to the opening quote and 94 of the value are kept: the closing quote is cut.
       .after_reflections = "_diffrn_measurement_device_type  '" + std::string(94, 'x') + " y'\n" + numbered_items(1001),
       .cif = {{"_diffrn_measurement_device_type", std::string(94, 'x')}},
       .listing = {"CIF line   1 after the reflections cut to 128 characters: _diffrn_measurement_devi...",
                   "      3 CIF lines after the reflections dropped from line 1000 on - at most 999 are kept"}},
      {.name = "list7_without_twinned_data",
       .edit_ins = [](std::string t) { return replace_line(t, "ACTA", "ACTA\nLIST 7"); },
       .message = "no twinned data for LIST  7 - no .fcf written",
       .listing = {"no twinned data for LIST  7 - no .fcf written"},
       .writes_fcf = false},
  };
  return cases;
}

class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, every_cif_written_reads_and_a_run_that_cannot_write_it_says_so) {
  const HostileCase& c = GetParam();
  if (!fs::exists(kExample / "amine.ins")) GTEST_SKIP() << "example job not present";
  ScratchDir dir;
  const std::string ins = replace_line(read_file(kExample / "amine.ins"), "L.S.", "L.S. 1");
  const auto file = [&](const std::string& ext) { return dir / (c.job + ext); };
  write_file(file(".ins"), c.edit_ins(ins));
  write_file(file(".hkl"), read_file(kExample / "amine.hkl") + c.after_reflections);
  const std::string earlier_fcf = "data_earlier\n_kramo_refln_list_code 4\n";
  if (!c.writes_fcf) write_file(file(".fcf"), earlier_fcf);
  const auto run = testing::run_kramol(dir.path(), c.job);
  ASSERT_EQ(run.status, c.status) << run.output;
  if (!c.message.empty()) {
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
  }
  const bool cif_written = fs::exists(file(".cif"));
  EXPECT_EQ(cif_written, c.status == 0);
  if (!c.writes_fcf) {
    EXPECT_EQ(read_file(file(".fcf")), earlier_fcf);
  }
  for (const std::string& expected : c.listing) {
    EXPECT_NE(read_file(file(".lst")).find(expected), std::string::npos) << expected;
  }

  for (const char* ext : {".cif", ".fcf"}) {
    if (!fs::exists(file(ext)) || (std::string(ext) == ".fcf" && !c.writes_fcf)) continue;
    SCOPED_TRACE(ext);
    const std::string text = read_file(file(ext));
    EXPECT_TRUE(testing::cif_characters_only(text));
    EXPECT_EQ(text.find("**"), std::string::npos);  // no number overflowed into asterisks
#if KRAMOL_HAVE_GEMMI
    namespace cif = gemmi::cif;
    cif::Document doc;
    ASSERT_NO_THROW(doc = cif::read_file(file(ext).string()));
    ASSERT_EQ(doc.blocks.size(), 1u);
    const cif::Block& block = doc.blocks[0];
    EXPECT_EQ(block.name, c.job.substr(0, 75));
    for (const auto& [tag, value] : std::string(ext) == ".cif" ? c.cif : c.fcf) {
      const std::string* v = block.find_value(tag);
      ASSERT_NE(v, nullptr) << tag;
      if (value) {
        // A text field's value begins with the line end after its opening ";".
        std::string text_value = cif::as_string(*v);
        if (text_value.starts_with('\n')) text_value.erase(0, 1);
        EXPECT_EQ(text_value, *value) << tag;
      } else {
        EXPECT_TRUE(cif::is_null(*v)) << tag << " = " << *v;
      }
    }
    if (std::string(ext) == ".cif") {
      // The embedded files carry the checksum of the files on disk, their bytes as read.
      for (const std::string item : {"res", "hkl"}) {
        const std::string* checksum = block.find_value("_kramo_" + item + "_checksum");
        ASSERT_NE(checksum, nullptr) << item;
        EXPECT_EQ(std::stoi(*checksum), testing::embedded_checksum(read_file(file("." + item)))) << item;
      }
      for (const auto& [tag, values] : c.columns) {
        const cif::Column column = const_cast<cif::Block&>(block).find_loop(tag);
        EXPECT_EQ(column.item() != nullptr, !values.empty()) << tag;
        if (column.item() == nullptr) continue;
        std::vector<std::string> held;
        for (const std::string& v : column) {
          EXPECT_FALSE(cif::is_null(v)) << tag;
          held.push_back(cif::as_string(v));
        }
        for (const std::string& v : values) EXPECT_NE(std::find(held.begin(), held.end(), v), held.end()) << tag << " " << v;
      }
    }
#endif
    if (std::string(ext) == ".cif" && c.more) c.more(text);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
