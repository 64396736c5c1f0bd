// Whole-job checks of the maps, peaks and reflection lists: the reflections embedded in the CIF
// with a negative HKLF code and with ACTA NOHKL; the SADI listing; HTAB proposals (the published
// ones of sucrose, and a riding C-H next to O against a methyl group); Fc² of LIST 4 and LIST 6
// against the independent reference lists; every LIST layout read back (CIF layouts with a CIF
// reader) with R1 recomputed from its columns; the Sim-weighted maps of a complete model; map
// requests that cannot give a map; LIST 9 without rows. The published difference-density figures and
// embedded files of the real structures are checked with their CIF (cif_jobs_test.cpp).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

#if KRAMOL_HAVE_GEMMI
#include <gemmi/cif.hpp>
#endif

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::lines_of;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

const fs::path kData = fs::path(KRAMOL_SHARED_DATA);
using Index = std::tuple<int, int, int>;

// A job run in a fresh folder: its instructions, the reflections copied, the program run.
struct JobRun {
  ScratchDir dir;
  std::string name;
  testing::RunResult result;
  JobRun(const std::string& job, const std::string& ins, const fs::path& hkl) : name(job) {
    write_file(dir / (name + ".ins"), ins);
    fs::copy_file(hkl, dir / (name + ".hkl"));
    result = run_kramol(dir.path(), name);
  }
  std::string file(const std::string& extension) const { return read_file(dir / (name + extension)); }
};

// Instruction lines replaced (keyword -> new line; an empty text drops the line) and lines added
// before FVAR. Runs of blanks collapse, so that lines of 81 columns keep their continuation mark.
std::string edited(const std::string& text, const std::map<std::string, std::string>& replace,
                   const std::vector<std::string>& before_fvar = {}) {
  std::string out;
  for (std::string line : lines_of(text)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string packed;
    for (char c : line)
      if (c != ' ' || packed.empty() || packed.back() != ' ') packed.push_back(c);
    const std::string key = packed.substr(0, 4);
    if (key == "FVAR")
      for (const std::string& extra : before_fvar) out += extra + "\n";
    const auto r = replace.find(key);
    if (r != replace.end()) {
      if (!r->second.empty()) out += r->second + "\n";
      continue;
    }
    out += packed + "\n";
  }
  return out;
}

#if KRAMOL_HAVE_GEMMI
namespace cif = gemmi::cif;

double cif_number(const cif::Block& block, const std::string& tag) {
  const std::string* v = block.find_value(tag);
  EXPECT_NE(v, nullptr) << tag;
  return v ? std::stod(*v) : 0.0;
}

// ---------------------------------------------------------------------------------------------

// With a negative HKLF code the reflections embedded are those after the HKLF line of the
// instruction file; with ACTA NOHKL only the result file is embedded and the run says why.
TEST(CifEmbedding, reflections_from_the_instruction_file_and_nohkl) {
  const fs::path job = kData / "synthetic" / "p1bar_nitrobenzoate";
  if (!fs::exists(job / "true.ins")) GTEST_SKIP() << "reference data not present";
  const std::string reflections = read_file(job / "p1bar_nitrobenzoate.hkl");
  std::string ins = edited(read_file(job / "true.ins"), {{"L.S.", "L.S. 1"}, {"HKLF", "ACTA\nHKLF -4"}, {"END", ""}});
  {
    ScratchDir dir;
    write_file(dir / "neg.ins", ins + reflections);
    const auto r = run_kramol(dir.path(), "neg");
    ASSERT_EQ(r.status, 0) << r.output;
    const cif::Document doc = cif::read_string(read_file(dir / "neg.cif"));
    ASSERT_EQ(doc.blocks.size(), 1u);
    const std::string* field = doc.blocks.at(0).find_value("_kramo_hkl_file");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(lines_of(cif::as_string(*field)).size(), lines_of(reflections).size() + 1);  // + the line end after ";"
    EXPECT_EQ(cif_number(doc.blocks.at(0), "_kramo_hkl_checksum"), testing::embedded_checksum(reflections));
  }
  {
    JobRun run("nohkl", edited(read_file(job / "true.ins"), {{"L.S.", "L.S. 1"}, {"HKLF", "ACTA NOHKL\nHKLF 4"}}),
               job / "p1bar_nitrobenzoate.hkl");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    const std::string cif_text = run.file(".cif");
    EXPECT_NE(cif_text.find("_kramo_res_checksum"), std::string::npos);
    EXPECT_EQ(cif_text.find("_kramo_hkl_file"), std::string::npos);
    const std::string warning = " ** CIF file unsuitable for archiving and deposition: .hkl data missing **";
    EXPECT_NE(run.result.output.find(warning), std::string::npos);
    EXPECT_NE(run.file(".lst").find(warning), std::string::npos);
  }
}

