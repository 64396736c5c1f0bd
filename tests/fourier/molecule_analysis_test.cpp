// Molecule analysis of a negative PLAN and the residue reliability table: molecules completed
// across an inversion centre, peaks moved to the image at which they bond, a water peak listed as
// a contact, the drawing against a direct projection, and the table's lines and headings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/layout/fourier_records.hpp"
#include "core/layout/param_block.hpp"
#include "core/name_references.hpp"
#include "fourier/map_fixture.hpp"
#include "fourier/molecule_analysis.hpp"
#include "fourier/molecule_positions.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::kIdentity;
using testing::MapWorkspace;
using testing::read_file;
using testing::ScratchDir;

struct Site {
  const char* name;
  double x, y, z;
  float radius;        // negative for carbon
  bool peak = false;
  float height = 0.0f;
};

// A cubic cell of edge `edge` A with its entries written as the peak tables leave them, PLAN -n
// with tolerances d1 and d2, and the listing in a scratch folder.
class MoleculeModel {
 public:
  MoleculeModel(double edge, bool centric, const std::vector<Site>& sites, double d1, double d2,
                Word block_length = 16)
      : m(400000, 1000, block_length) {
    run_state.string_references.reset();
    m.set_cell(edge, edge, edge, 90, 90, 90);
    m.set_symmetry({kIdentity}, centric);
    WorkArray& A = m.A();
    A.real(kOrthMatrix) = static_cast<float>(edge);
    A.real(kOrthMatrix + 3) = static_cast<float>(edge);
    A.real(kOrthMatrix + 5) = static_cast<float>(edge);
    A.real(kPlanPeaks) = -20.0f;
    A.real(kPlanD1) = static_cast<float>(d1);
    A.real(kPlanD2) = static_cast<float>(d2);
    A.real(kMoreLevel) = 1.0f;
    RunState& rs = run_state;
    Word e = first_atom_record(rs);
    const float blank = intern_name("      ");
    for (const Site& s : sites) {
      const PeakEntryView v(A, e);
      v.name_ref() = intern_name(s.name);
      v.resi_ref() = blank;
      v.coordinate(1) = static_cast<float>(s.x);
      v.coordinate(2) = static_cast<float>(s.y);
      v.coordinate(3) = static_cast<float>(s.z);
      v.sof() = 1.0f;
      v.height() = s.height;
      v.radius() = s.radius;
      if (!s.peak) rs.atom_last = e;
      rs.restr_end = e;
      e += kEntryWords;
    }
    units().create(kUnitLst, (dir / "job.lst").string());
    rs.unit_lst = kUnitLst;
  }
  std::string listing() {
    units().close(kUnitLst);
    return read_file(dir / "job.lst");
  }
  PeakEntryView entry(Word n) { return all_entries(m.A(), run_state)[n]; }
  int molecule(Word n) { return molecule_number(entry(n).radius()); }

