// Whole-job check of the molecule analysis of a negative PLAN on the published amine: every atom
// lands in one molecule, the listing follows the assembly and the drawing, every listed distance
// between atoms agrees with the published coordinates, and the peaks still reach the result file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

TEST(MoleculeJob, amine_is_one_molecule_listed_with_its_published_distances) {
  const fs::path job = fs::path(KRAMOL_SHARED_DATA) / "jobs" / "amine";
  if (!fs::exists(job / "amine.ins")) GTEST_SKIP() << "reference data not present";
  std::string ins;
  std::istringstream in(read_file(job / "amine.ins"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ACTA", 0) == 0) continue;  // zero cycles cannot give a CIF
    if (line.rfind("L.S.", 0) == 0) line = "L.S. 0";
    if (line.rfind("PLAN", 0) == 0) line = "PLAN -20\nMORE 3";
    ins += line + "\n";
  }
  ScratchDir dir;
  write_file(dir / "amine.ins", ins);
  fs::copy_file(job / "amine.hkl", dir / "amine.hkl");
  const testing::RunResult run = run_kramol(dir.path(), "amine");
  ASSERT_EQ(run.status, 0) << run.output;
  const testing::Model model = testing::read_model(ins);
  const std::string lst = read_file(dir / "amine.lst");

  const std::size_t assembly = lst.find(" Unique Molecule Assembly");
  const std::size_t drawing = lst.find(" Molecule  1     scale");
  const std::size_t listing = lst.find(" Atom      Peak    x");
  ASSERT_NE(assembly, std::string::npos);
  ASSERT_NE(drawing, std::string::npos);
  ASSERT_NE(listing, std::string::npos);
  EXPECT_LT(lst.find(" Highest peak"), assembly);
  EXPECT_LT(assembly, drawing);
  EXPECT_LT(drawing, listing);
  EXPECT_EQ(lst.find(" Molecule  2"), std::string::npos);

  // Assembly rows: label, molecule number, ...
  std::istringstream rows(lst.substr(assembly, drawing - assembly));
  int atoms_in_table = 0;
  for (std::string line; std::getline(rows, line);) {
    if (line.size() < 14) continue;
    const std::string name = trimmed(line.substr(1, 9));
    if (model.atoms.count(name) == 0) continue;
    ++atoms_in_table;
    EXPECT_EQ(trimmed(line.substr(10, 4)), "1") << line;
  }
  EXPECT_EQ(atoms_in_table, static_cast<int>(model.atoms.size()));

  // Listing: the entry's name in columns 2-10, each neighbour's code, name and distance from 52 on.
  std::istringstream lines(lst.substr(listing));
  std::string entry;
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(" Code/Atom", 0) == 0) break;
    if (line.size() < 70) continue;
    if (line[1] != ' ') entry = trimmed(line.substr(1, 9));
    const std::string code = trimmed(line.substr(51, 4)), other = trimmed(line.substr(56, 9));
    if (code != "0" || model.atoms.count(entry) == 0 || model.atoms.count(other) == 0) continue;
    const double listed = std::stod(line.substr(65, 5));
    EXPECT_NEAR(listed, testing::distance(model.cell, model.atoms.at(entry), model.atoms.at(other)), 0.0011) << line;
    ++checked;
  }
  EXPECT_GT(checked, static_cast<int>(model.atoms.size()));

  int peak_lines = 0;
  std::istringstream res(read_file(dir / "amine.res"));
  for (std::string line; std::getline(res, line);)
    if (line.rfind("Q", 0) == 0) ++peak_lines;
  EXPECT_EQ(peak_lines, 20);
}

}  // namespace
}  // namespace kramol