#endif  // KRAMOL_HAVE_GEMMI

// ---------------------------------------------------------------------------------------------

// SADI without atoms lists every equal-distance restraint in the result file, a long one continued
// with " =" and lines led by three blanks.
TEST(SadiListing, every_sadi_restraint_in_the_result_file) {
  const fs::path job = kData / "jobs" / "sucrose";
  if (!fs::exists(job / "sucrose.ins")) GTEST_SKIP() << "reference data not present";
  JobRun run("sucrose",
             edited(read_file(job / "sucrose.ins"), {{"L.S.", "L.S. 0"}, {"ACTA", ""}},
                    {"SADI", "SADI 0.02 C1 C2 C3 C4",
                     "SADI C1 O1 C2 O2 C3 O3 C4 O4 C5 O5 C6 O6 C7 O7 C8 O8 C9 O9 C10 O10"}),
             job / "sucrose.hkl");
  ASSERT_EQ(run.result.status, 0) << run.result.output;
  const std::vector<std::string> res = lines_of(run.file(".res"));
  const auto heading = std::find(res.begin(), res.end(), "REM SADI restraints, including those derived from SAME");
  ASSERT_NE(heading, res.end());
  ASSERT_LT(heading + 3, res.end());
  EXPECT_EQ(*(heading - 1), "");
  EXPECT_EQ(*(heading + 1), "SADI 0.0200  C1 C2  C3 C4");
  const std::string& first = *(heading + 2);
  const std::string& second = *(heading + 3);
  EXPECT_EQ(first.substr(0, 13), "SADI 0.0200  ");
  EXPECT_EQ(first.substr(first.size() - 2), " =");
  EXPECT_LT(first.size() - 2, 72u);
  EXPECT_EQ(second.substr(0, 5), "     ");
  EXPECT_NE(second[5], ' ');
  // The ten pairs, each with its two atoms side by side and two blanks between pairs.
  const std::string joined = first.substr(0, first.size() - 2) + " " + second.substr(3);
  for (int n = 1; n <= 10; ++n) {
    const std::string c = "C" + std::to_string(n), o = "O" + std::to_string(n);
    EXPECT_TRUE(joined.find("  " + c + " " + o) != std::string::npos || joined.find("  " + o + " " + c) != std::string::npos)
        << n << ": " << joined;
  }
}

// ---------------------------------------------------------------------------------------------

// The HTAB instructions after "REM Instructions for potential hydrogen bonds" in a result file.
std::vector<std::string> proposed_htab(const std::string& res) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& line : lines_of(res)) {
    if (line == "REM Instructions for potential hydrogen bonds") in = true;
    if (in && (line.rfind("HTAB", 0) == 0 || line.rfind("EQIV", 0) == 0)) out.push_back(line);
  }
  return out;
}

