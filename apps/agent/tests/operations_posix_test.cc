// Operation tests that need POSIX calls of their own (FIFOs, thread ids).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// Only a regular file is replaced by a write: a FIFO or a socket stays what
// it is.
TEST_F(OperationsTest, WriteRefusesEveryTargetThatIsNotARegularFile) {
  const fs::path fifo = home_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = home_ / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::copy_n(socket_path.c_str(), socket_path.string().size(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  for (const char* name : {"fifo", "socket"}) {
    EXPECT_EQ(outcome(call(request("write", {{"path", name}, {"content", "x"}}))),
              "target must be a regular file")
        << name;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socket_path));
  ::close(listener);
}

}  // namespace
