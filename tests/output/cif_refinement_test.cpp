// CIF refinement items: the weighting formula from WGHT, the classification of the hydrogen atoms,
// extinction and the absolute-structure report.
#include <gtest/gtest.h>

#include "output/cif_fixture.hpp"

namespace kramol {
namespace {

using testing::AtomSpec;
using testing::CifFixture;

class CifRefinement : public CifFixture {
 protected:
  // Stores the six WGHT values in order a to f and returns the first line beginning with 'w=, so
  // each call needs a fresh CIF.
  std::string weighting(std::array<float, 6> wght) {
    for (int k = 0; k < 6; ++k) A.real(kWghtParams + k) = wght[static_cast<std::size_t>(k)];
    build({{"C"}}, {{"C1"}});
    write_cif_refinement_items(cif, A, aux);
    return line_starting("'w=");
  }
};

TEST_F(CifRefinement, weighting_formula_from_wght) {
  EXPECT_EQ(weighting({0.1f, 0, 0, 0, 0, 0.333333f}), "'w=1/[\\s^2^(Fo^2^)+(0.1000P)^2^] where P=(Fo^2^+2Fc^2^)/3'");
  // Resets the CIF; line_starting returns the first match, which would otherwise be the previous
  // call's line.
  SetUp();
  EXPECT_EQ(weighting({0.05f, 1.2f, 0, 0, 0, 0.333333f}),
            "'w=1/[\\s^2^(Fo^2^)+(0.0500P)^2^+1.2000P] where P=(Fo^2^+2Fc^2^)/3'");
  SetUp();
  // Here c = -2 adds the exp factor, d = 0.3 and e = -0.2 add a constant and a sin-theta term, and
  // f = 0.5 gives P = 0.5Fo^2 + 0.5Fc^2 instead of thirds.
  EXPECT_EQ(weighting({0.1f, -0.5f, -2.0f, 0.3f, -0.2f, 0.5f}),
            "'w={1-exp[-2.0000(sin\\q/\\l)^2^)]}/[\\s^2^(Fo^2^)+(0.1000P)^2^-0.5000P+0.3000-0.2000sin\\q/\\l] "
            "where P=(0.5000Fo^2^+0.5000Fc^2^)'");
}

TEST_F(CifRefinement, hydrogen_location_and_treatment) {
  const AtomSpec carbon{"C1"};
  // Type 2 is H; AFIX 43, fixed coordinate codes 10.x and U code -1.2 make this atom riding, while
  // H2 keeps the refinable defaults.
  AtomSpec riding{"H1", 2};
  riding.afix = 43.0f;
  riding.codes = {10.1f, 10.2f, 10.3f};
  riding.u_code = -1.2f;
  AtomSpec free_h{"H2", 2};
  AtomSpec rotating{"H3", 2};
  rotating.afix = 148.0f;
  rotating.u_code = -1.5f;
  struct Case {
    std::vector<AtomSpec> atoms;
    const char* location;
    const char* treatment;
  };
  const Case cases[] = {
      {{carbon, riding}, "geom", "constr"},
      {{carbon, free_h}, "difmap", "refall"},
      {{carbon, riding, free_h}, "mixed", "mixed"},
      {{carbon}, ".", "undef"},
      {{carbon, riding, rotating}, "geom", "mixed"},  // AFIX n = 8 makes it mixed
  };
  for (const Case& c : cases) {
    SetUp();
    // C first, so that type 2 is the H record the fixture marks in first_h_sfac.
    build({{"C"}, {"H"}}, c.atoms);
    write_cif_refinement_items(cif, A, aux);
    EXPECT_EQ(item("_atom_sites_solution_hydrogens"), c.location);
    EXPECT_EQ(item("_refine_ls_hydrogen_treatment"), c.treatment);
  }
}

TEST_F(CifRefinement, extinction_coefficient_and_expression) {
  A.real(kExtiSwatG) = 0.0012f;
  A.real(kExtiSwatGSu) = 0.0003f;
  build({{"C"}}, {{"C1"}});
  write_cif_refinement_items(cif, A, aux);
  EXPECT_EQ(item("_refine_ls_extinction_method"), "'KRAMOL-2018/3 (Tovkin 2018)'");
  EXPECT_EQ(item("_refine_ls_extinction_coef"), "0.0012(3)");
  EXPECT_NE(line_starting(" 'Fc^*^=kFc[1+0.001xFc^2^\\l^3^/sin(2\\q)]^-1/4^'"), "");
}

TEST_F(CifRefinement, absolute_structure_reports) {
  struct Case {
    float x, su, method, quotients;
    float fdp;
    bool centrosymmetric;
    const char* flack;  // "" when no Flack item is written
  };
  // The first case reads 0.063 with s.u. 0.059 as 0.06(6); method 2 with x = 3e4 and s.u. 999.99
  // reads as ?; fdp 0 on the only type leaves no anomalous scatterer.
  const Case cases[] = {
      {0.063f, 0.059f, 0, 8470, 0.01f, false, "0.06(6)"},
      {12.5f, 20.0f, 1, 0, 0.01f, false, "10(10)"},         // 9.99(9.99): value and s.u. capped
      {3.0e4f, 999.99f, 2, 0, 0.01f, false, "?"},           // the classical fit failed
      {0.1f, 0.02f, 0, 100, 0.0f, false, "?"},              // no anomalous scatterer
      {0.1f, 0.02f, 0, 100, 0.01f, true, ""},               // centrosymmetric: nothing
  };
  for (const Case& c : cases) {
    SetUp();
    // Only the flag marks centrosymmetry here; the lattice keeps its one entry.
    A.real(kNoncentroFlag) = c.centrosymmetric ? 0.0f : 1.0f;
    A.real(kFlackX) = c.x;
    A.real(kFlackSu) = c.su;
    aux(kFlackMethod) = c.method;
    aux(kParsonsQuotientCount) = c.quotients;
    build({{"C", 1, c.fdp}}, {{"C1"}});
    write_cif_refinement_items(cif, A, aux);
    EXPECT_EQ(item("_refine_ls_abs_structure_Flack"), c.flack) << c.x;
    // The absolute-configuration item is written exactly when the structure is flagged
    // noncentrosymmetric.
    EXPECT_EQ(line_starting("_chemical_absolute_configuration").empty(), c.centrosymmetric);
  }
}

}  // namespace
}  // namespace kramol
