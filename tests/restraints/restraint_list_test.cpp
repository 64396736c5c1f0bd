// The restraint list: the record writer's room checks and 0 terminator, the walk over records,
// the order of the record types, the plain copies, BIND retirement and the RTAB label check.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "instructions/reader_harness.hpp"
#include "core/run_services.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "test_support.hpp"
#include "restraints/restraint_list.hpp"
#include "connectivity/topology_harness.hpp"

namespace kramol::testing {
namespace {

// Atom names handed to restraint_model by the job-level tests below; the DFIX, EXYZ, EADP, FLAT
// and RTAB instructions name only these.
const std::vector<std::string> kFour = {"C1", "C2", "C3", "C4"};

// Type word and length of every record, as "type/length".
std::vector<std::string> record_types(TopologyHarness& t) {
  // Fixed notation with precision 3 prints a type word such as 45.1 as "45.100", and the integer
  // length stays plain, giving "45.100/4".
  std::vector<std::string> out;
  for (ConstRestraintRecordView r : restraint_records(std::as_const(t.A()), run_state)) {
    std::ostringstream s;
    s.precision(3);
    s << std::fixed << r.type_word() << "/" << r.length();
    out.push_back(s.str());
  }
  return out;
}

// From restr_base 10 the list opens at word 11; each record is its type word, its length word and
// its body, so 3 body words give length 5 and 4 give 6.
TEST(RestraintList, writer_appends_records_that_the_walk_finds_and_ends_with_0) {
  WorkArray A(100);
  run_state = RunState{};
  run_state.restr_base = 10;
  // open() must overwrite this leftover so that an empty list already ends with its 0 word.
  A.real(11) = 7.0f;  // stale word where the list starts
  RestraintListWriter writer(A);
  writer.open();
  EXPECT_EQ(run_state.restr_end, 11);
  EXPECT_EQ(A.real(11), 0.0f);
  const std::vector<float> pair = {0.01f, 40.1f, 72.1f};
  writer.append(kRestraintTypeDelu, 5.1f, pair);
  writer.append(restraint_type_word(60), 6.1f, std::vector<float>{0.1f, 40.1f, 72.1f, 104.1f});
  // 11 + 5 + 6 = 22, the word after the second record, which must hold the terminating 0.
  EXPECT_EQ(run_state.restr_end, 11 + 5 + 6);
  EXPECT_EQ(A.real(run_state.restr_end), 0.0f);
  std::vector<Word> starts;
  std::vector<float> types;
  for (RestraintRecordView r : restraint_records(A, run_state)) {
    starts.push_back(r.base());
    types.push_back(r.type_word());
  }
  EXPECT_EQ(starts, (std::vector<Word>{11, 16}));
  EXPECT_EQ(types, (std::vector<float>{58.0f, 60.1f}));
  // The record view reads the atom word 104.1 as atom 104, while the atom-list view returns the
  // stored word itself.
  EXPECT_EQ(RestraintRecordView(A, 16).atom(kIsorAtoms + 2), 104);
  EXPECT_FLOAT_EQ(AtomListRestraintView(A, 16).atom_word(3), 104.1f);
}

// A record must leave its 0 word inside A; a copied record that ends exactly on a_length has its
// own message.
TEST(RestraintListDeathTest, records_that_pass_a_length_stop_the_run) {
  struct Case {
    const char* name;
    Word a_length;
    bool copy;
    std::string message;
  };
  // From restr_end = 11, a 5-word record ends at word 15 and its 0 word is word 16.
  const std::vector<Case> cases = {
      {"generated, 0 word fits", 16, false, ""},
      {"generated, 0 word beyond", 15, false, std::string(kMsgArrayATooSmall)},
      {"copied, 0 word fits", 16, true, ""},
      {"copied, ends on a_length", 15, true, std::string(kMsgArrayATooSmallCopy)},
      {"copied, passes a_length", 14, true, std::string(kMsgArrayATooSmall)},
  };
  // Each case runs in its own child process, so the globals and the console are set up again
  // inside the lambda.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto write = [&c] {
      // The failure message goes to the console, so it is sent to stderr where EXPECT_EXIT matches
      // it.
      units().set_console([](std::string_view s) { std::cerr << s; });
      run_state = RunState{};
      run_state.restr_base = 10;
      WorkArray A(c.a_length);
      ColumnArray B;
      // One 20-word column entry with code 55.1 and length 5, the source of the copied record.
      B.allocate(20, 1);
      EntryView entry(B, 1);
      entry.word(kEntryCode) = 55.1f;
      entry.word(kEntryLength) = 5.0f;
      RestraintListWriter writer(A);
      writer.open();
      if (c.copy) {
        writer.copy_entry(restraint_type_word(55), entry);
      } else {
        writer.append(kRestraintTypeRigu, 5.1f, std::vector<float>{0.01f, 40.1f, 72.1f});
      }
    };
    if (c.message.empty()) {
      // A case that fits must end the child with code 0; _Exit does so without running exit
      // handlers.
      EXPECT_EXIT(
          {
            write();
            std::_Exit(0);
          },
          ::testing::ExitedWithCode(0), "");
    } else {
      EXPECT_EXIT(write(), ::testing::ExitedWithCode(1), framed_message(c.message));
    }
  }
}

