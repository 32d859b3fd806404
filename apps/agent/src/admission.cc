#include "admission.h"

#include <algorithm>
#include <array>

namespace admission {

using nlohmann::json;
using policy::AccessMode;
using policy::AccessSettings;

const std::string_view PROTECTED = "Plovik credentials and OS secret folders are protected";

namespace {

constexpr std::size_t PATH_LIMIT = 2048;

// Relative to the home folder; no mode opens them.
constexpr std::array<std::string_view, 5> PROTECTED_FOLDERS = {
    ".config/plovik", ".ssh", ".aws", ".gnupg", "Library/Keychains"};

constexpr std::string_view MISSING_STRING = "missing string argument";
constexpr std::string_view INVALID_ARGUMENT = "invalid argument length or characters";
constexpr std::string_view INVALID_PATH = "invalid path";
constexpr std::string_view TRAVERSAL_DENIED = "parent-directory traversal denied";
constexpr std::string_view ACCESS_DISABLED = "access disabled in local Plovik settings";
constexpr std::string_view OUTSIDE_SELECTION = "path outside selected files and folders";
constexpr std::string_view UNRESOLVABLE = "path cannot be resolved";

bool any_within(const std::vector<std::string>& folders, const std::string& path) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return platform::path_within(folder, path);
  });
}

bool any_holds(const std::string& path, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return platform::path_within(path, folder);
  });
}

}  // namespace

Checked<std::string> data_string(const json& request, const char* key, std::size_t limit) {
  if (!request.is_object()) return refused<std::string>(MISSING_STRING);
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return refused<std::string>(MISSING_STRING);
  const std::string& text = it->get_ref<const std::string&>();
  if (text.size() > limit) return refused<std::string>(INVALID_ARGUMENT);
  if (text.find('\0') != std::string::npos || text.find('\r') != std::string::npos) {
    return refused<std::string>(INVALID_ARGUMENT);
  }
  return {text, {}};
}

Checked<std::string> path_arg(const json& request, const char* key, const std::string& home) {
  Checked<std::string> raw = data_string(request, key, PATH_LIMIT);
  if (!raw.ok()) return raw;
  const std::string& value = raw.value;
  if (value.empty()) return refused<std::string>(INVALID_PATH);
  // "~" and a separator of the platform ("~\" as well on Windows) stand for
  // the home folder; the spelling is judged on what follows them, which is
  // what names the file.
  const bool from_home = value.size() >= 2 && value[0] == '~' && platform::is_separator(value[1]);
  const std::string written = from_home ? value.substr(2) : value;
  if (platform::spelling_refused(written)) return refused<std::string>(INVALID_PATH);
  std::string formed;
  if (value == "~") {
    formed = home;
  } else if (platform::is_absolute(written)) {
    // As path joining does: an absolute rest replaces the home folder.
    formed = written;
  } else {
    formed = platform::join_path(home, written);
  }
  for (const std::string_view part : platform::path_components(formed)) {
    if (part == "..") return refused<std::string>(TRAVERSAL_DENIED);
  }
  return {std::move(formed), {}};
}

// ---------------------------------------------------------------------------
// The home folder and its protected folders

std::vector<std::string> protected_folders(const std::string& home) {
  std::vector<std::string> folders;
  for (const std::string_view folder : PROTECTED_FOLDERS) {
    folders.push_back(platform::join_path(home, folder));
  }
  return folders;
}

Home::Home(const std::string& given) : given_(given) {
  const platform::PathResult canonical = platform::canonical_path(given);
  resolved_ = canonical.ok() ? canonical.path : given;
  known_ = policy::ResolvedFolder{given, canonical.ok() ? std::optional(canonical.path)
                                                        : std::nullopt};
  for (const std::string_view folder : PROTECTED_FOLDERS) {
    protected_given_.push_back(platform::join_path(given_, folder));
    protected_resolved_.push_back(platform::join_path(resolved_, folder));
    // The folder reached, links followed: a protected folder that is itself
    // a link protects what it points to.
    const platform::Metadata info = platform::metadata(protected_resolved_.back(), true);
    if (info.ok()) identities_.push_back(info.identity);
  }
}

