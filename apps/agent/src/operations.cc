#include "operations.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission.h"
#include "listing.h"
#include "platform/platform.h"
#include "policy.h"
#include "processes.h"
#include "protocol.h"
#include "text.h"

namespace operations {
namespace {

using nlohmann::json;
using policy::AccessMode;
using policy::AccessSettings;
using protocol::Result;
using admission::Admitted;
using admission::Checked;
using admission::data_string;
using admission::Home;
using admission::path_arg;
using admission::refused;

constexpr std::size_t REQUEST_ID_BYTES = 36;
constexpr std::size_t COMMAND_LIMIT = 4096;
constexpr std::size_t QUERY_LIMIT = 128;
constexpr std::size_t TEXT_LIMIT = 65536;
constexpr std::size_t LIST_LIMIT = 200;
constexpr int SEARCH_DEPTH = 4;
constexpr std::size_t SEARCH_ENTRIES = 200;
constexpr std::size_t SEARCH_MATCHES = 100;
constexpr std::string_view TEMPORARY_PREFIX = "plovik-tmp-";

// The dispatcher.
constexpr std::string_view INVALID_REQUEST_ID = "invalid request id";
constexpr std::string_view HOME_UNAVAILABLE = "home unavailable";
constexpr std::string_view UNKNOWN_OPERATION = "unknown operation";
constexpr std::string_view CHANGES_NEED_FULL_ACCESS =
    "file modifications require Full Access in local settings";
constexpr std::string_view SHELL_NEEDS_FULL_ACCESS =
    "shell requires Full Access in local Plovik settings";
// Process arguments.
constexpr std::string_view EMPTY_COMMAND = "empty command";
constexpr std::string_view NO_WORKING_DIRECTORY = "working directory does not exist";
// File operations.
constexpr std::string_view CANNOT_OPEN_DIRECTORY = "could not open directory";
constexpr std::string_view CANNOT_READ_DIRECTORY = "could not read directory";
constexpr std::string_view NO_SUCH_FILE = "file does not exist or access denied";
constexpr std::string_view NOT_REGULAR = "not a regular file";
constexpr std::string_view OVER_TEXT_LIMIT = "file exceeds 64 KiB text limit";
constexpr std::string_view CANNOT_OPEN_FILE = "cannot open file";
constexpr std::string_view CANNOT_READ_FILE = "cannot read file";
constexpr std::string_view FILE_TOO_LARGE = "file too large";
constexpr std::string_view ONLY_UTF8 = "only UTF-8 text is supported";
constexpr std::string_view NOT_ACCESSIBLE = "path not accessible";
constexpr std::string_view CANNOT_CREATE_DIRECTORY = "could not create directory";
constexpr std::string_view DESTINATION_EXISTS = "destination already exists";
constexpr std::string_view CANNOT_MOVE = "could not move path";
constexpr std::string_view CANNOT_INSPECT = "cannot inspect path";
constexpr std::string_view MUST_BE_EMPTY = "directory must be empty";
constexpr std::string_view CANNOT_DELETE = "cannot delete file";
// Write and edit.
constexpr std::string_view CONTENT_TOO_LARGE = "content exceeds 64 KiB";
constexpr std::string_view NO_PARENT = "missing parent directory";
constexpr std::string_view PARENT_MISSING = "parent directory missing";
constexpr std::string_view TARGET_NOT_REGULAR = "target must be a regular file";
constexpr std::string_view TEMPORARY_OCCUPIED = "temporary path occupied";
constexpr std::string_view CANNOT_CREATE_TEMPORARY = "cannot create temporary file";
constexpr std::string_view CANNOT_WRITE = "cannot write file";
constexpr std::string_view CANNOT_SYNC = "cannot sync file";
constexpr std::string_view CANNOT_RENAME = "cannot rename temporary file";
constexpr std::string_view EMPTY_FIND_TEXT = "find text cannot be empty";
constexpr std::string_view CANNOT_READ_UTF8 = "cannot read UTF-8 file";
constexpr std::string_view EDIT_OVER_LIMIT = "file exceeds 64 KiB";
constexpr std::string_view NOT_ONE_SPAN = "edit requires exactly one matching span";
// Search.
constexpr std::string_view INVALID_QUERY = "invalid search query";

// A folder held open and the name acted on inside it.
struct Place {
  platform::Folder folder;
  std::string name;
};

std::string shown(const std::string& path) { return text::to_valid_utf8(path); }

const json* member(const json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  const auto it = request.find(key);
  return it == request.end() ? nullptr : &*it;
}

std::string string_member(const json& request, const char* key) {
  const json* value = member(request, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool is_valid_request_id(std::string_view id) {
  if (id.size() != REQUEST_ID_BYTES) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == '-';
  });
}

// ---------------------------------------------------------------------------
// Process arguments

struct ShellArgs {
  std::string command;
  std::string cwd;
};

Checked<ShellArgs> shell_args(const json& request, const std::string& home) {
  const Checked<std::string> command = data_string(request, "command", COMMAND_LIMIT);
  if (!command.ok()) return refused<ShellArgs>(command.error);
  if (text::trim_unicode_whitespace(command.value).empty()) {
    return refused<ShellArgs>(EMPTY_COMMAND);
  }
  std::string cwd = home;
  if (member(request, "cwd") != nullptr) {
    Checked<std::string> given = path_arg(request, "cwd", home);
    if (!given.ok()) return refused<ShellArgs>(given.error);
    cwd = std::move(given.value);
  }
  const platform::Metadata info = platform::metadata(cwd, true);
  if (!info.ok() || info.kind != platform::FileKind::directory) {
    return refused<ShellArgs>(NO_WORKING_DIRECTORY);
  }
  return {ShellArgs{command.value, std::move(cwd)}, {}};
}

// ---------------------------------------------------------------------------
// Places: what admission resolved, opened without following any link.

// Every folder on the way is checked as it is opened: one that is a
// protected folder (renamed or mounted there since admission) fails the open
// with FsError::refused, which the operations answer with the protected
// message. The protected folders themselves are looked at again once the
// folder is open: one swapped with another folder just as the request
// began would otherwise be known by the wrong identity.
platform::Opened<platform::Folder> open_folder(const std::string& path, const Home* home) {
  if (home == nullptr) return platform::open_folder_path(path, false);
  platform::Opened<platform::Folder> opened =
      platform::open_folder_path(path, false, home->identities());
  if (opened.ok() && home->changed_since_made()) return {platform::FsError::refused, {}};
  return opened;
}

platform::Opened<Place> open_place(const std::optional<std::string>& folder,
                                   const std::string& name, const Home* home) {
  if (!folder) return {platform::FsError::not_found, {}};
  platform::Opened<platform::Folder> opened = open_folder(*folder, home);
  if (!opened.ok()) return {opened.error, {}};
  return {platform::FsError::none, Place{std::move(opened.value), name}};
}

// The canonical target itself, for the operations that follow a final link.
platform::Opened<Place> open_target(const Admitted& admitted, const Home& home) {
  if (!admitted.target) return {platform::FsError::not_found, {}};
  const auto parent = platform::parent_path(*admitted.target);
  if (!parent) return open_place(admitted.target, ".", &home);
  return open_place(parent, platform::final_name(*admitted.target), &home);
}

bool is_refused(platform::FsError error) { return error == platform::FsError::refused; }

// Why an open failed, as the operation answers it: a protected folder met on
// the way, or the operation's own message for everything else.
Result open_failure(platform::FsError error, std::string_view otherwise) {
  return Result::failure(is_refused(error) ? admission::PROTECTED : otherwise);
}

// The entry itself is a protected folder (swapped in since admission).
bool is_protected_entry(const Home& home, const platform::Metadata& entry) {
  return entry.ok() && home.is_protected(entry.identity);
}

// The open file is the regular file that was checked before opening it, not
// something swapped in between.
bool same_regular_file(const platform::ReadableFile& file, const platform::Metadata& checked) {
  const platform::Metadata opened = file.metadata();
  return opened.ok() && opened.kind == platform::FileKind::regular &&
         opened.identity == checked.identity;
}

// Opens the entry only once it is known to be a regular file: opening a FIFO,
// even without waiting, would release a writer blocked on it.
std::optional<platform::ReadableFile> open_regular(const Place& place) {
  const platform::Metadata info = place.folder.entry_metadata(place.name, false);
  if (!info.ok() || info.kind != platform::FileKind::regular) return std::nullopt;
  platform::Opened<platform::ReadableFile> file = place.folder.open_for_reading(place.name);
  if (!file.ok() || !same_regular_file(file.value, info)) return std::nullopt;
  return std::move(file.value);
}

// ---------------------------------------------------------------------------
// Read-only operations


Result list_dir(const Admitted& admitted, const Home& home) {
  if (!admitted.target) return Result::failure(CANNOT_OPEN_DIRECTORY);
  const platform::Opened<platform::Folder> folder =
      open_folder(*admitted.target, &home);
  if (!folder.ok()) return open_failure(folder.error, CANNOT_OPEN_DIRECTORY);
  const platform::Listing enumerated = folder.value.list(LIST_LIMIT, true);
  // A folder that may be searched but not read fails before any entry.
  if (enumerated.error == platform::FsError::denied) return Result::failure(CANNOT_OPEN_DIRECTORY);
  if (!enumerated.ok()) return Result::failure(CANNOT_READ_DIRECTORY);

  // Built member by member: an initializer list makes a temporary array for
  // each member, which more than doubles the cost of a long listing.
  std::vector<listing::Entry> entries = listing::sorted(enumerated.entries);
  json array = json::array();
  array.get_ref<json::array_t&>().reserve(entries.size());
  for (listing::Entry& entry : entries) {
    json& item = array.emplace_back(json::object());
    item.emplace("name", std::move(entry.name));
    item.emplace("size", entry.size);
    item.emplace("type", entry.type);
  }
  return Result::success(
      {{"entries", std::move(array)}, {"limit", LIST_LIMIT}, {"path", shown(admitted.path)}});
}

Result read_text(const Admitted& admitted, const Home& home) {
  const platform::Opened<Place> opened = open_target(admitted, home);
  if (!opened.ok()) return open_failure(opened.error, NO_SUCH_FILE);
  const Place* place = &opened.value;
  // The canonical target holds no link; one found here was swapped in.
  const platform::Metadata info = place->folder.entry_metadata(place->name, false);
  if (!info.ok()) return Result::failure(NO_SUCH_FILE);
  if (info.kind != platform::FileKind::regular) return Result::failure(NOT_REGULAR);
  if (info.size > TEXT_LIMIT) return Result::failure(OVER_TEXT_LIMIT);
  const platform::Opened<platform::ReadableFile> file =
      place->folder.open_for_reading(place->name);
  if (!file.ok()) return Result::failure(CANNOT_OPEN_FILE);
  if (!same_regular_file(file.value, info)) return Result::failure(NOT_REGULAR);
  // One byte over the limit tells a file that grew since the size check.
  platform::ReadResult bytes = file.value.read(TEXT_LIMIT + 1);
  if (!bytes.ok()) return Result::failure(CANNOT_READ_FILE);
  if (bytes.bytes.size() > TEXT_LIMIT) return Result::failure(FILE_TOO_LARGE);
  if (!text::is_valid_utf8(bytes.bytes)) return Result::failure(ONLY_UTF8);
  json data = {{"content", std::move(bytes.bytes)}, {"path", shown(admitted.path)}};
  return Result::success(std::move(data));
}

Result stat_path(const Admitted& admitted, const Home& home) {
  const platform::Opened<Place> place =
      open_place(admitted.folder, admitted.name, &home);
  if (!place.ok()) return open_failure(place.error, NOT_ACCESSIBLE);
  const platform::Metadata info = place.value.folder.entry_metadata(place.value.name, false);
  if (is_protected_entry(home, info)) return Result::failure(admission::PROTECTED);
  if (!info.ok()) return Result::failure(NOT_ACCESSIBLE);
  return Result::success({{"bytes", info.size},
                          {"directory", info.kind == platform::FileKind::directory},
                          {"file", info.kind == platform::FileKind::regular},
                          {"path", shown(admitted.path)},
                          {"symlink", info.kind == platform::FileKind::link}});
}

// ---------------------------------------------------------------------------
// Search

struct PendingFolder {
  std::shared_ptr<const platform::Folder> parent;  // nothing for the root
  std::string name;                                // inside parent
  std::string shown_path;                          // as the request formed it
  std::string real_path;                           // canonical
  int depth = 0;
};

Result search_names(const Admitted& admitted, const std::string& query, const Home& home) {
  if (query.empty()) return Result::failure(INVALID_QUERY);
  const std::u16string wanted = text::lower_case(query);
  json matches = json::array();
  const auto result = [&] {
    return Result::success({{"matches", std::move(matches)},
                            {"maxDepth", SEARCH_DEPTH},
                            {"root", shown(admitted.path)}});
  };
  if (!admitted.target) return result();

  std::u16string lowered;  // reused for every name
  std::vector<PendingFolder> stack;
  stack.push_back(PendingFolder{nullptr, {}, admitted.path, *admitted.target, 0});
  while (!stack.empty()) {
    PendingFolder pending = std::move(stack.back());
    stack.pop_back();
    // Each folder is opened from the one that listed it, never through a
    // link, so the walk stays on what it enumerated.
    platform::Opened<platform::Folder> opened =
        pending.parent ? pending.parent->open_folder(pending.name)
                       : open_folder(pending.real_path, &home);
    if (!opened.ok()) continue;
    // A protected folder reached under another name (a bind mount, a second
    // mount of the file system) is known by its identity, not its path.
    if (pending.parent &&
        home.is_protected(opened.value.entry_metadata(".", false).identity)) {
      continue;
    }
    auto folder = std::make_shared<const platform::Folder>(std::move(opened.value));
    const platform::Listing listing = folder->list(SEARCH_ENTRIES, false);
    if (!listing.ok()) continue;
    for (const platform::DirEntry& entry : listing.entries) {
      if (entry.kind == platform::FileKind::link) continue;
      text::lower_case(entry.name, lowered);
      const bool match = lowered.find(wanted) != std::u16string::npos;
      const bool enter =
          entry.kind == platform::FileKind::directory && pending.depth < SEARCH_DEPTH;
      if (!match && !enter) continue;
      std::string shown_path = platform::join_path(pending.shown_path, entry.name);
      if (match) {
        matches.push_back(shown(shown_path));
        if (matches.size() == SEARCH_MATCHES) return result();
      }
      if (!enter) continue;
      // The entry is no link, so the folder's canonical path joined with its
      // name is the entry's canonical path.
      std::string real_path = platform::join_path(pending.real_path, entry.name);
      if (home.covers(shown_path, real_path)) continue;
      stack.push_back(PendingFolder{folder, entry.name, std::move(shown_path),
                                    std::move(real_path), pending.depth + 1});
    }
  }
  return result();
}

// ---------------------------------------------------------------------------
// Write and edit

std::string temporary_name(const std::string& name) {
  return platform::replace_extension(name, std::string(TEMPORARY_PREFIX) +
                                               std::to_string(platform::process_id()));
}

// `folder` is the canonical folder that holds `name`; `path` the target as
// formed (it gives the result and tells a root).
Result write_atomic(const std::optional<std::string>& folder, const std::string& name,
                    const std::string& path, std::string_view content, const Home* home) {
  if (content.size() > TEXT_LIMIT) return Result::failure(CONTENT_TOO_LARGE);
  if (!platform::parent_path(path)) return Result::failure(NO_PARENT);
  // A trailing separator names a folder, as it does for every other
  // operation: never the file of that name.
  if (platform::is_separator(path.back())) return Result::failure(TARGET_NOT_REGULAR);
  const platform::Opened<Place> place = open_place(folder, name, home);
  if (!place.ok()) return open_failure(place.error, PARENT_MISSING);
  const platform::Folder& dir = place.value.folder;

  // Only a regular file is replaced: a FIFO, a socket or a device node stays
  // what it is (replacing /dev/null would take it from every other program).
  const platform::Metadata existing = dir.entry_metadata(name, false);
  if (existing.ok() && existing.kind != platform::FileKind::regular) {
    return Result::failure(TARGET_NOT_REGULAR);
  }
  const std::string temporary = temporary_name(name);
  if (dir.entry_metadata(temporary, true).ok()) return Result::failure(TEMPORARY_OCCUPIED);

  // Created new and exclusively: a name that appeared meanwhile belongs to
  // someone else and is left alone.
  platform::Opened<platform::NewFile> created = dir.create_new(temporary, existing.ok());
  if (!created.ok()) return Result::failure(CANNOT_CREATE_TEMPORARY);
  platform::NewFile& file = created.value;
  const auto abandon = [&](std::string_view message) {
    file.close();
    dir.remove_file(temporary);
    return Result::failure(message);
  };
  // A replaced file keeps who may read it: a private file stays private.
  if (existing.ok() && file.take_rights_of(dir, name, existing) != platform::FsError::none) {
    return abandon(CANNOT_WRITE);
  }
  if (file.write_all(content) != platform::FsError::none) return abandon(CANNOT_WRITE);
  if (file.sync() != platform::FsError::none) return abandon(CANNOT_SYNC);
  if (platform::rename_entry(dir, temporary, dir, name, true) != platform::FsError::none) {
    return abandon(CANNOT_RENAME);
  }
  file.close();
  // The rename itself survives a power cut only once the folder is flushed.
  dir.sync();
  return Result::success({{"bytesWritten", content.size()}, {"path", shown(path)}});
}

// Occurrences counted from the start, each scan resuming after the previous
// match, so overlapping ones count once.
std::size_t count_occurrences(std::string_view text, std::string_view find,
                              std::size_t& first) {
  std::size_t count = 0;
  std::size_t at = text.find(find);
  first = at;
  while (at != std::string_view::npos && count < 2) {
    ++count;
    at = text.find(find, at + find.size());
  }
  return count;
}

Result apply_edit(const Admitted& admitted, const std::string& old_text,
                  const std::string& new_text, const Home& home) {
  if (old_text.empty()) return Result::failure(EMPTY_FIND_TEXT);
  std::string current;
  {
    // Closed again before the file is replaced: Windows replaces no file
    // that is open.
    const platform::Opened<Place> place = open_target(admitted, home);
    if (!place.ok()) return open_failure(place.error, CANNOT_READ_UTF8);
    const std::optional<platform::ReadableFile> file = open_regular(place.value);
    if (!file) return Result::failure(CANNOT_READ_UTF8);
    // Never more than one byte over the limit, however large the file is.
    platform::ReadResult read = file->read(TEXT_LIMIT + 1);
    if (!read.ok()) return Result::failure(CANNOT_READ_UTF8);
    current = std::move(read.bytes);
  }
  if (current.size() > TEXT_LIMIT) {
    return Result::failure(text::is_valid_utf8_prefix(current) ? EDIT_OVER_LIMIT
                                                               : CANNOT_READ_UTF8);
  }
  if (!text::is_valid_utf8(current)) return Result::failure(CANNOT_READ_UTF8);
  std::size_t first = 0;
  if (count_occurrences(current, old_text, first) != 1) return Result::failure(NOT_ONE_SPAN);
  std::string edited = current.substr(0, first);
  edited += new_text;
  edited += std::string_view(current).substr(first + old_text.size());
  const Result written =
      write_atomic(admitted.folder, admitted.name, admitted.path, edited, &home);
  if (!written.ok()) return written;
  return Result::success({{"path", shown(admitted.path)}, {"replacements", 1}});
}

// ---------------------------------------------------------------------------
// Changes

Result make_directory(const Admitted& admitted, const Home& home) {
  const platform::Opened<Place> place =
      open_place(admitted.folder, admitted.name, &home);
  if (!place.ok()) return open_failure(place.error, CANNOT_CREATE_DIRECTORY);
  if (place.value.folder.make_folder(place.value.name) != platform::FsError::none) {
    return Result::failure(CANNOT_CREATE_DIRECTORY);
  }
  return Result::success({{"created", shown(admitted.path)}});
}

Result delete_path(const Admitted& admitted, const Home& home) {
  const platform::Opened<Place> opened =
      open_place(admitted.folder, admitted.name, &home);
  if (!opened.ok()) return open_failure(opened.error, CANNOT_INSPECT);
  const Place* place = &opened.value;
  const platform::Metadata info = place->folder.entry_metadata(place->name, false);
  if (is_protected_entry(home, info)) return Result::failure(admission::PROTECTED);
  if (!info.ok()) return Result::failure(CANNOT_INSPECT);
  if (info.kind == platform::FileKind::directory) {
    if (place->folder.remove_empty_folder(place->name) != platform::FsError::none) {
      return Result::failure(MUST_BE_EMPTY);
    }
  } else if (place->folder.remove_file(place->name) != platform::FsError::none) {
    return Result::failure(CANNOT_DELETE);
  }
  return Result::success({{"deleted", shown(admitted.path)}, {"nonRecursive", true}});
}

// A dangling link at the destination counts as absent and is replaced, but
// only that very link: the names are swapped atomically and the link, now
// under the source name, is removed only if it is still the one seen;
// anything else that appeared there is swapped back untouched.
Result replace_dangling_link(const Place& from, const Place& to,
                             const platform::Metadata& link) {
  if (platform::exchange_entries(from.folder, from.name, to.folder, to.name) !=
      platform::FsError::none) {
    return Result::failure(CANNOT_MOVE);
  }
  const platform::Metadata landed = from.folder.entry_metadata(from.name, false);
  if (landed.ok() && landed.kind == platform::FileKind::link &&
      landed.identity == link.identity) {
    // Had it gone meanwhile, the move has still happened.
    from.folder.remove_file(from.name);
    return Result::success({});
  }
  platform::exchange_entries(from.folder, from.name, to.folder, to.name);
  return Result::failure(DESTINATION_EXISTS);
}

// The identity of the folder a place holds open; none when it did not open.
platform::FileIdentity folder_identity(const platform::Opened<Place>& place) {
  if (!place.ok()) return {};
  return place.value.folder.entry_metadata(".", false).identity;
}

Result move_path(const AccessSettings& settings, const Home& home, const Admitted& source,
                 const json& request) {
  // Neither end may carry a protected folder out of its place or plant one
  // (the settings folder included) where it belongs: judged by text, and by
  // the identities of the folders as opened and of the entry moved.
  const platform::Opened<Place> from = open_place(source.folder, source.name, &home);
  if (is_refused(from.error) || admission::moves_protected(home, source, folder_identity(from)) ||
      (from.ok() &&
       is_protected_entry(home, from.value.folder.entry_metadata(from.value.name, false)))) {
    return Result::failure(admission::PROTECTED);
  }
  const Checked<std::string> formed = path_arg(request, "destination", home.given());
  if (!formed.ok()) return Result::failure(formed.error);
  const Checked<Admitted> destination = admission::allowed(settings, home, formed.value);
  if (!destination.ok()) return Result::failure(destination.error);
  const platform::Opened<Place> to =
      open_place(destination.value.folder, destination.value.name, &home);
  if (is_refused(to.error) ||
      admission::moves_protected(home, destination.value, folder_identity(to))) {
    return Result::failure(admission::PROTECTED);
  }

  if (!to.ok()) return Result::failure(CANNOT_MOVE);
  const Place& target_place = to.value;
  // The entry itself first, then whether it leads anywhere: a link seen
  // before the test is known to lead nowhere, whatever is swapped in later.
  const platform::Metadata seen = target_place.folder.entry_metadata(target_place.name, false);
  if (target_place.folder.entry_metadata(target_place.name, true).ok()) {
    return Result::failure(DESTINATION_EXISTS);
  }
  if (!from.ok()) return Result::failure(CANNOT_MOVE);
  const Place& source_place = from.value;
  if (seen.ok() && seen.kind == platform::FileKind::link) {
    const Result replaced = replace_dangling_link(source_place, target_place, seen);
    if (!replaced.ok()) return replaced;
  } else {
    // Anything that appears meanwhile makes the rename refuse instead of
    // overwriting it.
    const platform::FsError renamed = platform::rename_entry(
        source_place.folder, source_place.name, target_place.folder, target_place.name, false);
    if (renamed == platform::FsError::exists) return Result::failure(DESTINATION_EXISTS);
    if (renamed != platform::FsError::none) return Result::failure(CANNOT_MOVE);
  }
  // A protected folder renamed into the source's place between the check
  // and the rename has been moved: it goes back where it was.
  if (is_protected_entry(home,
                         target_place.folder.entry_metadata(target_place.name, false))) {
    platform::rename_entry(target_place.folder, target_place.name, source_place.folder,
                           source_place.name, false);
    return Result::failure(admission::PROTECTED);
  }
  return Result::success({{"from", shown(source.path)}, {"to", shown(formed.value)}});
}

// ---------------------------------------------------------------------------
// The file operations

Result operate_fs(const AccessSettings& settings, const Home& home, std::string_view operation,
                  const json& request) {
  const Checked<std::string> path = path_arg(request, "path", home.given());
  if (!path.ok()) return Result::failure(path.error);
  const Checked<Admitted> checked = admission::allowed(settings, home, path.value);
  if (!checked.ok()) return Result::failure(checked.error);
  const Admitted& admitted = checked.value;

  if (operation == "list") return list_dir(admitted, home);
  if (operation == "read") return read_text(admitted, home);
  if (operation == "stat") return stat_path(admitted, home);
  if (operation == "search") {
    const Checked<std::string> query = data_string(request, "query", QUERY_LIMIT);
    if (!query.ok()) return Result::failure(query.error);
    return search_names(admitted, query.value, home);
  }
  if (operation == "write") {
    const Checked<std::string> content = data_string(request, "content", TEXT_LIMIT);
    if (!content.ok()) return Result::failure(content.error);
    return write_atomic(admitted.folder, admitted.name, admitted.path, content.value, &home);
  }
  if (operation == "edit") {
    const Checked<std::string> old_text = data_string(request, "old", TEXT_LIMIT);
    if (!old_text.ok()) return Result::failure(old_text.error);
    const Checked<std::string> new_text = data_string(request, "new", TEXT_LIMIT);
    if (!new_text.ok()) return Result::failure(new_text.error);
    return apply_edit(admitted, old_text.value, new_text.value, home);
  }
  if (operation == "mkdir") return make_directory(admitted, home);
  if (operation == "move") return move_path(settings, home, admitted, request);
  if (operation == "delete") return delete_path(admitted, home);
  return Result::failure(UNKNOWN_OPERATION);
}

// ---------------------------------------------------------------------------
// The dispatcher

enum class Route { file_read, file_change, process };

struct Operation {
  std::string_view name;
  Route route;
};

constexpr std::array<Operation, 14> OPERATIONS = {{
    {"list", Route::file_read},
    {"read", Route::file_read},
    {"stat", Route::file_read},
    {"search", Route::file_read},
    {"write", Route::file_change},
    {"edit", Route::file_change},
    {"mkdir", Route::file_change},
    {"move", Route::file_change},
    {"delete", Route::file_change},
    {"exec", Route::process},
    {"process_start", Route::process},
    {"process_list", Route::process},
    {"process_read", Route::process},
    {"process_stop", Route::process},
}};

const Operation* find_operation(std::string_view name) {
  const auto it = std::find_if(OPERATIONS.begin(), OPERATIONS.end(),
                               [&](const Operation& op) { return op.name == name; });
  return it == OPERATIONS.end() ? nullptr : &*it;
}

bool is_demo(const json& request) {
  const json* demo = member(request, "demo");
  return demo != nullptr && demo->is_boolean() && demo->get<bool>();
}

bool changes_allowed(const AccessSettings& settings) { return settings.mode == AccessMode::full; }

bool shell_allowed(const AccessSettings& settings) { return settings.mode == AccessMode::full; }

// Without a settings location there is no home folder either: every request
// is then refused whatever the settings would say.
AccessSettings current_settings() {
  const auto settings_path = AccessSettings::default_path();
  return settings_path ? AccessSettings::load(*settings_path)
                       : AccessSettings{AccessMode::status_only, {}};
}

std::string_view mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::full: return "full";
    case AccessMode::restricted: return "restricted";
    case AccessMode::status_only: break;
  }
  return "status_only";
}

