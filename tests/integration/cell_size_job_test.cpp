// Large cells and cells no crystal has: the example job with another CELL line is refined to the
// end, its possible reflections counted where the work allows and otherwise left out with a
// warning ("?" in the listing's table and in the CIF); no cell stops the run at the count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

#if KRAMOL_HAVE_GEMMI
#include <gemmi/cif.hpp>
#endif

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RunResult;
using testing::ScratchDir;
using testing::write_file;

const fs::path kExample = fs::path(KRAMOL_SOURCE_DIR) / "examples" / "amine";
const std::vector<std::string> kOutputs = {"amine.res", "amine.fcf", "amine.cif"};
constexpr std::string_view kNotCounted = " not counted: the count would take over 32000 million tests **";
constexpr std::string_view kLaueRow = " Unique reflections possible (Laue group) ";
constexpr std::string_view kEndOfData = "   0   0   0";

const std::vector<std::string> kFractionsMax = {"_diffrn_measured_fraction_theta_max",
                                                "_diffrn_reflns_Laue_measured_fraction_max",
                                                "_diffrn_reflns_point_group_measured_fraction_max"};
const std::vector<std::string> kFractionsFull = {"_diffrn_measured_fraction_theta_full",
                                                 "_diffrn_reflns_Laue_measured_fraction_full",
                                                 "_diffrn_reflns_point_group_measured_fraction_full"};

struct CellJob {
  std::string cell;                      // the CELL line
  std::string latt = "LATT 1";           // the LATT line
  std::vector<std::string> symm;         // SYMM lines after LATT
  std::string acta;                      // the ACTA line; none when empty
  std::vector<std::string> reflections;  // added to the example's data
  bool hydrogens = false;                // the example's riding hydrogens kept (they bond to nothing in a large cell)
};

// The example's instructions and data edited as `job` says, refined for one cycle.
void write_job(const fs::path& dir, const CellJob& job) {
  testing::JobEdit edit;
  edit.cycles = 1;
  std::string text;
  for (const std::string& line :
       testing::lines_of(testing::edited_instructions(read_file(kExample / "amine.ins"), edit))) {
    const std::vector<std::string> words = testing::words_of(line);
    const std::string first = words.empty() ? "" : words[0];
    const bool hydrogen = first.size() > 1 && first[0] == 'H' && std::isdigit(static_cast<unsigned char>(first[1]));
    if (!job.hydrogens && (first == "AFIX" || hydrogen)) continue;
    if (first == "ACTA") {
      if (!job.acta.empty()) text += job.acta + "\n";
      continue;
    }
    if (first == "CELL") {
      text += job.cell + "\n";
    } else if (first == "LATT") {
      text += job.latt + "\n";
      for (const std::string& s : job.symm) text += s + "\n";
    } else {
      text += line + "\n";
    }
  }
  write_file(dir / "amine.ins", text);
  std::string data;
  for (const std::string& line : testing::lines_of(read_file(kExample / "amine.hkl"))) {
    if (line.starts_with(kEndOfData))
      for (const std::string& r : job.reflections) data += r + "\n";
    data += line + "\n";
  }
  write_file(dir / "amine.hkl", data);
}

