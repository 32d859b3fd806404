// Windows implementation of the process part of the platform layer.
//
// Trees. Each shell is created suspended, placed in a job object of its own
// that kills every process in it when its last handle closes, and only then
// resumed: everything the shell starts is born inside the job, so the tree
// kill (terminating the job) reaches every descendant, also after the shell
// ended, and nothing outlives
// the agent, even when the agent itself is killed outright (the system then
// closes the job handle).
//
// Output. The shell's standard output and error are the client ends of two
// named pipes whose server ends the agent reads with overlapped I/O; only
// those two ends and the null device are inherited (an explicit handle list),
// so no socket or file of the agent reaches a command.
//
// Encoding. Windows PowerShell writes to a redirected output in the console's
// output encoding, a legacy code page by default. The command is preceded by
// one statement that sets that encoding to UTF-8 (without a byte-order mark);
// it changes no variable the command sees and nothing of how the command is
// parsed, since the command text follows unchanged as its own statements.
#include "platform/platform.h"
#include "platform/win32_common.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cwctype>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

namespace platform {
namespace {

namespace asio = boost::asio;
using win32::Handle;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

constexpr std::wstring_view SHELL_BELOW_ROOT = L"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
constexpr std::wstring_view TASKKILL_BELOW_ROOT = L"\\System32\\taskkill.exe";
constexpr std::wstring_view UTF8_OUTPUT =
    L"[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";
// Variables never handed to a command: the device credential and its file.
constexpr std::array<std::wstring_view, 2> WITHHELD = {L"PLOVIK_DEVICE_TOKEN",
                                                       L"PLOVIK_DEVICE_TOKEN_FILE"};
constexpr DWORD PIPE_BYTES = 1 << 20;

// One argument as the system's command-line parser reads it back: in
// quotes, with each quote escaped and the backslashes before a quote (or
// before the closing quote) doubled; other backslashes stay as they are.
void append_quoted(std::wstring& line, std::wstring_view argument) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

bool same_variable(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::towupper(entry[i]) != std::towupper(name[i])) return false;
  }
  return true;
}

// The agent's environment without the withheld variables, as a block of
// NUL-terminated entries ending in an empty one.
std::wstring child_environment() {
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings != nullptr) {
    for (const wchar_t* entry = strings; *entry != L'\0';) {
      const std::wstring_view text(entry);
      bool withheld = false;
      for (const std::wstring_view name : WITHHELD) withheld = withheld || same_variable(text, name);
      if (!withheld) {
        block.append(text);
        block.push_back(L'\0');
      }
      entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(strings);
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::optional<std::wstring> system_root() {
  auto root = win32::environment_value(L"SystemRoot");
  if (!root || root->empty()) return std::nullopt;
  while (!root->empty() && (root->back() == L'\\' || root->back() == L'/')) root->pop_back();
  return root;
}

// A pipe whose server end the agent reads asynchronously and whose client
// end the child inherits as an output.
struct OutputPipe {
  Handle read;
  Handle write;

  bool open() {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\plovik-agent-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++);
    read = Handle(::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        PIPE_BYTES, 0, nullptr));
    if (!read.valid()) return false;
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    write = Handle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    return write.valid();
  }
};

Handle inheritable_null_device() {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                              nullptr));
}

Handle kill_on_close_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return Handle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return Handle();
  }
  return job;
}

struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// Starts a program suspended, with the given standard handles as the only
// ones it inherits.
std::optional<Started> start_suspended(const std::wstring& program, std::wstring command_line,
                                       const std::wstring* environment, const wchar_t* cwd,
                                       HANDLE input, HANDLE output, HANDLE error) {
  // Each handle once: the list refuses repeats.
  std::vector<HANDLE> inherited;
  for (const HANDLE handle : {input, output, error}) {
    if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { ::DeleteProcThreadAttributeList(list); }
  } list_end{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return std::nullopt;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                      CREATE_NO_WINDOW | CREATE_SUSPENDED;
  void* block = environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr;
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        block, cwd, &startup.StartupInfo, &info)) {
    return std::nullopt;
  }
  return Started{Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
}

