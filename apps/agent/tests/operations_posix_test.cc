// Operation tests that need POSIX calls of their own (FIFOs, thread ids).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "operations_fixture.h"

namespace {

namespace fs = std::filesystem;
using operations_fixture::call;
using operations_fixture::OperationsTest;
using operations_fixture::outcome;
using operations_fixture::request;

// Opening a FIFO, even without waiting, releases a writer blocked in its own
// open (and the writer then dies of a broken pipe): neither an edit nor a
// read may open one.
TEST_F(OperationsTest, EditAndReadLeaveAFifoWriterBlocked) {
  const fs::path fifo = home_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> opened{false};
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    opened = true;
    if (fd >= 0) ::close(fd);
  });
  const auto blocked_in_open = [&] {
    std::ifstream wchan("/proc/self/task/" + std::to_string(writer_tid.load()) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return !opened && where == "wait_for_partner";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!(writer_tid != 0 && blocked_in_open()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(blocked_in_open()) << "the writer never blocked in its open";
  EXPECT_EQ(outcome(call(request("edit", {{"path", "fifo"}, {"old", "a"}, {"new", "b"}}))),
            "cannot read UTF-8 file");
  EXPECT_EQ(outcome(call(request("read", {{"path", "fifo"}}))), "not a regular file");
  EXPECT_TRUE(blocked_in_open());
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  ::close(reader);
}

}  // namespace
