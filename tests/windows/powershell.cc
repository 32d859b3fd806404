// A test-only stand-in for Windows PowerShell, copied over Wine's stub (which
// prints nothing) in the test prefix. It checks that it was given exactly
// -NoProfile -NonInteractive -Command and one text that starts with the
// agent's UTF-8 output statement, then runs the rest of the text with
// cmd.exe /d /s /c and passes its exit code back. Anything else exits 64.
#include <windows.h>

#include <string>
#include <string_view>

namespace {

constexpr std::wstring_view UTF8_OUTPUT =
    L"[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";
constexpr int BAD_ARGUMENTS = 64;

int refuse(const char* why) {
  DWORD written = 0;
  const std::string line = std::string("test powershell: ") + why + "\n";
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
  return BAD_ARGUMENTS;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5 || std::wstring_view(argv[1]) != L"-NoProfile" ||
      std::wstring_view(argv[2]) != L"-NonInteractive" ||
      std::wstring_view(argv[3]) != L"-Command") {
    return refuse("expected exactly -NoProfile -NonInteractive -Command <text>");
  }
  const std::wstring_view text(argv[4]);
  if (text.substr(0, UTF8_OUTPUT.size()) != UTF8_OUTPUT) {
    return refuse("the text does not start with the UTF-8 output statement");
  }
  wchar_t root[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return refuse("no SystemRoot");
  const std::wstring program = std::wstring(root) + L"\\System32\\cmd.exe";
  // /s: cmd takes everything between the first and the last quote as is.
  std::wstring line = L"cmd.exe /d /s /c \"";
  line.append(text.substr(UTF8_OUTPUT.size()));
  line.push_back(L'"');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &info)) {
    return refuse("cmd.exe did not start");
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
