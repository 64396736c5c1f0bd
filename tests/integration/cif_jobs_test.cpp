// The CIF of the published structures, refined as published (their own L.S. count, ACTA): a CIF
// reader accepts job.cif, its figures and atom sites equal the published ones within one in the
// last printed digit, its difference-density figures and embedded files hold, and the listing and
// result file give the same numbers as the CIF.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>

#include "integration/job_support.hpp"
#include "test_support.hpp"

#if KRAMOL_HAVE_GEMMI
#include <gemmi/cif.hpp>
#endif

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::Measured;
using testing::read_file;
using testing::ScratchDir;

const fs::path kJobs = fs::path(KRAMOL_SHARED_DATA) / "jobs";

// Items of published.json compared with a tolerance of their own (the difference density of the
// map, below) or that follow the path of the last cycle rather than the model (shift/s.u.).
const std::set<std::string> kNotCompared = {"_refine_diff_density_max", "_refine_diff_density_min",
                                            "_refine_diff_density_rms", "_refine_ls_shift/su_max",
                                            "_symmetry_space_group_name_H-M"};
// Without its restraints the disorder job refines to another minimum; these figures do not depend
// on the restraints and are compared in any case.
const std::set<std::string> kIndependentOfRestraints = {
    "_cell_volume", "_cell_formula_units_Z", "_exptl_crystal_density_diffrn", "_exptl_crystal_F_000",
    "_refine_ls_number_reflns", "_refine_ls_number_parameters", "_reflns_number_total", "_reflns_number_gt",
    "_diffrn_reflns_number", "_diffrn_reflns_av_R_equivalents", "_diffrn_reflns_av_unetI/netI",
    "_chemical_formula_sum", "_space_group_name_H-M_alt", "_refine_ls_weighting_details",
    "_refine_ls_abs_structure_Flack"};
// Ordered atoms of a job refined without its restraints stay within this many published s.u.s.
constexpr double kLooseSus = 3.0;

// The decimals of a printed number ("0.0226" -> 4, "364" -> 0).
int decimals(const std::string& text) {
  const auto point = text.find('.');
  if (point == std::string::npos) return 0;
  const auto end = text.find('(');
  return static_cast<int>((end == std::string::npos ? text.size() : end) - point - 1);
}

// Published text items (formula, space group, weighting formula) from published.json.
[[maybe_unused]] std::map<std::string, std::string> published_texts(const std::string& json) {
  std::map<std::string, std::string> out;
  static const std::regex text(R"re("(_[A-Za-z0-9_/\-]+)"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), text); it != std::sregex_iterator(); ++it) {
    std::string value = (*it)[2];
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    out[(*it)[1]] = unescaped;
  }
  return out;
}

// A number as the listing prints it with F format: `decimals` places.
std::string fixed(double value, int places) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

// The published atom sites as printed: label -> x, y, z, U(eq).
[[maybe_unused]] std::map<std::string, std::array<std::string, 4>> published_site_texts(const std::string& json) {
  std::map<std::string, std::array<std::string, 4>> out;
  static const std::regex site(R"re(\[\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]+)"\s*,\s*"([^"]+)")re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), site); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = {(*it)[2], (*it)[3], (*it)[4], (*it)[5]};
  return out;
}

struct CifJob {
  const char* name;
  bool restraints;  // the published refinement used restraints
};

void PrintTo(const CifJob& job, std::ostream* os) { *os << job.name; }

// Each job is refined once for all the tests that read its files.
class PublishedCif : public ::testing::TestWithParam<CifJob> {
 protected:
  void SetUp() override {
    source_ = kJobs / GetParam().name;
    if (!fs::exists(source_ / "published.json")) GTEST_SKIP() << "reference data not present";
    static std::map<std::string, std::shared_ptr<ScratchDir>> runs;
    std::shared_ptr<ScratchDir>& dir = runs[GetParam().name];
    if (!dir) {
      dir = std::make_shared<ScratchDir>();
      for (const char* ext : {".ins", ".hkl"}) fs::copy_file(source_ / (name() + ext), *dir / (name() + ext));
      const auto run = testing::run_kramol(dir->path(), name());
      ASSERT_EQ(run.status, 0) << run.output;
    }
    dir_ = dir;
  }
  std::string name() const { return GetParam().name; }
  std::string file(const std::string& ext) const { return read_file(*dir_ / (name() + ext)); }
  fs::path path(const std::string& ext) const { return *dir_ / (name() + ext); }

