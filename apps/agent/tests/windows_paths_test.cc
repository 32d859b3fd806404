// The Windows path rules are pure text, so their tables run on every build.
#include "platform/windows_paths.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace windows = platform::windows;
using platform::FileKind;

TEST(WindowsPaths, Absoluteness) {
  struct Row {
    std::string path;
    bool absolute;
  };
  const std::vector<Row> rows = {
      {"C:\\Users\\a", true}, {"c:/Users/a", true},     {"C:\\", true},
      {"\\\\server\\share\\x", true}, {"\\\\?\\C:\\x", true}, {"C:", false},
      {"C:x", false},         {"\\Users", false},       {"/Users", false},
      {"a\\b", false},        {"", false},              {"1:\\x", false},
  };
  for (const Row& row : rows) EXPECT_EQ(windows::is_absolute(row.path), row.absolute) << row.path;
}

TEST(WindowsPaths, ParentFinalNameAndJoin) {
  struct Row {
    std::string path;
    std::optional<std::string> parent;
    std::string name;
  };
  const std::vector<Row> rows = {
      {"C:\\a\\b", "C:\\a", "b"},
      {"C:/a/b/", "C:/a", "b"},
      {"C:\\a", "C:\\", "a"},
      {"C:\\", std::nullopt, ""},
      {"\\\\server\\share\\a", "\\\\server\\share\\", "a"},
      {"\\\\server\\share\\", std::nullopt, ""},
      {"\\\\?\\C:\\a\\b", "\\\\?\\C:\\a", "b"},
      {"\\\\?\\C:\\", std::nullopt, ""},
      {"a", ".", "a"},
      {"a\\\\b", "a", "b"},
      {"", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows::parent_path(row.path), row.parent) << "parent of " << row.path;
    EXPECT_EQ(windows::final_name(row.path), row.name) << "name of " << row.path;
  }
  // Both separators are accepted; one is added only where none ends the base.
  EXPECT_EQ(windows::join_path("C:\\h", ".config/plovik/x.json"), "C:\\h\\.config/plovik/x.json");
  EXPECT_EQ(windows::join_path("C:\\h\\", "x"), "C:\\h\\x");
  EXPECT_EQ(windows::join_path("C:/h/", "x"), "C:/h/x");
  EXPECT_EQ(windows::replace_extension("C:\\h\\status.json", "tmp-7"), "C:\\h\\status.tmp-7");
  EXPECT_EQ(windows::replace_extension("C:\\h.d\\.bashrc", ".tmp"), "C:\\h.d\\.bashrc.tmp");
}

TEST(WindowsPaths, ContainmentIgnoresCaseAndTheExtendedPrefix) {
  struct Row {
    std::string folder;
    std::string path;
    bool within;
  };
  const std::vector<Row> rows = {
      {"C:\\Users\\a\\.ssh", "C:\\Users\\a\\.SSH\\id", true},
      {"C:\\Users\\a\\.aws", "c:/users/A/.AWS", true},
      {"C:\\Users\\a\\.ssh", "\\\\?\\C:\\Users\\a\\.ssh\\id", true},
      {"\\\\?\\C:\\Users\\a", "C:\\Users\\a\\x", true},
      {"C:\\Users\\a\\data", "C:\\Users\\a\\database", false},
      {"C:\\Users\\a", "D:\\Users\\a", false},
      {"\\\\srv\\share", "\\\\?\\UNC\\srv\\share\\x", true},
      {"C:\\x\\\xC3\x84", "C:\\X\\\xC3\xA4\\y", true},  // non-ASCII letters fold too
      {"C:\\x\\\xC3\x84", "C:\\x\\\xC4", false},  // a lone byte 0xC4 is not U+00C4
      {"C:\\x\\\xC4", "C:\\x\\\xC3\x84", false},
      {"C:\\Users\\a", "\\\\.\\C:\\Users\\a\\x", true},  // the device form of a drive
      {"\\\\srv\\share", "\\\\?\\unc\\SRV\\share\\x", true},  // "UNC" in any case
      {"C:\\a", "a", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows::path_within(row.folder, row.path), row.within)
        << row.folder << " holds " << row.path;
  }
}

