// The Windows path rules as pure text functions. They read nothing from the
// file system and include no system header, so every build compiles them
// and the tests check them by table on Linux as well as under Wine; the
// Windows side of the platform layer answers its path calls with them.
#ifndef PLOVIK_PLATFORM_WINDOWS_PATHS_H_
#define PLOVIK_PLATFORM_WINDOWS_PATHS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace platform::windows {

bool is_separator(char c);

// A drive letter, a colon and a separator ("C:\", "c:/"), or a UNC path
// ("\\server\share", the "\\?\" and "\\.\" forms among them).
bool is_absolute(std::string_view path);

// The length of the root: "C:\" 3, "\\?\C:\" 7, "\\?\UNC\server\share\" and
// "\\server\share\" up to the separator after the share, a lone leading
// separator 1; 0 for a relative path.
std::size_t root_length(std::string_view path);

// The non-empty components; a drive ("C:") and a UNC server and share count
// as components, so that paths on different volumes never compare equal. The
// "\\?\" and "\\?\UNC\" prefixes add none, so a final path and the path it
// was looked up by compare alike.
std::vector<std::string_view> path_components(std::string_view path);

// Whole-component containment, comparing names without regard to case as
// the file system does (simple upper-case mapping of each character).
bool path_within(std::string_view folder, std::string_view path);
bool same_name(std::string_view a, std::string_view b);

std::optional<std::string> parent_path(std::string_view path);
std::string final_name(std::string_view path);
std::string join_path(std::string_view base, std::string_view relative);
std::string replace_extension(std::string_view path, std::string_view extension);

// A request path spelled so that a comparison by name could be dodged:
// "\\?\", "\\.\" and other UNC forms (a UNC path may also hand the user's
// network credentials to another host), a colon anywhere but after a drive
// letter (alternate data streams such as "a:s" and "a::$DATA", and
// drive-relative "C:x"), a component ending in a dot or a space (the system
// strips them, so "ssh." reaches "ssh"), and device names ("NUL", "con.txt",
// "COM1", "CONIN$"), which reach a device instead of a file.
bool spelling_refused(std::string_view path);

// The extended-length form of an absolute path ("C:\a" gives "\\?\C:\a",
// "\\server\share\a" gives "\\?\UNC\server\share\a"), which the system
// takes at any length and as written: separators become "\", repeated ones
// and "." steps go, a trailing separator stays. An extended path is kept as
// it is. Nothing where the two forms could name different things, so that
// the path is used as given: a relative path, a "\\.\" device path, a
// server without a share, a ".." step, and a component that the plain form
// would read otherwise (a trailing dot or space, which it strips; a device
// name).
std::optional<std::string> extended_path(std::string_view path);

// The kind of an entry from its attributes and reparse tag: every name
// surrogate (symbolic links and junctions) is a link, whatever else it is;
// other reparse points (placeholders of synchronised folders, deduplicated
// files) are what their attributes say.
FileKind entry_kind(std::uint32_t attributes, std::uint32_t reparse_tag);

}  // namespace platform::windows

#endif  // PLOVIK_PLATFORM_WINDOWS_PATHS_H_
