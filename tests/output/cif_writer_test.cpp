// The CIF frame: items the reflection file supplied replace the "?" defaults (with their text
// fields), and without ACTA only the listing lines are written.
#include "output/cif_writer.hpp"

#include <gtest/gtest.h>

#include "output/cif_fixture.hpp"

namespace kramol {
namespace {

using testing::CifFixture;

// Supplied lines and the lines the item comes out as.
struct SuppliedCase {
  std::vector<std::string> supplied;
  std::vector<std::string> written;
};

class CifWriterItems : public CifFixture {
 protected:
  void supply(std::vector<std::string> raw) {
    for (std::string& l : raw) l.resize(128, ' ');  // as the reflection reader keeps them
    supplied_ = std::move(raw);
  }
  // Each case on a fresh CIF: the item `name` as the supplied lines give it.
  void expect_items(const std::string& name, const std::vector<SuppliedCase>& cases) {
    for (const SuppliedCase& c : cases) {
      SetUp();
      supply(c.supplied);
      cif.supplied_or_default(name);
      EXPECT_EQ(lines(), c.written) << c.supplied.front() << " | " << c.supplied.back();
    }
  }
};

TEST_F(CifWriterItems, defaults_are_question_marks_in_column_35) {
  cif.supplied_or_default("_exptl_crystal_colour");
  cif.literal("_refine_ls_structure_factor_coef", "Fsqd");
  cif.number("_cell_length_a", 10.1235f, 0.0005f, -3);
  EXPECT_EQ(lines(), (std::vector<std::string>{"_exptl_crystal_colour             ?",
                                               "_refine_ls_structure_factor_coef  Fsqd",
                                               "_cell_length_a                    10.1235(5)"}));
}

TEST_F(CifWriterItems, a_supplied_line_is_copied_from_its_data_name_and_the_last_one_wins) {
  supply({"   _diffrn_source    'sealed tube'", "_exptl_crystal_colour red", "_exptl_crystal_colour colourless"});
  cif.supplied_or_default("_diffrn_source");
  cif.supplied_or_default("_exptl_crystal_colour");
  cif.supplied_or_default("_exptl_crystal_colour_primary");  // a longer name is another item
  EXPECT_EQ(lines(), (std::vector<std::string>{"_diffrn_source    'sealed tube'", "_exptl_crystal_colour colourless",
                                               "_exptl_crystal_colour_primary     ?"}));
}

TEST_F(CifWriterItems, a_text_field_after_a_supplied_item_is_copied_and_always_closed) {
  supply({"_refine_special_details", "", ";", "first line   ", " second", ";", "_other x"});
  cif.supplied_or_default("_refine_special_details");
  EXPECT_EQ(lines(), (std::vector<std::string>{"_refine_special_details", ";", "first line", " second", ";"}));
}

TEST_F(CifWriterItems, an_unclosed_text_field_gets_its_closing_line) {
  supply({"_exptl_absorpt_process_details", ";", "multi-scan"});
  cif.supplied_or_default("_exptl_absorpt_process_details");
  EXPECT_EQ(lines(), (std::vector<std::string>{"_exptl_absorpt_process_details", ";", "multi-scan", ";"}));
}

// Only a line whose first token is the data name supplies the item; a name inside a value, in
// other text or in a text field is text.
TEST_F(CifWriterItems, a_name_supplies_its_item_only_as_the_first_token_outside_text_fields) {
  const std::string name = "_exptl_crystal_colour";
  const std::string unknown = name + "             ?";
  expect_items(name, {
      {{"text mentioning " + name + " here"}, {unknown}},
      {{"_chemical_name_common 'see " + name + " red'"}, {unknown}},
      {{"_refine_special_details", ";", name + " red", ";"}, {unknown}},
      {{"_refine_special_details", ";", name + " red"}, {unknown}},  // the field never closes
      {{"_refine_special_details", ";", "text", ";", "  " + name + "  red"}, {name + "  red"}},
      {{"\t" + name + " red"}, {name + " red"}},
  });
}

// A value may stand on the line after its name, unless that line starts another item, a loop, a
// text field or a comment.
TEST_F(CifWriterItems, a_value_on_the_next_line_belongs_to_the_name) {
  const std::string name = "_exptl_crystal_colour";
  const std::string unknown = name + "             ?";
  expect_items(name, {
      {{name, "  colourless"}, {name + "             colourless"}},
      {{name, "", "  'pale yellow'"}, {name + "             'pale yellow'"}},
      {{name, "pale yellow"}, {name + " 'pale yellow'"}},
      {{name, "_exptl_crystal_description block"}, {unknown}},
      {{name, "loop_", " _a", " 1"}, {unknown}},
      {{name, "# nothing yet"}, {unknown}},
      {{name, ";x"}, {unknown}},
      {{name, "  ;x"}, {name + " ';x'"}},
  });
}

// A supplied line is kept to 128 characters: a quoted value cut with it lost its closing quote and
// is written closed again, without the opening quote as part of the value.
TEST_F(CifWriterItems, a_quoted_value_cut_with_its_line_is_closed_again) {
  const std::string name = "_diffrn_measurement_device_type";
  const std::string head = name + " '";
  const std::string kept(128 - head.size(), 'x');
  supply({head + kept, name});
  cif.supplied_or_default(name);  // the second line, no value and nothing after it
  supply({head + kept});
  cif.supplied_or_default(name);
  supply({name, "'" + std::string(127, 'y')});  // a value on the next line, cut as well
  cif.supplied_or_default(name);
  EXPECT_EQ(lines(), (std::vector<std::string>{name + "   ?", name + " '" + kept + "'",
                                               name + " '" + std::string(127, 'y') + "'"}));
}

// Supplied lines that are not sound CIF: whatever the reflection file holds after its last
// reflection, the item comes out as one CIF value.
TEST_F(CifWriterItems, a_supplied_line_that_is_not_sound_cif_still_gives_one_value) {
  const std::string name = "_exptl_crystal_colour";
  expect_items(name, {
      {{name}, {name + "             ?"}},                       // no value and no text field
      {{name + "   # none yet", "", "_other 1"}, {name + "             ?"}},  // a comment is no value
      {{name + " dark red"}, {name + " 'dark red'"}},           // two words
      {{name + "  'dark red"}, {name + " ''dark red'"}},        // an open quote
      {{name + " it's 'x' \"y\" z"}, {name, ";it's 'x' \"y\" z", ";"}},  // no quote can hold it
      {{name + " ;red"}, {name + " ';red'"}},                   // ";" cannot begin a bare value
      {{name + " red   # a comment"}, {name + " red   # a comment"}},  // one value and a comment
      {{name + " 'red' ", ";", "text", ";"}, {name + " 'red'"}},  // a value on the line: no field follows
      {{name, ";", "first", ";x goes on", "; ", "_next 1"}, {name, ";", "first", " ;x goes on", ";"}},
      {{name + " Jos\xE9"}, {name + " Jos\\'e"}},                // Latin-1 written as CIF markup
  });
}

// CIF allows no loop without values: the names go out with the first row, and a loop without rows
// is left out or, where it must appear, holds one row of "?".
TEST_F(CifWriterItems, a_loop_is_written_with_its_rows_or_not_at_all) {
  CifLoop bonds(cif, {" _geom_bond_atom_site_label_1", " _geom_bond_atom_site_label_2"});
  bonds.finish();
  CifLoop sites(cif, {" _atom_site_label", " _atom_site_type_symbol"}, CifLoop::WhenEmpty::kUnknownRow);
  sites.finish();
  CifLoop angles(cif, {" _geom_angle_atom_site_label_1", " _geom_angle"}, CifLoop::WhenEmpty::kUnknownRow);
  angles.row("C1 109.5");
  angles.row("C2 120");
  angles.finish();
  EXPECT_EQ(lines(), (std::vector<std::string>{"loop_", " _atom_site_label", " _atom_site_type_symbol", "? ?", "loop_",
                                               " _geom_angle_atom_site_label_1", " _geom_angle", "C1 109.5",
                                               "C2 120"}));
}

TEST_F(CifWriterItems, without_acta_only_the_listing_lines_are_written_and_the_final_list_is_rewound) {
  build({{"C"}, {"H"}}, {{"C1", 1, {0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}, 0.5f, 10.5f},
                         {"C2"},
                         {"H1", 2, {0.2f, 0.1f, 0.1f}}});
  run_state.unit_lst = kUnitLst;
  units().create(kUnitLst, (dir_ / "job.lst").string());
  units().open_scratch(kUnitScratch2);
  const std::int32_t one = 1;
  units().write_record(kUnitScratch2, {record_field(&one, 1)});
  units().rewind(kUnitScratch2);
  std::int32_t read = 0;
  ASSERT_TRUE(units().read_record(kUnitScratch2, {record_field_out(&read, 1)}));
  Workspace ws;
  ws.A = std::move(A);
  write_cif(ws);
  units().flush(kUnitLst);
  EXPECT_NE(testing::read_file(dir_ / "job.lst")
                .find(" Occupancy sum of asymmetric unit =     1.50 for non-hydrogen and     1.00 for H and D atoms"),
            std::string::npos);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(units().read_record(kUnitScratch2, {record_field_out(&read, 1)}));  // from the start again
}

}  // namespace
}  // namespace kramol
