// Command line: option rules, repeated options, the option summary.
#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace kramol {
namespace {

CommandLine parse_ok(std::vector<std::string> args, int threads = 8) {
  CommandLine cl;
  cl.thread_count = threads;
  EXPECT_TRUE(parse_command_line(args, cl));
  return cl;
}

TEST(CommandLine, bad_arguments_are_refused) {
  const std::vector<std::vector<std::string>> bad = {
      {"-a"}, {"-a0"}, {"-a-5"}, {"-c100"}, {"-c0"}, {"-g1"}, {"-x5"}, {"-t0"}, {"-b"},
      {"-a12x"}, {"-a1.5"}, {"-m0"}, {"-a99999999999"}, {"-"}, {"job", "-q"},
      {"-t1000"}, {"-t100000"},  // more threads than a run may start
  };
  for (const auto& args : bad) {
    CommandLine cl;
    EXPECT_FALSE(parse_command_line(args, cl)) << args.back();
  }
}

TEST(CommandLine, sizes_follow_their_rules) {
  // -b100 lowers the derivative rows below the default; b_length keeps the larger default.
  auto cl = parse_ok({"-b100", "job"});
  EXPECT_EQ(cl.deriv_rows_length, 10000);
  EXPECT_EQ(cl.b_length, 8000000);
  EXPECT_EQ(option_summary(cl), "job -a50000 -b1250 -c624 -g0 -m0 -t8");

  // -a10 keeps the default; a large -a raises it.
  EXPECT_EQ(parse_ok({"-a10"}).a_length, 5000000);
  EXPECT_EQ(parse_ok({"-A60000"}).a_length, 6000000);

  // Repeated -b: the larger value wins for every size it sets, in either order.
  for (const auto& args : {std::vector<std::string>{"-b5000", "-b100"}, std::vector<std::string>{"-b100", "-b5000"}}) {
    cl = parse_ok(args);
    EXPECT_EQ(cl.deriv_rows_length, 40000);
    EXPECT_EQ(cl.b_length, 2500 * 5006);
  }

  EXPECT_EQ(parse_ok({"-t999"}).thread_count, kMaxThreadCount);

  cl = parse_ok({"-c8", "-c16", "-t3", "-g5", "-m2", "-s"});
  EXPECT_EQ(cl.refl_block_length, 16);
  EXPECT_EQ(cl.thread_count, 3);
  EXPECT_EQ(cl.refl_group_count, 5);
  EXPECT_EQ(cl.refl_group_current, 2);
  EXPECT_EQ(cl.option_s_flag, 1);
  EXPECT_TRUE(group_options_consistent(cl));
}

TEST(CommandLine, last_job_name_counts_and_group_check_is_separate) {
  auto cl = parse_ok({"first", "-t2", "second"});
  EXPECT_EQ(cl.job_name, "second");
  cl = parse_ok({"-m3"});
  EXPECT_FALSE(group_options_consistent(cl));
  EXPECT_TRUE(group_options_consistent(parse_ok({"-g3", "-m3"})));
}

TEST(CommandLine, summary_without_job_name_begins_with_a_blank) {
  const auto cl = parse_ok({}, 4);
  EXPECT_EQ(option_summary(cl), " -a50000 -b3000 -c624 -g0 -m0 -t4");
  EXPECT_EQ(help_lines(cl).front(), " Command line parameters:  -a50000 -b3000 -c624 -g0 -m0 -t4");
}

TEST(CommandLine, long_job_names_are_kept_whole) {
  const std::string name(300, 'j');
  const auto cl = parse_ok({name});
  EXPECT_EQ(cl.job_name, name);
  EXPECT_EQ(option_summary(cl), name + " -a50000 -b3000 -c624 -g0 -m0 -t8");
}

// Lowering a setting frees memory only when it was raised above its default, or, for -t, when B
// holds a column for each of several threads.
TEST(CommandLine, out_of_memory_message_names_the_settings_that_free_memory) {
  struct Case {
    std::vector<std::string> args;
    int threads;
    const char* message;
  };
  const Case cases[] = {
      {{"job"}, 1, "OUT OF MEMORY"},
      {{"-a50000", "-b3000", "-c624", "job"}, 1, "OUT OF MEMORY"},  // the defaults given
      {{"-a400000", "job"}, 1, "OUT OF MEMORY - REDUCE -a SETTING"},
      {{"job"}, 4, "OUT OF MEMORY - REDUCE -t SETTING"},
      {{"-b9000", "-a60000", "job"}, 2, "OUT OF MEMORY - REDUCE -a, -b OR -t SETTING"},
      {{"-b3001", "job"}, 1, "OUT OF MEMORY - REDUCE -b SETTING"},  // more derivative rows only
      {{"-c1000", "-a51000", "job"}, 1, "OUT OF MEMORY - REDUCE -a OR -c SETTING"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(out_of_memory_message(parse_ok(c.args, c.threads)), c.message) << c.args.front();
  }
}

}  // namespace
}  // namespace kramol
