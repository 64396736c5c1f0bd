// Absolute structure from Friedel-pair quotients on whole jobs: the published values for real
// structures, and x = 0 for the true hand of a synthetic one and x = 1 for its inverted model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::edited_instructions;
using testing::JobEdit;
using testing::quotient_flack;
using testing::QuotientFlack;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

// Runs zero cycles of `ins` against `hkl`; returns the console output.
std::string run_zero_cycles(const fs::path& ins, const fs::path& hkl, const JobEdit& edit) {
  ScratchDir dir;
  write_file(dir / "job.ins", edited_instructions(read_file(ins), edit));
  fs::copy_file(hkl, dir / "job.hkl");
  const auto r = run_kramol(dir.path(), "job");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(quotient_flack(r.output).has_value(), quotient_flack(read_file(dir / "job.lst")).has_value())
      << "the quotient result goes to the console and to the listing";
  return r.output;
}

// A published absolute-structure parameter: x(su) as published and the number of quotients
// it came from (0 when not published).
struct PublishedFlack {
  const char* job;
  double x;
  int su_digits;  // in units of 0.001; 0 when not published
  int quotients;
};

void PrintTo(const PublishedFlack& c, std::ostream* os) { *os << c.job; }

class PublishedAbsoluteStructure : public ::testing::TestWithParam<PublishedFlack> {};

TEST_P(PublishedAbsoluteStructure, zero_cycles_give_the_published_flack_parameter) {
  const fs::path data = fs::path(KRAMOL_SHARED_DATA) / "jobs" / GetParam().job;
  const std::string name = GetParam().job;
  if (!fs::exists(data / (name + ".ins"))) GTEST_SKIP() << "reference data not present";
  JobEdit edit;
  edit.keep_acta = false;
  const auto flack = quotient_flack(run_zero_cycles(data / (name + ".ins"), data / (name + ".hkl"), edit));
  ASSERT_TRUE(flack) << "no Flack x line from quotients";
  // Published to two decimals, with one digit of s.u.
  EXPECT_NEAR(flack->x, GetParam().x, 0.005);
  if (GetParam().su_digits > 0) {
    EXPECT_NEAR(flack->su_digits, GetParam().su_digits, 5);
  }
  if (GetParam().quotients > 0) {
    EXPECT_EQ(flack->quotients, GetParam().quotients);
  }
}

INSTANTIATE_TEST_SUITE_P(ReferenceJobs, PublishedAbsoluteStructure,
                         ::testing::Values(PublishedFlack{"sucrose", 0.06, 60, 8470},  // 0.06(6), 8470 quotients
                                           PublishedFlack{"disorder", -0.04, 0, 0}),
                         [](const auto& info) { return std::string(info.param.job); });

// The synthetic Br compound at Cu K-alpha was computed from one hand (x = 0); the centre of
// symmetry maps P2(1)2(1)2(1) onto itself, so the inverted coordinates are the other hand.
struct HandCase {
  const char* name;
  bool invert;
  double expected_x;
  const char* warning;  // the absolute-structure warning expected, or empty
};

constexpr const char* kInvertWarning = " ** Absolute structure probably wrong - invert and repeat refinement **";

void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

class SyntheticHand : public ::testing::TestWithParam<HandCase> {};

TEST_P(SyntheticHand, quotients_tell_the_hand_of_the_model) {
  const fs::path data = fs::path(KRAMOL_SHARED_DATA) / "synthetic" / "p212121_br_cu";
  if (!fs::exists(data / "true.ins")) GTEST_SKIP() << "synthetic data not present";
  JobEdit edit;
  edit.invert = GetParam().invert;
  const std::string console = run_zero_cycles(data / "true.ins", data / "p212121_br_cu.hkl", edit);
  const auto flack = quotient_flack(console);
  ASSERT_TRUE(flack) << "no Flack x line from quotients";
  const double su = 0.001 * flack->su_digits;
  EXPECT_LT(su, 0.05) << "Br at Cu K-alpha determines the hand well";
  EXPECT_NEAR(flack->x, GetParam().expected_x, 3.0 * su + 0.01);
  EXPECT_GT(flack->quotients, 100);
  EXPECT_EQ(console.find(kInvertWarning) != std::string::npos, *GetParam().warning != '\0') << console;
}

INSTANTIATE_TEST_SUITE_P(Hands, SyntheticHand,
                         ::testing::Values(HandCase{"true_hand", false, 0.0, ""},
                                           HandCase{"inverted", true, 1.0, kInvertWarning}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kramol
