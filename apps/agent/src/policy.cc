#include "policy.h"

#include <cstdint>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "text.h"

namespace policy {
namespace {

using nlohmann::json;

constexpr std::string_view SETTINGS_RELATIVE_PATH = ".config/plovik/access-policy.json";
constexpr std::string_view MODE_KEY = "mode";
constexpr std::string_view ALLOWED_PATHS_KEY = "allowedPaths";
constexpr std::string_view PROTECT_JOBS_KEY = "protectFoldersFromJobs";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Deeper files are refused, so a hostile file costs bounded memory and time
// and nothing downstream ever recurses deeply over it.
constexpr std::size_t MAX_NESTING = 256;

// The file is read for every request; a larger one is not a settings file.
constexpr std::uint64_t MAX_SETTINGS_BYTES = 1024 * 1024;

const AccessSettings MISSING_FILE_SETTINGS{AccessMode::full, {}};
const AccessSettings UNUSABLE_SETTINGS{AccessMode::status_only, {}};

// A strict SAX reader. It builds only what matters (the record, its mode and
// its allowed paths) and merely counts its way through the values of other
// keys of the record. Any handler returning false ends the parse as a
// failure. A key repeated in any object it builds (the record itself or the
// object form of the mode) makes the file unusable; objects inside ignored
// values are not examined, since those values are ignored whatever they hold.
class RecordReader {
 public:
  // The record; valid only after a successful parse.
  json take_root() { return std::move(root_); }

  bool null() { return scalar(nullptr); }
  bool boolean(bool value) { return scalar(value); }
  bool number_integer(json::number_integer_t value) { return scalar(value); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
  bool number_float(json::number_float_t value, const json::string_t&) {
    return scalar(value);
  }
  bool string(json::string_t& value) { return scalar(std::move(value)); }
  bool binary(json::binary_t&) { return false; }  // never produced by text

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (ignored_depth_ > 0) return true;
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) return false;
    skip_next_value_ = frames_.size() == 1 && name != MODE_KEY &&
                       name != ALLOWED_PATHS_KEY && name != PROTECT_JOBS_KEY;
    frame.key = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    json value;
    std::string key;             // the key whose value comes next (objects)
    std::set<std::string> keys;  // every key seen so far (objects)
  };

  bool scalar(json value) {
    if (ignored_depth_ > 0) return true;
    if (skip_next_value_) {
      skip_next_value_ = false;
      return true;
    }
    return attach(std::move(value));
  }

  bool open(json container) {
    if (++depth_ > MAX_NESTING) return false;
    if (ignored_depth_ > 0 || skip_next_value_) {
      skip_next_value_ = false;
      ++ignored_depth_;
      return true;
    }
    frames_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  bool close() {
    --depth_;
    if (ignored_depth_ > 0) {
      --ignored_depth_;
      return true;
    }
    json value = std::move(frames_.back().value);
    frames_.pop_back();
    return attach(std::move(value));
  }

  bool attach(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& parent = frames_.back();
    if (parent.value.is_array()) {
      parent.value.push_back(std::move(value));
    } else {
      parent.value[parent.key] = std::move(value);
    }
    return true;
  }

  json root_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t ignored_depth_ = 0;  // > 0 while inside an ignored value
  bool skip_next_value_ = false;   // the next value belongs to an ignored key
};

std::optional<AccessMode> mode_from_name(std::string_view name) {
  if (name == "status_only") return AccessMode::status_only;
  if (name == "full") return AccessMode::full;
  if (name == "restricted") return AccessMode::restricted;
  return std::nullopt;
}

// "full", or the object form {"full": null}.
std::optional<AccessMode> read_mode(const json& value) {
  if (value.is_string()) return mode_from_name(value.get_ref<const std::string&>());
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto only = value.begin();
  if (!only.value().is_null()) return std::nullopt;
  return mode_from_name(only.key());
}

std::optional<std::vector<std::string>> read_allowed_paths(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const json& entry : value) {
    if (!entry.is_string()) return std::nullopt;
    paths.push_back(entry.get<std::string>());
  }
  return paths;
}

std::optional<AccessSettings> read_record(const json* mode, const json* allowed_paths) {
  if (mode == nullptr) return std::nullopt;
  const auto parsed_mode = read_mode(*mode);
  if (!parsed_mode) return std::nullopt;
  AccessSettings settings{*parsed_mode, {}};
  if (allowed_paths == nullptr) return settings;
  auto paths = read_allowed_paths(*allowed_paths);
  if (!paths) return std::nullopt;
  settings.allowed_paths = std::move(*paths);
  return settings;
}

std::optional<AccessSettings> read_record(const json& root) {
  if (root.is_array()) {
    if (root.empty() || root.size() > 2) return std::nullopt;
    return read_record(&root[0], root.size() == 2 ? &root[1] : nullptr);
  }
  if (!root.is_object()) return std::nullopt;
  const auto mode = root.find(MODE_KEY);
  const auto paths = root.find(ALLOWED_PATHS_KEY);
  auto settings = read_record(mode == root.end() ? nullptr : &*mode,
                              paths == root.end() ? nullptr : &*paths);
  const auto protect = root.find(PROTECT_JOBS_KEY);
  if (!settings || protect == root.end()) return settings;
  if (!protect->is_boolean()) return std::nullopt;
  settings->protect_folders_from_jobs = protect->get<bool>();
  return settings;
}

struct Target {
  std::string path;
  bool exists = false;
};

// The canonical path, or the canonical parent of a path through which
// nothing can be reached (a file about to be created). Only the direct parent
// is tried, so nothing inside a missing folder ever resolves.
std::optional<Target> resolve_target(const Resolution& resolved) {
  if (resolved.state == Resolution::State::existing) return Target{resolved.target, true};
  if (resolved.state == Resolution::State::absent && resolved.parent) {
    return Target{*resolved.parent, false};
  }
  return std::nullopt;
}

bool entry_covers(const std::string& entry, const Target& target) {
  if (!platform::is_absolute(entry)) return false;
  const platform::PathResult canonical = platform::canonical_path(entry);
  if (!canonical.ok()) return false;
  const platform::Metadata info = platform::metadata(canonical.path, true);
  if (!info.ok()) return false;
  if (info.kind == platform::FileKind::directory) {
    return is_inside(canonical.path, target.path);
  }
  return target.exists && platform::path_components(canonical.path) ==
                              platform::path_components(target.path);
}

}  // namespace

