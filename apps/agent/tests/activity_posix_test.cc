// Output tests that redirect the agent's standard output through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "activity.h"

namespace {

// A host that stops reading standard output never holds up a caller: with
// the pipe full and the queue full too, further lines are dropped. More is
// written here than the pipe and the queue hold together; the reader only
// starts draining the pipe once every line was handed over.
TEST(OutputTest, LinesBeyondAFullPipeAndQueueAreDroppedNotWaitedFor) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);
  const std::string line(1023, 'x');
  constexpr int LINES = 4096;  // 4 MiB
  std::atomic<bool> handed_over{false};
  std::thread writer([&] {
    for (int i = 0; i < LINES; ++i) activity::write_output_line(line);
    handed_over = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!handed_over && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool in_time = handed_over;
  std::atomic<bool> flushed{false};
  std::size_t read_bytes = 0;
  std::thread reader([&] {
    char buffer[65536];
    ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    // Once everything is flushed, what is left in the pipe is read out too.
    for (;;) {
      const bool last_round = flushed;
      const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (got > 0) {
        read_bytes += static_cast<std::size_t>(got);
        continue;
      }
      if (last_round) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  writer.join();
  activity::flush_output(std::chrono::seconds(10));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  flushed = true;
  reader.join();
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_TRUE(in_time) << "a caller waited for the reader";
  EXPECT_LT(read_bytes, static_cast<std::size_t>(LINES) * 1024) << "nothing was dropped";
  EXPECT_GE(read_bytes, 1000u * 1024u) << "the queue was not written out";
}

}  // namespace