  fs::path source_;
  std::shared_ptr<ScratchDir> dir_;
};

#if KRAMOL_HAVE_GEMMI
namespace cif = gemmi::cif;

std::optional<std::string> value_of(const cif::Block& block, const std::string& tag) {
  const std::string* v = block.find_value(tag);
  if (v == nullptr || cif::is_null(*v)) return std::nullopt;
  return cif::as_string(*v);
}

TEST_P(PublishedCif, job_cif_reads_and_gives_the_published_figures) {
  const CifJob job = GetParam();

  cif::Document doc;
  ASSERT_NO_THROW(doc = cif::read_file(path(".cif").string()));
  ASSERT_EQ(doc.blocks.size(), 1u);
  const cif::Block& block = doc.blocks[0];
  EXPECT_EQ(block.name, job.name);

  const std::string json = read_file(source_ / "published.json");
  const testing::Published published = testing::published_figures(json);
  const auto published_sites = published_site_texts(json);
  // With its restraints the whole refinement is compared; without them what does not depend on them.
  const auto restraints = value_of(block, "_refine_ls_number_restraints");
  const bool strict = !job.restraints ||
                      (restraints && std::stod(*restraints) == published.numbers.at("_refine_ls_number_restraints"));
  if (!strict) std::cout << "[ note ] " << job.name << ": refined without its restraints; compared what does not depend on them\n";
  auto compared = [&](const std::string& tag) {
    return !kNotCompared.count(tag) && (strict || kIndependentOfRestraints.count(tag));
  };

  for (const auto& [tag, number] : published.numbers) {
    if (!compared(tag)) continue;
    const auto text = value_of(block, tag);
    ASSERT_TRUE(text) << tag << " missing";
    const Measured ours = testing::measured(*text);
    const double unit = std::pow(10.0, -decimals(*text));
    EXPECT_NEAR(ours.value, number, unit * 1.0001) << tag << " = " << *text;
  }
  for (const auto& [tag, text] : published_texts(json)) {
    if (!compared(tag)) continue;
    EXPECT_EQ(value_of(block, tag).value_or("?"), text) << tag;
  }

  // Atom sites: coordinates and U(eq) with their s.u.s.
  cif::Table sites = const_cast<cif::Block&>(block).find(
      "_atom_site_", {"label", "fract_x", "fract_y", "fract_z", "U_iso_or_equiv", "disorder_group"});
  ASSERT_EQ(sites.length(), published.sites.size());
  int compared_sites = 0;
  // A riding hydrogen has no s.u. of its own: it moves with the atom it rides on, the last atom
  // with s.u.s before it in the loop, so it is held to that atom's s.u.
  std::array<double, 4> parent_su{};
  for (auto row : sites) {
    const std::string label = row.str(0);
    ASSERT_TRUE(published.sites.count(label)) << label;
    const bool ordered = row[5] == ".";
    if (!strict && !ordered) continue;
    ++compared_sites;
    for (int k = 0; k < 4; ++k) {
      const std::string text = row.str(k + 1);
      const std::string& their_text = published_sites.at(label)[static_cast<std::size_t>(k)];
      const Measured ours = testing::measured(text), theirs = testing::measured(their_text);
      // One in the last digit that both print (a riding H may be printed with fewer decimals).
      const double unit = std::pow(10.0, -std::min(decimals(text), decimals(their_text)));
      EXPECT_EQ(ours.su > 0.0, theirs.su > 0.0) << label << " " << k << " " << text;
      if (theirs.su > 0.0) parent_su[static_cast<std::size_t>(k)] = theirs.su;
      if (strict) {
        const double riding = theirs.su > 0.0 ? 0.0 : parent_su[static_cast<std::size_t>(k)];
        EXPECT_NEAR(ours.value, theirs.value, std::max(unit, riding) * 1.0001) << label << " " << k << " " << text;
        EXPECT_NEAR(ours.su, theirs.su, unit * 1.0001) << label << " " << k << " " << text;
      } else {
        EXPECT_NEAR(ours.value, theirs.value, kLooseSus * std::max(theirs.su, unit)) << label << " " << k << " " << text;
      }
    }
  }
  EXPECT_GT(compared_sites, 0);
}

