// The security boundary of the file operations: reading a request's string
// and path arguments, the protected folders, and the admission of one path
// under the access settings. Reads the file system (resolution, identities)
// and changes nothing. No shared state, no locks.
#ifndef PLOVIK_ADMISSION_H_
#define PLOVIK_ADMISSION_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "policy.h"

namespace admission {

extern const std::string_view PROTECTED;

// A checked value or the fixed message that refused it.
template <class Value>
struct Checked {
  Value value{};
  std::string_view error;  // empty on success
  bool ok() const { return error.empty(); }
};

template <class Value>
Checked<Value> refused(std::string_view message) {
  return Checked<Value>{Value{}, message};
}

// A string member within `limit` bytes, holding no NUL and no carriage
// return: "missing string argument" or "invalid argument length or
// characters".
Checked<std::string> data_string(const nlohmann::json& request, const char* key,
                                 std::size_t limit);

// The path a member names: "~" is the home folder, "~/" (on Windows "~\"
// too) followed by the rest joins the rest as written (an absolute rest
// replaces the home folder), an absolute path stays, anything else is
// joined onto the home folder. "invalid path" when empty or when the text
// after "~/" is spelled to dodge the comparison by name,
// "parent-directory traversal denied" for any ".." component, or a
// `data_string` message (limit 2048).
Checked<std::string> path_arg(const nlohmann::json& request, const char* key,
                              const std::string& home);

// The protected folders under the home folder as given (not resolved).
std::vector<std::string> protected_folders(const std::string& home);

// A path's components, each with its case-folded form, so that protected
// names compare without regard to case on every system (a case-folding
// file system reaches ".ssh" as ".SSH" too).
struct FoldedPath {
  struct Name {
    std::string raw;
    std::u16string folded;  // empty when `raw` is not valid UTF-8
  };
  bool absolute = false;
  std::vector<Name> names;
};
FoldedPath fold_path(std::string_view path);
// True when `path` equals `folder` or lies below it, by whole components,
// names compared without regard to case (raw bytes where not valid text).
bool folded_within(const FoldedPath& folder, const FoldedPath& path);

// The protected folders of one request: those under the home folder and,
// where it names another folder, under USERPROFILE, and "gnupg" under
// APPDATA. Each is known by its path as given, by its path under the
// resolved folder, by its canonical location (where its links lead, even
// where nothing exists yet) and, when it exists, by its identity. Made once
// per request and used by every admission of that request.
class Home {
 public:
  explicit Home(const std::string& given);

  const std::string& given() const { return given_; }
  const std::string& resolved() const { return resolved_; }
  const policy::ResolvedFolder& as_known() const { return known_; }
  // Every protected folder as given (under the home folder, USERPROFILE,
  // APPDATA), absolute.
  const std::vector<std::string>& protected_folders() const { return given_paths_; }

  // At or inside a protected folder: by the formed path under the folders
  // as given, or by the resolved path under the resolved folders or the
  // canonical locations.
  bool covers(const std::string& formed, const std::string& resolved) const;
  // One of the folders on the way down `canonical` (or the entry itself)
  // is a protected folder, whatever name or mount reached it.
  bool reaches_by_identity(const std::string& canonical) const;
  bool is_protected(const platform::FileIdentity& identity) const;
  // The identities of the protected folders that exist, for the folder
  // opens of the operations to refuse.
  const std::vector<platform::FileIdentity>& identities() const { return identities_; }
  // The protected folders, looked at again now, are not the ones this
  // request began with: one was renamed or mounted meanwhile, and what was
  // opened by the identities above may be the protected folder itself.
  bool changed_since_made() const;
  // The entry `name` in the folder `folder_identity` is a protected folder
  // or a folder on the way to one, or would be once made there.
  bool on_the_way(const platform::FileIdentity& folder_identity, std::string_view name) const;
  // The path is, or holds, a protected folder by its text.
  bool holds(const std::string& formed, const std::string& resolved) const;

 private:
  struct Step {
    platform::FileIdentity folder;
    FoldedPath::Name name;
  };
  void add_protected(const std::string& base, const std::string& resolved_base,
                     std::string_view relative);
  void find_steps() const;

  std::string given_;
  std::string resolved_;
  policy::ResolvedFolder known_;
  std::vector<std::string> given_paths_;
  std::vector<FoldedPath> given_forms_;  // formed paths are judged by these
  std::vector<FoldedPath> real_forms_;   // resolved paths are judged by these
  std::vector<std::string> real_paths_;  // the same, as text, for the steps
  std::vector<platform::FileIdentity> identities_;
  // Each protected folder's path and the identity it had (none: absent).
  std::vector<std::pair<std::string, std::optional<platform::FileIdentity>>> sampled_;
  // The steps down to each protected folder, found only when a move asks.
  mutable std::optional<std::vector<Step>> steps_;
};

// A path as admission left it. The operation acts on the canonical forms,
// opened without following any link, so that a folder swapped for a link
// after admission makes it fail instead of reaching elsewhere.
struct Admitted {
  std::string path;                   // as formed from the request
  std::optional<std::string> target;  // canonical, when something exists there
  std::optional<std::string> folder;  // canonical folder holding `name`
  std::string name;                   // the last name; "." for a root
  std::string resolved;               // the resolved form the protected test judged
};

// Mode "status_only": "access disabled in local Plovik settings". A path at
// or inside a protected folder (formed, resolved, or by the identity of a
// folder on its way): "Plovik credentials and OS secret folders are
// protected". Restricted mode, outside the allowed paths: "path outside
// selected files and folders". A path through which something is reached
// but that has no canonical form: that message in restricted mode, "path
// cannot be resolved" in full mode.
Checked<Admitted> allowed(const policy::AccessSettings& settings, const Home& home,
                          const std::string& path);

// For both ends of a move: the path must not be, hold or come to hold a
// protected folder (the protected message), judged by text on the formed
// and resolved forms and by the identity of the folder that holds it, as
// the caller opened it (`folder_identity`).
bool moves_protected(const Home& home, const Admitted& admitted,
                     const platform::FileIdentity& folder_identity);

}  // namespace admission

#endif  // PLOVIK_ADMISSION_H_