  ScratchDir dir;
  MapWorkspace m;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// Half a zig-zag chain of three carbon atoms in P-1, C1 1.4 A from its own image through the
// centre at the origin.
const std::vector<Site> kHalfChain = {{"C1", 0.07, 0.0, 0.0, -0.77f},
                                      {"C2", 0.13, 0.11, 0.0, -0.77f},
                                      {"C3", 0.27, 0.10, 0.0, -0.77f}};

TEST(MoleculeAssembly, molecule_across_an_inversion_centre_is_completed_with_generated_codes) {
  MoleculeModel model(10.0, true, kHalfChain, 0.0, 3.0);
  assemble_molecules(model.m.ws);
  for (Word n = 1; n <= 3; ++n) EXPECT_EQ(model.molecule(n), 1) << n;
  EXPECT_NEAR(bond_radius(model.entry(1).radius()), 0.77, 1e-4);
  EXPECT_LT(model.entry(1).radius(), 0.0f);  // carbon keeps its sign
  list_molecules(model.m.ws);
  const std::string lst = model.listing();
  // The other half: the inverted images, C1' bonded to C1 first, then C2' and C3' along the chain.
  EXPECT_NE(lst.find("   1 C1        -0.0700  0.0000  0.0000"), std::string::npos) << lst;
  EXPECT_NE(lst.find("   2 C2        -0.1300 -0.1100  0.0000"), std::string::npos) << lst;
  EXPECT_NE(lst.find("   3 C3        -0.2700 -0.1000  0.0000"), std::string::npos) << lst;
  EXPECT_EQ(lst.find("   4 "), std::string::npos) << lst;
  EXPECT_NE(lst.find("  0.0000-X    0.0000-Y    0.0000-Z"), std::string::npos) << lst;
  // C1 is bonded to C2 (an atom, code 0) and to its image (code 1) at 1.4 A; six positions are drawn.
  EXPECT_NE(lst.find(" C1        0.00  0.0700  0.0000  0.0000 1.000"), std::string::npos) << lst;
  EXPECT_NE(lst.find("   0 C2       1.253"), std::string::npos) << lst;
  EXPECT_NE(lst.find("   1 C1       1.400"), std::string::npos) << lst;
  EXPECT_NE(lst.find(" Molecule  1     scale"), std::string::npos) << lst;
}

TEST(MoleculeAssembly, peak_bonding_to_an_atom_of_another_unit_joins_it_at_the_bonding_image) {
  // The peak's inverted image lies 1.5 A from C1 along x.
  MoleculeModel model(10.0, true,
                      {{"C1", 0.10, 0.10, 0.10, -0.77f}, {"Q1", 0.75, 0.90, 0.90, 0.77f, true, 1.1f}}, 0.0, 3.0);
  model.m.A().real(kMoreLevel) = 3.0f;  // with the assembly table
  assemble_molecules(model.m.ws);
  EXPECT_EQ(model.molecule(2), 1);
  EXPECT_NEAR(model.entry(2).coordinate(1), 0.25, 1e-5);
  EXPECT_NEAR(model.entry(2).coordinate(2), 0.10, 1e-5);
  EXPECT_NEAR(model.entry(2).coordinate(3), 0.10, 1e-5);
  const std::string lst = model.listing();
  EXPECT_NE(lst.find(" Unique Molecule Assembly"), std::string::npos);
  EXPECT_TRUE(has_line(lst, " C1          1  0.00   0.1000   0.1000   0.1000")) << lst;
  EXPECT_TRUE(has_line(lst, " Q1          1  1.10   0.2500   0.1000   0.1000  C1")) << lst;
}

TEST(MoleculeAssembly, water_peak_at_hydrogen_bond_distance_is_a_contact_not_bonded) {
  struct Case {
    double d1, d2;
    bool same_molecule, contact_listed;
  };
  const std::vector<Case> cases = {
      {0.0, 3.0, false, true},   // contact radius 3 A reaches 2.8 A
      {0.0, 1.0, false, false},  // reach 1.0 + 0.73 + 0.73 A falls short
      {1.4, 3.0, true, false},   // a tolerance this large bonds it: listed as a neighbour, code 0
  };
  for (const Case& c : cases) {
    MoleculeModel model(10.0, false,
                        {{"O1", 0.50, 0.50, 0.50, 0.73f},
                         {"C1", 0.643, 0.50, 0.50, -0.77f},
                         {"Q1", 0.22, 0.50, 0.50, 0.73f, true, 1.2f}},
                        c.d1, c.d2);
    assemble_molecules(model.m.ws);
    EXPECT_EQ(model.molecule(1), 1);
    EXPECT_EQ(model.molecule(3) == 1, c.same_molecule) << c.d1;
    list_molecules(model.m.ws);
    const std::string lst = model.listing();
    EXPECT_EQ(lst.find("   1 Q1       2.800") != std::string::npos, c.contact_listed) << lst;
    if (c.same_molecule) {
      EXPECT_NE(lst.find("   0 Q1       2.800"), std::string::npos) << lst;
    }
    // Carbon takes no contacts: C1 lists only its bond to O1.
    EXPECT_EQ(lst.find("Q1       4.230"), std::string::npos) << lst;
  }
}

TEST(MoleculeAssembly, beyond_99_molecules_share_the_last_number_with_short_reflection_buffers) {
  std::vector<Site> sites;
  std::vector<std::string> names;
  for (int k = 0; k < 101; ++k) names.push_back(std::string("X").append(std::to_string(k + 1)));
  for (int k = 0; k < 101; ++k)
    sites.push_back({names[static_cast<std::size_t>(k)].c_str(), 0.05 * (k % 10), 0.05 * (k / 10), 0.0, 0.77f});
  MoleculeModel model(100.0, false, sites, 0.0, 3.0, 8);
  assemble_molecules(model.m.ws);
  EXPECT_EQ(model.molecule(98), 98);
  for (Word n = 99; n <= 101; ++n) EXPECT_EQ(model.molecule(n), 99) << n;
  list_molecules(model.m.ws);
  const std::string lst = model.listing();
  EXPECT_NE(lst.find(" Molecule 99\n"), std::string::npos);
  EXPECT_NE(lst.find(" X101 "), std::string::npos);
}

TEST(MoleculeAssembly, hydrogen_seeds_no_molecule_and_is_not_drawn_unless_d2_is_negative) {
  // O1-C1-C2 with H1 on O1, C3 beyond C2 to make four drawn positions, and a stray H2.
  const std::vector<Site> sites = {{"O1", 0.30, 0.30, 0.30, 0.73f},   {"C1", 0.443, 0.30, 0.30, -0.77f},
                                   {"C2", 0.50, 0.43, 0.30, -0.77f},  {"C3", 0.60, 0.52, 0.30, -0.77f},
                                   {"H1", 0.25, 0.38, 0.30, 0.32f},   {"H2", 0.80, 0.80, 0.80, 0.32f}};
  for (const double d2 : {3.0, -3.0}) {
    MoleculeModel model(10.0, false, sites, 0.0, d2);
    assemble_molecules(model.m.ws);
    EXPECT_EQ(model.molecule(5), 1) << d2;  // a bonded hydrogen joins either way
    EXPECT_EQ(model.molecule(6), d2 < 0.0 ? 2 : 0) << d2;
    list_molecules(model.m.ws);
    const std::string lst = model.listing();
    const std::size_t drawing = lst.find(" Molecule  1     scale"), listing = lst.find(" Atom      Peak");
    ASSERT_NE(drawing, std::string::npos) << lst;
    EXPECT_EQ(lst.substr(drawing, listing - drawing).find("H1") != std::string::npos, d2 < 0.0) << lst;
    EXPECT_EQ(lst.find(" H2 ") != std::string::npos, d2 < 0.0) << lst;
  }
}

TEST(MoleculeAnalysisDeathTest, lists_that_would_pass_the_end_of_a_stop_the_run) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The half chain needs 6 words of images per entry, 27 for its three generated positions and
  // 14 for the key list of its drawing, all after the last entry.
  for (const Word room : {4, 20, 35}) {
    EXPECT_EXIT(
        {
          MoleculeModel model(10.0, true, kHalfChain, 0.0, 3.0);
          units().set_console([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
          model.m.ws.a_length = run_state.restr_end + kEntryWords - 1 + room;
          assemble_molecules(model.m.ws);
          list_molecules(model.m.ws);
        },
        ::testing::ExitedWithCode(1), "NOT ENOUGH MEMORY FOR PLAN")
        << room;
  }
}

TEST(MoleculeDrawing, listed_depths_and_print_places_follow_the_direct_projection) {
  // In Angstrom: C1-C2 is the longest pair (axis along x), C3-C4 gives the normal +z, so the
  // drawing plane is xy, u = -y runs down the page and v = x across; C5 stands 0.6 A above it.
  const double e = 10.0;
  MoleculeModel model(e, false,
                      {{"C1", 0.0, 0.0, 0.0, 0.77f},
                       {"C2", 0.4, 0.0, 0.0, 0.77f},
                       {"C3", 0.1, 0.2, 0.0, 0.77f},
                       {"C4", 0.2, -0.1, 0.0, 0.77f},
                       {"C5", 0.2, 0.05, 0.06, 0.77f},
                       {"C6", 0.205, 0.05, 0.0, 0.77f}},
                      3.0, 3.0);
  assemble_molecules(model.m.ws);
  list_molecules(model.m.ws);
  const std::string lst = model.listing();
  // Range across the page 3 A, along it 4 A: scale 1 inch per A, upright.
  ASSERT_NE(lst.find(" Molecule  1     scale 1.000 inches = 2.540 cm per Angstrom"), std::string::npos) << lst;
  // Depth in inches: z (A) above the lowest position times the scale.
  const std::vector<double> depths = {0.0, 0.0, 0.0, 0.0, 0.6, 0.0};
  for (Word n = 1; n <= 6; ++n) EXPECT_NEAR(model.entry(n).word(kEntryDepth), depths[static_cast<std::size_t>(n - 1)], 1e-5);
  // Print line 1 + trunc(10 (2 - y) + 0.5), column trunc(16.6667 x + 1.5) of the 120 columns;
  // the page starts with line 0 below the title, and each line with the carriage blank.
  std::vector<std::string> page = lines_of(lst);
  std::size_t title = 0;
  while (page[title].find("scale") == std::string::npos) ++title;
  auto at = [&](int line, int column, std::size_t width) {
    const std::string& text = page[title + 1 + static_cast<std::size_t>(line)];
    return text.size() < static_cast<std::size_t>(column) + width ? std::string() : text.substr(static_cast<std::size_t>(column), width);
  };
  EXPECT_EQ(at(1, 18, 2), "C3");
  EXPECT_EQ(at(21, 1, 2), "C1");
  EXPECT_EQ(at(21, 68, 2), "C2");
  EXPECT_EQ(at(31, 34, 2), "C4");
  // C5 and C6 share a line and overlap by one column: the later name's clash prints as "*".
  EXPECT_EQ(at(16, 34, 3), "C*6");
  // The listing's Height column carries the depth.
  EXPECT_NE(lst.find(" C5        0.00  0.2000  0.0500  0.0600 1.000  0.60"), std::string::npos) << lst;
}

TEST(MoleculeDrawing, linear_molecule_is_not_drawn) {
  MoleculeModel model(10.0, false,
                      {{"C1", 0.1, 0.1, 0.1, 0.77f},
                       {"C2", 0.24, 0.1, 0.1, 0.77f},
                       {"C3", 0.38, 0.1, 0.1, 0.77f},
                       {"C4", 0.52, 0.1, 0.1, 0.77f}},
                      0.0, 3.0);
  assemble_molecules(model.m.ws);
  list_molecules(model.m.ws);
  const std::string lst = model.listing();
  EXPECT_EQ(lst.find("scale"), std::string::npos);
  EXPECT_NE(lst.find("\n Molecule  1\n"), std::string::npos) << lst;
}

// Residue reliability entries in B after `atoms` atom map words.
struct ResidueRow {
  int number;  // negative for main chain, 0 for an entry never printed
  const char* residue_class;
  std::vector<float> words;  // words 3..14
};

std::string residue_table(const std::vector<ResidueRow>& rows) {
  MapWorkspace m(1000, 1000);
  run_state.string_references.reset();
  ScratchDir dir;
  units().create(kUnitLst, (dir / "job.lst").string());
  RunState& rs = run_state;
  rs.unit_lst = kUnitLst;
  const Word atoms = 2;
  rs.resi_table_base = kAtomMapWords * atoms - 2;
  Word e = rs.resi_table_base + 3;
  for (const ResidueRow& r : rows) {
    ResidueEntryView v(m.ws.B, e);
    const float number = number_reference(std::abs(r.number));
    v.number_ref() = r.number < 0 ? -number : (r.number == 0 ? 0.0f : number);
    v.word(kResidueClassRef) = intern_name(r.residue_class);
    for (std::size_t k = 0; k < r.words.size(); ++k) v.word(kResidueOccupancySum + static_cast<Word>(k)) = r.words[k];
    rs.resi_table_end = e;
    e += kResidueEntryWords;
  }
  if (rows.empty()) rs.resi_table_end = rs.resi_table_base - 11;
  write_residue_reliability_table(m.ws);
  units().close(kUnitLst);
  return read_file(dir / "job.lst");
}

TEST(ResidueReliability, main_chain_groups_first_and_empty_density_columns) {
  const std::vector<float> measured = {5.0f, 5.0f, 0.021f, 0.034f, 0.62f, 0.41f, 0.012f, 0.15f, -0.12f, 0.45f, -0.36f, 4.0f};
  const std::vector<float> outside = {4.0f, 4.0f, 0.030f, 0.040f, 0.70f, 0.50f, 0.0f, 0.0f, 999.0f, 0.0f, 0.0f, 0.0f};
  const std::string lst = residue_table({{12, "LYS", measured}, {-12, "LYS", outside}, {0, "HOH", measured}});
  const std::string main_heading = " Residue reliability criteria (main-chain)";
  const std::string side_heading = " Residue reliability criteria (side-chain)";
  ASSERT_NE(lst.find(main_heading), std::string::npos) << lst;
  EXPECT_LT(lst.find(main_heading), lst.find(side_heading));
  // No map value at the group's atoms: Mean(DD) 0.00 and Min(DD) 999.00.
  EXPECT_TRUE(has_line(lst, " Lys_12     0.00   999.00     0.00     0.030     0.040     0.700     0.500     0.000"
                            "     0.000     4.000     4")) << lst;
  EXPECT_TRUE(has_line(lst, " Lys_12    -0.09    -0.12     0.45     0.021     0.034     0.620     0.410     0.012"
                            "     0.150     5.000     5")) << lst;
  EXPECT_EQ(lst.find("Hoh"), std::string::npos);

  const std::string side_only = residue_table({{7, "GLY", measured}});
  EXPECT_EQ(side_only.find("main-chain"), std::string::npos);
  EXPECT_NE(side_only.find(side_heading), std::string::npos);
  EXPECT_EQ(residue_table({}), "");
}

TEST(ResidueReliability, label_is_cut_to_nine_characters) {
  run_state.string_references.reset();
  EXPECT_EQ(residue_reliability_label(intern_name("ALA"), number_reference(1234)), "Ala_1234");
  EXPECT_EQ(residue_reliability_label(intern_name("HEME"), -number_reference(12345)), "HemE_1234");
}

}  // namespace
}  // namespace kramol
