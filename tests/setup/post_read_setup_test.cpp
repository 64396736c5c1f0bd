// Post-read set-up: free-variable list, symmetry codes, duplicate atoms and the atom lists.
#include "setup/post_read_setup.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

#include "instructions/keyword_table.hpp"
#include "core/name_references.hpp"
#include "core/layout/instruction_entry.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

// Names are entered through intern_name, and the returned float is what atom and entry words store
// as a name reference.
float ref(const char* text) {
  return intern_name(text);
}

// A small model: scattering types C and H, atoms appended by `add_atom`, entries by `add_entry`.
class SetupFixture : public ::testing::Test {
 protected:
  // run_state is process-wide, so every field the tests read is reset here before each test.
  void SetUp() override {
    RunState& rs = run_state;
    rs.string_references.reset();
    rs.unit_lst = 0;
    rs.xray_h_sfac = rs.xray_d_sfac = rs.first_h_sfac = rs.first_d_sfac = 0;
    rs.symop_last = kFirstSymop;
    // The C record is the first SFAC record and H follows it kSfacWords later. sfac_last is set to
    // H, so exactly two types exist.
    rs.latt_last = first_lattice_entry(rs);  // one lattice entry
    c_type_ = first_sfac_record(rs);
    h_type_ = c_type_ + kSfacWords;
    SfacView(A_, c_type_).label_ref() = ref("C");
    SfacView(A_, h_type_).label_ref() = ref("H");
    rs.sfac_last = h_type_;
    // atom_last starts one record before the first atom record, so the first add_atom lands
    // exactly on it.
    rs.atom_last = first_atom_record(rs) - kAtomWords;  // no atom yet
    rs.instr_list_end = 1;
    // A zero word at the list end marks an empty instruction list; add_entry keeps writing this
    // terminator after each entry.
    B_.real(1) = 0.0f;
    reset_keyword_names();
    // Console output is captured in console_ so tests can search the messages; TearDown restores
    // the normal console.
    units().set_console([this](std::string_view s) { console_.append(s); });
  }
  void TearDown() override { units().reset_console(); }

  // The type pointer is stored with +0.1 and PART as part * 1.000001. The new atom's pointer is
  // returned so tests can read its words later.
  Word add_atom(const char* name, Word type, float resi = 1.0f, float part = 0.0f) {
    RunState& rs = run_state;
    rs.atom_last += kAtomWords;
    AtomView a(A_, rs.atom_last);
    a.word(kAtomNameRef) = ref(name);
    a.word(kAtomResiNumberRef) = resi;
    a.word(kAtomResiClassRef) = 1.0f;
    a.word(kAtomSfacWord) = static_cast<float>(type) + 0.1f;
    a.word(kAtomAfixWord) = 0.001f;
    a.word(kAtomPartWord) = part * 1.000001f;
    a.word(kAtomEadpWord) = 0.001f;
    a.word(kAtomConnWord) = 12.0077f;
    return rs.atom_last;
  }

  // An entry: code, numbers, then (for name entries) the qualifier and (name, suffix) pairs.
  void add_entry(int code, std::vector<float> numbers, std::vector<std::pair<float, float>> names = {},
                 bool with_qualifier = true) {
    // The length counts the header, the numbers, the optional qualifier and two words per name.
    // For example, ANIS with two names is kEntryHeaderWords + 1 + 4.
    EntryView e(B_, run_state.instr_list_end);
    const Word length = kEntryHeaderWords + static_cast<Word>(numbers.size()) + (with_qualifier ? 1 : 0) +
                        2 * static_cast<Word>(names.size());
    e.word(kEntryCode) = static_cast<float>(code) + 0.1f;
    e.word(kEntryLength) = static_cast<float>(length) + 0.1f;
    Word w = kEntryNumbers;
    for (float x : numbers) e.word(w++) = x;
    if (with_qualifier) e.word(w++) = 1.0f;
    for (auto [name, suffix] : names) {
      e.word(w++) = name;
      e.word(w++) = suffix;
    }
    // Moving instr_list_end to the next entry and zeroing that word keeps the list terminated
    // after each append.
    run_state.instr_list_end = e.next();
    B_.real(e.next()) = 0.0f;
  }

