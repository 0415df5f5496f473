#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/no_free_descriptors.h"
#include "support/test_util.h"

namespace vardel {
namespace {

TEST(RunProcessTest, Outcomes) {
  struct Case {
    std::string script;
    std::string want_output;
    std::string want_err;
  };
  // Output printed before a failing exit is kept beside the error. Standard error is not part of
  // the output, and death by a signal is reported by the signal's name instead of a status.
  std::vector<Case> cases = {
      {"echo hello", "hello\n", ""},         {"echo partial; exit 3", "partial\n", "exit status 3"},
      {"exit 4", "", "exit status 4"},       {"echo to-stderr >&2", "", ""},
      {"kill -TERM $$", "", "signal: TERM"},
  };
  for (const auto& c : cases) {
    ProcessRun run = RunProcess("/bin/sh", {"-c", c.script});
    EXPECT_EQ(run.output, c.want_output) << c.script;
    EXPECT_EQ(run.err ? run.err.message() : "", c.want_err) << c.script;
  }
}

// Standard error is kept apart from the output, bounded, and only when asked for; a large
// amount of it on both streams at once blocks neither.
TEST(RunProcessTest, StandardErrorWhenAskedFor) {
  struct Case {
    std::string script;
    size_t max_error_bytes;
    std::string want_output;
    std::string want_error_output;
  };
  const std::string big(100000, 'e');
  const Case cases[] = {
      {"echo out; echo why >&2; exit 1", 0, "out\n", ""},
      {"echo out; echo why >&2; exit 1", 64, "out\n", "why\n"},
      {"printf '%s' 0123456789 >&2", 4, "", "0123"},
      {"head -c 100000 /dev/zero | tr '\\0' e >&2; echo done", 200000, "done\n", big},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.max_error_bytes = c.max_error_bytes;
    opts.timeout = std::chrono::seconds(20);
    ProcessRun run = RunProcess("/bin/sh", {"-c", c.script}, opts);
    EXPECT_FALSE(run.timed_out) << c.script;
    EXPECT_EQ(run.output, c.want_output) << c.script;
    EXPECT_EQ(run.error_output, c.want_error_output) << c.script;
  }
}

TEST(RunProcessTest, MissingProgram) {
  ProcessRun run = RunProcess("/nonexistent/tool", {"x"});
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err.message(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(RunProcessTest, ArgumentsAreNotInterpretedByAShell) {
  ProcessRun run = RunProcess("/bin/echo", {"$HOME", "a;b", "`id`"});
  // A shell would have expanded $HOME, split at the semicolon and run id; the unchanged text shows
  // that the arguments went straight to the program.
  EXPECT_EQ(run.output, "$HOME a;b `id`\n");
}

TEST(RunProcessTest, ExtraEnvironmentReachesTheChild) {
  ProcessOptions opts;
  opts.extra_env = {{"VARDEL_TEST_SECRET", "s3cret"}};
  ProcessRun run = RunProcess("/bin/sh", {"-c", "printf %s \"$VARDEL_TEST_SECRET\""}, opts);
  EXPECT_EQ(run.output, "s3cret");
}

TEST(RunProcessTest, HungProgramIsKilledAtTheLimit) {
  ProcessOptions opts;
  // Long enough for the shell to start and print on a loaded machine.
  opts.timeout = std::chrono::milliseconds(2500);
  // The child starts a grandchild that also holds the output pipe; both must go.
  ProcessRun run = RunProcess("/bin/sh", {"-c", "echo started; sleep 30 & sleep 30"}, opts);
  EXPECT_TRUE(run.timed_out);
  ASSERT_TRUE(run.err);
  EXPECT_NE(run.err.message().find("timed out after 2500ms"), std::string::npos);
  // What was printed before the kill is still returned.
  EXPECT_EQ(run.output, "started\n");
}

// A helper still running, or only a zombie nobody reaps (the test may run as a container's
// init's child).
bool Running(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

// A wrapper that backgrounds a helper holding its pipes and exits has finished: its status
// and what it wrote count, nothing is reported as timed out, and the helper goes with the
// tool's group.
TEST(RunProcessTest, ToolThatExitsLeavingItsPipesHeld) {
  struct Case {
    std::string script;
    size_t max_error_bytes;
    std::string want_err;
    std::string want_error_output;
  };
  const Case cases[] = {
      {"sleep 30 & echo $!; exit 0", 0, "", ""},
      {"sleep 30 & echo $!; exit 3", 0, "exit status 3", ""},
      {"sleep 30 2>&1 & echo $!; echo why >&2; exit 1", 64, "exit status 1", "why\n"},
  };
  for (const auto& c : cases) {
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(20);
    opts.max_error_bytes = c.max_error_bytes;
    ProcessRun run = RunProcess("/bin/sh", {"-c", c.script}, opts);
    EXPECT_FALSE(run.timed_out) << c.script;
    EXPECT_EQ(run.err ? run.err.message() : "", c.want_err) << c.script;
    EXPECT_EQ(run.error_output, c.want_error_output) << c.script;
    ASSERT_FALSE(run.output.empty()) << c.script;
    const std::string helper = run.output.substr(0, run.output.find('\n'));
    EXPECT_TRUE(vardel::testing::PollUntil([&] { return !Running(helper); })) << c.script;
  }
}

// A descriptor the caller left inheritable still does not reach the child.
TEST(RunProcessTest, ChildGetsOnlyStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec, on purpose
  // If open returned 0, 1 or 2, the expected listing would prove nothing.
  ASSERT_GE(leaked, 3);
  // $$ is the pid of the started shell, so the listing shows that process's descriptors.
  ProcessRun run = RunProcess("/bin/sh", {"-c", "ls /proc/$$/fd"});
  close(leaked);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(run.output, "0\n1\n2\n");
}

TEST(RaiseOpenFileLimitTest, SoftLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit may not exceed the hard one, so lowering it to 64 needs a hard limit of at
  // least 64.
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Error err = RaiseOpenFileLimit();
  rlimit after{};
  getrlimit(RLIMIT_NOFILE, &after);
  // The old limits go back before the results are checked, so later tests in this process do not
  // run with changed ones.
  setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}

TEST(RunProcessTest, StartWithoutDescriptorsIsMarkedOutOfResources) {
  // Declared outside the block so that the result outlives the shortage and the checks run with
  // descriptors available again.
  ProcessRun run;
  {
    testing::NoFreeDescriptors starved;
    ASSERT_TRUE(starved.active());
    run = RunProcess("/bin/true", {});
  }
  ASSERT_TRUE(run.err);
  EXPECT_TRUE(run.err.out_of_resources()) << run.err.message();
  EXPECT_EQ(run.err.message(), "fork/exec /bin/true: too many open files");
  // A start that fails for another reason is the program's problem, not the agent's.
  EXPECT_FALSE(RunProcess("/nonexistent/tool", {}).err.out_of_resources());
}

// The slots bound how many runs overlap; below the bound every run starts at once.
TEST(RunProcessTest, SlotsBoundTheRunsAtTheSameTime) {
  struct Case {
    size_t capacity;
    size_t runs;
    size_t want_peak;
  };
  // Six runs on two slots must peak at 2. Four runs on eight slots must peak at 4, which needs all
  // four to overlap within their one-second sleep.
  for (const Case& c : std::vector<Case>{{2, 6, 2}, {8, 4, 4}}) {
    ProcessSlots slots(c.capacity);
    ProcessOptions options;
    options.slots = &slots;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (size_t i = 0; i < c.runs; ++i) {
      threads.emplace_back([&] {
        if (RunProcess("/bin/sh", {"-c", "sleep 1"}, options).err) ++failed;
      });
    }
    // The threads use slots through a pointer, so they are joined before it goes out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(slots.Peak(), c.want_peak) << c.capacity << " slots, " << c.runs << " runs";
  }
}

}  // namespace
}  // namespace vardel
