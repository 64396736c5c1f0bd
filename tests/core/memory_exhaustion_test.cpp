// Memory running out: wherever an allocation fails, the run ends through the fatal-error routine
// with the message that says so, exit status 1, the temporary files removed and the earlier
// files kept.
#include "core/memory_exhaustion.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "core/run_services.hpp"
#include "core/run_state.hpp"
#include "core/units.hpp"
#include "test_support.hpp"

namespace kramol {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

constexpr const char* kMessage = "OUT OF MEMORY - REDUCE -a SETTING";

// A never-inlined call, so that the compiler cannot drop an allocation whose result is unused.
[[gnu::noinline]] void* allocate(std::size_t bytes) { return ::operator new(bytes); }
// What an allocation throws when the heap is exhausted, without exhausting it.
[[gnu::noinline]] void fail_allocation() { throw std::bad_alloc(); }

struct Failure {
  const char* name;
  std::function<void()> run;
};

TEST(MemoryExhaustionDeathTest, every_failed_allocation_ends_the_run_through_the_fatal_path) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<Failure> failures = {
      // An absurd size: longer than any vector may be.
      {"absurd size", [] { std::vector<float>().reserve(std::vector<float>().max_size() + 1); }},
      // Where an exception cannot propagate to a caller.
      {"parallel region",
       [] {
#pragma omp parallel num_threads(2)
         {
           if (omp_get_thread_num() == omp_get_num_threads() - 1) fail_allocation();
         }
       }},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's allocator reports a size beyond its limit itself, not by std::bad_alloc.
  failures.push_back({"heap exhausted", [] { ::operator delete(allocate(std::size_t{1} << 62)); }});
#endif
  for (const Failure& failure : failures) {
    ScratchDir dir;
    write_file(dir / "job.res", "earlier result\n");
    write_file(dir / "job.cif", "earlier cif\n");
    EXPECT_EXIT(
        {
          units().set_console([](std::string_view s) { std::cerr << s; });
          run_state.job_name = (dir / "job").string();
          run_state.unit_lst = 0;
          units().create(kUnitRes, (dir / "job.res").string(), CreateMode::kReplaceOnCommit);
          units().create(kUnitCif, (dir / "job.cif").string(), CreateMode::kReplaceOnSuccess);
          units().write_line(kUnitCif, "data_half_written");
          end_run_when_memory_runs_out(kMessage);
          // Nothing takes the failure, as in the program, where nothing above the phases does.
          [&failure]() noexcept { failure.run(); }();
        },
        ::testing::ExitedWithCode(1), std::string("\n \\*\\* ") + kMessage + " \\*\\*\n(.|\n)*finished at")
        << failure.name;
    EXPECT_EQ(read_file(dir / "job.res"), "earlier result\n") << failure.name;
    EXPECT_EQ(read_file(dir / "job.cif"), "earlier cif\n") << failure.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "job.res.tmp")) << failure.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "job.cif.tmp")) << failure.name;
  }
}

// The new-handler gives the reserve back and lets the allocation fail: a caller that takes the
// failure itself keeps its own message (here that of a work area).
TEST(MemoryExhaustionDeathTest, a_caught_failure_keeps_its_own_message) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator reports a failed allocation itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        units().set_console([](std::string_view s) { std::cerr << s; });
        run_state.unit_lst = 0;
        end_run_when_memory_runs_out(kMessage);
        try {
          ::operator delete(allocate(std::size_t{1} << 62));
        } catch (const std::bad_alloc&) {
          fatal_error("CANNOT ALLOCATE TEMPORARY ARRAYS");
        }
      },
      ::testing::ExitedWithCode(1), "\n \\*\\* CANNOT ALLOCATE TEMPORARY ARRAYS \\*\\*\n");
}

}  // namespace
}  // namespace kramol
