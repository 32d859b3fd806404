// The local access settings: where the file lies, how it is read, and the
// test of one path against it. Nothing is cached: callers load the file afresh
// for every decision. No shared state, no locks.
#ifndef PLOVIK_POLICY_H_
#define PLOVIK_POLICY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace policy {

enum class AccessMode { status_only, full, restricted };

struct AccessSettings {
  AccessMode mode = AccessMode::full;
  std::vector<std::string> allowed_paths;  // exactly as written in the file

  // HOME (else USERPROFILE) joined with ".config/plovik/access-policy.json";
  // nothing when neither is set.
  static std::optional<std::string> default_path();

  // Never fails: a missing file gives full mode, any other trouble gives
  // status_only; both with no allowed paths.
  static AccessSettings load(const std::string& path);

  // Reads the file system (links, metadata); changes nothing.
  bool can_access_path(const std::string& path) const;
};

// The reading rules applied to the file's text; nothing when unusable.
std::optional<AccessSettings> parse_settings(std::string_view text);

// True when `folder` equals `path` or is one of its ancestors, comparing
// whole components (so "/a/data" does not cover "/a/database"). Both must be
// canonical (absolute) already; nothing is read from the file system.
bool is_inside(const std::string& folder, const std::string& path);

// HOME if set (and valid UTF-8), else USERPROFILE under the same condition.
std::optional<std::string> home_folder();

}  // namespace policy

#endif  // PLOVIK_POLICY_H_
