// Windows implementation of the platform layer's file calls. Paths are UTF-8
// at the interface and UTF-16 to the system. Folders are handles, and every
// action on a name inside one goes through ntdll with that handle as the
// root, so what admission checked is what is acted on. Links (name-surrogate
// reparse points: symbolic links and junctions) are opened as themselves and
// never followed where the interface says so.
#include "platform/platform.h"
#include "platform/security_win32.h"
#include "platform/win32_common.h"
#include "platform/windows_paths.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {
namespace {

using win32::Handle;
using win32::to_utf8;
using win32::to_wide;

#ifndef FILE_OPEN_REPARSE_POINT
#define FILE_OPEN_REPARSE_POINT 0x00200000
#endif
#ifndef FILE_OPEN_FOR_BACKUP_INTENT
#define FILE_OPEN_FOR_BACKUP_INTENT 0x00004000
#endif

// The file information classes of NtSetInformationFile used here.
constexpr int RENAME_INFORMATION = 10;
constexpr int DISPOSITION_INFORMATION = 13;

// Attributes a replacing file takes over from the file it replaces, beside
// its DACL and owner (carry_security).
constexpr DWORD CARRIED_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t LISTING_BUFFER_BYTES = 64 * 1024;
constexpr DWORD READ_CHUNK = 1 << 20;

FsError error_from_win32(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return FsError::none;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return FsError::not_found;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return FsError::denied;
    case ERROR_DIRECTORY:
      return FsError::not_directory;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FsError::exists;
    case ERROR_FILENAME_EXCED_RANGE:
      return FsError::name_too_long;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return FsError::invalid;
    default:
      return FsError::other;
  }
}

FsError last_error() { return error_from_win32(::GetLastError()); }

FsError error_from_status(NTSTATUS status) {
  if (NT_SUCCESS(status)) return FsError::none;
  return error_from_win32(::RtlNtStatusToDosError(status));
}

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
HANDLE as_handle(const OwnedHandle& handle) { return as_handle(handle.get()); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

void close_handle(std::intptr_t& handle) {
  if (handle != -1 && handle != 0) ::CloseHandle(as_handle(handle));
  handle = -1;
}

// A path for the calls that take one: its extended-length form, which
// reaches paths of any length, where that names what the plain form names.
std::optional<std::wstring> system_path(std::string_view path) {
  const std::optional<std::string> extended = windows::extended_path(path);
  return to_wide(extended ? std::string_view(*extended) : path);
}

// A name for the relative calls: one component that stays in its folder.
// ntdll itself takes "a\b", and the system would strip a trailing dot or
// space, so those are refused here.
bool is_valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) return false;
  return name.back() != '.' && name.back() != ' ';
}

struct EntryInfo {
  FsError error = FsError::none;
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  std::uint64_t size = 0;
  bool is_disk_file = true;
  FileIdentity identity{};
};

// The volume's serial number and the file's id on it: the 128-bit id where
// the file system gives one, the 64-bit index otherwise.
FileIdentity identity_of(HANDLE handle) {
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    std::uint64_t halves[2] = {};
    static_assert(sizeof halves == sizeof id.FileId);
    std::memcpy(halves, &id.FileId, sizeof halves);
    return FileIdentity{{id.VolumeSerialNumber, halves[0], halves[1]}};
  }
  BY_HANDLE_FILE_INFORMATION basic{};
  if (!::GetFileInformationByHandle(handle, &basic)) return FileIdentity{};
  return FileIdentity{{basic.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) |
                           basic.nFileIndexLow,
                       0}};
}

EntryInfo query_handle(HANDLE handle) {
  EntryInfo out;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    // Some file systems know no reparse tags; the plain attributes serve.
    BY_HANDLE_FILE_INFORMATION basic{};
    if (!::GetFileInformationByHandle(handle, &basic)) return EntryInfo{last_error()};
    tag.FileAttributes = basic.dwFileAttributes;
  }
  out.attributes = tag.FileAttributes;
  out.reparse_tag = tag.ReparseTag;
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
      standard.EndOfFile.QuadPart > 0) {
    out.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  }
  out.is_disk_file = ::GetFileType(handle) == FILE_TYPE_DISK;
  if (out.is_disk_file) out.identity = identity_of(handle);
  return out;
}

FileKind kind_of(const EntryInfo& info) {
  if (!info.is_disk_file) return FileKind::other;
  return windows::entry_kind(info.attributes, info.reparse_tag);
}

