// set_up_constraints as a whole: decoding of free-variable codes, the release of ANIS-pending Uiso, the cell
// contents against UNIT, and the words the first pass starts from.
#include <gtest/gtest.h>

#include <string>

#include "constraints/constraint_harness.hpp"
#include "core/layout/param_block.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

using testing::ConstraintHarness;

// Builds a complete instruction text around the three varying pieces: a fixed monoclinic cell with
// its ZERR, LATT 1, SFAC C H O, then UNIT, any control lines and the atom lines in that order,
// closed by HKLF 4 and END.
std::string job(const std::string& unit, const std::string& controls, const std::string& atoms) {
  return "TITL setup\nCELL 0.71073 10 11 12 90 100 90\nZERR 2 0.001 0.001 0.001 0 0.01 0\nLATT 1\n"
         "SFAC C H O\nUNIT " + unit + "\n" + controls + atoms + "HKLF 4\nEND\n";
}

// C1 and O1 with scattering types 1 and 3, occupancy code 11 and Uiso 0.05; with LATT 1 each
// stands for two atoms per cell, which the UNIT cases below rely on.
constexpr const char* kTwoAtoms = "C1 1 0.1 0.2 0.3 11 0.05\nO1 3 0.3 0.2 0.1 11 0.05\n";

TEST(ConstraintSetup, free_variable_codes_decode_into_values) {
  ConstraintHarness h;
  // 21.5 splits into free variable 2 and multiplier 1.5, giving 1.5 x 0.4 = 0.6; -21 takes 1 - 0.4
  // = 0.6, so both occupancies come out equal.
  ASSERT_TRUE(h.run(job("4 0 2", "FVAR 1 0.4\n", "C1 1 0.1 0.2 0.3 21.5 0.05\nC2 1 0.3 0.2 0.1 -21 0.05\n")));
  EXPECT_NEAR(h.value("C1", 4), 0.6f, 1e-6f);  // 1.5 x FV(2)
  EXPECT_NEAR(h.value("C2", 4), 0.6f, 1e-6f);  // 1 x (1 - FV(2))
}

TEST(ConstraintSetup, anis_pending_atoms_start_from_a_free_uiso) {
  ConstraintHarness h;
  // Uiso codes 10.04 and 10.05 are fixed values; only C1 is named by ANIS, so only its code loses
  // the 10.
  ASSERT_TRUE(h.run(job("2 0 2", "ANIS C1\n", "C1 1 0.1 0.2 0.3 11 10.04\nO1 3 0.3 0.2 0.1 11 10.05\n")));
  EXPECT_NEAR(h.code("C1", 5), 0.04f, 1e-6f);  // the fixed Uiso becomes a free one
  EXPECT_FLOAT_EQ(h.code("O1", 5), 10.05f);
}

TEST(ConstraintSetup, cell_contents_are_compared_with_unit) {
  struct Case {
    const char* unit;
    const char* controls;
    bool mismatch;
    bool table;
  };
  // The fields after the UNIT and control strings say whether the mismatch warning and the
  // contents table are expected; MORE 2 prints the table even when the counts agree.
  const Case cases[] = {
      {"2 0 2", "", false, false},     // P-1: two of each per cell
      {"2 0 2", "MORE 2\n", false, true},
      {"8 8 4", "", true, true},
      {"2 0 2.05", "", false, false},  // within the 0.1 tolerance
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " " + c.controls);
    ConstraintHarness h;
    ASSERT_TRUE(h.run(job(c.unit, c.controls, kTwoAtoms)));
    const std::string lst = h.listing();
    const bool mismatch =
        lst.find("\n\n\n ** Cell contents from UNIT instruction and atom list do not agree **\n") != std::string::npos;
    EXPECT_EQ(mismatch, c.mismatch) << lst;
    const std::string table =
        "\n\n\n Unit-cell contents from UNIT instruction and atom list resp.\n\n C    " +
        std::string(c.mismatch ? "     8.00      2.00\n H         8.00      0.00\n O         4.00      2.00\n"
                               : "     2.00      2.00\n H         0.00      0.00\n O    ");
    EXPECT_EQ(lst.find(table) != std::string::npos, c.table) << lst;
    // The atom list is the same in every case, so the count for the last scattering type is two
    // oxygens per cell whatever UNIT says.
    EXPECT_NEAR(SfacView(h.A(), run_state.sfac_last).atom_count(), 2.0f, 1e-6f);  // O atoms per cell
  }
}

TEST(ConstraintSetup, the_first_pass_starts_from_fixed_words) {
  ConstraintHarness h;
  ASSERT_TRUE(h.run(job("2 0 2", "BUMP 0.03\nSWAT 1 2 2\n", kTwoAtoms)));
  WorkArray& A = h.A();
  // Besides the listed start values, the BUMP and SWAT arguments must show up in their words:
  // 0.03, and a floor of 0.25 / 4 = 0.0625.
  EXPECT_FLOAT_EQ(A.real(kPrevWr2), 9.0e9f);
  EXPECT_FLOAT_EQ(A.real(kWr2), 8.0e9f);
  EXPECT_FLOAT_EQ(A.real(kExtiSwatGSu), 0.0f);
  EXPECT_FLOAT_EQ(A.real(kBlocTypeSwitch), 0.0f);
  EXPECT_FLOAT_EQ(A.real(kAntibumpS), 0.03f);
  EXPECT_FLOAT_EQ(A.real(kSwatS2Floor), 0.25f / 4.0f);
  EXPECT_EQ(run_state.cycle_counter, 0);
  EXPECT_FLOAT_EQ(h.aux()(kTwstComponent), 0.0f);  // untwinned
}

}  // namespace
}  // namespace kramol
