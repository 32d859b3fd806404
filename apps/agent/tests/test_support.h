// Fixture plumbing shared by the unit tests: files written and read whole,
// a temporary folder that cleans up after itself, environment variables set
// for one scope. Header only; nothing here knows about the code under test.
#ifndef PLOVIK_TEST_SUPPORT_H_
#define PLOVIK_TEST_SUPPORT_H_

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace test_support {

// Creates or truncates `path` and writes `bytes` exactly (binary, no newline
// translation). A failure is silent: the assertion that reads it back shows it.
inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The whole content of `path` as bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh, empty folder under the system's temporary folder, named
// "plovik-<tag>-<pid>-<n>" with n counting up within the process, and held
// in canonical form so expectations can be written against canonical paths.
// A stale folder of the same name is removed first. The destructor gives the
// owner back full rights on every folder below (never through a link), so a
// test that made something unreadable still cleans up, then removes it all;
// it never fails.
class TempFolder {
 public:
  explicit TempFolder(std::string_view tag) {
    static std::atomic<int> counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("plovik-" + std::string(tag) + "-" + std::to_string(platform::process_id()) + "-" +
             std::to_string(++counter));
    release(path_);
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempFolder() { release(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Removes a folder and everything below it, restoring the rights that
  // removal needs first; never fails.
  static void release(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    // The iterator yields a folder before it opens it, so its rights are
    // back in time; symlink_status keeps a link's target out of reach.
    std::error_code walk;
    for (fs::recursive_directory_iterator it(folder, walk), end; !walk && it != end;
         it.increment(walk)) {
      const fs::file_type type = it->symlink_status(ignored).type();
      if (type == fs::file_type::directory) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      } else if (type == fs::file_type::regular) {
        // Windows deletes no read-only file.
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(folder, ignored);
  }

  std::filesystem::path path_;
};

// Whether this file system can make symbolic links (a Windows account
// without the right, and Wine, cannot): tests built on links skip without.
inline bool can_make_links() {
  static const bool can = [] {
    namespace fs = std::filesystem;
    const fs::path probe = fs::temp_directory_path() /
                           ("plovik-link-probe-" + std::to_string(platform::process_id()));
    std::error_code error;
    fs::remove(probe, error);
    fs::create_symlink("target", probe, error);
    const bool made = !error && fs::is_symlink(fs::symlink_status(probe, error));
    fs::remove(probe, error);
    return made;
  }();
  return can;
}

// Whether paths follow the POSIX rules ("/" the root and only separator):
// tests that spell their expectations that way, or run /bin/sh, skip
// elsewhere; the Windows rules have tables of their own.
inline bool posix_paths() { return platform::is_absolute("/") && !platform::is_separator('\\'); }

// Sets (a value) or removes (nothing) environment variables for one scope.
// `set` may be called any number of times, for the same name too; the
// destructor puts back every variable it touched, in reverse order, so each
// ends as it was before the first `set`.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name.c_str()));
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    platform::set_env(name.c_str(), value);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support

#define SKIP_WITHOUT_LINKS()                                                  \
  if (!test_support::can_make_links()) GTEST_SKIP() << "this file system cannot make links"
#define SKIP_WITHOUT_POSIX_PATHS()                                            \
  if (!test_support::posix_paths()) GTEST_SKIP() << "written for POSIX paths, modes and /bin/sh"

#endif  // PLOVIK_TEST_SUPPORT_H_