Metadata metadata_of(const EntryInfo& info) {
  if (info.error != FsError::none) return Metadata{info.error};
  Metadata out;
  out.kind = kind_of(info);
  out.size = out.kind == FileKind::regular ? info.size : 0;
  out.permissions = info.attributes & CARRIED_ATTRIBUTES;
  out.identity = info.identity;
  return out;
}

// Opens `name` relative to the folder handle `root` (or, for an empty name,
// reopens nothing: callers handle "." themselves).
NTSTATUS open_relative(HANDLE root, const std::wstring& name, ACCESS_MASK access,
                       ULONG disposition, ULONG options, Handle& out) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                     FILE_ATTRIBUTE_NORMAL, SHARE_ALL, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT,
                     nullptr, 0);
  if (NT_SUCCESS(status)) out = Handle(handle);
  return status;
}

// Text of a name for the relative calls; nothing when it is not one name.
std::optional<std::wstring> relative_name(std::string_view name) {
  if (!is_valid_name(name)) return std::nullopt;
  return to_wide(name);
}

// A second handle to the same folder or file, with its own access.
Handle duplicate(HANDLE handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

// Folder access, from the most to the least: listing, creating and flushing
// need the first; a folder that may only be passed through still serves as a
// place to act from.
constexpr ACCESS_MASK FOLDER_ACCESS[] = {
    FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
        FILE_READ_ATTRIBUTES,
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
    FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
};

// Opens a folder below `root` without following a link: a link or a file of
// that name fails the open.
Opened<Handle> open_folder_below(HANDLE root, const std::wstring& name) {
  NTSTATUS status = 0;
  for (const ACCESS_MASK access : FOLDER_ACCESS) {
    Handle folder;
    status = open_relative(root, name, access, FILE_OPEN,
                           FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, folder);
    if (NT_SUCCESS(status)) {
      const EntryInfo info = query_handle(folder.get());
      if (info.error != FsError::none) return {info.error, {}};
      if (kind_of(info) != FileKind::directory) return {FsError::other, {}};
      return {FsError::none, std::move(folder)};
    }
    if (error_from_status(status) != FsError::denied) break;
  }
  return {error_from_status(status), {}};
}

// A path's handle opened by the system's path rules, following links.
Handle open_by_path(const std::wstring& path, DWORD access, DWORD flags) {
  return Handle(::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                              flags | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

PathResult final_path_of(HANDLE handle) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetFinalPathNameByHandleW(handle, out.data(),
                                                   static_cast<DWORD>(out.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) return PathResult{last_error(), {}};
    if (size < out.size()) {
      out.resize(size);
      break;
    }
    out.resize(size);
  }
  const auto text = to_utf8(out);
  if (!text) return PathResult{FsError::other, {}};
  return PathResult{FsError::none, *text};
}

bool write_all(HANDLE handle, std::string_view content) {
  while (!content.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(content.size(), READ_CHUNK));
    DWORD written = 0;
    if (!::WriteFile(handle, content.data(), wanted, &written, nullptr)) return false;
    content.remove_prefix(written);
  }
  return true;
}

// Reads from the current position until the end or max_bytes.
ReadResult read_up_to(HANDLE handle, std::uint64_t max_bytes, std::uint64_t expected) {
  ReadResult out;
  out.bytes.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(max_bytes, std::max<std::uint64_t>(expected + 1, 16384))));
  std::size_t filled = 0;
  while (filled < max_bytes) {
    if (filled == out.bytes.size()) {
      out.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, filled * 2)));
    }
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(out.bytes.size() - filled, READ_CHUNK));
    DWORD got = 0;
    if (!::ReadFile(handle, out.bytes.data() + filled, wanted, &got, nullptr)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return ReadResult{last_error(), {}};
    }
    if (got == 0) break;
    filled += got;
  }
  out.bytes.resize(filled);
  return out;
}

FsError set_disposition_delete(HANDLE handle) {
  struct {
    BOOLEAN delete_file;
  } disposition{TRUE};
  IO_STATUS_BLOCK io{};
  return error_from_status(::NtSetInformationFile(
      handle, &io, &disposition, sizeof disposition,
      static_cast<FILE_INFORMATION_CLASS>(DISPOSITION_INFORMATION)));
}