// Starts a program with the null device as its input and outputs, inside a
// job that kills it on close; gives the job (the program runs on).
Handle start_in_job(const std::wstring& program, const std::wstring& command_line,
                    const std::wstring* environment, const wchar_t* cwd, HANDLE input,
                    HANDLE output, HANDLE error, Started& started) {
  Handle job = kill_on_close_job();
  if (!job.valid()) return Handle();
  auto child = start_suspended(program, command_line, environment, cwd, input, output, error);
  if (!child) return Handle();
  if (!::AssignProcessToJobObject(job.get(), child->process.get())) {
    ::TerminateProcess(child->process.get(), 1);
    return Handle();
  }
  ::ResumeThread(child->thread.get());
  started = std::move(*child);
  return job;
}

// taskkill.exe /PID <pid> /T /F from the system folder, not waited for: the
// job's own kill follows at once and always reaches the whole tree, so
// taskkill only adds the same kill by another road, and ends by itself.
void run_taskkill(DWORD pid) {
  const auto root = system_root();
  if (!root) return;
  Handle null_device = inheritable_null_device();
  if (!null_device.valid()) return;
  const std::wstring program = *root + std::wstring(TASKKILL_BELOW_ROOT);
  std::wstring line;
  append_quoted(line, program);
  line += L" /PID " + std::to_wstring(pid) + L" /T /F";
  auto started = start_suspended(program, line, nullptr, nullptr, null_device.get(),
                                 null_device.get(), null_device.get());
  if (started) ::ResumeThread(started->thread.get());
}

// The job object holds every process the shell started, wherever its
// parent went, so there is nothing to follow. It is kept here rather than in
// the Child: what a finished shell left behind stays killable, and dies when
// the last handle on the tree goes (the job kills on close). The tree also
// holds a handle on the shell, so that its pid is not reused while the tree
// lives, and taskkill is sent by pid only while the shell still runs.
class JobTree final : public Tree {
 public:
  JobTree(Handle job, Handle shell, DWORD shell_pid)
      : job_(std::move(job)), shell_(std::move(shell)), shell_pid_(shell_pid) {}

  // An ended process no longer counts as active, so an ended shell does not.
  bool alive() override {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation, &info,
                                     sizeof info, nullptr)) {
      return false;
    }
    return info.ActiveProcesses > 0;
  }

  void kill() override {
    if (shell_.valid() && ::WaitForSingleObject(shell_.get(), 0) == WAIT_TIMEOUT) {
      run_taskkill(shell_pid_);
    }
    ::TerminateJobObject(job_.get(), 1);
    // Termination is asynchronous: wait, bounded, until the job is empty.
    const ULONGLONG deadline = ::GetTickCount64() + KILL_WAIT_MS;
    while (alive() && ::GetTickCount64() < deadline) {
      ::Sleep(KILL_POLL_MS);
      ::TerminateJobObject(job_.get(), 1);
    }
  }

 private:
  static constexpr ULONGLONG KILL_WAIT_MS = 5000;
  static constexpr DWORD KILL_POLL_MS = 10;
  Handle job_;
  Handle shell_;
  const DWORD shell_pid_;
};

// A second handle on a process, to wait on it only.
Handle waitable_copy(HANDLE process) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy,
                         SYNCHRONIZE, FALSE, 0)) {
    return Handle();
  }
  return Handle(copy);
}

class WindowsChild final : public Child {
 public:
  WindowsChild(asio::any_io_executor executor, Started started, Handle job, Handle out,
               Handle err)
      : pid_(started.pid),
        tree_(std::make_shared<JobTree>(std::move(job), waitable_copy(started.process.get()),
                                        started.pid)),
        exit_(executor, started.process.release()),
        out_(executor, out.release()),
        err_(executor, err.release()) {}

