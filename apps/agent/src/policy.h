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

// How a path resolves for the access tests.
struct Resolution {
  enum class State {
    existing,      // `target` is the canonical path
    absent,        // nothing is reached through the path: `target` is the
                   // canonical parent joined with the last name, or the path
                   // itself when the parent does not resolve (or it has none)
    unresolvable,  // something is reached but has no canonical form
  };
  State state = State::absent;
  std::string target;
  std::optional<std::string> parent;  // the canonical parent, when it resolves
};
// A folder already resolved in this request: a path whose parent is written
// exactly as `given` takes `canonical` for it instead of resolving it again.
struct ResolvedFolder {
  std::string given;
  std::optional<std::string> canonical;  // nothing when it does not resolve
};
Resolution resolve(const std::string& path, const ResolvedFolder* known = nullptr);

struct AccessSettings {
  AccessMode mode = AccessMode::full;
  std::vector<std::string> allowed_paths;  // exactly as written in the file
  // "protectFoldersFromJobs": every job starts protected or not at all.
  bool protect_folders_from_jobs = false;

  // The home folder (`home_folder`) joined with
  // ".config/plovik/access-policy.json"; nothing when there is none.
  static std::optional<std::string> default_path();

  // Never fails: a missing file gives full mode, any other trouble (a file
  // over 1 MiB included) gives status_only; both with no allowed paths.
  static AccessSettings load(const std::string& path);

  // Reads the file system (links, metadata); changes nothing.
  bool can_access_path(const std::string& path) const;

  // The same test for a path already resolved by `resolve`, so that a caller
  // that acts on `resolved` judges exactly that (only the allowed entries are
  // resolved here).
  bool can_access_resolved(const std::string& path, const Resolution& resolved) const;
};

// The reading rules applied to the file's text; nothing when unusable.
std::optional<AccessSettings> parse_settings(std::string_view text);

// True when `folder` equals `path` or is one of its ancestors, comparing
// whole components (so "/a/data" does not cover "/a/database"). Both must be
// canonical (absolute) already; nothing is read from the file system.
bool is_inside(const std::string& folder, const std::string& path);

// HOME if set (and valid UTF-8), else USERPROFILE under the same condition.
// The one reading of the home folder: settings location, operations,
// protected folders and status files.
std::optional<std::string> home_folder();


}  // namespace policy

#endif  // PLOVIK_POLICY_H_
