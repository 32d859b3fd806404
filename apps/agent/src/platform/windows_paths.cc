// The Windows path rules; pure text, compiled on every platform.
#include "platform/windows_paths.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace platform::windows {
namespace {

constexpr std::uint32_t ATTRIBUTE_DIRECTORY = 0x10;
constexpr std::uint32_t ATTRIBUTE_DEVICE = 0x40;
constexpr std::uint32_t ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr std::uint32_t TAG_NAME_SURROGATE = 0x20000000;

// Names the system maps to a device in any folder, with or without an
// extension.
constexpr std::array<std::string_view, 6> DEVICE_NAMES = {"CON", "PRN", "AUX",
                                                          "NUL", "CONIN$", "CONOUT$"};
// COM1..COM9 and LPT1..LPT9, and the superscript digits the system also takes.
constexpr std::array<std::string_view, 2> NUMBERED_DEVICES = {"COM", "LPT"};
constexpr std::array<std::string_view, 3> SUPERSCRIPT_DIGITS = {"\xC2\xB9", "\xC2\xB2",
                                                                "\xC2\xB3"};

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_two_separators(std::string_view path) {
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// The end of `count` components starting at `from`, with the separator after
// the last one when there is one.
std::size_t after_components(std::string_view path, std::size_t from, int count) {
  std::size_t at = from;
  for (int i = 0; i < count; ++i) {
    while (at < path.size() && !is_separator(path[at])) ++at;
    if (at == path.size()) return at;
    ++at;
  }
  return at;
}

bool has_drive_root(std::string_view path, std::size_t at) {
  return path.size() >= at + 3 && is_drive_letter(path[at]) && path[at + 1] == ':' &&
         is_separator(path[at + 2]);
}

// The part of the root that names no component: "\\?\", "\\?\UNC\", "\\".
std::size_t prefix_length(std::string_view path) {
  if (!starts_with_two_separators(path)) return 0;
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
    if (path.size() >= 8 && same_name(path.substr(4, 3), "UNC") && is_separator(path[7])) {
      return 8;
    }
    return 4;
  }
  return 2;
}

bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, std::min(component.find('.'), component.size()));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const std::string_view device : DEVICE_NAMES) {
    if (same_name(base, device)) return true;
  }
  for (const std::string_view device : NUMBERED_DEVICES) {
    if (base.size() < 4 || !same_name(base.substr(0, 3), device)) continue;
    const std::string_view digit = base.substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (std::find(SUPERSCRIPT_DIGITS.begin(), SUPERSCRIPT_DIGITS.end(), digit) !=
        SUPERSCRIPT_DIGITS.end()) {
      return true;
    }
  }
  return false;
}

// One character of a name for the comparison: its simple upper case, the
// mapping the file system's own comparison uses; a byte that is not valid
// UTF-8 stands for itself (kept apart from every character).
std::int32_t next_folded(std::string_view text, std::int32_t& at) {
  UChar32 c = 0;
  const std::int32_t start = at;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at,
          static_cast<std::int32_t>(text.size()), c);
  if (c < 0) return -1 - static_cast<unsigned char>(text[static_cast<std::size_t>(start)]);
  return u_toupper(c);
}

}  // namespace

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool same_name(std::string_view a, std::string_view b) {
  std::int32_t i = 0;
  std::int32_t j = 0;
  const auto a_size = static_cast<std::int32_t>(a.size());
  const auto b_size = static_cast<std::int32_t>(b.size());
  while (i < a_size && j < b_size) {
    if (next_folded(a, i) != next_folded(b, j)) return false;
  }
  return i == a_size && j == b_size;
}

bool is_absolute(std::string_view path) {
  return has_drive_root(path, 0) || starts_with_two_separators(path);
}

