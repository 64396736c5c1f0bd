// Linear restraints (SUMP) on free variables and the extinction parameter: the sum, its derivative
// entries, and the records that name no parameter in use.
#include "restraints/restraint_families.hpp"

#include <gtest/gtest.h>

#include <string>

#include "restraints/restraint_model.hpp"

namespace kramol {
namespace {

using testing::RestraintModel;

std::string job(const std::string& instructions, const std::string& fvar) {
  return std::string(testing::kCubicCellHeader) + instructions + "FVAR " + fvar +
         "\nC1 1 0.1 0.1 0.1 11 0.03\nHKLF 4\n";
}

// 0.6 + 0.45 = 1.05 against 1.0 with σ 0.001: e = 50σ, w = 0.25/σ² = 250000, entries (2, 1), (3, 1).
TEST(LinearRestraints, sump_of_two_free_variables) {
  RestraintModel m(job("SUMP 1.0 0.001 1 2 1 3\n", "1 0.6 0.45"));
  m.run();
  EXPECT_FLOAT_EQ(m.column_count(12), 1.0f);
  EXPECT_NEAR(m.rhs(2), -12500.0, 2.0);
  EXPECT_NEAR(m.rhs(3), -12500.0, 2.0);
  EXPECT_NEAR(m.matrix(2, 3), 250000.0, 10.0);
  const std::string lst = m.listing();
  EXPECT_NE(lst.find("\n    1.0500    1.0000    0.0500    0.0010    SUMP\n"), std::string::npos) << lst;
}

// Term 4 after three free variables is EXTI: its parameter follows the free variables.
TEST(LinearRestraints, sump_term_on_the_extinction_parameter) {
  RestraintModel m(job("EXTI 0.01\nSUMP 0.02 0.001 1 4\n", "1 0.6 0.45"));
  m.run();
  EXPECT_FLOAT_EQ(m.column_count(12), 1.0f);
  EXPECT_NEAR(m.rhs(4), 2500.0, 0.5);  // -w·(0.01 - 0.02)·1
}

TEST(LinearRestraints, a_term_naming_no_parameter_in_use_drops_the_record) {
  const char* cases[] = {
      "SUMP 1.0 0.001 1 1 1 2\n",           // free variable 1 is the overall scale
      "SUMP 1.0 0.001 1 2 1 4\n",           // beyond the free variables, no EXTI
      "EXTI 0.01\nSUMP 1.0 0.001 1 2 1 5\n",  // SWAT U without SWAT
  };
  for (const char* c : cases) {
    RestraintModel m(job(c, "1 0.6 0.45"));
    m.run();
    EXPECT_FLOAT_EQ(m.restraint_count(), 0.0f) << c;
  }
}

}  // namespace
}  // namespace kramol

namespace kramol {
namespace {

// An anisotropic-scaling record as the reflection input appends it: term U33 (aux word 4) of
// 0.003 restrained to zero with σ 0.001, listed under its own label without atoms.
TEST(LinearRestraints, ansr_restrains_a_scaling_term_to_zero) {
  RestraintModel m(job("MORE 3\n", "1"));
  RunState& rs = run_state;
  RestraintRecordView rec(m.A(), rs.restr_end);
  rec.type_word() = kRestraintTypeAnsc;
  rec.length_word() = static_cast<float>(kAnscRecordWords);
  rec.word(kAnscMarker) = 9.0e9f;
  rec.word(kAnscSigma) = 0.001f;
  rec.word(kAnscParameter) = 1.0f;
  rec.word(kAnscTerm) = static_cast<float>(kAnscParams + 2);
  rs.restr_end = rec.next();
  rs.basf_last = rs.restr_end;
  m.A().real(rs.restr_end) = 0.0f;
  m.aux()(kAnscParams + 2) = 0.003f;
  m.run();
  EXPECT_FLOAT_EQ(m.column_count(12), 1.0f);
  const std::string lst = m.listing();
  EXPECT_NE(lst.find("\n    0.0030    0.0000    0.0030    0.0010    ANSR 33\n"), std::string::npos) << lst;
}

}  // namespace
}  // namespace kramol
