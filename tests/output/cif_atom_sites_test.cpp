// CIF atom-site loops: site-symmetry order and chemical occupancy, refinement flags, disorder
// assemblies found through free variables, riding links and bonds, and the anisotropic loop.
#include "output/cif_atom_sites.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "output/cif_fixture.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::CifFixture;

// Coordinates stored as kSpecialX are written as 0.000000 in the rows below, while the S flag and
// the site order of 2 mark the special position.
constexpr float kSpecialX = 5.0e7f;  // fixed by a special position: (0 + 500) x 100000

// rows() skips every line up to " _atom_site_disorder_group", the last header item, and collects
// rows until the single-blank line that ends the loop. It returns an empty list when that header
// never appears.
class CifAtomSites : public CifFixture {
 protected:
  // The rows of the atom-site loop (after its fifteen header lines).
  std::vector<std::string> rows() {
    const auto all = lines();
    std::vector<std::string> out;
    bool in_loop = false;
    for (const std::string& l : all) {
      if (l == " _atom_site_disorder_group") {
        in_loop = true;
        continue;
      }
      if (!in_loop) continue;
      if (l == " ") break;
      out.push_back(l);
    }
    return out;
  }
  // Sets the atom's link word to the pivot's pointer plus kIntegerFraction, which
  // find_disorder_assemblies and the loop writer then read as the atom riding on the pivot.
  void link(int atom, int pivot) {
    AtomView(A, pointer(atom)).word(kAtomLinkWord) = static_cast<float>(pointer(pivot)) + kIntegerFraction;
  }
};

TEST_F(CifAtomSites, an_atom_on_an_inversion_centre_has_order_two_and_full_occupancy) {
  centrosymmetric();
  // C1 has site occupancy 0.5 and site order 2, so its chemical occupancy is 0.5 x 2 = 1.
  AtomSpec centre{"C1", 1, {0, 0, 0}, {kSpecialX, kSpecialX, kSpecialX}, 0.5f, 10.5f};
  AtomSpec general{"C2", 1, {0.1f, 0.2f, 0.3f}};
  AtomSpec minus{"C3", 1, {0, 0.5f, 0}, {0.1f, 0.2f, 0.3f}, 0.5f, 10.5f};
  // C3 also has order 2 on its own (checked below), but PART -1 makes the row give order 1, so its
  // occupancy stays at 0.5.
  minus.part = -1;
  build({{"C"}}, {centre, general, minus});
  write_cif_atom_site_loops(cif, A, aux);
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "C1 C 0.000000 0.000000 0.000000 0.050 Uiso 1 2 d S . P . .",
                        "C2 C 0.100000 0.200000 0.300000 0.050 Uiso 1 1 d . . . . .",
                        "C3 C 0.000000 0.500000 0.000000 0.050 Uiso 0.5 1 d . . P A -1",  // PART -1: order 1
                    }));
  EXPECT_EQ(site_symmetry_order(A, aux, pointer(1)), 2);
  EXPECT_EQ(site_symmetry_order(A, aux, pointer(3)), 2);
  aux(kSpecTolSq) = 0.0f;  // SPEC 0: an atom is still its own image
  EXPECT_EQ(site_symmetry_order(A, aux, pointer(2)), 1);
  const auto all = lines();
  // The loop ends with a line of one blank, and the output has a single loop_ because no atom has
  // anisotropic U.
  EXPECT_EQ(all.back(), " ");
  EXPECT_EQ(std::count(all.begin(), all.end(), "loop_"), 1);  // no anisotropic loop
}

TEST_F(CifAtomSites, occupancy_decimals_follow_the_value_and_the_su) {
  std::vector<AtomSpec> atoms;
  for (float sof : {1.0f, 0.5f, 0.25f, 0.1234f}) atoms.push_back({"C" + std::to_string(atoms.size() + 1), 1, {0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}, sof, 11.0f});
  build({{"C"}}, atoms);
  // A s.u. block for the first atom with an occupancy s.u.
  const Word block = 7000;
  AtomView(A, pointer(1)).word(kAtomSpecWord) = encode_int(block);
  A.real(block + 3) = 0.02f;
  write_cif_atom_site_loops(cif, A, aux);
  std::vector<std::string> occupancies;
  for (const std::string& r : rows()) {
    std::vector<std::string> fields;
    std::string f;
    // Appending a blank flushes the last field, and runs of blanks split nothing extra. Field 7 is
    // the occupancy, after the name, the type, three coordinates, the U value and its kind.
    for (char ch : r + " ") {
      if (ch == ' ') {
        if (!f.empty()) fields.push_back(f);
        f.clear();
      } else {
        f += ch;
      }
    }
    occupancies.push_back(fields.at(7));
  }
  // With an s.u. of 0.02, the occupancy is given to two decimals, 1.00(2). Without an s.u., the
  // decimals follow the value itself.
  EXPECT_EQ(occupancies, (std::vector<std::string>{"1.00(2)", "0.5", "0.25", "0.1234"}));
}