TEST(HydrogenBondProposals, sucrose_gives_its_published_htab_instructions) {
  const fs::path job = kData / "jobs" / "sucrose";
  if (!fs::exists(job / "sucrose.ins")) GTEST_SKIP() << "reference data not present";
  JobRun run("sucrose", edited(read_file(job / "sucrose.ins"), {{"L.S.", "L.S. 0"}, {"ACTA", ""}}, {"HTAB"}),
             job / "sucrose.hkl");
  ASSERT_EQ(run.result.status, 0) << run.result.output;
  const std::vector<std::string> htab = proposed_htab(run.file(".res"));
  // The published file names these four with its EQIV $1 and $2; the codes already in use are
  // taken over, not written again.
  for (const char* line : {"HTAB C1 O4_$1", "HTAB C3 O8_$2", "HTAB O4 O6_$1", "HTAB O11 O1"})
    EXPECT_NE(std::find(htab.begin(), htab.end(), line), htab.end()) << line;
  EXPECT_EQ(std::count_if(htab.begin(), htab.end(), [](const std::string& l) { return l.rfind("EQIV $1 ", 0) == 0; }), 0);
  // A new code is written once, before its first use.
  const auto eqiv3 = std::find(htab.begin(), htab.end(), "EQIV $3 -x+1, y-1/2, -z+1");
  ASSERT_NE(eqiv3, htab.end());
  EXPECT_EQ(*(eqiv3 + 1), "HTAB C4 O1_$3");
}

// C1 carries O1, C2, C3 and a riding H1 pointing at O2; the methyl carbon C4 is bonded to C2
// only, and its H41 points at O3 just as H1 points at O2. (10 A cubic P1 cell.)
constexpr const char* kHydrogenBondModel =
    "TITL hbond\nCELL 0.71073 10 10 10 90 90 90\nZERR 1 0.001 0.001 0.001 0 0 0\nLATT -1\n"
    "SFAC C H O\nUNIT 4 4 3\nL.S. 0\nHTAB\nFVAR 1.0\n"
    "C1 1 0.50000 0.50000 0.50000 11 0.02\nAFIX 13\nH1 2 0.55658 0.55658 0.55658 11 -1.2\nAFIX 0\n"
    "O1 3 0.58256 0.41744 0.41744 11 0.02\nC2 1 0.41167 0.58833 0.41167 11 0.02\n"
    "C3 1 0.41167 0.41167 0.58833 11 0.02\nC4 1 0.32333 0.67667 0.50000 11 0.02\nAFIX 137\n"
    "H41 2 0.37876 0.73209 0.55542 11 -1.5\nH42 2 0.26791 0.73209 0.44457 11 -1.5\n"
    "H43 2 0.26791 0.62124 0.55542 11 -1.5\nAFIX 0\nO2 3 0.69514 0.69514 0.69514 11 0.02\n"
    "O3 3 0.51733 0.87066 0.69399 11 0.02\nHKLF 4\nEND\n";

// Reflections for the hydrogen-bond model (their values do not matter at zero cycles).
std::string hydrogen_bond_reflections() {
  std::string hkl;
  for (int h = 0; h <= 4; ++h)
    for (int k = -4; k <= 4; ++k)
      for (int l = -4; l <= 4; ++l)
        if (h > 0 || k > 0 || (k == 0 && l > 0)) {
          char line[40];
          std::snprintf(line, sizeof line, "%4d%4d%4d%8.2f%8.2f\n", h, k, l, 50.0 + 7 * ((h + 2 * k + 3 * l) % 5), 2.0);
          hkl += line;
        }
  return hkl + "   0   0   0    0.00    0.00\n";
}

TEST(HydrogenBondProposals, riding_hydrogen_on_carbon_next_to_oxygen_but_not_a_methyl) {
  ScratchDir dir;
  write_file(dir / "hbond.ins", kHydrogenBondModel);
  write_file(dir / "hbond.hkl", hydrogen_bond_reflections());
  const auto r = run_kramol(dir.path(), "hbond");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(proposed_htab(read_file(dir / "hbond.res")), (std::vector<std::string>{"HTAB C1 O2"}));
  std::smatch m;
  const std::string lst = read_file(dir / "hbond.lst");
  ASSERT_TRUE(std::regex_search(lst, m, std::regex(R"( C1-H1 {19}0\.980 {4}2\.400 +(\S+) {4}3\.380 {4}O2\n)")));
  EXPECT_GT(std::stod(m[1]), 179.9);
}