// With |MORE| >= 1.5 every section but CONF, RTAB, MPLA and BLOC is listed; the page heading is
// written once per run, each section heading before the first line of its pass.
TEST(RestraintList, listing_writes_the_page_heading_once_and_each_section_heading_once) {
  // 2 and -2 both list, so the check goes by magnitude; 1.0 lists nothing.
  for (float more : {2.0f, -2.0f, 1.0f}) {
    SCOPED_TRACE(more);
    ScratchDir dir;
    units().close_all();
    run_state = RunState{};
    run_state.title_text = "Title";
    units().create(kUnitLst, (dir.path() / "job.lst").string());
    WorkArray A(200);
    A.real(kMoreLevel) = more;
    RestraintListing listing(A);
    for (int code : {52, 53, 54, 57}) EXPECT_FALSE(listing.listed(code));
    for (int code : {43, 49, 50, 51, 55, 56, 58, 59, 60, 67}) EXPECT_EQ(listing.listed(code), more != 1.0f);
    listing.begin_pass(50);
    listing.line("(/' First')", "a");
    listing.line("(/' First')", "b");
    // Code 53 is never listed, so neither its heading nor its line may reach the file.
    listing.begin_pass(53);
    listing.line("(/' Never')", "x");
    listing.begin_pass(55);
    listing.line("(/' Second')", "c");
    // Closing the units flushes job.lst before it is read back.
    units().close_all();
    const std::string expected = more == 1.0f ? ""
                                              : "\n\n Summary of restraints for Title\n\n First\n a\n b\n"
                                                "\n Second\n c\n";
    const std::string text = read_file(dir.path() / "job.lst");
    EXPECT_EQ(text.find("Never"), std::string::npos);
    EXPECT_EQ(text.find(" x"), std::string::npos);
    if (more == 1.0f) EXPECT_EQ(text, "");
    else EXPECT_NE(text.find(expected), std::string::npos) << text;
  }
}

// With no restraint instructions the set-up keeps restr_base and writes only the 0 word at base +
// 1.
TEST(RestraintList, a_job_without_restraints_leaves_an_empty_list_after_the_connectivity) {
  TopologyHarness t;
  ASSERT_TRUE(t.load(restraint_model("", kFour)));
  ASSERT_TRUE(t.runs_cleanly([](TopologyHarness& h) { h.reader().run_connectivity(); }));
  const Word base = run_state.restr_base;
  ASSERT_TRUE(t.runs_cleanly([](TopologyHarness& h) { h.reader().run_restraint_setup(); }));
  EXPECT_EQ(run_state.restr_base, base);
  EXPECT_EQ(run_state.restr_end, base + 1);
  EXPECT_EQ(t.A().real(base + 1), 0.0f);
}

