// File units: scratch records, rewinding and rewriting, files replaced only by complete content.
#include "core/units.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "test_support.hpp"

namespace kramol {
namespace {

TEST(Units, scratch_records_read_back_whole_and_in_order) {
  Units u;
  ASSERT_TRUE(u.open_scratch(kUnitScratch8));
  const std::array<std::int32_t, 3> h{1, -2, 3};
  const std::array<float, 2> fo{10.5f, 0.25f};
  u.write_record(kUnitScratch8, {record_field(h.data(), h.size()), record_field(fo.data(), fo.size())});
  const std::array<std::int32_t, 3> h2{7, 8, 9};
  u.write_record(kUnitScratch8, {record_field(h2.data(), h2.size())});
  u.rewind(kUnitScratch8);

  std::array<std::int32_t, 3> h_in{};
  std::array<float, 2> fo_in{};
  ASSERT_TRUE(u.read_record(kUnitScratch8, {record_field_out(h_in.data(), 3), record_field_out(fo_in.data(), 2)}));
  EXPECT_EQ(h_in, h);
  EXPECT_EQ(fo_in, fo);
  ASSERT_TRUE(u.read_record(kUnitScratch8, {record_field_out(h_in.data(), 3)}));
  EXPECT_EQ(h_in, h2);
  EXPECT_FALSE(u.read_record(kUnitScratch8, {record_field_out(h_in.data(), 3)}));

  // Writing after a rewind ends the unit at the new record.
  u.rewind(kUnitScratch8);
  u.write_record(kUnitScratch8, {record_field(h2.data(), 3)});
  EXPECT_EQ(u.record_count(kUnitScratch8), 1u);
}

TEST(Units, rewound_output_is_rewritten_without_stale_lines) {
  testing::ScratchDir dir;
  Units u;
  ASSERT_TRUE(u.create(kUnitFcf, (dir / "a.fcf").string()));
  u.write_line(kUnitFcf, "a long first version");
  u.write_line(kUnitFcf, "second line");
  u.rewind(kUnitFcf);
  u.write_line(kUnitFcf, "new");
  u.close(kUnitFcf);
  EXPECT_EQ(testing::read_file(dir / "a.fcf"), "new\n");
}

TEST(Units, replace_on_commit_keeps_the_previous_file_until_content_is_complete) {
  testing::ScratchDir dir;
  const auto res = dir / "job.res";
  testing::write_file(res, "previous\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    EXPECT_EQ(testing::read_file(res), "previous\n");
    u.write_line(kUnitRes, "pass 1");
    u.rewind(kUnitRes);  // the pass is complete
    EXPECT_EQ(testing::read_file(res), "pass 1\n");
    u.write_line(kUnitRes, "pass 2, cut short");
    // The final pass is not rewound: closing at the end of the run commits it...
  }
  EXPECT_EQ(testing::read_file(res), "pass 2, cut short\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitRes, res.string(), CreateMode::kReplaceOnCommit));
    u.write_line(kUnitRes, "pass 1");
    u.rewind(kUnitRes);
    // ...but an empty rewrite never replaces complete content.
  }
  EXPECT_EQ(testing::read_file(res), "pass 1\n");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "job.res") << "temporary file left behind";
  }
}

TEST(Units, replace_on_success_keeps_the_previous_file_only_after_a_failed_run) {
  testing::ScratchDir dir;
  const auto cif = dir / "job.cif";
  testing::write_file(cif, "previous\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitCif, cif.string(), CreateMode::kReplaceOnSuccess));
    u.write_line(kUnitCif, "data_job, rewritten");
    u.rewind(kUnitCif);  // a rewind commits nothing before the end of the run
    u.write_line(kUnitCif, "data_job, cut short by an error");
    u.mark_run_failed();
  }
  EXPECT_EQ(testing::read_file(cif), "previous\n");
  {
    Units u;
    ASSERT_TRUE(u.create(kUnitCif, cif.string(), CreateMode::kReplaceOnSuccess));
    u.write_line(kUnitCif, "data_job");
  }
  EXPECT_EQ(testing::read_file(cif), "data_job\n");
  {
    // Nothing written is still this run's result (a reflection list with no lines).
    Units u;
    ASSERT_TRUE(u.create(kUnitCif, cif.string(), CreateMode::kReplaceOnSuccess));
  }
  EXPECT_EQ(testing::read_file(cif), "");
  EXPECT_TRUE(std::filesystem::exists(cif));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "job.cif") << "temporary file left behind";
  }
}

TEST(Units, input_lines_lose_their_line_ends_and_missing_files_fail) {
  testing::ScratchDir dir;
  testing::write_file(dir / "in.ins", "TITL x\r\n\nlast");
  Units u;
  EXPECT_FALSE(u.open_existing(kUnitIns, (dir / "missing.ins").string()));
  EXPECT_FALSE(u.open_existing(kUnitIns, dir.path().string()));  // a folder is not a file
  ASSERT_TRUE(u.open_existing(kUnitIns, (dir / "in.ins").string()));
  std::string line;
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "TITL x");
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(u.read_line(kUnitIns, line));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(u.read_line(kUnitIns, line));
}

TEST(Units, console_and_unit_zero) {
  Units u;
  std::string console;
  u.set_console([&](std::string_view s) { console.append(s); });
  u.write(kUnitConsole, "(A,I3)", "n =", 5);
  u.write(kUnitConsoleOnly, "(A)", "nowhere");
  EXPECT_EQ(console, "n =  5\n");
}

}  // namespace
}  // namespace kramol
