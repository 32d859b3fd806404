// Windows implementation of the platform layer's environment, standard
// output, clock and console calls.
#include "platform/platform.h"
#include "platform/win32_common.h"

#include <algorithm>

namespace platform {
namespace {

// How long a console window being closed waits for the shutdown: the system
// ends the process a few seconds after the close event whatever the handler
// does, and ends it at once when the handler returns.
constexpr DWORD CLOSE_GRACE_MS = 4000;

std::function<void()>& interrupt_callback() {
  static std::function<void()>& callback = *new std::function<void()>();
  return callback;
}

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupt_callback()();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      interrupt_callback()();
      ::Sleep(CLOSE_GRACE_MS);
      return TRUE;
    default:
      return FALSE;
  }
}

std::optional<std::wstring> wide_name(const char* name) { return win32::to_wide(name); }

// strict: a value that is not valid UTF-16 counts as unset; otherwise its
// unpaired surrogates become U+FFFD.
std::optional<std::string> value_as_utf8(const char* name, bool strict) {
  const auto wide = wide_name(name);
  if (!wide) return std::nullopt;
  const auto value = win32::environment_value(wide->c_str());
  if (!value) return std::nullopt;
  return win32::to_utf8(*value, strict);
}

}  // namespace

std::optional<std::string> get_env(const char* name) { return value_as_utf8(name, false); }

std::optional<std::string> get_env_text(const char* name) { return value_as_utf8(name, true); }

void set_env(const char* name, const std::optional<std::string>& value) {
  const auto wide = wide_name(name);
  if (!wide) return;
  const auto text = value ? win32::to_wide(*value) : std::nullopt;
  if (value && !text) return;
  ::SetEnvironmentVariableW(wide->c_str(), text ? text->c_str() : nullptr);
}

bool write_standard(StandardStream stream, std::string_view bytes) {
  const HANDLE handle =
      ::GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return false;
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(handle, bytes.data(), wanted, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// ReadFile is the handle's own bytes: the C runtime's text mode, which
// would take carriage returns out, is never involved. A pipe whose writer
// closed it reports ERROR_BROKEN_PIPE, the end of input.
std::size_t read_standard_input(char* data, std::size_t size) {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return 0;
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  if (!::ReadFile(handle, data, wanted, &got, nullptr)) return 0;
  return got;
}

bool standard_input_hung_up() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return true;
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return false;
  return ::PeekNamedPipe(handle, nullptr, 0, nullptr, nullptr, nullptr) == FALSE &&
         ::GetLastError() == ERROR_BROKEN_PIPE;
}

int process_id() { return static_cast<int>(::GetCurrentProcessId()); }

// Windows has no broken-pipe signal: a write to a closed pipe fails.
void ignore_broken_pipes() {}

// The system calls the handler on a thread of its own, one event at a time.
bool watch_console_interrupt(std::function<void()> on_interrupt) {
  interrupt_callback() = std::move(on_interrupt);
  return ::SetConsoleCtrlHandler(on_console_event, TRUE) != FALSE;
}

}  // namespace platform