TEST_F(CifAtomSites, disorder_assemblies_from_free_variables_riding_links_and_bonds) {
  AtomSpec c1{"C1"};
  // Free variables ±21 tie C2A, H2A and C2B into one assembly, and ±31 tie C3A and C3B into
  // another.
  AtomSpec c2a{"C2A", 1, {0.2f, 0.1f, 0.1f}, {0.2f, 0.1f, 0.1f}, 0.6f, 21.0f};
  c2a.part = 1;
  AtomSpec h2a{"H2A", 2, {0.25f, 0.1f, 0.1f}, {10.0f, 10.0f, 10.0f}, 0.6f, 21.0f, 43.0f};
  h2a.part = 1;
  h2a.u_code = -1.2f;
  AtomSpec c2b{"C2B", 1, {0.2f, 0.15f, 0.1f}, {0.2f, 0.15f, 0.1f}, 0.4f, -21.0f};
  c2b.part = 2;
  AtomSpec c3a{"C3A", 1, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 0.7f, 31.0f};
  c3a.part = 1;
  AtomSpec c3b{"C3B", 1, {0.5f, 0.55f, 0.5f}, {0.5f, 0.55f, 0.5f}, 0.3f, -31.0f};
  c3b.part = 2;
  AtomSpec o1{"O1", 1, {0.05f, 0.1f, 0.1f}};
  AtomSpec h1{"H1", 2, {0.1f, 0.05f, 0.1f}, {10.0f, 10.0f, 10.0f}, 1.0f, 11.0f, 43.0f};
  h1.u_code = -1.2f;
  build({{"C"}, {"H"}}, {c1, c2a, h2a, c2b, c3a, c3b, o1, h1}, {{2, 4, 7}});
  link(3, 2);
  link(8, 1);
  // One entry per atom: 0 means no assembly, 1 is assembly A (the ±21 atoms) and 2 is assembly B
  // (the ±31 atoms). H1 gets 1 through its link to C1, even though C1 itself stays 0.
  EXPECT_EQ(find_disorder_assemblies(A), (std::vector<int>{0, 1, 1, 1, 2, 2, 0, 1}));
  write_cif_atom_site_loops(cif, A, aux);
  const auto r = rows();
  ASSERT_EQ(r.size(), 8u);
  EXPECT_TRUE(r[1].ends_with(" d . . P A 1")) << r[1];
  EXPECT_TRUE(r[2].ends_with(" calc R U P A 1")) << r[2];  // riding H: calc, R, riding U
  EXPECT_TRUE(r[3].ends_with(" P A 2")) << r[3];
  EXPECT_TRUE(r[4].ends_with(" P B 1")) << r[4];
  EXPECT_TRUE(r[5].ends_with(" P B 2")) << r[5];
  EXPECT_TRUE(r[0].ends_with(" d . . . . .")) << r[0];  // the ordered atom bonded to both parts
  EXPECT_TRUE(r[7].ends_with(" calc R U . A .")) << r[7];  // but what rides on it joins
}

// The Ueq of 0.020 equals the mean of the three diagonal terms, 0.01, 0.02 and 0.03.
TEST_F(CifAtomSites, anisotropic_atoms_give_ueq_and_the_anisotropic_loop) {
  AtomSpec aniso{"O1", 1, {0.1f, 0.2f, 0.3f}, {0.1f, 0.2f, 0.3f}, 1.0f, 11.0f};
  aniso.u = {0.01f, 0.02f, 0.03f, 0.001f, -0.002f, 0.003f};
  build({{"O"}}, {aniso, {"O2"}});
  write_cif_atom_site_loops(cif, A, aux);
  EXPECT_EQ(rows().front(), "O1 O 0.100000 0.200000 0.300000 0.020 Uani 1 1 d . . . . .");
  const auto all = lines();
  const auto loop = std::find(all.begin(), all.end(), " _atom_site_aniso_U_12");
  ASSERT_NE(loop, all.end());
  EXPECT_EQ(*(loop + 1), "O1 0.010 0.020 0.030 0.001 -0.002 0.003");
  // O2 is isotropic, so the anisotropic loop holds only O1's row before the closing blank line.
  EXPECT_EQ(*(loop + 2), " ");
}

}  // namespace
}  // namespace kramol