// The acceptor one cell along a away: the bond needs the code of x+1, y, z, made in the first
// free EQIV slot; with all 999 slots taken the HTAB line is left out with a warning.
TEST(HydrogenBondProposals, symmetry_codes_made_in_free_slots_or_refused_when_none_is_left) {
  std::string model = kHydrogenBondModel;
  const std::string o2 = "O2 3 0.69514";
  model.replace(model.find(o2), o2.size(), "O2 3 -0.30486");
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full);
    std::string ins = model;
    if (full) {
      std::string eqiv;
      for (int n = 1; n <= 999; ++n) eqiv += "EQIV $" + std::to_string(n) + " x, y, z+" + std::to_string(n) + "\n";
      ins.replace(ins.find("L.S. 0\n"), 7, "L.S. 0\n" + eqiv);
    }
    ScratchDir dir;
    write_file(dir / "hbond.ins", ins);
    write_file(dir / "hbond.hkl", hydrogen_bond_reflections());
    const auto r = run_kramol(dir.path(), "-c1000 hbond");  // -c bounds the $n codes of the instructions
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> htab = proposed_htab(read_file(dir / "hbond.res"));
    if (full) {
      EXPECT_TRUE(htab.empty());
      EXPECT_NE(r.output.find(" ** Warning: all 999 EQIV codes in use - HTAB line not written for C1...O2 **"),
                std::string::npos);
    } else {
      EXPECT_EQ(htab, (std::vector<std::string>{"EQIV $1 x+1, y, z", "HTAB C1 O2_$1"}));
    }
  }
}

// ---------------------------------------------------------------------------------------------

// The published model of sucrose is complete and well refined: its Sim weights are close to 1 and
// its Sim-weighted maps (mFo - DFc, sharpened or not) have the scale of the published difference
// density, not that of the structure (weights that took no account of the model's completeness
// gave holes of -13 e/A^3 at the atoms).
TEST(SimWeightedMaps, a_complete_model_gives_maps_on_the_scale_of_the_difference_density) {
  const fs::path job = kData / "jobs" / "sucrose";
  if (!fs::exists(job / "published.json")) GTEST_SKIP() << "reference data not present";
  const auto published = testing::published_figures(read_file(job / "published.json")).numbers;
  const double peak = published.at("_refine_diff_density_max"), hole = published.at("_refine_diff_density_min");
  const double rms = published.at("_refine_diff_density_rms");
  constexpr double kScaleFactor = 2.0;
  for (int fmap_code : {5, 6}) {
    SCOPED_TRACE(fmap_code);
    JobRun run("sucrose",
               edited(read_file(job / "sucrose.ins"),
                      {{"L.S.", "L.S. 0"}, {"ACTA", ""}, {"FMAP", "FMAP " + std::to_string(fmap_code)}}),
               job / "sucrose.hkl");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    std::smatch m;
    const std::string res = run.file(".res");
    ASSERT_TRUE(std::regex_search(
        res, m, std::regex(R"(REM Highest difference peak\s*(\S+),\s+deepest hole\s*(\S+),\s+1-sigma level\s*(\S+))")));
    EXPECT_GT(std::stod(m[1]), peak / kScaleFactor);
    EXPECT_LT(std::stod(m[1]), peak * kScaleFactor);
    EXPECT_LT(std::stod(m[2]), hole / kScaleFactor);
    EXPECT_GT(std::stod(m[2]), hole * kScaleFactor);
    EXPECT_GT(std::stod(m[3]), rms / kScaleFactor);
    EXPECT_LT(std::stod(m[3]), rms * kScaleFactor);
  }
}

