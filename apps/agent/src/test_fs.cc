// Shipped code, not a test: the demonstration folder. A gateway can try the
// agent on "list" and "read" requests marked "demo", served only from
// "Plovik-Test" in the home folder and never leaving it: the walk holds each
// folder open and opens the next name relative to it without following
// links, so swapping a folder for a link while requests run leads nowhere.
#include "test_fs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission.h"
#include "listing.h"
#include "platform/platform.h"
#include "policy.h"
#include "protocol.h"
#include "text.h"

namespace test_fs {
namespace {

using nlohmann::json;
using protocol::Result;

constexpr std::string_view TEST_FOLDER = "Plovik-Test";
constexpr std::size_t REQUEST_ID_BYTES = 36;
constexpr std::size_t MAX_PATH_BYTES = 240;
constexpr std::size_t MAX_ENTRIES = 100;
constexpr std::uint64_t MAX_FILE_BYTES = 16384;

constexpr std::string_view INVALID_REQUEST_ID = "invalid request id";
constexpr std::string_view DEVICE_POLICY_MISSING = "device policy missing";
constexpr std::string_view ACCESS_DISABLED = "device access is disabled in Plovik settings";
constexpr std::string_view HOME_UNAVAILABLE = "home unavailable";
constexpr std::string_view INVALID_RELATIVE_PATH = "invalid relative path";
constexpr std::string_view TEST_FOLDER_MISSING = "test folder missing";
constexpr std::string_view TEST_FOLDER_UNAVAILABLE = "test folder unavailable";
constexpr std::string_view PATH_NOT_FOUND = "path not found";
constexpr std::string_view SYMLINKS_NOT_ALLOWED = "symlinks are not allowed";
constexpr std::string_view OUTSIDE_TEST_FOLDER = "outside test folder";
constexpr std::string_view PATH_NOT_ALLOWED = "path not allowed by device access settings";
constexpr std::string_view UNSUPPORTED_OPERATION = "unsupported operation";
constexpr std::string_view NOT_A_DIRECTORY = "not a directory";
constexpr std::string_view DIRECTORY_UNREADABLE = "directory unreadable";
constexpr std::string_view FILE_UNREADABLE = "file unreadable";
constexpr std::string_view NOT_A_SMALL_TEXT_FILE = "not a small text file";
constexpr std::string_view FILE_TOO_LARGE = "file too large";
constexpr std::string_view ONLY_UTF8 = "only UTF-8 text is supported";

// A member of the wrong JSON type counts as missing.
std::optional<std::string> string_member(const json& request, const char* name) {
  if (!request.is_object()) return std::nullopt;
  const auto it = request.find(name);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The plain names of a relative path ("." and empty steps dropped), or
// nothing when the path could leave the folder it is relative to.
std::optional<std::vector<std::string>> relative_names(const std::string& path) {
  if (path.size() > MAX_PATH_BYTES) return std::nullopt;
  if (path.find('\0') != std::string::npos) return std::nullopt;
  if (platform::is_absolute(path)) return std::nullopt;
  if (!path.empty() && platform::is_separator(path.front())) return std::nullopt;
  std::vector<std::string> names;
  for (const std::string_view name : platform::path_components(path)) {
    if (name == "..") return std::nullopt;
    if (name != ".") names.emplace_back(name);
  }
  return names;
}

// The entry a request names, held open: the folder that holds it and its
// name there ("." for the test folder itself), with its canonical path.
struct Located {
  platform::Folder folder;
  std::string name;
  std::string path;
  std::string_view failure;
  bool ok() const { return failure.empty(); }
};

Located fail(std::string_view message) { return Located{{}, {}, {}, message}; }

// Opens the test folder without following a link, then each name relative to
// the folder before it, never following a link (the last step included). A
// folder swapped for a link while this runs makes the walk fail; it can never
// lead outside, because nothing is opened by a path again. A protected folder
// mounted or renamed into the test folder is known by its identity: no
// folder opened and no final entry may be one.
Located locate(const admission::Home& protection, const std::vector<std::string>& names) {
  const auto is_protected = [&](const platform::Metadata& entry) {
    return entry.ok() && protection.is_protected(entry.identity);
  };
  platform::Opened<platform::Folder> home_folder =
      platform::open_folder_path(protection.given(), true);
  if (!home_folder.ok()) return fail(TEST_FOLDER_MISSING);
  const platform::Metadata folder_info = home_folder.value.entry_metadata(TEST_FOLDER, false);
  if (!folder_info.ok()) return fail(TEST_FOLDER_MISSING);
  if (folder_info.kind != platform::FileKind::directory) return fail(TEST_FOLDER_UNAVAILABLE);
  platform::Opened<platform::Folder> current = home_folder.value.open_folder(TEST_FOLDER);
  if (!current.ok()) return fail(TEST_FOLDER_UNAVAILABLE);
  if (is_protected(current.value.entry_metadata(".", false))) return fail(admission::PROTECTED);
  const platform::PathResult root = current.value.final_path();
  if (!root.ok()) return fail(TEST_FOLDER_UNAVAILABLE);

  // Each step is a real entry of the folder before it, never a link, so the
  // names joined onto the folder's own path are the canonical path.
  std::string walked = root.path;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const platform::Metadata step = current.value.entry_metadata(name, false);
    if (!step.ok()) return fail(PATH_NOT_FOUND);
    if (step.kind == platform::FileKind::link) return fail(SYMLINKS_NOT_ALLOWED);
    if (is_protected(step)) return fail(admission::PROTECTED);
    walked = platform::join_path(walked, name);
    if (i + 1 == names.size()) {
      return Located{std::move(current.value), name, walked, {}};
    }
    platform::Opened<platform::Folder> next = current.value.open_folder(name);
    if (!next.ok()) return fail(PATH_NOT_FOUND);
    // What was opened, not what was looked at a moment before.
    if (is_protected(next.value.entry_metadata(".", false))) return fail(admission::PROTECTED);
    current = std::move(next);
  }
  if (!policy::is_inside(root.path, walked)) return fail(OUTSIDE_TEST_FOLDER);
  return Located{std::move(current.value), ".", walked, {}};
}


json read_only_data(const std::string& request_path, const char* key, json value) {
  return {{key, std::move(value)},
          {"path", request_path},
          {"readOnly", true},
          {"root", TEST_FOLDER}};
}

Result list(const Located& target, const std::string& request_path,
            const admission::Home& protection) {
  const platform::Metadata info = target.folder.entry_metadata(target.name, false);
  if (!info.ok() || info.kind != platform::FileKind::directory) {
    return Result::failure(NOT_A_DIRECTORY);
  }
  const platform::Opened<platform::Folder> folder = target.folder.open_folder(target.name);
  if (!folder.ok()) return Result::failure(DIRECTORY_UNREADABLE);
  if (protection.is_protected(folder.value.entry_metadata(".", false).identity)) {
    return Result::failure(admission::PROTECTED);
  }
  platform::Listing enumerated = folder.value.list(MAX_ENTRIES, false);
  if (!enumerated.ok()) return Result::failure(DIRECTORY_UNREADABLE);

  json array = json::array();
  for (const listing::Entry& entry : listing::sorted(enumerated.entries)) {
    array.push_back({{"name", entry.name}, {"type", entry.type}});
  }
  return Result::success(read_only_data(request_path, "entries", std::move(array)));
}

// The entry is known to be a regular file before it is opened (opening a
// FIFO, even without waiting, would release a writer blocked on it); the
// type and the size are checked again on the open file itself, so what is
// read is what was checked.
Result read(const Located& target, const std::string& request_path) {
  const platform::Metadata entry = target.folder.entry_metadata(target.name, false);
  if (!entry.ok()) return Result::failure(FILE_UNREADABLE);
  if (entry.kind == platform::FileKind::directory || entry.kind == platform::FileKind::link) {
    return Result::failure(NOT_A_SMALL_TEXT_FILE);
  }
  if (entry.kind != platform::FileKind::regular) return Result::failure(FILE_UNREADABLE);
  const platform::Opened<platform::ReadableFile> file =
      target.folder.open_for_reading(target.name);
  if (!file.ok()) return Result::failure(FILE_UNREADABLE);
  const platform::Metadata info = file.value.metadata();
  if (!info.ok() || info.kind != platform::FileKind::regular ||
      info.identity != entry.identity) {
    return Result::failure(FILE_UNREADABLE);
  }
  if (info.size > MAX_FILE_BYTES) return Result::failure(NOT_A_SMALL_TEXT_FILE);
  // One byte over the limit tells a file that grew since the size check.
  const platform::ReadResult bytes = file.value.read(MAX_FILE_BYTES + 1);
  if (!bytes.ok()) return Result::failure(FILE_UNREADABLE);
  if (bytes.bytes.size() > MAX_FILE_BYTES) return Result::failure(FILE_TOO_LARGE);
  if (!text::is_valid_utf8(bytes.bytes)) return Result::failure(ONLY_UTF8);
  return Result::success(read_only_data(request_path, "content", bytes.bytes));
}

Result run(const json& request) {
  const auto settings_path = policy::AccessSettings::default_path();
  if (!settings_path) return Result::failure(DEVICE_POLICY_MISSING);
  const policy::AccessSettings settings = policy::AccessSettings::load(*settings_path);
  if (settings.mode == policy::AccessMode::status_only) return Result::failure(ACCESS_DISABLED);

  // HOME only (no other variable), read as text like every home folder.
  const auto home = platform::get_env_text("HOME");
  if (!home) return Result::failure(HOME_UNAVAILABLE);

  const std::string request_path = string_member(request, "path").value_or(".");
  const auto names = relative_names(request_path);
  if (!names) return Result::failure(INVALID_RELATIVE_PATH);

  const admission::Home protection(*home);
  const Located target = locate(protection, *names);
  if (!target.ok()) return Result::failure(target.failure);
  if (!settings.can_access_path(target.path)) return Result::failure(PATH_NOT_ALLOWED);

  const auto mode = string_member(request, "mode");
  if (mode == "list") return list(target, request_path, protection);
  if (mode == "read") return read(target, request_path);
  return Result::failure(UNSUPPORTED_OPERATION);
}

}  // namespace

json handle(const json& request) {
  const auto id = string_member(request, "id");
  if (!id || id->size() != REQUEST_ID_BYTES) {
    return protocol::reply(protocol::request_id(request),
                           Result::failure(INVALID_REQUEST_ID));
  }
  return protocol::reply(*id, run(request));
}

}  // namespace test_fs
