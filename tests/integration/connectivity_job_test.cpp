// The connectivity table of a real structure: sucrose, every C and O bonded as the molecule is.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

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

}  // namespace
}  // namespace kramol