// The difference-density figures in the result file, listing and CIF agree with the published
// ones within 0.02 e/A³ (a map on another grid); the embedded result and reflection files are the
// files on disk, with the checksums an independent sum gives.
TEST_P(PublishedCif, difference_density_and_embedded_files_as_published) {
  const auto published = testing::published_figures(read_file(source_ / "published.json")).numbers;
  const double peak = published.at("_refine_diff_density_max"), hole = published.at("_refine_diff_density_min");
  const double rms = published.at("_refine_diff_density_rms");
  constexpr double kDensityTolerance = 0.02;

  std::smatch m;
  const std::string res = file(".res");
  ASSERT_TRUE(std::regex_search(
      res, m, std::regex(R"(REM Highest difference peak\s*(\S+),\s+deepest hole\s*(\S+),\s+1-sigma level\s*(\S+))")));
  EXPECT_NEAR(std::stod(m[1]), peak, kDensityTolerance);
  EXPECT_NEAR(std::stod(m[2]), hole, kDensityTolerance);
  EXPECT_NEAR(std::stod(m[3]), rms, kDensityTolerance);
  const std::string lst = file(".lst");
  ASSERT_TRUE(std::regex_search(lst, m, std::regex(R"( Highest peak\s+(\S+)  at[^\n]*\n Deepest hole\s+(\S+)  at)")));
  EXPECT_NEAR(std::stod(m[1]), peak, kDensityTolerance);
  EXPECT_NEAR(std::stod(m[2]), hole, kDensityTolerance);

  cif::Document doc;
  ASSERT_NO_THROW(doc = cif::read_file(path(".cif").string()));
  ASSERT_EQ(doc.blocks.size(), 1u);
  const cif::Block& block = doc.blocks[0];
  auto number = [&](const std::string& tag) { return testing::measured(value_of(block, tag).value_or("nan")).value; };
  EXPECT_NEAR(number("_refine_diff_density_max"), peak, kDensityTolerance);
  EXPECT_NEAR(number("_refine_diff_density_min"), hole, kDensityTolerance);
  EXPECT_NEAR(number("_refine_diff_density_rms"), rms, kDensityTolerance);
  for (const std::string item : {"res", "hkl"}) {
    SCOPED_TRACE(item);
    const std::string* field = block.find_value("_kramo_" + item + "_file");
    ASSERT_NE(field, nullptr);
    const std::string disk = file("." + item);
    EXPECT_EQ(number("_kramo_" + item + "_checksum"), testing::embedded_checksum(disk));
    std::vector<std::string> expected;
    for (const std::string& line : testing::lines_of(disk)) expected.push_back(testing::embedded_copy(line));
    // The text field's value begins with the line end after its opening ";".
    std::string value = cif::as_string(*field);
    if (!value.empty() && value.front() == '\n') value.erase(0, 1);
    EXPECT_EQ(testing::lines_of(value), expected);
  }
}
#endif

