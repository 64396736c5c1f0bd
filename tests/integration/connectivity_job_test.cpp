// The connectivity table of a real structure: sucrose, every C and O bonded as the molecule is.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

TEST(ConnectivityJob, sucrose_bonds_follow_the_chemistry) {
  const std::filesystem::path job = std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / "sucrose";
  if (!std::filesystem::exists(job / "sucrose.ins")) GTEST_SKIP() << "reference data not present";
  testing::ScratchDir dir;
  std::filesystem::copy_file(job / "sucrose.ins", dir / "sucrose.ins");
  std::filesystem::copy_file(job / "sucrose.hkl", dir / "sucrose.hkl");
  const auto r = testing::run_kramol(dir.path(), "sucrose");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string lst = testing::read_file(dir / "sucrose.lst");
  const auto start = lst.find(" Covalent radii and connectivity table for");
  ASSERT_NE(start, std::string::npos);

  // Glucose ring O1 C1..C5, fructose ring O3 C8..C11, the glycosidic link C1-O2-C8, hydroxyls
  // and the two CH2OH groups (the published atom names).
  const std::map<std::string, std::set<std::string>> expected = {
      {"O1", {"C1", "C5"}},        {"C1", {"O1", "O2", "C2"}}, {"O2", {"C1", "C8"}},
      {"C2", {"O7", "C3", "C1"}},  {"O3", {"C8", "C11"}},      {"C3", {"O6", "C2", "C4"}},
      {"O4", {"C6"}},              {"C4", {"O5", "C3", "C5"}}, {"O5", {"C4"}},
      {"C5", {"O1", "C6", "C4"}},  {"O6", {"C3"}},             {"C6", {"O4", "C5"}},
      {"O7", {"C2"}},              {"C7", {"O8", "C8"}},       {"O8", {"C7"}},
      {"C8", {"O3", "O2", "C7", "C9"}}, {"C9", {"O9", "C10", "C8"}}, {"O9", {"C9"}},
      {"C10", {"O10", "C9", "C11"}}, {"O10", {"C10"}},         {"C11", {"O3", "C12", "C10"}},
      {"O11", {"C12"}},            {"C12", {"O11", "C11"}},
  };
  std::map<std::string, std::set<std::string>> found;
  std::istringstream in(lst.substr(start));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" Operators for generating") == 0) break;
    std::istringstream words(line);
    std::string atom, dash, neighbour;
    if (!(words >> atom >> dash) || dash != "-") continue;
    while (words >> neighbour) found[atom].insert(neighbour);
  }
  EXPECT_EQ(found, expected);
}

// The connectivity table lines of a listing: atom -> its neighbours as listed.
std::map<std::string, std::vector<std::string>> table_lines(const std::string& lst) {
  std::map<std::string, std::vector<std::string>> lines;
  const auto start = lst.find(" Covalent radii and connectivity table for");
  if (start == std::string::npos) return lines;
  std::istringstream in(lst.substr(start));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" Operators for generating") == 0) break;
    std::istringstream words(line);
    std::string atom, dash, neighbour;
    if (!(words >> atom >> dash) || dash != "-") continue;
    while (words >> neighbour) lines[atom].push_back(neighbour);
  }
  return lines;
}

// A dimer across the inversion centre of P-1 whose restraints name the image of C3 under two EQIV
// codes of the same operation: both records stand at one site, and C2 bonds to that image once.
TEST(ConnectivityJob, an_image_named_by_two_codes_of_one_operation_is_one_neighbour) {
  testing::ScratchDir dir;
  testing::write_file(dir / "j.ins",
                      "TITL dimer\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT 1\n"
                      "SFAC C\nUNIT 6\nEQIV $1 -x, -y, -z\nEQIV $2 -x, -y, -z\nDFIX 1.5 C2 C3_$1\n"
                      "DFIX 1.5 C2 C3_$2\nL.S. 0\nFVAR 1\nC1 1 0.20 0.20 0.0 11 0.02\n"
                      "C2 1 0.07 0.10 0.0 11 0.02\nC3 1 0.07 -0.05 0.0 11 0.02\nHKLF 4\nEND\n");
  testing::write_file(dir / "j.hkl", testing::small_reflection_data());
  const auto r = testing::run_kramol(dir.path(), "j");
  ASSERT_EQ(r.status, 0) << r.output;
  // C3_$1 1.49 A, C3 1.50 A, C1 1.64 A.
  EXPECT_EQ(table_lines(testing::read_file(dir / "j.lst"))["C2"], (std::vector<std::string>{"C3_$1", "C3", "C1"}));
}

// Thousands of atoms piled into a 3 A cell, each bonded to every other: the connectivity is
// built (each atom keeps its nearest neighbours) and the run stops where the normal matrix of
// 8001 parameters does not fit the default -b.
TEST(ConnectivityJob, overlapping_atoms_stop_at_the_size_of_the_normal_matrix) {
  constexpr int kAtoms = 2000;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::ostringstream ins;
  ins << "TITL overlapping\nCELL 0.71073 3 3 3 90 90 90\nZERR 1 0 0 0 0 0 0\nLATT -1\nSFAC C\nUNIT " << kAtoms
      << "\nL.S. 1\nFVAR 1\n";
  ins.setf(std::ios::fixed);
  ins.precision(5);
  for (int k = 1; k <= kAtoms; ++k) {
    // Names of four characters: C and k in base 36.
    constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    ins << 'C' << kDigits[k / 1296] << kDigits[k / 36 % 36] << kDigits[k % 36] << " 1 " << u(rng) << " " << u(rng)
        << " " << u(rng) << " 11 0.05\n";
  }
  ins << "HKLF 4\nEND\n";
  testing::ScratchDir dir;
  testing::write_file(dir / "j.ins", ins.str());
  testing::write_file(dir / "j.hkl", testing::small_reflection_data());
  const auto r = testing::run_kramol(dir.path(), "-t1 j");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("  8001 l.s. parameters for cycle    1\n\n ** ARRAYS TOO SMALL - INCREASE -b **\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace kramol
