// Derived geometry of whole runs through symmetry and disorder: the published structure p31c (two
// molecules on threefold axes, each disordered over PART 1 and PART 2) refined as published gives
// the published bonds, angles and torsions row for row; an atom named through two EQIV codes of one
// operation is one neighbour; an MPLA of fewer than three atoms gets a note instead of a plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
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
using testing::ScratchDir;

// One row of a geometry table: its kind, atom labels and site-symmetry codes in the order of the
// table's columns, and the value as printed ("1.534(4)", "109.5").
struct GeometryRow {
  std::string kind;
  std::vector<std::string> atoms, codes;
  std::string value;
  std::string key() const {
    std::string k = kind;
    for (const std::string& a : atoms) k += " " + a;
    for (const std::string& c : codes) k += " " + c;
    return k;
  }
};

// Atoms and site-symmetry codes of each kind of row.
struct RowShape {
  const char* kind;
  std::size_t atoms, codes;
};
constexpr RowShape kShapes[] = {{"bond", 2, 1}, {"angle", 3, 2}, {"torsion", 4, 4}};

// published_geometry.tsv: kind, atoms, codes, value, tab-separated; "#" starts a comment line.
[[maybe_unused]] std::vector<GeometryRow> published_rows(const std::string& tsv) {
  std::vector<GeometryRow> rows;
  for (const std::string& line : testing::lines_of(tsv)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) f.push_back(field);
    for (const RowShape& s : kShapes) {
      if (f.empty() || f[0] != s.kind) continue;
      EXPECT_EQ(f.size(), 2 + s.atoms + s.codes) << line;
      if (f.size() != 2 + s.atoms + s.codes) continue;
      GeometryRow r{s.kind, {f.begin() + 1, f.begin() + 1 + s.atoms}, {f.begin() + 1 + s.atoms, f.end() - 1}, f.back()};
      rows.push_back(r);
    }
  }
  return rows;
}

// Decimals of a printed number and the size of one unit in its last digit.
[[maybe_unused]] int decimals(const std::string& text) {
  const std::size_t point = text.find('.'), open = text.find('(');
  if (point == std::string::npos || point > open) return 0;
  return static_cast<int>((open == std::string::npos ? text.size() : open) - point - 1);
}

// Rows whose published s.u. is not the reference: angles and distances between an atom and the
// image of a riding hydrogen atom through the threefold axis (H1D of the other part, which rides
// on the axis as a rotating methyl group). The published derivatives turned the image's riding
// geometry through the symmetry operation twice; taken so, they give the published s.u.s to the
// digit. The program moves the image as the operation carries the movement of its atom, so these
// keep their published values and an s.u., but not the published s.u.
const std::set<std::string> kSuOfARidingImage = {
    "bond C3 H1D 2",          "bond C14 H12D 3_665",        "angle N1 C3 H1D . 2",
    "angle C2 C3 H1D . 2",    "angle C13 C14 H12D . 3_665",
};
// The published angle table omits one of the three equal angles at the threefold axis of the
// PART 2 molecule of cation 1, although both bonds are in the bond table; it is listed here and
// equals the other two.
const std::string kThirdAxisAngle = "angle C3' C2' C3' 2 3";
const std::string kEqualAxisAngle = "angle C3' C2' C3' 2 .";

#if KRAMOL_HAVE_GEMMI
namespace cif = gemmi::cif;