// A map request that cannot give a map is refused with a warning, and the run goes on: the
// result file, the CIF and the reflection list file are complete and hold no asterisks. (A
// million sections would take minutes; the refusal comes at once.)
TEST(MapRequests, a_map_that_cannot_be_made_is_refused_and_the_run_goes_on) {
  const fs::path job = kData / "synthetic" / "p1bar_nitrobenzoate";
  if (!fs::exists(job / "true.ins")) GTEST_SKIP() << "reference data not present";
  struct Case {
    std::string lines, warning;
  };
  const std::vector<Case> cases = {
      {"FMAP 2 3 2", " ** Warning: FMAP with fewer than 3 sections - no Fourier map **"},
      {"FMAP 2 3 20\nGRID -2 -2 -2 0 2 2", " ** Warning: GRID step of 0 - no Fourier map **"},
      {"FMAP 2 3 20\nGRID -2 -2 -2 2 2 0", " ** Warning: GRID step of 0 - no Fourier map **"},
      {"FMAP 2 3 1000000",
       " ** Warning: 1000000 sections of  53 x  53 points - more than 10000000 grid points - no Fourier map **"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    JobRun run("nomap", edited(read_file(job / "true.ins"), {{"L.S.", "L.S. 1"}, {"LIST", ""}}, {c.lines, "ACTA"}),
               job / "p1bar_nitrobenzoate.hkl");
    ASSERT_EQ(run.result.status, 0) << run.result.output;
    EXPECT_NE(run.result.output.find(c.warning), std::string::npos) << run.result.output;
    EXPECT_NE(run.file(".lst").find(c.warning), std::string::npos);
    const std::string res = run.file(".res"), cif = run.file(".cif");
    EXPECT_EQ(res.find("REM Highest difference peak"), std::string::npos);
    EXPECT_EQ(res.find("***"), std::string::npos);
    EXPECT_EQ(cif.find("_refine_diff_density"), std::string::npos);
    EXPECT_EQ(cif.find("***"), std::string::npos);
    EXPECT_NE(cif.find("_kramo_hkl_checksum"), std::string::npos);  // the run went on to its end
#if KRAMOL_HAVE_GEMMI
    EXPECT_NO_THROW(gemmi::cif::read_string(cif));
    EXPECT_NO_THROW(gemmi::cif::read_string(run.file(".fcf")));
#endif
  }
}

#if KRAMOL_HAVE_GEMMI
// LIST 9 without free-R reflections has no rows: the file is a CIF without a reflection loop (an
// empty loop is not CIF), and the listing says why.
TEST(ReflectionListFile, list_9_without_test_reflections_has_no_empty_loop) {
  const fs::path job = kData / "synthetic" / "p1bar_nitrobenzoate";
  if (!fs::exists(job / "true.ins")) GTEST_SKIP() << "reference data not present";
  JobRun run("list9", edited(read_file(job / "true.ins"), {{"L.S.", "L.S. 0"}, {"LIST", "LIST 9"}}),
             job / "p1bar_nitrobenzoate.hkl");
  ASSERT_EQ(run.result.status, 0) << run.result.output;
  const cif::Document doc = cif::read_string(run.file(".fcf"));
  ASSERT_EQ(doc.blocks.size(), 1u);
  cif::Block& block = const_cast<cif::Block&>(doc.blocks.at(0));
  EXPECT_EQ(cif_number(block, "_kramo_refln_list_code"), 9);
  EXPECT_EQ(block.find_loop("_refln_index_h").length(), 0u);
  EXPECT_EQ(run.file(".fcf").find("_refln_index_h"), std::string::npos);
  EXPECT_NE(run.file(".lst").find(" ** Warning: no reflections for LIST  9 - the .fcf holds no reflection list **"),
            std::string::npos);
}
#endif  // KRAMOL_HAVE_GEMMI

// ---------------------------------------------------------------------------------------------

#if KRAMOL_HAVE_GEMMI
// The reference list of a synthetic job: indices, Fc² and the complex F (with f'').
struct Reference {
  std::map<Index, double> fc2;
  std::map<Index, std::complex<double>> f;
  std::vector<std::array<int, 9>> rotations;  // by rows, from the symop lines
  bool centric = false;
};

std::array<int, 9> rotation_of(const std::string& symop) {
  std::array<int, 9> r{};
  std::stringstream ss(symop);
  std::string row;
  for (int i = 0; std::getline(ss, row, ',') && i < 3; ++i) {
    int sign = 1;
    for (char c : row) {
      if (c == '-') sign = -1;
      if (c == '+') sign = 1;
      if (c >= 'x' && c <= 'z') {
        r[static_cast<std::size_t>(3 * i + (c - 'x'))] = sign;
        sign = 1;
      }
    }
  }
  return r;
}

Reference reference_list(const fs::path& tsv) {
  Reference ref;
  for (const std::string& line : lines_of(read_file(tsv))) {
    if (line.rfind("# symop ", 0) == 0) ref.rotations.push_back(rotation_of(line.substr(8)));
    if (line.rfind("# centrosymmetric yes", 0) == 0) ref.centric = true;
    if (line.empty() || line[0] == '#' || line[0] == 'h') continue;
    std::istringstream in(line);
    int h, k, l;
    double fo2, sigma, fc2, a, b;
    in >> h >> k >> l >> fo2 >> sigma >> fc2 >> a >> b;
    ref.fc2[{h, k, l}] = fc2;
    ref.f[{h, k, l}] = {a, b};
  }
  return ref;
}

// Agreement after one least-squares scale: a reflection passes within `tolerance` relative, or, for the
// weak ones, within a |Fc| error of 5e-5 of the rms |Fc| (the single-precision bound of the
// structure-factor tests); only Fc² above 1% of the mean are compared.
void expect_agreement(const std::vector<std::pair<double, double>>& pairs, const std::string& what, double tolerance) {
  ASSERT_GT(pairs.size(), 50u) << what;
  double sxy = 0, sxx = 0, mean = 0;
  for (const auto& [ours, ref] : pairs) {
    sxy += ours * ref;
    sxx += ours * ours;
    mean += ref;
  }
  const double k = sxy / sxx;
  mean /= static_cast<double>(pairs.size());
  const double rms_f = std::sqrt(mean);
  int compared = 0, failed = 0;
  for (const auto& [ours, ref] : pairs) {
    if (ref < 0.01 * mean) continue;
    ++compared;
    const double rel = std::fabs(k * ours - ref) / ref;
    const double f_error = std::fabs(std::sqrt(k * ours) - std::sqrt(ref)) / rms_f;
    if (rel > tolerance && f_error > 5e-5) ++failed;
  }
  EXPECT_GT(compared, 50) << what;
  EXPECT_EQ(failed, 0) << what << ": " << failed << " of " << compared;
  EXPECT_NEAR(k, 1.0, 1e-3) << what;
}

// r3bar_hex: the reference U12 of the atoms on the 3-fold axis break U12 = U11/2 in the fifth
// decimal, which the special-position constraint imposes; weak Fc² move by up to 7e-4 (the
// structure-factor reference test explains it in full).
struct SyntheticJob {
  const char* name;
  double tolerance = 1e-4;
};

void PrintTo(const SyntheticJob& job, std::ostream* os) { *os << job.name; }

class SyntheticLists : public ::testing::TestWithParam<SyntheticJob> {};

TEST_P(SyntheticLists, list4_and_list6_fc2_agree_with_the_reference) {
  const std::string name = GetParam().name;
  const double tolerance = GetParam().tolerance;
  const fs::path job = kData / "synthetic" / name;
  if (!fs::exists(job / "fc_true.tsv")) GTEST_SKIP() << "reference data not present";
  const Reference ref = reference_list(job / "fc_true.tsv");
  const std::string ins = read_file(job / "true.ins");

  // LIST 4 with Fc² times 10^4 for the digits; MERG 0 keeps the indices of the reference list.
  JobRun four(name, edited(ins, {{"L.S.", "L.S. 0"}, {"LIST", "LIST 4 10000"}, {"MERG", ""}}, {"MERG 0"}),
              job / (name + ".hkl"));
  ASSERT_EQ(four.result.status, 0) << four.result.output;
  const cif::Document doc4 = cif::read_file((four.dir / (name + ".fcf")).string());
  cif::Table t4 = const_cast<cif::Block&>(doc4.blocks.at(0)).find("_refln_", {"index_h", "index_k", "index_l", "F_squared_calc"});
  std::vector<std::pair<double, double>> pairs;
  for (auto row : t4) {
    const Index idx{std::stoi(row[0]), std::stoi(row[1]), std::stoi(row[2])};
    const auto r = ref.fc2.find(idx);
    ASSERT_NE(r, ref.fc2.end());
    pairs.emplace_back(std::stod(row[3]) / 1e4, r->second);
  }
  expect_agreement(pairs, "LIST 4", tolerance);

  // LIST 6 merges for the maps and lists |Fc| without f'': F_n(h) = (F(h) + conj F(-h)) / 2 of
  // the reference wherever both opposites are listed (or the structure is centric). Its
  // magnitude holds for every symmetry image; F(calc) is written times 1000.
  JobRun six(name, edited(ins, {{"L.S.", "L.S. 0"}, {"LIST", "LIST 6 1000000"}, {"MERG", ""}}, {"MERG 0"}),
             job / (name + ".hkl"));
  ASSERT_EQ(six.result.status, 0) << six.result.output;
  const cif::Document doc6 = cif::read_file((six.dir / (name + ".fcf")).string());
  cif::Table t6 = const_cast<cif::Block&>(doc6.blocks.at(0)).find("_refln_", {"index_h", "index_k", "index_l", "F_calc"});
  auto normal_part = [&](const Index& g) -> std::optional<std::complex<double>> {
    const auto plus = ref.f.find(g);
    if (plus == ref.f.end()) return std::nullopt;
    const auto minus = ref.f.find({-std::get<0>(g), -std::get<1>(g), -std::get<2>(g)});
    // A centrosymmetric structure has F(-h) = F(h), whose part without f'' is the real part.
    if (minus == ref.f.end()) return ref.centric ? std::optional(std::complex<double>(plus->second.real(), 0.0)) : std::nullopt;
    return 0.5 * (plus->second + std::conj(minus->second));
  };
  pairs.clear();
  for (auto row : t6) {
    const std::array<int, 3> u{std::stoi(row[0]), std::stoi(row[1]), std::stoi(row[2])};
    std::optional<std::complex<double>> fn;
    for (const auto& r : ref.rotations) {
      for (int sign : {1, -1}) {
        if (fn) break;
        const Index g{sign * (u[0] * r[0] + u[1] * r[3] + u[2] * r[6]), sign * (u[0] * r[1] + u[1] * r[4] + u[2] * r[7]),
                      sign * (u[0] * r[2] + u[1] * r[5] + u[2] * r[8])};
        fn = normal_part(g);
      }
    }
    if (!fn) continue;
    const double fcalc = std::stod(row[3]) / 1000.0;
    pairs.emplace_back(fcalc * fcalc, std::norm(*fn));
  }
  expect_agreement(pairs, "LIST 6", tolerance);
}

INSTANTIATE_TEST_SUITE_P(Synthetic, SyntheticLists,
                         ::testing::Values(SyntheticJob{"p1bar_nitrobenzoate"}, SyntheticJob{"p21c_riding"},
                                           SyntheticJob{"p212121_br_cu"}, SyntheticJob{"c2c_special"},
                                           SyntheticJob{"r3bar_hex", 1e-3}, SyntheticJob{"pa3bar_cubic"},
                                           SyntheticJob{"fm3m_k2ptcl6"}, SyntheticJob{"large_p21c"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

// amine at zero cycles in every layout; a fifth of the reflections held out as the free-R set.
class EveryLayout : public ::testing::TestWithParam<int> {};

TEST_P(EveryLayout, reads_back_and_gives_the_printed_r1) {
  const int code = GetParam();
  const fs::path job = kData / "jobs" / "amine";
  if (!fs::exists(job / "amine.ins")) GTEST_SKIP() << "reference data not present";
  JobRun run("amine",
             edited(read_file(job / "amine.ins"),
                    {{"L.S.", code == 9 ? "L.S. 0 -5" : "L.S. 0"}, {"ACTA", ""}, {"LIST", ""}},
                    {"LIST " + std::to_string(code)}),
             job / "amine.hkl");
  ASSERT_EQ(run.result.status, 0) << run.result.output;
  const std::string console = run.result.output;
  if (code == 7) {
    // Untwinned data: the final pass writes no LIST 7 lines, so no .fcf is written, and the run
    // says so.
    EXPECT_FALSE(fs::exists(run.dir / "amine.fcf"));
    EXPECT_NE(console.find("no twinned data for LIST  7"), std::string::npos) << console;
    return;
  }
  const std::string fcf = run.file(".fcf");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(console, m, std::regex(R"(R1 =\s*(\S+) for\s+(\d+) unique reflections after merging)")));
  const double merged_r1 = std::stod(m[1]);
  const int merged = std::stoi(m[2]);
  const auto stats = testing::final_statistics(run.file(".res"));

  auto r1 = [](const std::vector<std::pair<double, double>>& f) {
    double num = 0, den = 0;
    for (const auto& [fo, fc] : f) {
      num += std::fabs(fo - fc);
      den += fo;
    }
    return num / den;
  };
  const std::vector<std::string> lines = lines_of(fcf);
  if (code == 1 || code == 2 || code == 5) {
    const std::regex layout(code == 1   ? R"(index -?\d+ -?\d+ -?\d+ fobs \d+\.\d\d fcalc \d+\.\d\d \d+\.\d)"
                            : code == 2 ? R"([-\d ]{12}[\d. ]{16}[\d ]{4})"
                                        : R"([-\d ]{12}[\d. ]{20}[\d. ]{7})");
    int data = 0;
    std::vector<std::pair<double, double>> f;
    for (const std::string& line : lines) {
      if (line.find_first_not_of(' ') == std::string::npos) continue;  // the closing record
      EXPECT_TRUE(std::regex_match(line, layout)) << line;
      ++data;
      if (code == 5) f.emplace_back(std::stod(line.substr(12, 10)), std::stod(line.substr(22, 10)));
    }
    EXPECT_EQ(data, merged);
    if (code == 5) {
      EXPECT_NEAR(r1(f), merged_r1, 1e-4);
    }
    return;
  }
  const cif::Document doc = cif::read_string(fcf);
  cif::Block& block = const_cast<cif::Block&>(doc.blocks.at(0));
  EXPECT_EQ(cif_number(block, "_kramo_refln_list_code"), code);
  std::vector<std::pair<double, double>> f;
  if (code == 4) {
    for (auto row : block.find("_refln_", {"F_squared_calc", "F_squared_meas", "observed_status"}))
      if (row[2] == "o") f.emplace_back(std::sqrt(std::max(0.0, std::stod(row[1]))), std::sqrt(std::stod(row[0])));
    ASSERT_TRUE(stats.r1_all && stats.n_data);
    EXPECT_EQ(static_cast<int>(f.size()), *stats.n_data);
    EXPECT_NEAR(r1(f), *stats.r1_all, 1e-4);
  } else if (code == 3 || code == 6) {
    const bool three = code == 3;
    for (auto row : three ? block.find("_refln_", {"F_meas", "A_calc", "B_calc"})
                          : block.find("_refln_", {"F_squared_meas", "F_calc"})) {
      const double fo = three ? std::stod(row[0]) : std::sqrt(std::stod(row[0]));
      const double fc = three ? std::hypot(std::stod(row[1]), std::stod(row[2])) : std::stod(row[1]);
      f.emplace_back(fo, fc);
    }
    EXPECT_EQ(static_cast<int>(f.size()), merged);
    EXPECT_NEAR(r1(f), merged_r1, 1e-4);
  } else {
    const auto rows = block.find({"_refln_index_h", "_refln_F_squared_meas", "_refln_F_squared_calc",
                                  "_refln_phase_calc", "_refln_d_spacing", "_kramo_refinement_sigma"});
    EXPECT_GT(rows.length(), 100u);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryLayout, ::testing::Range(1, 11),
                         [](const ::testing::TestParamInfo<int>& info) { return "list_" + std::to_string(info.param); });
#endif  // KRAMOL_HAVE_GEMMI

}  // namespace
}  // namespace kramol