// Removes an entry opened as itself; `want_folder` says which kind may go.
FsError remove_entry(HANDLE root, std::string_view name, bool want_folder) {
  const auto wide = relative_name(name);
  if (!wide) return FsError::invalid;
  Handle entry;
  const NTSTATUS status = open_relative(root, *wide, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN,
                                        FILE_OPEN_REPARSE_POINT, entry);
  if (!NT_SUCCESS(status)) return error_from_status(status);
  const EntryInfo info = query_handle(entry.get());
  if (info.error != FsError::none) return info.error;
  const FileKind kind = kind_of(info);
  if (want_folder && kind != FileKind::directory) return FsError::not_directory;
  if (!want_folder && kind == FileKind::directory) return FsError::other;
  return set_disposition_delete(entry.get());
}

}  // namespace

void OwnedHandle::reset() noexcept { close_handle(value_); }

// ---------------------------------------------------------------------------
// Security descriptors

namespace win32 {

const SecurityCalls& system_security_calls() {
  static const SecurityCalls calls{
      [](HANDLE handle, SECURITY_INFORMATION what) -> std::optional<std::vector<unsigned char>> {
        std::vector<unsigned char> descriptor(512);
        for (;;) {
          DWORD needed = 0;
          if (::GetKernelObjectSecurity(handle, what, descriptor.data(),
                                        static_cast<DWORD>(descriptor.size()), &needed)) {
            return descriptor;
          }
          if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= descriptor.size()) {
            return std::nullopt;
          }
          descriptor.resize(needed);
        }
      },
      [](HANDLE handle, SECURITY_INFORMATION what, const std::vector<unsigned char>& descriptor) {
        return ::SetKernelObjectSecurity(
                   handle, what, const_cast<unsigned char*>(descriptor.data())) != FALSE;
      },
      [](HANDLE handle) {
        return Handle(::ReOpenFile(handle, WRITE_OWNER, SHARE_ALL, 0));
      },
  };
  return calls;
}

namespace {

bool same_owner(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  PSID first = nullptr;
  PSID second = nullptr;
  BOOL defaulted = FALSE;
  auto* a_descriptor = const_cast<unsigned char*>(a.data());
  auto* b_descriptor = const_cast<unsigned char*>(b.data());
  if (!::GetSecurityDescriptorOwner(a_descriptor, &first, &defaulted) ||
      !::GetSecurityDescriptorOwner(b_descriptor, &second, &defaulted)) {
    return false;
  }
  return first != nullptr && second != nullptr && ::EqualSid(first, second);
}

}  // namespace

FsError carry_security(HANDLE from, HANDLE to, const SecurityCalls& calls) {
  constexpr SECURITY_INFORMATION OWNER_AND_GROUP =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
  const auto source = calls.read(from, OWNER_AND_GROUP | DACL_SECURITY_INFORMATION);
  if (!source) return FsError::denied;
  // Copied as it is, its protection from inheritance included: a file with
  // rights of its own keeps them instead of taking its folder's.
  if (!calls.write(to, DACL_SECURITY_INFORMATION, *source)) return FsError::denied;
  const auto current = calls.read(to, OWNER_SECURITY_INFORMATION);
  if (current && same_owner(*source, *current)) return FsError::none;
  // Making another account the owner takes a privilege the agent seldom
  // has; without it the file stays its creator's, with the DACL kept.
  const Handle owner_handle = calls.reopen_for_owner(to);
  if (owner_handle.valid()) calls.write(owner_handle.get(), OWNER_AND_GROUP, *source);
  return FsError::none;
}

}  // namespace win32

// ---------------------------------------------------------------------------
// Paths: the Windows rules.

bool is_absolute(const std::string& path) { return windows::is_absolute(path); }
bool is_separator(char c) { return windows::is_separator(c); }
std::vector<std::string_view> path_components(std::string_view path) {
  return windows::path_components(path);
}
bool path_within(std::string_view folder, std::string_view path) {
  return windows::path_within(folder, path);
}
bool spelling_refused(std::string_view path) { return windows::spelling_refused(path); }
std::optional<std::string> parent_path(const std::string& path) {
  return windows::parent_path(path);
}
std::string final_name(const std::string& path) { return windows::final_name(path); }
std::string join_path(const std::string& base, std::string_view relative) {
  return windows::join_path(base, relative);
}
std::string replace_extension(const std::string& path, std::string_view extension) {
  return windows::replace_extension(path, extension);
}