  // A_ has 3000 words. B_ has 2000 rows in a single column, enough for the few entries the tests
  // append.
  WorkArray A_{3000};
  ColumnArray B_ = [] {
    ColumnArray b;
    b.allocate(2000, 1);
    return b;
  }();
  Word c_type_ = 0, h_type_ = 0;
  std::string console_;
};

TEST_F(SetupFixture, free_variables_follow_fvar_and_the_first_sets_the_scale) {
  // With fvar_base 1000 the list starts at word 1001. The values 0.5, 0.3 and 0.7 give fvar_last
  // 1003, and the first value becomes the scale 0.25 while FV(1) becomes 1.0.
  run_state.fvar_base = 1000;
  add_entry(kw::kFvar, {0.5f, 0.3f}, {}, false);
  add_entry(kw::kFvar, {0.7f}, {}, false);
  build_free_variable_list(A_, B_, 0.0f, 3.0f);
  EXPECT_EQ(run_state.fvar_last, 1003);
  EXPECT_FLOAT_EQ(A_.real(kOverallScale), 0.25f);
  EXPECT_EQ(A_.real(1001), 1.0f);
  EXPECT_EQ(A_.real(1003), 0.7f);

  // Without FVAR: FV(1) = 1, scale 1, one entry.
  run_state.instr_list_end = 1;
  B_.real(1) = 0.0f;
  build_free_variable_list(A_, B_, 0.0f, 0.0f);
  EXPECT_EQ(run_state.fvar_last, 1001);
  EXPECT_EQ(A_.real(kOverallScale), 1.0f);
}

TEST_F(SetupFixture, free_variable_errors) {
  run_state.fvar_base = 1000;
  // A single FVAR value of 0 leads to BAD OVERALL SCALE in the first call.
  add_entry(kw::kFvar, {0.0f}, {}, false);
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        build_free_variable_list(A_, B_, 0.0f, 0.0f);
      },
      ::testing::ExitedWithCode(1), "BAD OVERALL SCALE");
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        build_free_variable_list(A_, B_, -3.0f, 0.0f);  // ABIN naming FV(3) with one FVAR value
      },
      ::testing::ExitedWithCode(1), "ABIN refers to unset FVAR");
}

TEST(SymmetryCodes, number_is_read_from_the_digits_after_the_dollar) {
  // Only the digits right after '$' count and a non-digit ends them, so "$12A" gives 12 and "$"
  // alone gives 0. At most five digits are read, so "$123456" gives 12345.
  EXPECT_EQ(symmetry_code_number("$1    "), 1);
  EXPECT_EQ(symmetry_code_number("$700  "), 700);
  EXPECT_EQ(symmetry_code_number("$12A  "), 12);
  EXPECT_EQ(symmetry_code_number("$     "), 0);
  EXPECT_EQ(symmetry_code_number("$123456"), 12345);
}

TEST_F(SetupFixture, duplicate_atoms) {
  // Both C1 atoms are in residue 1, but with different PART numbers the check lets them pass.
  add_atom("C1", c_type_, 1.0f, 1.0f);
  add_atom("C1", c_type_, 1.0f, 2.0f);  // other PART: allowed
  add_atom("H1", h_type_);
  // Once H is the first H type, two H1 atoms of that type pass too.
  run_state.first_h_sfac = static_cast<int>(h_type_);
  add_atom("H1", h_type_);              // two hydrogens of the first H type: allowed
  check_duplicate_atoms(A_);

  // Each death test appends its atom only in the child process, so the second one starts again
  // from the four atoms above.
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        add_atom("C1", c_type_, 1.0f, 0.0f);
        check_duplicate_atoms(A_);
      },
      ::testing::ExitedWithCode(1), "DUPLICATE ATOM C1 IN RESIDUE 0 HAS PART NUMBER 0");
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        add_atom("C1", c_type_, 1.0f, 2.0f);
        check_duplicate_atoms(A_);
      },
      ::testing::ExitedWithCode(1), "DUPLICATE ATOM C1 IN RESIDUE 0 WITH PART NUMBER 2");
}