std::size_t root_length(std::string_view path) {
  if (has_drive_root(path, 0)) return 3;
  const std::size_t prefix = prefix_length(path);
  if (prefix == 0) return !path.empty() && is_separator(path[0]) ? 1 : 0;
  if (prefix == 4 && has_drive_root(path, 4)) return 7;
  if (prefix == 4) return after_components(path, 4, 1);  // "\\.\device\"
  return after_components(path, prefix, 2);              // server and share
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t begin = prefix_length(path);
  while (begin < path.size()) {
    std::size_t end = begin;
    while (end < path.size() && !is_separator(path[end])) ++end;
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

bool path_within(std::string_view folder, std::string_view path) {
  if (folder.empty() || path.empty() || is_absolute(folder) != is_absolute(path)) return false;
  const auto outer = path_components(folder);
  const auto inner = path_components(path);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (!same_name(outer[i], inner[i])) return false;
  }
  return true;
}

std::optional<std::string> parent_path(std::string_view path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  if (end <= root) return std::nullopt;  // empty, or a root
  std::size_t slash = end;
  while (slash > root && !is_separator(path[slash - 1])) --slash;
  if (slash == root) {
    // A bare relative name lies in the current folder.
    return root == 0 ? std::string(".") : std::string(path.substr(0, root));
  }
  std::size_t parent_end = slash - 1;
  while (parent_end > root && is_separator(path[parent_end - 1])) --parent_end;
  return std::string(path.substr(0, std::max(parent_end, root)));
}

std::string final_name(std::string_view path) {
  const auto parts = path_components(path.substr(root_length(path)));
  return parts.empty() ? std::string() : std::string(parts.back());
}

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (out.empty() || !is_separator(out.back())) out.push_back('\\');
  out.append(relative);
  return out;
}

std::string replace_extension(std::string_view path, std::string_view extension) {
  std::size_t name_begin = path.size();
  while (name_begin > root_length(path) && !is_separator(path[name_begin - 1])) --name_begin;
  const std::string_view name = path.substr(name_begin);
  std::size_t stem_end = name.rfind('.');
  if (stem_end == std::string_view::npos || stem_end == 0 || name == "..") stem_end = name.size();
  std::string out(path.substr(0, name_begin + stem_end));
  if (!extension.empty() && extension.front() != '.') out.push_back('.');
  out.append(extension);
  return out;
}

bool spelling_refused(std::string_view path) {
  if (starts_with_two_separators(path)) return true;
  const std::size_t colon = path.find(':');
  if (colon != std::string_view::npos && !(colon == 1 && has_drive_root(path, 0))) return true;
  if (path.find(':', colon == std::string_view::npos ? path.size() : colon + 1) !=
      std::string_view::npos) {
    return true;
  }
  for (const std::string_view part : path_components(path.substr(root_length(path)))) {
    if (part == "." || part == "..") continue;
    if (part.back() == '.' || part.back() == ' ') return true;
    if (is_device_name(part)) return true;
  }
  return false;
}

std::optional<std::string> extended_path(std::string_view path) {
  if (!is_absolute(path)) return std::nullopt;
  const std::size_t prefix = prefix_length(path);
  if (prefix > 2 && path[2] == '?') return std::string(path);
  if (prefix > 2) return std::nullopt;  // "\\.\": a device path
  std::string out;
  std::string_view rest;
  if (prefix == 0) {
    out = "\\\\?\\";
    out.append(path.substr(0, 2));  // the drive
    rest = path.substr(2);
  } else {
    const std::vector<std::string_view> host = path_components(path.substr(0, root_length(path)));
    if (host.size() != 2) return std::nullopt;
    out = "\\\\?\\UNC\\";
    out.append(host[0]).append("\\").append(host[1]);
    rest = path.substr(root_length(path));
  }
  out.push_back('\\');
  const std::size_t root_end = out.size();
  for (const std::string_view part : path_components(rest)) {
    if (part == ".") continue;
    if (part == ".." || part.back() == '.' || part.back() == ' ' || is_device_name(part)) {
      return std::nullopt;
    }
    out.append(part).push_back('\\');
  }
  if (out.size() > root_end && !is_separator(path.back())) {
    out.pop_back();
  }
  return out;
}

FileKind entry_kind(std::uint32_t attributes, std::uint32_t reparse_tag) {
  if ((attributes & ATTRIBUTE_REPARSE_POINT) != 0 && (reparse_tag & TAG_NAME_SURROGATE) != 0) {
    return FileKind::link;
  }
  if ((attributes & ATTRIBUTE_DIRECTORY) != 0) return FileKind::directory;
  if ((attributes & ATTRIBUTE_DEVICE) != 0) return FileKind::other;
  return FileKind::regular;
}

}  // namespace platform::windows
