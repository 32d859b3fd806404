// All-or-nothing of write_atomic under a crash (a child process writes the
// target again and again and is killed at a random point) and under a failing
// write (a child whose file size limit is too small). The tests need the
// operating system's process calls directly (fork, kill, wait, limits), which
// the agent itself only reaches through its platform layer. The order of
// the flush and the rename is recorded by standing in for the two system
// calls in this test program (the stand-ins make the calls themselves).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operations.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The calls seen while recording, as "fsync <path>" and "rename <from> <to>".
std::atomic<bool> recording{false};
std::mutex recorded_mutex;
std::vector<std::string> recorded;

void record(std::string call) {
  if (!recording) return;
  const std::lock_guard lock(recorded_mutex);
  recorded.push_back(std::move(call));
}

std::string descriptor_path(int fd) {
  std::string out(PATH_MAX, '\0');
  const ssize_t size =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), out.data(), out.size());
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return out;
}

}  // namespace

extern "C" int fsync(int fd) {
  record("fsync " + descriptor_path(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  record(std::string("rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

// The new content is on stable storage before its name replaces the target,
// and the folder is flushed after, so the rename survives a power cut too.
TEST(WriteAtomicOrder, TheTemporaryFileIsFlushedBeforeTheRename) {
  const test_support::TempFolder temp{"order"};
  const fs::path target = temp.path() / "data.txt";
  test_support::write_file(target, "old");
  const std::string temporary = "data.plovik-tmp-" + std::to_string(::getpid());
  recording = true;
  const protocol::Result result = operations::write_atomic(target.string(), "new");
  recording = false;
  ASSERT_TRUE(result.ok());
  const std::vector<std::string> expected = {
      "fsync " + (temp.path() / temporary).string(),
      "rename " + temporary + " data.txt",
      "fsync " + temp.path().string(),
  };
  EXPECT_EQ(recorded, expected);
}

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