std::vector<GeometryRow> cif_rows(const fs::path& path) {
  cif::Document doc = cif::read_file(path.string());
  cif::Block& block = doc.blocks.at(0);
  std::vector<GeometryRow> rows;
  // The atom tags, the value tag and the code tags of one loop, in this order.
  auto read = [&](const char* kind, std::size_t atoms, const std::vector<std::string>& tags) {
    for (auto row : block.find("", tags)) {
      GeometryRow r{kind, {}, {}, row[atoms]};
      for (std::size_t i = 0; i < atoms; ++i) r.atoms.push_back(row[i]);
      for (std::size_t i = atoms + 1; i < tags.size(); ++i) r.codes.push_back(row[i]);
      rows.push_back(r);
    }
  };
  read("bond", 2, {"_geom_bond_atom_site_label_1", "_geom_bond_atom_site_label_2", "_geom_bond_distance",
                   "_geom_bond_site_symmetry_2"});
  read("angle", 3, {"_geom_angle_atom_site_label_1", "_geom_angle_atom_site_label_2", "_geom_angle_atom_site_label_3",
                    "_geom_angle", "_geom_angle_site_symmetry_1", "_geom_angle_site_symmetry_3"});
  read("torsion", 4, {"_geom_torsion_atom_site_label_1", "_geom_torsion_atom_site_label_2",
                      "_geom_torsion_atom_site_label_3", "_geom_torsion_atom_site_label_4", "_geom_torsion",
                      "_geom_torsion_site_symmetry_1", "_geom_torsion_site_symmetry_2", "_geom_torsion_site_symmetry_3",
                      "_geom_torsion_site_symmetry_4"});
  return rows;
}

// Value and s.u. agree within one in the last digit that both print, and both or neither has an s.u.
void expect_same_measure(const std::string& ours, const std::string& theirs, bool compare_su, const std::string& what) {
  const testing::Measured o = testing::measured(ours), t = testing::measured(theirs);
  const double unit = std::pow(10.0, -std::min(decimals(ours), decimals(theirs))) * 1.0001;
  double difference = o.value - t.value;
  if (what.rfind("torsion", 0) == 0) difference = std::remainder(difference, 360.0);
  EXPECT_LE(std::fabs(difference), unit) << what << ": " << ours << " published " << theirs;
  EXPECT_EQ(o.su > 0.0, t.su > 0.0) << what << ": " << ours << " published " << theirs;
  if (compare_su) {
    EXPECT_NEAR(o.su, t.su, unit) << what << ": " << ours << " published " << theirs;
  }
}

TEST(DerivedGeometryJob, p31c_as_published_gives_every_published_bond_angle_and_torsion_and_no_other) {
  const fs::path job = fs::path(KRAMOL_SHARED_DATA) / "jobs" / "p31c";
  if (!fs::exists(job / "published_geometry.tsv")) GTEST_SKIP() << "reference data not present";
  ScratchDir dir;
  for (const char* ext : {".ins", ".hkl"}) fs::copy_file(job / (std::string("p31c") + ext), dir / (std::string("p31c") + ext));
  const auto run = testing::run_kramol(dir.path(), "p31c");
  ASSERT_EQ(run.status, 0) << run.output;

  const std::vector<GeometryRow> published = published_rows(read_file(job / "published_geometry.tsv"));
  std::map<std::string, std::vector<GeometryRow>> ours;
  for (const GeometryRow& r : cif_rows(dir / "p31c.cif")) ours[r.key()].push_back(r);
  std::map<std::string, std::string> published_values;
  for (const GeometryRow& p : published) published_values[p.key()] = p.value;

  for (const GeometryRow& p : published) {
    const auto found = ours.find(p.key());
    if (found == ours.end()) {
      ADD_FAILURE() << "missing: " << p.key() << " " << p.value;
      continue;
    }
    EXPECT_EQ(found->second.size(), 1u) << p.key();
    expect_same_measure(found->second[0].value, p.value, !kSuOfARidingImage.count(p.key()), p.key());
  }
  for (const auto& [key, rows] : ours) {
    if (published_values.count(key)) continue;
    if (key == kThirdAxisAngle) {
      expect_same_measure(rows[0].value, published_values.at(kEqualAxisAngle), true, key);
      continue;
    }
    ADD_FAILURE() << "not published: " << key << " " << rows[0].value;
  }
  EXPECT_EQ(published.size(), 335u);
}
#endif

// P-1, 10 A cube: C1 0.6 A from the inversion centre (bonded to its image, 1.17 A) and O1.
std::string inversion_pair(const std::string& instructions) {
  return "TITL pair\nCELL 0.71073 10 10 10 90 90 90\nZERR 2 0.001 0.001 0.001 0 0 0\nLATT 1\nSFAC C O\nUNIT 4 4\n"
         "L.S. 1\nBOND\nACTA\n" + instructions + "FVAR 1.0\nC1 1 0.06 0.01 0.02 11 0.02\nO1 2 0.15 0.05 0.03 11 0.02\n"
         "HKLF 4\nEND\n";
}