// ---------------------------------------------------------------------------
// By path

Metadata metadata(const std::string& path, bool follow_final_link) {
  const auto wide = system_path(path);
  if (!wide || wide->empty()) return Metadata{wide ? FsError::not_found : FsError::invalid};
  const Handle handle = open_by_path(*wide, FILE_READ_ATTRIBUTES,
                                     follow_final_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle.valid()) return Metadata{last_error()};
  return metadata_of(query_handle(handle.get()));
}

PathResult canonical_path(const std::string& path) {
  const auto wide = system_path(path);
  if (!wide || wide->empty()) return PathResult{wide ? FsError::not_found : FsError::invalid, {}};
  const Handle handle = open_by_path(*wide, FILE_READ_ATTRIBUTES, 0);
  if (!handle.valid()) return PathResult{last_error(), {}};
  return final_path_of(handle.get());
}

// Links are followed only where they exist: a dangling link ends the
// resolution at the folder that holds it, with the rest as written.
PathResult canonical_location(const std::string& path) {
  if (!windows::is_absolute(path)) return PathResult{FsError::invalid, {}};
  PathResult whole = canonical_path(path);
  if (whole.ok()) return whole;
  if (whole.error != FsError::not_found && whole.error != FsError::not_directory) return whole;
  const std::optional<std::string> parent = windows::parent_path(path);
  const std::string name = windows::final_name(path);
  if (!parent || name.empty()) return whole;
  PathResult above = canonical_location(*parent);
  if (!above.ok()) return above;
  if (name != ".") above.path = windows::join_path(above.path, name);
  return above;
}