#if KRAMOL_HAVE_GEMMI
// The items of job.cif that are unknown ("?" or ".") and those that are numbers.
void expect_cif_items(const fs::path& cif_path, const std::vector<std::string>& unknown,
                      const std::vector<std::string>& known) {
  namespace cif = gemmi::cif;
  cif::Document doc;
  ASSERT_NO_THROW(doc = cif::read_file(cif_path.string()));
  ASSERT_EQ(doc.blocks.size(), 1u);
  for (const std::string& tag : unknown) {
    const std::string* v = doc.blocks[0].find_value(tag);
    ASSERT_NE(v, nullptr) << tag;
    EXPECT_TRUE(cif::is_null(*v)) << tag << " " << *v;
  }
  for (const std::string& tag : known) {
    const std::string* v = doc.blocks[0].find_value(tag);
    ASSERT_NE(v, nullptr) << tag;
    EXPECT_FALSE(cif::is_null(*v)) << tag;
    EXPECT_NO_THROW(std::stod(*v)) << tag << " " << *v;
  }
}
#endif

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cells of real crystals to any resolution, with or without ACTA, and edges no crystal has: the run
// ends well, the counts that fit the work bound formed, the others left out as the table, the
// warning and the CIF show.
TEST(CellSizeJob, a_large_cell_is_refined_with_its_uncountable_figures_left_out) {
  const std::string cube_3000 = "CELL 0.71073 3000 3000 3000 90 90 90";
  const std::string twofold = "SYMM -X, Y, -Z";
  struct Case {
    const char* name;
    CellJob job;
    bool max_counted, full_counted;
    std::vector<std::string> cif_unknown, cif_known;  // with ACTA
  };
  const std::vector<Case> cases = {
      {"700 A cube to 3 A, P-1, no ACTA",
       {"CELL 0.71073 700 700 700 90 90 90", "LATT 1", {}, "", {" 233   0   0  100.00    1.00"}, false},
       true, true, {}, {}},
      {"1000 A cube to 2 A, P-1, ACTA",
       {"CELL 0.71073 1000 1000 1000 90 90 90", "LATT 1", {}, "ACTA", {" 500   0   0  100.00    1.00"}, false},
       true, true, {}, kFractionsMax + kFractionsFull},
      {"3000 A cube to 1 A, P2, ACTA 5: full to 8.2 A counted",
       {cube_3000, "LATT -1", {twofold}, "ACTA 5", {"3000   0   0  100.00    1.00"}, false}, false, true,
       kFractionsMax + std::vector<std::string>{"_reflns_Friedel_fraction_max"},
       kFractionsFull + std::vector<std::string>{"_reflns_Friedel_fraction_full"}},
      {"3000 A cube to 1 A, P2/m, ACTA 50", {cube_3000, "LATT 1", {twofold}, "ACTA 50", {"3000   0   0  100.00    1.00"}, false},
       false, false, kFractionsMax + kFractionsFull, {}},
      {"edge of 16777215 A, P-1",
       {"CELL 0.71073 16777215 9.9224 10.984 64.0859 78.3544 63.5035", "LATT 1", {}, "", {}, false}, true, true, {}, {}},
      {"edge of 1e20 A, P-1, ACTA", {"CELL 0.71073 99999999999999999999 9.9224 10.984 90 90 90", "LATT 1", {}, "ACTA", {}, false},
       false, false, kFractionsMax + kFractionsFull, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_job(dir.path(), c.job);
    const RunResult r = testing::run_kramol_with_time_limit(dir.path(), "-t2 amine");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string lst = read_file(dir / "amine.lst");
    const std::size_t row = lst.find(kLaueRow);
    ASSERT_NE(row, std::string::npos);
    // The row's two counts, each in full after a blank (some of these pass 10^8), or "?".
    const std::size_t start = row + kLaueRow.size();
    const std::string figures = lst.substr(start, lst.find('\n', start) - start);
    const std::vector<std::string> counts = testing::words_of(figures);
    ASSERT_EQ(counts.size(), 2u) << figures;
    EXPECT_TRUE(figures.starts_with(" ")) << figures;
    for (std::size_t i = 0; i < 2; ++i) {
      const bool counted = i == 0 ? c.max_counted : c.full_counted;
      const bool digits = std::all_of(counts[i].begin(), counts[i].end(),
                                      [](unsigned char ch) { return std::isdigit(ch) != 0; });
      EXPECT_EQ(counts[i] == "?", !counted) << figures;
      EXPECT_EQ(digits, counted) << figures;
    }
    EXPECT_EQ(lst.find("(CIF: max)" + std::string(kNotCounted)) != std::string::npos, !c.max_counted);
    EXPECT_EQ(lst.find("(CIF: full)" + std::string(kNotCounted)) != std::string::npos, !c.full_counted);
    EXPECT_EQ(r.output.find(kNotCounted) != std::string::npos, !c.max_counted || !c.full_counted) << r.output;
#if KRAMOL_HAVE_GEMMI
    if (!c.job.acta.empty()) expect_cif_items(dir / "amine.cif", c.cif_unknown, c.cif_known);
#endif
  }
}

// An edge no crystal has ends the run at once where the model cannot stand in such a cell (its
// riding hydrogens bond to nothing), not at the count, and the earlier outputs stay.
TEST(CellSizeJob, an_absurd_edge_ends_the_run_at_the_model_not_at_the_count) {
  for (const char* cell : {"CELL 0.71073 16777215 9.9224 10.984 64.0859 78.3544 63.5035",
                           "CELL 0.71073 99999999999999999999 9.9224 10.984 90 90 90"}) {
    SCOPED_TRACE(cell);
    ScratchDir dir;
    const CellJob job{cell, "LATT 1", {}, "ACTA", {}, true};
    write_job(dir.path(), job);
    for (const std::string& name : kOutputs) write_file(dir / name, "earlier " + name + "\n");
    const RunResult r = testing::run_kramol_with_time_limit(dir.path(), "-t2 amine");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(" ** BAD AFIX  43  CONNECTIVITY OR PART NUMBERS: C4 BONDS TO NO ATOMS"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("CELL TOO LARGE"), std::string::npos);
    for (const std::string& name : kOutputs) EXPECT_EQ(read_file(dir / name), "earlier " + name + "\n") << name;
  }
}

}  // namespace
}  // namespace kramol