boost::asio::awaitable<Result> run_process(const AccessSettings& settings,
                                           const std::string& home, std::string_view operation,
                                           const json& request, const std::string& id,
                                           RequestContext& context) {
  if (is_demo(request) || !shell_allowed(settings)) {
    co_return Result::failure(SHELL_NEEDS_FULL_ACCESS);
  }
  if (operation == "process_list") co_return processes::list();
  if (operation == "process_read") co_return processes::read(request);
  if (operation == "process_stop") co_return processes::stop(request);
  Checked<ShellArgs> args = shell_args(request, home);
  if (!args.ok()) co_return Result::failure(args.error);
  const bool wait = operation == "exec";
  std::optional<std::vector<std::string>> protect;
  if (settings.protect_folders_from_jobs) protect = admission::protected_folders(home);
  co_return co_await processes::start(id, std::move(args.value.command),
                                      std::move(args.value.cwd), wait, context.slot,
                                      context.jobs, context.pool, std::move(protect));
}

Result run_file_operation(const AccessSettings& settings, const std::string& home,
                          const Operation& operation, const json& request) {
  if (operation.route == Route::file_change && !changes_allowed(settings)) {
    return Result::failure(CHANGES_NEED_FULL_ACCESS);
  }
  // The path is admitted once, first thing in the operation: a second
  // admission by the same rules in the same request would only repeat it.
  // The home folder is resolved once for the whole request.
  return operate_fs(settings, Home(home), operation.name, request);
}

}  // namespace