// Spellings that would reach a name other than the one compared, or another
// host or device, are refused; ordinary names that look alike are not.
TEST(WindowsPaths, SpellingsThatDodgeTheComparisonAreRefused) {
  struct Row {
    std::string path;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"C:\\Users\\a\\notes.txt", false},
      {"~/.ssh/id", false},
      {"docs/a.b.c", false},
      {"C:\\Users\\a\\.ssh:hidden", true},        // alternate data stream
      {"C:\\Users\\a\\.ssh::$DATA", true},
      {"notes.txt:alt", true},
      {"C:notes.txt", true},                      // drive-relative
      {"~/.ssh./id", true},                       // trailing dot
      {"~/.ssh /id", true},                       // trailing space
      {"docs/file.", true},
      {"NUL", true},                              // device names, any case,
      {"docs/con", true},                         // with or without extension
      {"docs/Com1.txt", true},
      {"docs/LPT9", true},
      {"docs/COM\xC2\xB9", true},
      {"docs/conin$", true},
      {"docs/aux .txt", true},
      {"docs/console", false},
      {"docs/com10", false},
      {"docs/COM0", false},                       // no device has the number 0
      {"docs/lpt0", false},
      {"docs/nullish", false},
      {"\\\\?\\C:\\Users\\a", true},              // prefixes and UNC
      {"\\\\.\\PhysicalDrive0", true},
      {"\\\\server\\share\\x", true},
      {"//server/share/x", true},
      {"/\\server\\share", true},
      {".", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows::spelling_refused(row.path), row.refused) << row.path;
  }
}

// The form handed to the system, which reaches a path of any length. Where
// the plain form would read the text otherwise, the text stays as it is.
TEST(WindowsPaths, ExtendedLengthForm) {
  struct Row {
    std::string path;
    std::optional<std::string> extended;
  };
  const std::vector<Row> rows = {
      {"C:\\Users\\a\\notes.txt", "\\\\?\\C:\\Users\\a\\notes.txt"},
      {"c:/Users//a/./docs/", "\\\\?\\c:\\Users\\a\\docs\\"},
      {"C:\\", "\\\\?\\C:\\"},
      {"C:\\a\\.", "\\\\?\\C:\\a"},
      {"\\\\srv\\share\\dir\\f", "\\\\?\\UNC\\srv\\share\\dir\\f"},
      {"//srv/share", "\\\\?\\UNC\\srv\\share\\"},
      {"\\\\?\\C:\\a/b", "\\\\?\\C:\\a/b"},  // already extended: as it is
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\.\\C:\\a", std::nullopt},  // a device path
      {"\\\\srv", std::nullopt},           // a server without a share
      {"C:\\a\\..\\b", std::nullopt},
      {"C:\\a\\b.", std::nullopt},  // the plain form strips the dot
      {"C:\\a \\b", std::nullopt},
      {"C:\\a\\nul.txt", std::nullopt},
      {"a\\b", std::nullopt},
      {"\\a", std::nullopt},
      {"C:a", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(windows::extended_path(row.path), row.extended) << row.path;
  // Beyond the 260 characters that a plain path may have.
  std::string deep = "C:\\h";
  for (int i = 0; i < 40; ++i) deep += "\\folder" + std::to_string(i);
  EXPECT_EQ(windows::extended_path(deep), "\\\\?\\" + deep) << deep.size();
}

// Wine cannot make links, so the link test is a function of what the
// enumeration and the handle queries report, checked here by table.
TEST(WindowsPaths, EntryKindFromAttributesAndReparseTag) {
  constexpr std::uint32_t DIRECTORY = 0x10;
  constexpr std::uint32_t DEVICE = 0x40;
  constexpr std::uint32_t REPARSE = 0x400;
  constexpr std::uint32_t NORMAL = 0x80;
  constexpr std::uint32_t SYMLINK = 0xA000000C;
  constexpr std::uint32_t MOUNT_POINT = 0xA0000003;  // junctions
  constexpr std::uint32_t CLOUD = 0x9000001A;        // synchronised placeholder
  constexpr std::uint32_t DEDUP = 0x80000013;
  struct Row {
    std::uint32_t attributes;
    std::uint32_t tag;
    FileKind kind;
  };
  const std::vector<Row> rows = {
      {NORMAL, 0, FileKind::regular},
      {DIRECTORY, 0, FileKind::directory},
      {REPARSE | NORMAL, SYMLINK, FileKind::link},
      {REPARSE | DIRECTORY, SYMLINK, FileKind::link},
      {REPARSE | DIRECTORY, MOUNT_POINT, FileKind::link},
      {REPARSE | DIRECTORY, CLOUD, FileKind::directory},
      {REPARSE | NORMAL, DEDUP, FileKind::regular},
      {NORMAL, SYMLINK, FileKind::regular},  // a tag without the attribute means nothing
      {DEVICE, 0, FileKind::other},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(windows::entry_kind(row.attributes, row.tag), row.kind)
        << std::hex << row.attributes << " " << row.tag;
  }
}

}  // namespace
