#include "admission.h"

#include <algorithm>
#include <array>

#include "text.h"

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
// Relative to APPDATA.
constexpr std::string_view APP_DATA_GNUPG = "gnupg";

constexpr std::string_view MISSING_STRING = "missing string argument";
constexpr std::string_view INVALID_ARGUMENT = "invalid argument length or characters";
constexpr std::string_view INVALID_PATH = "invalid path";
constexpr std::string_view TRAVERSAL_DENIED = "parent-directory traversal denied";
constexpr std::string_view ACCESS_DISABLED = "access disabled in local Plovik settings";
constexpr std::string_view OUTSIDE_SELECTION = "path outside selected files and folders";
constexpr std::string_view UNRESOLVABLE = "path cannot be resolved";

bool same_name(const FoldedPath::Name& a, const FoldedPath::Name& b) {
  if (a.raw == b.raw) return true;
  return !a.folded.empty() && a.folded == b.folded;
}

bool any_within(const std::vector<FoldedPath>& folders, const FoldedPath& path) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const FoldedPath& folder) { return folded_within(folder, path); });
}

bool any_held(const FoldedPath& path, const std::vector<FoldedPath>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const FoldedPath& folder) { return folded_within(path, folder); });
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

FoldedPath fold_path(std::string_view path) {
  FoldedPath out;
  out.absolute = platform::is_absolute(std::string(path));
  for (const std::string_view part : platform::path_components(path)) {
    FoldedPath::Name name{std::string(part), {}};
    if (text::is_valid_utf8(part)) name.folded = text::fold_case(part);
    out.names.push_back(std::move(name));
  }
  return out;
}

bool folded_within(const FoldedPath& folder, const FoldedPath& path) {
  if (folder.names.empty() && !folder.absolute) return false;
  if (folder.absolute != path.absolute || folder.names.size() > path.names.size()) return false;
  for (std::size_t i = 0; i < folder.names.size(); ++i) {
    if (!same_name(folder.names[i], path.names[i])) return false;
  }
  return true;
}

Home::Home(const std::string& given) : given_(given) {
  const platform::PathResult canonical = platform::canonical_path(given);
  resolved_ = canonical.ok() ? canonical.path : given;
  known_ = policy::ResolvedFolder{given, canonical.ok() ? std::optional(canonical.path)
                                                        : std::nullopt};
  for (const std::string_view folder : PROTECTED_FOLDERS) add_protected(given_, resolved_, folder);
  // Where HOME names another folder than USERPROFILE (shells that bring
  // their own home do this on Windows), the system's own tools still keep
  // their keys under USERPROFILE.
  const std::optional<std::string> profile = platform::get_env_text("USERPROFILE");
  if (profile && !profile->empty() && *profile != given_) {
    const platform::PathResult resolved = platform::canonical_path(*profile);
    for (const std::string_view folder : PROTECTED_FOLDERS) {
      add_protected(*profile, resolved.ok() ? resolved.path : *profile, folder);
    }
  }
  // Where GnuPG keeps its keys on Windows.
  const std::optional<std::string> app_data = platform::get_env_text("APPDATA");
  if (app_data && !app_data->empty()) {
    const platform::PathResult resolved = platform::canonical_path(*app_data);
    add_protected(*app_data, resolved.ok() ? resolved.path : *app_data, APP_DATA_GNUPG);
  }
}

void Home::add_protected(const std::string& base, const std::string& resolved_base,
                         std::string_view relative) {
  const std::string given_path = platform::join_path(base, relative);
  const std::string resolved_path = platform::join_path(resolved_base, relative);
  given_paths_.push_back(given_path);
  given_forms_.push_back(fold_path(given_path));
  real_forms_.push_back(fold_path(resolved_path));
  real_paths_.push_back(resolved_path);
  // Where its links lead: a protected folder that is a link, or lies below
  // one, is protected at its real place too, and so is the place a missing
  // one would be made at.
  const platform::PathResult location = platform::canonical_location(resolved_path);
  if (location.ok() && location.path != resolved_path) {
    real_forms_.push_back(fold_path(location.path));
    real_paths_.push_back(location.path);
  }
  // The folder reached, links followed: a protected folder that is itself
  // a link protects what it points to.
  const platform::Metadata info = platform::metadata(resolved_path, true);
  if (info.ok()) identities_.push_back(info.identity);
  sampled_.emplace_back(resolved_path, info.ok() ? std::optional(info.identity) : std::nullopt);
}

bool Home::changed_since_made() const {
  return std::any_of(sampled_.begin(), sampled_.end(), [](const auto& sample) {
    const platform::Metadata now = platform::metadata(sample.first, true);
    return (now.ok() ? std::optional(now.identity) : std::nullopt) != sample.second;
  });
}

bool Home::covers(const std::string& formed, const std::string& resolved) const {
  return any_within(real_forms_, fold_path(resolved)) ||
         any_within(given_forms_, fold_path(formed));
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
  for (const std::string& folder : real_paths_) {
    const std::vector<platform::FileIdentity> way = platform::identities_along(folder);
    const FoldedPath names = fold_path(folder);
    // Each folder reached on the way, with the name taken next from it: the
    // first missing name counts too, since a folder moved there would be it.
    for (std::size_t i = 0; i < way.size() && i < names.names.size(); ++i) {
      steps_->push_back(Step{way[i], names.names[i]});
    }
  }
}

bool Home::on_the_way(const platform::FileIdentity& folder_identity,
                      std::string_view name) const {
  if (!steps_) find_steps();
  const FoldedPath folded = fold_path(name);
  if (folded.names.size() != 1) return false;
  return std::any_of(steps_->begin(), steps_->end(), [&](const Step& step) {
    return step.folder == folder_identity && same_name(step.name, folded.names.front());
  });
}

bool Home::holds(const std::string& formed, const std::string& resolved) const {
  return any_held(fold_path(formed), given_forms_) || any_held(fold_path(resolved), real_forms_);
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

bool moves_protected(const Home& home, const Admitted& admitted,
                     const platform::FileIdentity& folder_identity) {
  return home.holds(admitted.path, admitted.resolved) ||
         home.on_the_way(folder_identity, admitted.name);
}

}  // namespace admission