boost::asio::awaitable<nlohmann::json> handle(const nlohmann::json& request,
                                              RequestContext& context) {
  const std::string id = protocol::request_id(request);
  if (!is_valid_request_id(id)) {
    co_return protocol::reply(id, Result::failure(INVALID_REQUEST_ID));
  }
  const AccessSettings settings = current_settings();
  const auto home = policy::home_folder();
  if (!home) co_return protocol::reply(id, Result::failure(HOME_UNAVAILABLE));

  const Operation* operation = find_operation(string_member(request, "mode"));
  if (operation == nullptr) co_return protocol::reply(id, Result::failure(UNKNOWN_OPERATION));
  if (operation->route == Route::process) {
    const Result result =
        co_await run_process(settings, *home, operation->name, request, id, context);
    co_return protocol::reply(id, result);
  }
  co_return protocol::reply(id, run_file_operation(settings, *home, *operation, request));
}

protocol::Result access_settings() {
  const AccessSettings settings = current_settings();
  const auto home = policy::home_folder();
  json protected_folders = json::array();
  if (home) {
    const Home resolved(*home);
    for (const std::string& folder : resolved.protected_folders()) {
      protected_folders.push_back(shown(folder));
    }
  }
  json allowed_paths = json::array();
  for (const std::string& path : settings.allowed_paths) allowed_paths.push_back(shown(path));
  return Result::success({{"allowedPaths", std::move(allowed_paths)},
                          {"fileChangesAllowed", changes_allowed(settings)},
                          {"mode", mode_name(settings.mode)},
                          {"protectFoldersFromJobs", settings.protect_folders_from_jobs},
                          {"protectedFolders", std::move(protected_folders)},
                          {"shellAllowed", shell_allowed(settings)}});
}

protocol::Result write_atomic(const std::string& path, std::string_view content) {
  const auto parent = platform::parent_path(path);
  std::optional<std::string> folder;
  if (parent) {
    const platform::PathResult canonical = platform::canonical_path(*parent);
    if (canonical.ok()) folder = canonical.path;
  }
  return write_atomic(folder, platform::final_name(path), path, content, nullptr);
}

}  // namespace operations
