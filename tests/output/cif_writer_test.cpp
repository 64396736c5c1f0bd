// The CIF frame: items the reflection file supplied replace the "?" defaults (with their text
// fields), and without ACTA only the listing lines are written.
#include "output/cif_writer.hpp"

#include <gtest/gtest.h>

#include "output/cif_fixture.hpp"

namespace kramol {
namespace {

using testing::CifFixture;

class CifWriterItems : public CifFixture {
 protected:
  void supply(std::vector<std::string> raw) {
    for (std::string& l : raw) l.resize(128, ' ');  // as the reflection reader keeps them
    supplied_ = std::move(raw);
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

TEST_F(CifWriterItems, a_name_inside_other_text_matches_too) {
  supply({"text mentioning _chemical_name_common here"});
  cif.supplied_or_default("_chemical_name_common");
  EXPECT_EQ(lines(), (std::vector<std::string>{"_chemical_name_common here"}));
}

// Supplied lines that are not sound CIF: whatever the reflection file holds after its last
// reflection, the item comes out as one CIF value.
TEST_F(CifWriterItems, a_supplied_line_that_is_not_sound_cif_still_gives_one_value) {
  struct Case {
    std::vector<std::string> supplied;
    std::vector<std::string> written;
  };
  const std::string name = "_exptl_crystal_colour";
  const Case cases[] = {
      {{name}, {name + "             ?"}},                       // no value and no text field
      {{name + "   # none yet", "", "_other 1"}, {name + "             ?"}},  // a comment is no value
      {{name + " dark red"}, {name + " 'dark red'"}},           // two words
      {{name + "  'dark red"}, {name + " ''dark red'"}},        // an open quote
      {{name + " it's 'x' \"y\" z"}, {name, ";", "it's 'x' \"y\" z", ";"}},  // no quote can hold it
      {{name + " ;red"}, {name + " ';red'"}},                   // ";" cannot begin a bare value
      {{name + " red   # a comment"}, {name + " red   # a comment"}},  // one value and a comment
      {{name + " 'red' ", ";", "text", ";"}, {name + " 'red'"}},  // a value on the line: no field follows
      {{name, ";", "first", ";x goes on", "; ", "_next 1"}, {name, ";", "first", " ;x goes on", ";"}},
      {{name + " Jos\xE9"}, {name + " Jos\\'e"}},                // Latin-1 written as CIF markup
  };
  for (const Case& c : cases) {
    SetUp();
    supply(c.supplied);
    cif.supplied_or_default(name);
    EXPECT_EQ(lines(), c.written) << c.supplied.front();
  }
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