bool Home::covers(const std::string& formed, const std::string& resolved) const {
  return any_within(protected_resolved_, resolved) || any_within(protected_given_, formed);
}

bool Home::is_protected(const platform::FileIdentity& identity) const {
  return std::find(identities_.begin(), identities_.end(), identity) != identities_.end();
}

bool Home::reaches_by_identity(const std::string& canonical) const {
  if (identities_.empty()) return false;
  const std::vector<platform::FileIdentity> way = platform::identities_along(canonical);
  return std::any_of(way.begin(), way.end(),
                     [&](const platform::FileIdentity& step) { return is_protected(step); });
}

void Home::find_steps() const {
  steps_.emplace();
  for (const std::string& folder : protected_resolved_) {
    const std::vector<platform::FileIdentity> way = platform::identities_along(folder);
    const std::vector<std::string_view> names = platform::path_components(folder);
    // Each folder reached on the way, with the name taken next from it: the
    // first missing name counts too, since a folder moved there would be it.
    for (std::size_t i = 0; i < way.size() && i < names.size(); ++i) {
      steps_->push_back(Step{way[i], std::string(names[i])});
    }
  }
}

bool Home::on_the_way(const platform::FileIdentity& folder_identity,
                      std::string_view name) const {
  if (!steps_) find_steps();
  return std::any_of(steps_->begin(), steps_->end(), [&](const Step& step) {
    return step.folder == folder_identity && step.name == name;
  });
}

bool Home::holds(const std::string& formed, const std::string& resolved) const {
  return any_holds(formed, protected_given_) || any_holds(resolved, protected_resolved_);
}

// ---------------------------------------------------------------------------
// Admission

Checked<Admitted> allowed(const AccessSettings& settings, const Home& home,
                          const std::string& path) {
  if (settings.mode == AccessMode::status_only) return refused<Admitted>(ACCESS_DISABLED);
  const policy::Resolution resolution = policy::resolve(path, &home.as_known());
  if (resolution.state == policy::Resolution::State::unresolvable) {
    // Something is there but cannot be judged. Restricted mode refuses it as
    // it refuses everything outside the selection, so that the message tells
    // nothing of what lies there; full mode says why.
    return refused<Admitted>(settings.mode == AccessMode::restricted ? OUTSIDE_SELECTION
                                                                     : UNRESOLVABLE);
  }
  const bool exists = resolution.state == policy::Resolution::State::existing;
  std::string name = platform::final_name(path);
  Admitted admitted{path, std::nullopt, std::nullopt, name.empty() ? std::string(".") : name,
                    resolution.target};
  if (exists) admitted.target = resolution.target;
  admitted.folder = platform::parent_path(path) ? resolution.parent : admitted.target;

  bool is_protected = home.covers(path, resolution.target);
  // The operations that act on a final link itself act on it in its
  // folder's canonical form: that place is judged too.
  std::optional<std::string> place;
  if (admitted.folder) {
    place = platform::join_path(*admitted.folder, admitted.name);
    is_protected = is_protected || home.covers(path, *place);
  }
  // A protected folder reached under another name (a bind mount of the home
  // folder, a second mount of its file system) is the same folder.
  if (!is_protected && exists) is_protected = home.reaches_by_identity(*admitted.target);
  if (!is_protected && admitted.folder && (!exists || *place != *admitted.target)) {
    is_protected = home.reaches_by_identity(*admitted.folder);
  }
  if (is_protected) return refused<Admitted>(PROTECTED);
  if (settings.mode == AccessMode::restricted &&
      !settings.can_access_resolved(path, resolution)) {
    return refused<Admitted>(OUTSIDE_SELECTION);
  }
  return {std::move(admitted), {}};
}

bool moves_protected(const Home& home, const Admitted& admitted) {
  if (home.holds(admitted.path, admitted.resolved)) return true;
  if (!admitted.folder) return false;
  const platform::Metadata folder = platform::metadata(*admitted.folder, false);
  return folder.ok() && home.on_the_way(folder.identity, admitted.name);
}

}  // namespace admission
