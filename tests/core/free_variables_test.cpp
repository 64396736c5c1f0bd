// Free-variable codes: fixed, free, and tied values, and the atom checks.
#include "core/free_variables.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "core/layout/record_lists.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"

namespace kramol {
namespace {

// Each case gives a code, the value of the free variable it names, the decoded value and the
// number m that free_variable_number reports. For 15.0, m rounds to 2 and p = 15 - 20 = -5, so the
// value is -5 × FV(2) = -5 × 0.6 = -3.0. For -20.5 the complement applies: 0.5 × (1 - 0.6) = 0.2.
// Small free codes such as 0.25 and -0.3 still report m = 1.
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
    // The 2e-6 tolerance covers float rounding in products such as 0.5 × (1 - 0.6).
    EXPECT_NEAR(decode_free_variable_code(c.code, c.fv), c.value, 2e-6f) << c.code;
  }
}

// How a code ties its parameter, and the classes the writers and restraints ask about.
TEST(FreeVariables, codes_say_free_fixed_riding_or_tied) {
  struct Case {
    float code;
    Word tie;
    bool fixed, riding_uiso;
  };
  // The tie rises from 0 to 1 at |code| = 5 and to 2 at 15, so 4.99 gives 0 and 14.9 gives 1. Only
  // tie 1 counts as fixed. Riding Uiso covers negative codes from -0.5 down to -5.0, both ends
  // included, as -0.49 and -5.01 fall outside it.
  const Case cases[] = {
      {0.3f, 0, false, false},   {4.99f, 0, false, false},  {5.0f, 1, true, false},     {10.5f, 1, true, false},
      {-11.0f, 1, true, false},  {14.9f, 1, true, false},   {15.0f, 2, false, false},   {21.0f, 2, false, false},
      {-31.5f, 3, false, false}, {-0.5f, 0, false, true},   {-1.2f, 0, false, true},    {-5.0f, 1, true, true},
      {-0.49f, 0, false, false}, {-5.01f, 1, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_variable_tie(c.code), c.tie) << c.code;
    EXPECT_EQ(is_fixed_parameter_code(c.code), c.fixed) << c.code;
    EXPECT_EQ(is_riding_uiso_code(c.code), c.riding_uiso) << c.code;
  }
}

// A restraint target 10m + p is p FV(m), and -(10m + p) is p (1 - FV(m)); below m = 2 it is the
// number itself.
TEST(FreeVariables, restraint_targets_give_p_times_the_free_variable) {
  struct Case {
    float code;
    Word m;
    float p;
    bool complement;
  };
  // -21.5 has m = 2 and p = 1.5, so the expected value is 1.5 × (1 - 0.3) = 1.05. The last two
  // codes lie below m = 2, so only their m is checked.
  const Case cases[] = {
      {21.5f, 2, 1.5f, false}, {-21.5f, 2, 1.5f, true}, {32.0f, 3, 2.0f, false},
      {-34.0f, 3, 4.0f, true}, {11.0f, 1, 0.0f, false}, {1.54f, 0, 0.0f, false},
  };
  const float fv = 0.3f;
  for (const auto& c : cases) {
    const TargetCode t = decode_target_code(c.code);
    EXPECT_EQ(t.m, c.m) << c.code;
    if (c.m < 2) continue;
    const float expected = c.complement ? c.p * (1.0f - fv) : c.p * fv;
    // Only the combination r × (fv - 0.5 + sign_half) is checked, and only at fv = 0.3, so r and
    // sign_half are not pinned down separately.
    EXPECT_NEAR(t.r * (fv - 0.5f + t.sign_half), expected, 2e-6f) << c.code;
  }
}

// Two atoms after one scattering type; FV(1) = 1 and FV(2) = 0.6 follow them.
class AtomDecoding : public ::testing::Test {
 protected:
  // One scattering-type record follows word 300 and two atom records follow it. The free-variable
  // block starts at the end of the second atom, with fvar_last two words past fvar_base, so only
  // FV(1) and FV(2) exist.
  void SetUp() override {
    run_state.string_references.reset();
    run_state.sfac_last = 300;
    run_state.atom_last = run_state.sfac_last + kSfacWords + kAtomWords;
    run_state.fvar_base = run_state.atom_last + kAtomWords - 1;
    run_state.fvar_last = run_state.fvar_base + 2;
    a_.real(free_variable_word(1, run_state)) = 1.0f;
    a_.real(free_variable_word(2, run_state)) = 0.6f;
  }
  // The atom range counts from 1, so atom(1) and atom(2) are the two records.
  AtomView atom(int n) { return atom_records(a_, run_state)[n]; }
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
  // Code 10.25 is a fixed 0.25, -20.5 gives 0.5 × (1 - 0.6) = 0.2, and 21.0 gives FV(2) = 0.6.
  EXPECT_FLOAT_EQ(iso.value(2), 0.25f);
  EXPECT_FLOAT_EQ(iso.value(3), 0.2f);
  EXPECT_FLOAT_EQ(iso.value(4), 0.6f);
  // The tenth code 31.0 names the unset FV(3), yet it causes no failure and its value stays 0. An
  // atom with a positive scattering-type word has only five codes decoded.
  EXPECT_EQ(iso.value(10), 0.0f);
  // The anisotropic atom's tenth code, 10.10, is a fixed 0.10.
  EXPECT_NEAR(aniso.value(10), 0.10f, 1e-6f);
}

// Each EXPECT_EXIT body runs in a child process, and its console goes to stderr so the message can
// be matched. Code 4 is the occupancy: the first child sets it to a fixed 1.0 so that only the
// anisotropic tenth code, naming FV(3), can fail.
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
  // This value is written before decoding and must come through unchanged. The free code 0.25 at
  // position 2 still decodes to itself.
  a.value(3) = 0.125f;
  decode_atom_parameters(a_);
  EXPECT_EQ(a.value(2), 0.25f);
  EXPECT_EQ(a.value(3), 0.125f);
}

}  // namespace
}  // namespace kramol