struct PairRun {
  int status = -1;
  std::string console, lst, cif;
};

PairRun run_pair(const std::string& instructions) {
  ScratchDir dir;
  testing::write_file(dir / "pair.ins", inversion_pair(instructions));
  testing::write_file(dir / "pair.hkl", testing::small_reflection_data());
  const auto run = testing::run_kramol(dir.path(), "pair");
  return {run.status, run.output, read_file(dir / "pair.lst"), read_file(dir / "pair.cif")};
}

// The rows of the CIF loop whose last item is `last_item`, up to the blank line that ends it.
std::vector<std::string> loop_rows(const std::string& cif, const std::string& last_item) {
  std::vector<std::string> rows;
  bool in = false;
  for (const std::string& line : testing::lines_of(cif)) {
    if (line == " " + last_item) {
      in = true;
      continue;
    }
    if (!in) continue;
    if (line.find_first_not_of(' ') == std::string::npos) break;
    rows.push_back(line);
  }
  return rows;
}

TEST(DerivedGeometryJob, two_eqiv_codes_of_one_operation_name_one_neighbour) {
  const PairRun run = run_pair("EQIV $1 -x, -y, -z\nEQIV $2 -x, -y, -z\nRTAB D1 C1 C1_$1\nRTAB D2 C1 C1_$2\n");
  ASSERT_EQ(run.status, 0) << run.console;
  EXPECT_NE(run.lst.find("\n C1 - O1 C1_$1\n"), std::string::npos) << run.lst;
  // The bonds C1-O1 and C1-C1', and the angle O1-C1-C1' between them: no second bond to the
  // image and no angle of 0 degrees between the two.
  const std::vector<std::string> bonds = loop_rows(run.cif, "_geom_bond_publ_flag");
  ASSERT_EQ(bonds.size(), 2u) << run.cif;
  EXPECT_EQ(bonds[1].substr(0, 6), "C1 C1 ");
  const std::vector<std::string> angles = loop_rows(run.cif, "_geom_angle_publ_flag");
  ASSERT_EQ(angles.size(), 1u) << run.cif;
  EXPECT_EQ(angles[0].substr(0, 9), "O1 C1 C1 ");
  // Both named distances are still given, each with the code it was named with.
  EXPECT_NE(run.lst.find("  C1 - C1_$1\n"), std::string::npos) << run.lst;
  EXPECT_NE(run.lst.find("  C1 - C1_$2\n"), std::string::npos) << run.lst;
}

TEST(DerivedGeometryJob, an_mpla_of_fewer_than_three_atoms_gets_a_note_and_no_plane) {
  const PairRun run = run_pair("EQIV $1 -x, -y, -z\nMPLA C1 O1\nMPLA C1 O1 C1_$1\n");
  ASSERT_EQ(run.status, 0) << run.console;
  const std::string note =
      " ** No least-squares plane through C1 O1 (at least 3 atoms not all at one point are needed) **";
  EXPECT_NE(run.lst.find("\n" + note + "\n"), std::string::npos) << run.lst;
  EXPECT_NE(run.console.find(note), std::string::npos) << run.console;
  // No plane of zero coefficients; the three-atom plane after it is listed, with no angle to a
  // previous plane.
  const std::size_t planes = run.lst.find(" Least-squares planes");
  ASSERT_NE(planes, std::string::npos);
  const std::string table = run.lst.substr(planes);
  EXPECT_EQ(table.find("0.0000 x +  0.0000 y +  0.0000 z"), std::string::npos) << table;
  EXPECT_NE(table.find("  C1_$1\n"), std::string::npos) << table;
  EXPECT_NE(table.find(" Rms deviation of fitted atoms ="), std::string::npos) << table;
  EXPECT_EQ(table.find("Angle to previous plane"), std::string::npos) << table;
}

}  // namespace
}  // namespace kramol