// Records follow the code order 45, 46, 49, 50, 55, 57, whatever the order of the instructions;
// the plain copies keep the entry's words, SUMP (code 28) becomes type 49.1.
TEST(RestraintList, record_types_follow_code_order_and_copies_keep_their_words) {
  // The instructions come in the order FLAT, DFIX, SUMP, EADP, EXYZ, yet the records must come out
  // sorted by code.
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, restraint_model("FVAR 1 0.5 0.5\n"
                                                    "FLAT 0.1 C1 C2 C3 C4\n"
                                                    "DFIX 1.5 0.02 C1 C2\n"
                                                    "SUMP 1 0.01 1 2 1 3\n"
                                                    "EADP C3 C4\n"
                                                    "EXYZ C1 C2\n",
                                                    kFour)));
  EXPECT_EQ(record_types(t), (std::vector<std::string>{"45.100/4", "46.100/4", "49.100/8", "50.100/6", "55.100/7"}));
  std::vector<std::vector<std::string>> atoms;
  std::vector<float> sump;
  for (ConstRestraintRecordView r : restraint_records(std::as_const(t.A()), run_state)) {
    if (r.code() == 49) {
      // From kSumpTarget on, the SUMP record keeps the instruction's numbers in order: target,
      // sigma, then the factor and free-variable pairs.
      for (Word k = kSumpTarget; k <= r.length(); ++k) sump.push_back(r.word(k));
      continue;
    }
    // The atoms start at a different word in each layout: FLAT (55) at kFlatAtoms, DFIX (50) at
    // kDistancePairs, and the plain copies (45 from EXYZ, 46 from EADP) at kRestrBody.
    const Word from = r.code() == 55 ? kFlatAtoms : r.code() == 50 ? kDistancePairs : kRestrBody;
    std::vector<std::string> names;
    for (Word k = from; k <= r.length(); ++k) names.push_back(t.label(r.atom(k)));
    atoms.push_back(names);
  }
  EXPECT_EQ(sump, (std::vector<float>{1.0f, 0.01f, 1.0f, 2.0f, 1.0f, 3.0f}));
  EXPECT_EQ(atoms, (std::vector<std::vector<std::string>>{
                       {"C1", "C2"}, {"C3", "C4"}, {"C1", "C2"}, {"C1", "C2", "C3", "C4"}}));
}

// BIND entries share code 49 with the SUMP record type, so they must leave the instruction list
// rather than turn into records.
TEST(RestraintList, bind_entries_are_retired_with_code_99_and_give_no_record) {
  TopologyHarness t;
  ASSERT_TRUE(run_to_restraints(t, restraint_model("BIND C1 C4\n", kFour)));
  int bind = 0, retired = 0;
  // The walk starts at instr_list_top and counts, for each entry, whether it still carries 49 or
  // has been given 99.
  for_each_entry(t.B(), run_state.instr_list_top, [&](EntryView& e) {
    bind += e.code() == 49;
    retired += e.code() == 99;
  });
  EXPECT_EQ(bind, 0);
  EXPECT_GE(retired, 1);
  EXPECT_TRUE(record_types(t).empty());
}

// Connectivity has to run before the restraint set-up, because the set-up is where the RTAB label
// is checked against the atom names.
TEST(RestraintListDeathTest, an_rtab_label_that_is_an_atom_name_stops_the_run) {
  expect_topology_error(restraint_model("RTAB C2 C1 C3\n", kFour),
                        "RTAB C2 - ATOM NAME MAY NOT BE USED AS RTAB LABEL", [](TopologyHarness& h) {
                          h.reader().run_connectivity();
                          h.reader().run_restraint_setup();
                        });
}

}  // namespace
}  // namespace kramol::testing