// Only C1 exists among the two named atoms, so C9 makes the per-atom message and a count of one
// unmatched atom.
TEST_F(SetupFixture, anis_list_selects_by_name_and_reports_unknown_atoms) {
  const Word c1 = add_atom("C1", c_type_);
  const Word c2 = add_atom("C2", c_type_);
  add_entry(kw::kAnis, {}, {{ref("C1"), 1.0f}, {ref("C9"), 1.0f}});
  run_state.unit_lst = kUnitConsole;  // the listing lines go to the captured console here
  apply_atom_lists(A_, B_);
  // Selection makes the afix word negative; C2, which is not named, keeps its positive value.
  EXPECT_LT(AtomView(A_, c1).afix_word(), 0.0f);
  EXPECT_GT(AtomView(A_, c2).afix_word(), 0.0f);
  // The ANIS entry is taken off the instruction list, leaving the terminator at word 1.
  EXPECT_EQ(B_.real(1), 0.0f);  // consumed
  EXPECT_NE(console_.find(" ** Unknown atom C9 in ANIS instruction **\n"), std::string::npos);
  EXPECT_NE(console_.find(" ** Warning: no match for 1 atoms in ANIS **\n"), std::string::npos);
}

TEST_F(SetupFixture, ranges_element_lists_conn_and_omit) {
  std::vector<Word> atoms;
  // The five atoms in order are C1, C2, H2, C3 and C4. Only H2 is of the H type, which is then
  // made the X-ray hydrogen type.
  for (const char* n : {"C1", "C2", "H2", "C3", "C4"}) atoms.push_back(add_atom(n, std::string(n)[0] == 'H' ? h_type_ : c_type_));
  run_state.xray_h_sfac = static_cast<int>(h_type_);
  // ANIS C2 > C4: C2, C3, C4 but not the X-ray hydrogen H2.
  add_entry(kw::kAnis, {}, {{ref("C2"), 1.0f}, {ref(">"), 1.0f}, {ref("C4"), 1.0f}});
  // ANIS C4 > C1 (reversed): only C4.
  // CONN 5 1.5 $C: every carbon gets bmax 5, radius 1.5.
  add_entry(kw::kConn, {5.0f, 1.5f}, {{ref("$C"), 1.0f}});
  // CONN 7 0 C1: keeps the radius fraction.
  add_entry(kw::kConn, {7.0f, 0.0f}, {{ref("C1"), 1.0f}});
  add_entry(kw::kLaue, {}, {{ref("LAST"), 1.0f}});  // OMIT LAST
  apply_atom_lists(A_, B_);
  auto atom = [&](std::size_t i) { return AtomView(A_, atoms[i]); };
  EXPECT_GT(atom(0).afix_word(), 0.0f);
  // C2, C3 and C4 are chosen by the range. H2 inside the range and C1 before it keep positive afix
  // words.
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_LT(atom(i).afix_word(), 0.0f) << i;
  EXPECT_GT(atom(2).afix_word(), 0.0f);
  // CONN 5 1.5 on $C turns C3's word into 5.015: 5 packed with 1.5 as the fraction 0.015.
  EXPECT_NEAR(atom(3).word(kAtomConnWord), 5.015f, 1e-5f);
  EXPECT_NEAR(atom(2).word(kAtomConnWord), 12.0077f, 1e-5f);  // hydrogen untouched
  // CONN 7 0 on C1, applied after $C, replaces 5 by 7 but keeps the fraction 0.015.
  EXPECT_NEAR(atom(0).word(kAtomConnWord), 7.015f, 1e-5f);
  // Only C4, the atom LAST picks, gets a negative EADP word.
  EXPECT_LT(atom(4).word(kAtomEadpWord), 0.0f);
  EXPECT_GT(atom(3).word(kAtomEadpWord), 0.0f);
  EXPECT_TRUE(console_.empty()) << console_;
}

TEST_F(SetupFixture, element_list_after_an_atom_is_badly_placed) {
  add_atom("C1", c_type_);
  add_entry(kw::kLaue, {}, {{ref("C1"), 1.0f}, {ref("$C"), 1.0f}});
  name_code_65_omit();
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        apply_atom_lists(A_, B_);
      },
      ::testing::ExitedWithCode(1), "BADLY PLACED \\$C ON OMIT INSTRUCTION");
}

}  // namespace
}  // namespace kramol
