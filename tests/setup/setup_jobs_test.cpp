// The reference jobs through reading and the post-read set-up: space group, scale, free variables.
#include <gtest/gtest.h>

#include <filesystem>

#include "instructions/reader_harness.hpp"
#include "core/layout/param_block.hpp"
#include "core/layout/record_lists.hpp"
#include "core/layout/records.hpp"
#include "core/run_state.hpp"

namespace kramol {
namespace {

TEST(SetupJobs, reference_jobs_identify_their_space_group) {
  struct Case {
    const char* job;
    int space_group;
    float fvar1;  // first FVAR value of the published model
  };
  const Case cases[] = {{"sucrose", 4, 0.0f}, {"amine", 2, 0.31576f}, {"disorder", 19, 0.0f}};
  for (const auto& c : cases) {
    const std::filesystem::path ins =
        std::filesystem::path(KRAMOL_SHARED_DATA) / "jobs" / c.job / (std::string(c.job) + ".ins");
    if (!std::filesystem::exists(ins)) GTEST_SKIP() << "reference data not present";
    testing::ReaderHarness h;
    h.read_file(ins);
    EXPECT_EQ(h.setup(), c.space_group) << c.job;
    const RunState& rs = run_state;
    EXPECT_EQ(rs.symequiv_last, rs.fvar_last - 19) << c.job;
    EXPECT_EQ(h.a(rs.fvar_base + 1), 1.0f) << c.job;
    if (c.fvar1 > 0.0f) {
      EXPECT_FLOAT_EQ(h.a(kOverallScale), c.fvar1 * c.fvar1) << c.job;
    }
    // Every atom has decoded coordinates inside a few cells of the origin and a positive occupancy.
    for (const AtomView a : atom_records(h.work_array(), rs)) {
      EXPECT_GT(a.sof(), 0.0f) << c.job;
      EXPECT_LT(std::fabs(a.x()), 3.0f) << c.job;
    }
  }
}

}  // namespace
}  // namespace kramol