  // A finished shell's leftovers are the tree's to end, not the Child's.
  ~WindowsChild() override {
    if (!has_exited()) tree_->kill();
  }

  std::uint32_t pid() const override { return pid_; }

  std::shared_ptr<Tree> tree() const override { return tree_; }

  asio::awaitable<std::size_t> read_output(OutputStream stream, char* data,
                                           std::size_t size) override {
    auto& pipe = stream == OutputStream::standard_error ? err_ : out_;
    if (!pipe.is_open()) co_return 0;
    // The end of the output is a broken pipe, not an end of file.
    const auto [error, got] = co_await pipe.async_read_some(asio::buffer(data, size), as_result);
    if (error) co_return 0;
    co_return got;
  }

  void close_output() override {
    boost::system::error_code ignored;
    out_.close(ignored);
    err_.close(ignored);
  }

  asio::awaitable<ExitStatus> wait_exit() override {
    const auto [error] = co_await exit_.async_wait(as_result);
    if (error) co_return ExitStatus{};
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(exit_.native_handle(), &code);
    boost::system::error_code ignored;
    exit_.close(ignored);
    if (!known) co_return ExitStatus{};
    // Codes above 2147483647 (NTSTATUS values of a crash) show negative.
    co_return ExitStatus{true, static_cast<std::int32_t>(code)};
  }

  bool has_exited() override {
    return !exit_.is_open() || ::WaitForSingleObject(exit_.native_handle(), 0) != WAIT_TIMEOUT;
  }

 private:
  const DWORD pid_;
  std::shared_ptr<JobTree> tree_;
  asio::windows::object_handle exit_;
  asio::windows::stream_handle out_;
  asio::windows::stream_handle err_;
};

}  // namespace

bool shell_location_known() { return system_root().has_value(); }

std::unique_ptr<Child> spawn_shell(asio::any_io_executor executor, const std::string& command,
                                   const std::string& cwd) {
  const auto root = system_root();
  const auto text = win32::to_wide(command);
  const auto folder = win32::to_wide(cwd);
  if (!root || !text || !folder) return nullptr;
  OutputPipe out;
  OutputPipe err;
  Handle null_device = inheritable_null_device();
  if (!out.open() || !err.open() || !null_device.valid()) return nullptr;

  const std::wstring program = *root + std::wstring(SHELL_BELOW_ROOT);
  std::wstring line;
  append_quoted(line, program);
  line += L" -NoProfile -NonInteractive -Command ";
  append_quoted(line, std::wstring(UTF8_OUTPUT) + *text);
  const std::wstring environment = child_environment();
  Started started;
  Handle job = start_in_job(program, line, &environment, folder->c_str(), null_device.get(),
                            out.write.get(), err.write.get(), started);
  if (!job.valid()) return nullptr;
  return std::make_unique<WindowsChild>(executor, std::move(started), std::move(job),
                                        std::move(out.read), std::move(err.read));
}

// A job holds its processes whatever their parent: the agent adopts none.
void reap_adopted_children() {}

// A job object holds its whole tree: one look per tree is all there is, and
// nothing is adopted outside one.
TreesSeen follow_trees(const std::vector<std::shared_ptr<Tree>>& trees) {
  TreesSeen seen;
  for (const auto& tree : trees) seen.alive.push_back(tree->alive());
  return seen;
}

void kill_trees(const std::vector<std::shared_ptr<Tree>>& trees, bool, std::chrono::milliseconds) {
  for (const auto& tree : trees) tree->kill();
}

// Job objects end with the agent: nothing is left to remove.
void remove_abandoned_job_groups() {}

void set_close_on_exec(int descriptor) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(descriptor)),
                         HANDLE_FLAG_INHERIT, 0);
}

}  // namespace platform