Resolution resolve(const std::string& path, const ResolvedFolder* known) {
  Resolution out;
  const auto parent = platform::parent_path(path);
  const std::string name = platform::final_name(path);
  const auto resolve_parent = [&] {
    if (!parent) return;
    if (known != nullptr && *parent == known->given) {
      out.parent = known->canonical;
      return;
    }
    const platform::PathResult canonical_parent = platform::canonical_path(*parent);
    if (canonical_parent.ok()) out.parent = canonical_parent.path;
  };
  const platform::PathResult canonical = platform::canonical_path(path);
  if (canonical.ok()) {
    out.state = Resolution::State::existing;
    out.target = canonical.path;
    // A plain last name that is no link resolves to itself: its folder is
    // the parent of the target, with no second resolution of the way there.
    // (A trailing separator would make the link test follow the link.)
    const bool plain_name = parent && !name.empty() && name != "." &&
                            !platform::is_separator(path.back());
    if (plain_name && platform::metadata(path, false).kind != platform::FileKind::link) {
      out.parent = platform::parent_path(canonical.path);
    } else {
      resolve_parent();
    }
    return out;
  }
  // Only a path through which nothing is reached may stand in for its
  // parent. Something that exists but cannot be canonicalised (a chain of
  // links too long for the system, a loop, a link to a deleted file, a step
  // without permission) would otherwise pass as its own folder and then be
  // followed wherever it points.
  const platform::FsError reach = platform::metadata(path, true).error;
  if (reach != platform::FsError::not_found && reach != platform::FsError::not_directory &&
      reach != platform::FsError::name_too_long) {
    out.state = Resolution::State::unresolvable;
    return out;
  }
  resolve_parent();
  out.state = Resolution::State::absent;
  if (parent && out.parent) {
    out.target = platform::join_path(*out.parent, name);
  } else {
    out.target = path;
  }
  return out;
}

std::optional<std::string> AccessSettings::default_path() {
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return platform::join_path(*home, SETTINGS_RELATIVE_PATH);
}

AccessSettings AccessSettings::load(const std::string& path) {
  const platform::Metadata info = platform::metadata(path, false);
  if (info.error == platform::FsError::not_found) return MISSING_FILE_SETTINGS;
  if (!info.ok() || info.kind != platform::FileKind::regular) return UNUSABLE_SETTINGS;
  if (info.size > MAX_SETTINGS_BYTES) return UNUSABLE_SETTINGS;
  // Not following a final link here too: a file swapped for a link after the
  // metadata query must not be read through. One byte more than the limit
  // tells a file that grew since.
  const platform::ReadResult file = platform::read_file(path, MAX_SETTINGS_BYTES + 1, false);
  if (!file.ok() || file.bytes.size() > MAX_SETTINGS_BYTES) return UNUSABLE_SETTINGS;
  return parse_settings(file.bytes).value_or(UNUSABLE_SETTINGS);
}

bool AccessSettings::can_access_path(const std::string& path) const {
  if (mode == AccessMode::status_only) return false;
  if (!platform::is_absolute(path)) return false;
  if (mode == AccessMode::full) return true;
  if (allowed_paths.empty()) return false;
  return can_access_resolved(path, resolve(path));
}

bool AccessSettings::can_access_resolved(const std::string& path,
                                         const Resolution& resolved) const {
  if (mode == AccessMode::status_only) return false;
  if (!platform::is_absolute(path)) return false;
  if (mode == AccessMode::full) return true;
  const auto target = resolve_target(resolved);
  if (!target) return false;
  for (const std::string& entry : allowed_paths) {
    if (entry_covers(entry, *target)) return true;
  }
  return false;
}

std::optional<AccessSettings> parse_settings(std::string_view text) {
  // The JSON library would skip a byte-order mark silently; the file must not
  // have one.
  if (text.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) return std::nullopt;
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // The library takes a NUL byte for the end of its input, which would let
  // anything after one pass unseen; no valid JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  RecordReader reader;
  // Strict: only space, tab, CR and LF may follow the value.
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return read_record(reader.take_root());
}

bool is_inside(const std::string& folder, const std::string& path) {
  if (!platform::is_absolute(folder) || !platform::is_absolute(path)) return false;
  return platform::path_within(folder, path);
}

std::optional<std::string> home_folder() {
  if (auto home = platform::get_env_text("HOME")) return home;
  return platform::get_env_text("USERPROFILE");
}

}  // namespace policy
