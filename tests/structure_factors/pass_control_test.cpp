// Model updates at the start of a pass: the final-pass number, the fraction of the first twin
// component, and the symmetry-equivalent records following the coordinates of their atoms.
#include "structure_factors/pass_control.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/layout/param_block.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

// A hand-laid list area: two atoms from word 316, the free variables up to 400, symmetry
// equivalents from 401, the BASF list after word 500.
class PassStartModel : public ::testing::Test {
 protected:
  static constexpr Word kFirstAtom = 316;
  static constexpr Word kSecondAtom = kFirstAtom + kAtomWords;
  static constexpr Word kFirstRecord = 401;

  void SetUp() override {
    saved_ = run_state;
    A_.allocate(2000);
    RunState& rs = run_state;
    rs.sfac_last = kFirstAtom - kSfacWords;
    rs.atom_last = kSecondAtom;
    rs.fvar_last = kFirstRecord - 1;
    rs.symequiv_last = rs.fvar_last - (kSymequivWords - 1);  // no record
    rs.restr_end = 500;
    rs.basf_last = 500;
  }
  void TearDown() override { run_state = saved_; }

  void set_atom(Word atom, float x, float y, float z) {
    const AtomView view(A_, atom);
    view.x() = x;
    view.y() = y;
    view.z() = z;
  }
  // Appends a record of `source` with rotation rows `r` and translation `t`, at a stale position.
  Word add_record(Word source, std::array<float, 9> r, std::array<float, 3> t) {
    const SymequivView record(A_, run_state.symequiv_last + kSymequivWords);
    record.source_atom_word() = static_cast<float>(source) + 0.1f;
    for (int i = 1; i <= 3; ++i) {
      for (int j = 1; j <= 3; ++j) record.rotation(i, j) = r[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
      record.translation(i) = t[static_cast<std::size_t>(i - 1)];
      record.coordinate(i) = 7.0f;
    }
    run_state.symequiv_last = record.base();
    return record.base();
  }
  float position(Word rec, int i) { return ConstSymequivView(A_, rec).coordinate(i + 1); }

  WorkArray A_;
  RunState saved_;
};

TEST(PassControl, final_pass_is_one_after_the_cycles_of_either_sign) {
  struct Case {
    float ls_cycles;
    int final_pass;
  };
  for (const Case& c : {Case{0.1f, 1}, Case{3.1f, 4}, Case{-3.1f, 4}, Case{10.1f, 11}}) {
    EXPECT_EQ(final_pass_number(c.ls_cycles), c.final_pass) << c.ls_cycles;
  }
}

TEST_F(PassStartModel, first_twin_fraction_is_one_less_the_basf_values) {
  EXPECT_FLOAT_EQ(first_twin_fraction(A_), 1.0f);
  A_.real(501) = 0.25f;
  A_.real(502) = 0.125f;
  run_state.basf_last = 502;
  EXPECT_FLOAT_EQ(first_twin_fraction(A_), 0.625f);
}

TEST_F(PassStartModel, symmetry_equivalents_follow_the_moved_atoms) {
  // -x+1, y+1/2, -z of the second atom and x, y, z+1 of the first.
  const Word r1 = add_record(kSecondAtom, {-1, 0, 0, 0, 1, 0, 0, 0, -1}, {1.0f, 0.5f, 0.0f});
  const Word r2 = add_record(kFirstAtom, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.0f, 0.0f, 1.0f});
  set_atom(kFirstAtom, 0.1f, 0.2f, 0.3f);
  set_atom(kSecondAtom, 0.25f, 0.375f, 0.125f);
  follow_symmetry_equivalents(A_);
  EXPECT_FLOAT_EQ(position(r1, 0), 0.75f);
  EXPECT_FLOAT_EQ(position(r1, 1), 0.875f);
  EXPECT_FLOAT_EQ(position(r1, 2), -0.125f);
  EXPECT_FLOAT_EQ(position(r2, 0), 0.1f);
  EXPECT_FLOAT_EQ(position(r2, 1), 0.2f);
  EXPECT_FLOAT_EQ(position(r2, 2), 1.3f);
}

TEST_F(PassStartModel, record_without_an_atom_keeps_its_position) {
  const Word rec = add_record(kFirstAtom + 5, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.0f, 0.0f, 0.0f});
  follow_symmetry_equivalents(A_);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(position(rec, i), 7.0f);
}

}  // namespace
}  // namespace kramol
