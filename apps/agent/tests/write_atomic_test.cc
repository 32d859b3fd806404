// All-or-nothing of write_atomic under a crash (a child process writes the
// target again and again and is killed at a random point) and under a failing
// write (a child whose file size limit is too small). The tests need the
// operating system's process calls directly (fork, kill, wait, limits), which
// the agent itself only reaches through its platform layer.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operations.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(WriteAtomicCrash, TheTargetHoldsOldOrNewContentNeverAMix) {
  const test_support::TempFolder temp{"crash"};
  const fs::path target = temp.path() / "data.txt";
  const std::string first(60000, 'a');
  const std::string second(60000, 'b');
  test_support::write_file(target, "old");
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  int left_behind = 0;

  for (int round = 0; round < 60; ++round) {
    const std::string before = test_support::read_file(target);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (unsigned i = 0;; ++i) {
        operations::write_atomic(target.string(), i % 2 ? first : second);
      }
    }
    // The kill lands at a random point of the child's write loop.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    const std::string after = test_support::read_file(target);
    EXPECT_TRUE(after == before || after == first || after == second)
        << "round " << round << ": " << after.size() << " bytes of a mix";
    // The one thing a crash may leave: the child's own temporary file, as
    // documented. Nothing else appears beside the target.
    const std::string crash_leftover = "data.plovik-tmp-" + std::to_string(child);
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      const std::string name = entry.path().filename().string();
      if (name == crash_leftover) {
        ++left_behind;
        fs::remove(entry.path());
        continue;
      }
      EXPECT_EQ(name, "data.txt") << "round " << round;
    }
  }
  // Informative only: how often the kill fell between create and rename.
  RecordProperty("temporary_files_left", left_behind);
}

TEST(WriteAtomicFailure, AFailedWriteLeavesTheTargetAndRemovesItsTemporaryFile) {
  const test_support::TempFolder temp{"write-fails"};
  const fs::path target = temp.path() / "data.txt";
  test_support::write_file(target, "old");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes past 16 bytes fail (EFBIG) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const protocol::Result result =
        operations::write_atomic(target.string(), std::string(100, 'n'));
    ::_exit(!result.ok() && result.message() == "cannot write file" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw another result";
  EXPECT_EQ(test_support::read_file(target), "old");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"data.txt"});
}

}  // namespace