// The root stands for each component that names the root itself (a drive, a
// server and its share) as well as for itself, so that the identity at
// position i is the folder holding component i, as on a single-rooted system.
std::vector<FileIdentity> identities_along(const std::string& path) {
  std::vector<FileIdentity> out;
  if (!windows::is_absolute(path)) return out;
  const std::size_t root_length = windows::root_length(path);
  const std::string_view root_text = std::string_view(path).substr(0, root_length);
  const auto root = system_path(std::string(root_text));
  if (!root) return out;
  Handle current = open_by_path(*root, FOLDER_ACCESS[2], 0);
  if (!current.valid()) return out;
  const FileIdentity root_identity = query_handle(current.get()).identity;
  out.assign(windows::path_components(root_text).size() + 1, root_identity);
  const std::vector<std::string_view> parts =
      windows::path_components(std::string_view(path).substr(root_length));
  for (const std::string_view part : parts) {
    const auto name = relative_name(part);
    if (!name || part == "..") break;
    Opened<Handle> folder = open_folder_below(current.get(), *name);
    if (folder.ok()) {
      out.push_back(query_handle(folder.value.get()).identity);
      current = std::move(folder.value);
      continue;
    }
    // Not a folder (or a link): its attributes only, never its content; the
    // way ends there.
    Handle entry;
    if (NT_SUCCESS(open_relative(current.get(), *name, FILE_READ_ATTRIBUTES, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT, entry))) {
      const EntryInfo info = query_handle(entry.get());
      if (info.error == FsError::none) out.push_back(info.identity);
    }
    break;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Handles

Metadata ReadableFile::metadata() const { return metadata_of(query_handle(as_handle(handle_))); }

ReadResult ReadableFile::read(std::uint64_t max_bytes) const {
  const EntryInfo info = query_handle(as_handle(handle_));
  if (info.error != FsError::none) return ReadResult{info.error, {}};
  if (kind_of(info) != FileKind::regular) return ReadResult{FsError::other, {}};
  return read_up_to(as_handle(handle_), max_bytes, info.size);
}

FsError NewFile::write_all(std::string_view content) const {
  return platform::write_all(as_handle(handle_), content) ? FsError::none : last_error();
}

FsError NewFile::sync() const {
  return ::FlushFileBuffers(as_handle(handle_)) ? FsError::none : last_error();
}

FsError NewFile::take_rights_of(const Folder& folder, std::string_view name,
                                const Metadata& replaced) const {
  const auto wide = relative_name(name);
  if (!wide) return FsError::invalid;
  // The replaced file itself, not what a link there would lead to.
  Handle source;
  const NTSTATUS opened = open_relative(as_handle(folder.handle_), *wide, READ_CONTROL,
                                        FILE_OPEN, FILE_OPEN_REPARSE_POINT, source);
  if (!NT_SUCCESS(opened)) return error_from_status(opened);
  const FsError carried = win32::carry_security(source.get(), as_handle(handle_),
                                                win32::system_security_calls());
  if (carried != FsError::none) return carried;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(as_handle(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return last_error();
  }
  basic.FileAttributes = (replaced.permissions & CARRIED_ATTRIBUTES) |
                         (basic.FileAttributes & ~CARRIED_ATTRIBUTES);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(as_handle(handle_), FileBasicInfo, &basic, sizeof basic)) {
    return last_error();
  }
  return FsError::none;
}

FsError NewFile::close() {
  if (handle_.get() == -1) return FsError::none;
  const bool closed = ::CloseHandle(as_handle(handle_.release())) != FALSE;
  return closed ? FsError::none : last_error();
}

PathResult Folder::final_path() const { return final_path_of(as_handle(handle_)); }

Metadata Folder::entry_metadata(std::string_view name, bool follow_final_link) const {
  if (name == ".") return metadata_of(query_handle(as_handle(handle_)));
  const auto wide = relative_name(name);
  if (!wide) return Metadata{FsError::invalid};
  Handle entry;
  const NTSTATUS status =
      open_relative(as_handle(handle_), *wide, FILE_READ_ATTRIBUTES, FILE_OPEN,
                    follow_final_link ? 0 : FILE_OPEN_REPARSE_POINT, entry);
  if (!NT_SUCCESS(status)) return Metadata{error_from_status(status)};
  return metadata_of(query_handle(entry.get()));
}

Opened<Folder> Folder::open_folder(std::string_view name) const {
  if (name == ".") {
    Handle copy = duplicate(as_handle(handle_));
    if (!copy.valid()) return {last_error(), {}};
    return {FsError::none, Folder(as_value(copy.release()))};
  }
  const auto wide = relative_name(name);
  if (!wide) return {FsError::invalid, {}};
  Opened<Handle> opened = open_folder_below(as_handle(handle_), *wide);
  if (!opened.ok()) return {opened.error, {}};
  return {FsError::none, Folder(as_value(opened.value.release()))};
}

Opened<ReadableFile> Folder::open_for_reading(std::string_view name) const {
  if (name == ".") {
    Handle copy = duplicate(as_handle(handle_));
    if (!copy.valid()) return {last_error(), {}};
    return {FsError::none, ReadableFile(as_value(copy.release()))};
  }
  const auto wide = relative_name(name);
  if (!wide) return {FsError::invalid, {}};
  Handle file;
  const NTSTATUS status =
      open_relative(as_handle(handle_), *wide, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN,
                    FILE_OPEN_REPARSE_POINT, file);
  if (!NT_SUCCESS(status)) return {error_from_status(status), {}};
  const EntryInfo info = query_handle(file.get());
  if (info.error != FsError::none) return {info.error, {}};
  if (kind_of(info) == FileKind::link) return {FsError::other, {}};
  return {FsError::none, ReadableFile(as_value(file.release()))};
}

Listing Folder::list(std::size_t max_entries, bool) const {
  // A handle of its own, so that the enumeration's position is this call's.
  Handle folder(::ReOpenFile(as_handle(handle_), FILE_LIST_DIRECTORY | SYNCHRONIZE, SHARE_ALL,
                             FILE_FLAG_BACKUP_SEMANTICS));
  if (!folder.valid()) folder = duplicate(as_handle(handle_));
  if (!folder.valid()) return Listing{last_error(), {}};
  // The enumeration data carries each entry's kind, size and reparse tag:
  // nothing is looked up again and no link is followed.
  std::vector<unsigned char> buffer(LISTING_BUFFER_BYTES);
  Listing out;
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  while (out.entries.size() < max_entries) {
    if (!::GetFileInformationByHandleEx(folder.get(), info_class, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) break;
      return Listing{last_error(), {}};
    }
    info_class = FileIdBothDirectoryInfo;
    std::size_t offset = 0;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      const std::wstring_view wide(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (wide != L"." && wide != L".." && out.entries.size() < max_entries) {
        // A name that is not valid UTF-16 keeps its valid part and a
        // replacement character: it is shown, never acted on by that text.
        std::string name = to_utf8(wide, false).value_or(std::string());
        const DWORD tag =
            (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? entry->EaSize : 0;
        const FileKind kind = windows::entry_kind(entry->FileAttributes, tag);
        const std::uint64_t size =
            kind == FileKind::regular && entry->EndOfFile.QuadPart > 0
                ? static_cast<std::uint64_t>(entry->EndOfFile.QuadPart)
                : 0;
        out.entries.push_back(DirEntry{std::move(name), kind, size});
      }
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
  return out;
}

Opened<NewFile> Folder::create_new(std::string_view name, bool replacing) const {
  const auto wide = relative_name(name);
  if (!wide) return {FsError::invalid, {}};
  Handle file;
  // Shared for deletion: the caller renames the file over its target while
  // it still holds it open. A file that will replace another may read and
  // set its DACL, which its creator, as its owner, may always do.
  const ACCESS_MASK access =
      FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES |
      (replacing ? READ_CONTROL | WRITE_DAC : 0);
  const NTSTATUS status =
      open_relative(as_handle(handle_), *wide, access, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, file);
  if (!NT_SUCCESS(status)) return {error_from_status(status), {}};
  return {FsError::none, NewFile(as_value(file.release()))};
}

FsError Folder::make_folder(std::string_view name) const {
  if (name == ".") return FsError::exists;
  const auto wide = relative_name(name);
  if (!wide) return FsError::invalid;
  Handle folder;
  return error_from_status(open_relative(as_handle(handle_), *wide, FILE_LIST_DIRECTORY,
                                         FILE_CREATE, FILE_DIRECTORY_FILE, folder));
}

FsError Folder::remove_empty_folder(std::string_view name) const {
  return remove_entry(as_handle(handle_), name, true);
}

FsError Folder::remove_file(std::string_view name) const {
  return remove_entry(as_handle(handle_), name, false);
}

FsError Folder::sync() const {
  return ::FlushFileBuffers(as_handle(handle_)) ? FsError::none : last_error();
}

Opened<Folder> open_folder_path(const std::string& path, bool follow_links,
                                const std::vector<FileIdentity>& refused) {
  const auto wide = system_path(path);
  if (!wide) return {FsError::invalid, {}};
  if (wide->empty()) return {FsError::not_found, {}};
  const auto is_refused = [&](HANDLE handle) {
    if (refused.empty()) return false;
    const EntryInfo info = query_handle(handle);
    // A folder that cannot be looked at is not known to be allowed.
    if (info.error != FsError::none) return true;
    return std::find(refused.begin(), refused.end(), info.identity) != refused.end();
  };
  if (follow_links) {
    Handle folder = open_by_path(*wide, FOLDER_ACCESS[0], 0);
    if (!folder.valid()) folder = open_by_path(*wide, FOLDER_ACCESS[1], 0);
    if (!folder.valid()) return {last_error(), {}};
    const EntryInfo info = query_handle(folder.get());
    if (info.error != FsError::none) return {info.error, {}};
    if (kind_of(info) != FileKind::directory) return {FsError::not_directory, {}};
    if (is_refused(folder.get())) return {FsError::refused, {}};
    return {FsError::none, Folder(as_value(folder.release()))};
  }
  // The root by path, then one component at a time relative to the folder
  // before it, never following a link: the folder reached is the one at
  // exactly this path now, whatever was there a moment ago.
  if (!windows::is_absolute(path)) return {FsError::invalid, {}};
  const std::size_t root_length = windows::root_length(path);
  const auto root = system_path(path.substr(0, root_length));
  if (!root) return {FsError::invalid, {}};
  Handle current = open_by_path(*root, FOLDER_ACCESS[2], 0);
  if (!current.valid()) return {last_error(), {}};
  if (is_refused(current.get())) return {FsError::refused, {}};
  const auto parts = windows::path_components(std::string_view(path).substr(root_length));
  for (const std::string_view part : parts) {
    if (part == ".") continue;
    if (part == "..") return {FsError::invalid, {}};
    const auto name = relative_name(part);
    if (!name) return {FsError::invalid, {}};
    Opened<Handle> next = open_folder_below(current.get(), *name);
    if (!next.ok()) return {next.error, {}};
    if (is_refused(next.value.get())) return {FsError::refused, {}};
    current = std::move(next.value);
  }
  if (parts.empty()) {
    Handle folder = open_by_path(*root, FOLDER_ACCESS[1], 0);
    if (folder.valid()) current = std::move(folder);
  }
  return {FsError::none, Folder(as_value(current.release()))};
}

FsError rename_entry(const Folder& from, std::string_view from_name, const Folder& to,
                     std::string_view to_name, bool replace) {
  const auto source = relative_name(from_name);
  const auto target = relative_name(to_name);
  if (!source || !target) return FsError::invalid;
  Handle entry;
  const NTSTATUS opened = open_relative(as_handle(from.handle_), *source, DELETE, FILE_OPEN,
                                        FILE_OPEN_REPARSE_POINT, entry);
  if (!NT_SUCCESS(opened)) return error_from_status(opened);
  // The new name is relative to the destination folder's handle; without
  // replacing, the file system refuses a taken name in the same step.
  const std::size_t name_bytes = target->size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = as_handle(to.handle_);
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target->data(), name_bytes);
  IO_STATUS_BLOCK io{};
  return error_from_status(::NtSetInformationFile(
      entry.get(), &io, info, static_cast<ULONG>(buffer.size()),
      static_cast<FILE_INFORMATION_CLASS>(RENAME_INFORMATION)));
}

// The file system offers no atomic swap of two names.
FsError exchange_entries(const Folder&, std::string_view, const Folder&, std::string_view) {
  return FsError::invalid;
}

// ---------------------------------------------------------------------------
// Files by path

ReadResult read_file(const std::string& path, std::uint64_t max_bytes, bool follow_final_link) {
  const auto wide = system_path(path);
  if (!wide || wide->empty()) return ReadResult{wide ? FsError::not_found : FsError::invalid, {}};
  const Handle file = open_by_path(*wide, GENERIC_READ,
                                   follow_final_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file.valid()) return ReadResult{last_error(), {}};
  const EntryInfo info = query_handle(file.get());
  if (info.error != FsError::none) return ReadResult{info.error, {}};
  if (kind_of(info) != FileKind::regular) return ReadResult{FsError::other, {}};
  return read_up_to(file.get(), max_bytes, info.size);
}

FsError create_folders(const std::string& path) {
  const auto wide = system_path(path);
  if (!wide) return FsError::invalid;
  std::string folder = path;
  while (folder.size() > windows::root_length(folder) && windows::is_separator(folder.back())) {
    folder.pop_back();
  }
  if (folder.empty()) return FsError::not_found;
  const auto made = [](const std::string& text) {
    return ::CreateDirectoryW(system_path(text).value_or(std::wstring()).c_str(), nullptr) != FALSE;
  };
  const auto is_folder = [](const std::string& text) {
    const Metadata existing = metadata(text, true);
    return existing.ok() && existing.kind == FileKind::directory;
  };
  if (made(folder)) return FsError::none;
  DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
    if (is_folder(folder)) return FsError::none;
    return error == ERROR_ALREADY_EXISTS ? FsError::exists : FsError::denied;
  }
  if (error != ERROR_PATH_NOT_FOUND) return error_from_win32(error);
  const std::optional<std::string> parent = windows::parent_path(folder);
  if (!parent) return FsError::not_found;
  const FsError parent_error = create_folders(*parent);
  if (parent_error != FsError::none) return parent_error;
  if (made(folder)) return FsError::none;
  error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS && is_folder(folder)) return FsError::none;
  return error_from_win32(error);
}

FsError remove_file(const std::string& path) {
  const auto wide = system_path(path);
  if (!wide) return FsError::invalid;
  return ::DeleteFileW(wide->c_str()) ? FsError::none : last_error();
}

FsError replace_file(const std::string& target, const std::string& temp_path,
                     std::string_view content) {
  const auto target_wide = system_path(target);
  const auto temp_wide = system_path(temp_path);
  if (!target_wide || !temp_wide) return FsError::invalid;
  // A stale temporary file (or a link planted in its place) is removed, and
  // CREATE_NEW then refuses anything that reappears under that name.
  if (!::DeleteFileW(temp_wide->c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return last_error();
  }
  Handle file(::CreateFileW(temp_wide->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return last_error();
  const auto fail = [&]() {
    const FsError error = last_error();
    file.reset();
    ::DeleteFileW(temp_wide->c_str());
    return error == FsError::none ? FsError::other : error;
  };
  if (!write_all(file.get(), content)) return fail();
  if (!::FlushFileBuffers(file.get())) return fail();
  if (!file.reset()) return fail();
  if (!::MoveFileExW(temp_wide->c_str(), target_wide->c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail();
  }
  return FsError::none;
}

}  // namespace platform
