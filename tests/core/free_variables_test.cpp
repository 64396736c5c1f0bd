// Free-variable codes: fixed, free, and tied values, and the atom checks.
#include "core/free_variables.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

TEST(FreeVariables, codes_decode_to_their_values) {
  struct Case {
    float code, fv, value;
    Word m;
  };
  const Case cases[] = {
      {11.0f, 1.0f, 1.0f, 1},   {10.5f, 1.0f, 0.5f, 1},  {0.25f, 1.0f, 0.25f, 1}, {-11.0f, 1.0f, 0.0f, 1},
      {21.0f, 0.6f, 0.6f, 2},   {-21.0f, 0.6f, 0.4f, 2}, {20.5f, 0.6f, 0.3f, 2},  {-20.5f, 0.6f, 0.2f, 2},
      {15.0f, 0.6f, -3.0f, 2},  {5.0f, 1.0f, -5.0f, 1},  {-5.0f, 1.0f, -5.0f, 1}, {-0.3f, 1.0f, -0.3f, 1},
      {31.0f, 7.0f, -3.0f, 3},  // a free variable of 5 or more acts as FV - 10
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_variable_number(c.code), c.m) << c.code;
    EXPECT_NEAR(decode_free_variable_code(c.code, c.fv), c.value, 2e-6f) << c.code;
  }
}

// Two atoms after one scattering type; FV(1) = 1 and FV(2) = 0.6 follow them.
class AtomDecoding : public ::testing::Test {
 protected:
  void SetUp() override {
    run_state.string_references.reset();
    run_state.sfac_last = 300;
    run_state.atom_last = run_state.sfac_last + kSfacWords + kAtomWords;
    run_state.fvar_base = run_state.atom_last + kAtomWords - 1;
    run_state.fvar_last = run_state.fvar_base + 2;
    a_.real(run_state.fvar_base + 1) = 1.0f;
    a_.real(run_state.fvar_base + 2) = 0.6f;
  }
  AtomView atom(int n) { return atom_records(a_)[n]; }
  WorkArray a_{2000};
};

TEST_F(AtomDecoding, isotropic_atoms_use_five_codes_and_anisotropic_ten) {
  AtomView iso = atom(1);
  iso.word(kAtomSfacWord) = 301.1f;
  const float codes[] = {0.1f, 10.25f, -20.5f, 21.0f, 0.05f, 0, 0, 0, 0, 31.0f};  // U12 code unused
  for (int k = 1; k <= 10; ++k) iso.code(k) = codes[k - 1];
  AtomView aniso = atom(2);
  aniso.word(kAtomSfacWord) = -301.1f;
  for (int k = 1; k <= 10; ++k) aniso.code(k) = 10.0f + 0.01f * k;
  decode_atom_parameters(a_);
  EXPECT_FLOAT_EQ(iso.value(2), 0.25f);
  EXPECT_FLOAT_EQ(iso.value(3), 0.2f);
  EXPECT_FLOAT_EQ(iso.value(4), 0.6f);
  EXPECT_EQ(iso.value(10), 0.0f);
  EXPECT_NEAR(aniso.value(10), 0.10f, 1e-6f);
}

TEST_F(AtomDecoding, unset_free_variable_and_negative_occupancy_stop_the_run) {
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        AtomView a = atom(1);
        a.word(kAtomSfacWord) = -301.1f;
        a.code(4) = 11.0f;
        a.code(10) = 31.0f;
        decode_atom_parameters(a_);
      },
      ::testing::ExitedWithCode(1), "UNSET FREE VARIABLE FOR ATOM ");
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        AtomView a = atom(1);
        a.word(kAtomSfacWord) = 301.1f;
        a.code(4) = -0.5f;  // a freely refined occupancy of -0.5
        decode_atom_parameters(a_);
      },
      ::testing::ExitedWithCode(1), "NEGATIVE OCCUPANCY FOR ATOM ");
}

}  // namespace
}  // namespace kramol

namespace kramol {
namespace {

TEST_F(AtomDecoding, special_position_codes_are_left_to_the_constraint_set_up) {
  AtomView a = atom(1);
  a.word(kAtomSfacWord) = 301.1f;
  a.code(2) = 0.25f;
  a.code(3) = 10505000.0f;  // tied to x by site symmetry: not a free-variable code
  a.value(3) = 0.125f;
  decode_atom_parameters(a_);
  EXPECT_EQ(a.value(2), 0.25f);
  EXPECT_EQ(a.value(3), 0.125f);
}

}  // namespace
}  // namespace kramol
