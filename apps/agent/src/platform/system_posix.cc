// POSIX implementation of the platform layer's environment, standard
// output, clock and signal calls.
#include "platform/platform.h"
#include "platform/posix_common.h"
#include "text.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace platform {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_env_text(const char* name) {
  auto value = get_env(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

bool write_standard(StandardStream stream, std::string_view bytes) {
  const int fd = stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO;
  return posix::write_all(fd, bytes);
}

std::size_t read_standard_input(char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, data, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}

// A pipe whose writers are all gone reports a hang-up even while unread
// bytes remain in it.
bool standard_input_hung_up() {
  pollfd watched{STDIN_FILENO, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int process_id() { return static_cast<int>(::getpid()); }

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool watch_console_interrupt(std::function<void()> on_interrupt) {
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &interrupts, nullptr) != 0) return false;
  std::thread([interrupts, on_interrupt = std::move(on_interrupt)] {
    for (;;) {
      int number = 0;
      if (sigwait(&interrupts, &number) == 0) on_interrupt();
    }
  }).detach();
  return true;
}

}  // namespace platform