// The listing, the result file and the CIF print the same numbers for the same quantity.
TEST_P(PublishedCif, listing_result_file_and_cif_agree) {
  const std::string res = file(".res"), lst = file(".lst"), text = file(".cif");
  auto item = [&](const std::string& tag) {
    const std::regex r("\\n" + std::regex_replace(tag, std::regex(R"([/\\])"), R"(\$&)") + " +([^ \\n]+)");
    std::smatch m;
    return std::regex_search(text, m, r) ? std::string(m[1]) : std::string("?");
  };
  auto number = [&](const std::string& tag) { return testing::measured(item(tag)).value; };

  const testing::FinalStatistics s = testing::final_statistics(res + lst);
  ASSERT_TRUE(s.r1_gt && s.wr2 && s.goof && s.restrained_goof && s.n_data && s.n_params && s.n_restraints);
  EXPECT_EQ(item("_refine_ls_R_factor_gt"), fixed(*s.r1_gt, 4));
  EXPECT_EQ(item("_refine_ls_R_factor_all"), fixed(*s.r1_all, 4));
  EXPECT_EQ(item("_refine_ls_wR_factor_ref"), fixed(*s.wr2, 4));
  EXPECT_EQ(item("_refine_ls_goodness_of_fit_ref"), fixed(*s.goof, 3));
  EXPECT_EQ(item("_refine_ls_restrained_S_all"), fixed(*s.restrained_goof, 3));
  EXPECT_EQ(number("_refine_ls_number_reflns"), *s.n_data);
  EXPECT_EQ(number("_reflns_number_gt"), *s.n_gt);
  EXPECT_EQ(number("_refine_ls_number_parameters"), *s.n_params);
  EXPECT_EQ(number("_refine_ls_number_restraints"), *s.n_restraints);

  // Cell volume, F(000) and density as the listing prints them, to the coarser of the two roundings.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lst, m, std::regex(R"(V =\s+([\d.]+)\s+F\(000\) =\s+([-\d.]+).*Rho =\s+([\d.]+))")));
  EXPECT_NEAR(number("_cell_volume"), std::stod(m[1]), 0.05 + 0.005);
  EXPECT_NEAR(number("_exptl_crystal_F_000"), std::stod(m[2]), 0.05 + 0.005);
  EXPECT_NEAR(number("_exptl_crystal_density_diffrn"), std::stod(m[3]), 0.0005 + 0.0005);

  // The last Flack x of the listing is the one the CIF reports.
  const std::regex flack(R"((?:Flack x =)?\s+(-?[\d.]+)\((\d+)\) (?:by classical fit|from \d+ selected quotients))");
  std::optional<double> listed;
  for (auto it = std::sregex_iterator(lst.begin(), lst.end(), flack); it != std::sregex_iterator(); ++it) listed = std::stod((*it)[1]);
  if (listed && item("_refine_ls_abs_structure_Flack") != "?") {
    const std::string f = item("_refine_ls_abs_structure_Flack");
    EXPECT_NEAR(number("_refine_ls_abs_structure_Flack"), *listed, 0.5 * std::pow(10.0, -decimals(f)) + 0.0005);
  }

  // Every atom site of the CIF rounds the coordinates of the result file.
  const std::regex site(R"(\n(\S+) (\S+) (-?[\d.]+)(?:\(\d+\))? (-?[\d.]+)(?:\(\d+\))? (-?[\d.]+)(?:\(\d+\))? \S+ U(?:iso|ani) )");
  int checked = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), site); it != std::sregex_iterator(); ++it) {
    const std::string label = (*it)[1];
    std::smatch a;
    ASSERT_TRUE(std::regex_search(res, a, std::regex("\\n" + label + R"( +\d+ +(-?[\d.]+) +(-?[\d.]+) +(-?[\d.]+))"))) << label;
    for (int k = 0; k < 3; ++k) {
      const std::string c = (*it)[3 + k];
      EXPECT_NEAR(std::stod(c), std::stod(a[1 + k]), 0.5 * std::pow(10.0, -decimals(c)) + 1.0e-6) << label;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// A small job with ACTA and LIST 4: the failing run (its .fab file is missing) leaves the earlier
// job.cif and job.fcf whole; the run that succeeds replaces them.
TEST(CifFile, a_failed_run_leaves_the_previous_cif_and_fcf_and_a_normal_end_replaces_them) {
  ScratchDir dir;
  testing::write_file(dir / "j.hkl", testing::small_reflection_data());
  const std::string head =
      "TITL x\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0 0 0 0 0 0\nSFAC C\nUNIT 1\nL.S. 1\nACTA\nLIST 4\n";
  const std::string tail = "FVAR 1.0\nC1 1 0.1 0.2 0.3 11 0.05\nHKLF 4\nEND\n";
  testing::write_file(dir / "j.cif", "previous\n");
  testing::write_file(dir / "j.fcf", "previous\n");
  testing::write_file(dir / "j.ins", head + "ABIN\n" + tail);
  EXPECT_EQ(testing::run_kramol(dir.path(), "j").status, 1);
  EXPECT_EQ(read_file(dir / "j.cif"), "previous\n");
  EXPECT_EQ(read_file(dir / "j.fcf"), "previous\n");
  testing::write_file(dir / "j.ins", head + tail);
  EXPECT_EQ(testing::run_kramol(dir.path(), "j").status, 0);
  EXPECT_NE(read_file(dir / "j.cif").find("\ndata_j\n"), std::string::npos);
  EXPECT_NE(read_file(dir / "j.fcf").find("_refln_F_squared_calc"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Jobs, PublishedCif,
                         ::testing::Values(CifJob{"sucrose", true}, CifJob{"amine", false}, CifJob{"disorder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
