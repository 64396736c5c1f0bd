// Acceptance on published structures: the published model reproduces the published agreement
// figures, and a model shaken away from it refines back to the same figures and coordinates.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "integration/job_support.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

namespace fs = std::filesystem;
using testing::edited_instructions;
using testing::final_statistics;
using testing::FinalStatistics;
using testing::JobEdit;
using testing::Published;
using testing::read_file;
using testing::run_kramol;
using testing::ScratchDir;
using testing::write_file;

const fs::path kJobs = fs::path(KRAMOL_SHARED_DATA) / "jobs";

// Runs job `name` of the reference data with its instructions edited; returns the final
// statistics from the result file and listing.
FinalStatistics run_job(const ScratchDir& dir, const std::string& name, const JobEdit& edit) {
  write_file(dir / (name + ".ins"), edited_instructions(read_file(kJobs / name / (name + ".ins")), edit));
  fs::copy_file(kJobs / name / (name + ".hkl"), dir / (name + ".hkl"));
  const auto r = run_kramol(dir.path(), name);
  EXPECT_EQ(r.status, 0) << r.output;
  return final_statistics(read_file(dir / (name + ".res")) + read_file(dir / (name + ".lst")));
}

// A reference job and the axes along which its origin is free (polar space groups): there the
// refinement keeps the centre of the shaken model, so coordinates agree only up to a translation.
struct ReferenceJob {
  const char* name;
  std::array<bool, 3> floating_origin;
};

void PrintTo(const ReferenceJob& job, std::ostream* os) { *os << job.name; }

class PublishedJob : public ::testing::TestWithParam<ReferenceJob> {
 protected:
  void SetUp() override {
    const fs::path json = kJobs / GetParam().name / "published.json";
    if (!fs::exists(json)) GTEST_SKIP() << "reference data not present";
    published_ = testing::published_figures(read_file(json));
  }
  double published(const std::string& item) const {
    EXPECT_TRUE(published_.numbers.count(item)) << item;
    return published_.numbers.count(item) ? published_.numbers.at(item) : 0.0;
  }
  Published published_;
};

class ZeroCycles : public PublishedJob {};
class ShakenModel : public PublishedJob {};
class AsPublished : public PublishedJob {};

TEST_P(ZeroCycles, published_model_gives_the_published_figures) {
  ScratchDir dir;
  JobEdit edit;
  edit.cycles = 0;
  edit.keep_acta = false;  // ACTA with zero cycles is refused
  const FinalStatistics s = run_job(dir, GetParam().name, edit);
  ASSERT_TRUE(s.r1_gt && s.wr2 && s.goof && s.n_data && s.n_params) << "final statistics lines missing";
  EXPECT_NEAR(*s.r1_gt, published("_refine_ls_R_factor_gt"), 0.0002);
  EXPECT_NEAR(*s.wr2, published("_refine_ls_wR_factor_ref"), 0.0003);
  EXPECT_NEAR(*s.goof, published("_refine_ls_goodness_of_fit_ref"), 0.003);
  EXPECT_EQ(*s.n_data, static_cast<int>(published("_refine_ls_number_reflns")));
  EXPECT_EQ(*s.n_params, static_cast<int>(published("_refine_ls_number_parameters")));
}

// The job as published, with its own number of cycles and its restraints (the floating-origin
// restraint of a polar space group counts as one).
TEST_P(AsPublished, own_cycles_give_the_published_figures_and_restraints) {
  ScratchDir dir;
  JobEdit edit;
  edit.keep_cycles = true;
  const FinalStatistics s = run_job(dir, GetParam().name, edit);
  ASSERT_TRUE(s.r1_gt && s.wr2 && s.goof && s.restrained_goof && s.n_restraints) << "final statistics lines missing";
  EXPECT_NEAR(*s.r1_gt, published("_refine_ls_R_factor_gt"), 0.0002);
  EXPECT_NEAR(*s.wr2, published("_refine_ls_wR_factor_ref"), 0.0003);
  EXPECT_NEAR(*s.goof, published("_refine_ls_goodness_of_fit_ref"), 0.003);
  EXPECT_NEAR(*s.restrained_goof, published("_refine_ls_restrained_S_all"), 0.003);
  EXPECT_EQ(*s.n_restraints, static_cast<int>(published("_refine_ls_number_restraints")));
}

TEST_P(ShakenModel, refines_back_to_the_published_model) {
  const std::string name = GetParam().name;
  ScratchDir dir;
  JobEdit edit;
  edit.cycles = 10;
  edit.shake_A = 0.05;
  edit.seed = 20261214;
  const FinalStatistics s = run_job(dir, name, edit);
  ASSERT_TRUE(s.r1_gt && s.wr2) << "final statistics lines missing";
  EXPECT_NEAR(*s.r1_gt, published("_refine_ls_R_factor_gt"), 0.0002);
  EXPECT_NEAR(*s.wr2, published("_refine_ls_wR_factor_ref"), 0.0002);

  // The published coordinates in full precision are those of the published instructions; the
  // published s.u.s are rounded to the last digit shown.
  const testing::Model model = testing::read_model(read_file(kJobs / name / (name + ".ins")));
  const testing::Model shaken = testing::read_model(read_file(dir / (name + ".ins")));
  const testing::Model refined = testing::read_model(read_file(dir / (name + ".res")));
  std::vector<std::string> labels;  // atoms with s.u.s; riding hydrogen atoms have none
  for (const auto& [label, site] : published_.sites)
    if (site[0].su > 0.0) {
      ASSERT_TRUE(model.atoms.count(label) && refined.atoms.count(label)) << label;
      labels.push_back(label);
    }
  ASSERT_FALSE(labels.empty());
  testing::Xyz origin{};
  for (std::size_t i = 0; i < 3; ++i)
    if (GetParam().floating_origin[i]) {
      for (const std::string& label : labels) origin[i] += refined.atoms.at(label)[i] - model.atoms.at(label)[i];
      origin[i] /= static_cast<double>(labels.size());
    }
  for (const std::string& label : labels) {
    if (label[0] != 'H') {
      EXPECT_GT(testing::distance(model.cell, model.atoms.at(label), shaken.atoms.at(label)), 0.049) << label;
    }
    const auto& site = published_.sites.at(label);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(refined.atoms.at(label)[i] - origin[i], model.atoms.at(label)[i], 0.2 * site[i].su)
          << label << " coordinate " << i + 1;
  }
}

constexpr ReferenceJob kSucrose{"sucrose", {false, true, false}};  // P2(1)
constexpr ReferenceJob kAmine{"amine", {false, false, false}};      // P-1
constexpr ReferenceJob kDisorder{"disorder", {false, false, false}};  // P2(1)2(1)2(1)

auto job_name = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(ReferenceJobs, ZeroCycles, ::testing::Values(kSucrose, kAmine, kDisorder), job_name);
INSTANTIATE_TEST_SUITE_P(ReferenceJobs, ShakenModel, ::testing::Values(kSucrose, kAmine, kDisorder), job_name);
INSTANTIATE_TEST_SUITE_P(ReferenceJobs, AsPublished, ::testing::Values(kSucrose, kAmine, kDisorder), job_name);

}  // namespace
}  // namespace kramol
