// What the Windows files of the platform layer share: the system headers,
// UTF-8 <-> UTF-16 conversion and owned handles. Included only by
// files_win32.cc, processes_win32.cc, system_win32.cc and security_win32.h.
#ifndef PLOVIK_PLATFORM_WIN32_COMMON_H_
#define PLOVIK_PLATFORM_WIN32_COMMON_H_

#include <windows.h>
#include <winternl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::win32 {

// Nothing for text that is not valid UTF-8 or holds a NUL: such a name can
// reach no file on Windows, and a lossy conversion could reach another one.
inline std::optional<std::wstring> to_wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                         static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                        static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// strict: nothing for an unpaired surrogate; otherwise it becomes U+FFFD.
inline std::optional<std::string> to_utf8(std::wstring_view wide, bool strict = true) {
  if (wide.empty()) return std::string();
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int size = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(),
                                         static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                        out.data(), size, nullptr, nullptr);
  return out;
}

// One owned handle (INVALID_HANDLE_VALUE or null when empty).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  bool reset() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// An environment variable's value, as the system holds it.
inline std::optional<std::wstring> environment_value(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(name, value.data(),
                                                 static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (size < value.size()) {
      value.resize(size);
      return value;
    }
    value.resize(size);
  }
}

}  // namespace platform::win32

#endif  // PLOVIK_PLATFORM_WIN32_COMMON_H_
