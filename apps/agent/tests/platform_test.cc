#include "platform/platform.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using platform::FileKind;
using platform::FsError;
using test_support::write_file;

class PlatformTest : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return (root_ / relative).string(); }
  const test_support::TempFolder temp_{"platform"};
  const fs::path root_ = temp_.path();
};

TEST(PlatformPaths, ParentAndJoin) {
  SKIP_WITHOUT_POSIX_PATHS();
  struct ParentRow {
    std::string path;
    std::optional<std::string> parent;
  };
  const std::vector<ParentRow> parents = {
      {"/a/b", "/a"},   {"/a/b/", "/a"}, {"/a//b", "/a"}, {"/a", "/"}, {"/", std::nullopt},
      {"", std::nullopt}, {"a", "."}, {"a/b", "a"}, {"//", std::nullopt},
  };
  for (const ParentRow& row : parents) {
    EXPECT_EQ(platform::parent_path(row.path), row.parent) << "parent of " << row.path;
  }
  EXPECT_EQ(platform::join_path("/h", "x/y"), "/h/x/y");
  EXPECT_EQ(platform::join_path("/h/", "x"), "/h/x");
  EXPECT_EQ(platform::join_path("/", "x"), "/x");
}

TEST_F(PlatformTest, MetadataAndReadDoNotFollowLinksWhenAsked) {
  SKIP_WITHOUT_LINKS();
  write_file(root_ / "file", "0123456789");
  fs::create_symlink(root_ / "file", root_ / "link");

  EXPECT_EQ(platform::metadata(at("link"), false).kind, FileKind::link);
  EXPECT_EQ(platform::metadata(at("link"), true).kind, FileKind::regular);
  EXPECT_EQ(platform::metadata(at("link"), true).size, 10u);
  EXPECT_EQ(platform::metadata(at("missing"), false).error, FsError::not_found);
  EXPECT_EQ(platform::metadata(at("file/below"), false).error, FsError::not_directory);

  EXPECT_EQ(platform::read_file(at("link"), 100, false).error, FsError::other);
  EXPECT_EQ(platform::read_file(at("link"), 100, true).bytes, "0123456789");
  EXPECT_EQ(platform::read_file(at("file"), 4, false).bytes, "0123");
  EXPECT_EQ(platform::read_file(root_.string(), 100, true).error, FsError::other);
}

TEST_F(PlatformTest, ListFolderSkipsDotEntriesAndReportsKinds) {
  SKIP_WITHOUT_LINKS();
  fs::create_directory(root_ / "dir");
  write_file(root_ / "file", "");
  fs::create_directory_symlink(root_ / "dir", root_ / "link");
  const auto folder = platform::open_folder_path(root_.string(), false);
  ASSERT_TRUE(folder.ok());
  const platform::Listing listing = folder.value.list(10, false);
  ASSERT_TRUE(listing.ok());
  std::map<std::string, FileKind> kinds;
  for (const auto& entry : listing.entries) kinds[entry.name] = entry.kind;
  const std::map<std::string, FileKind> expected = {
      {"dir", FileKind::directory}, {"file", FileKind::regular}, {"link", FileKind::link}};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(folder.value.list(2, false).entries.size(), 2u);
  EXPECT_EQ(platform::open_folder_path(at("file"), false).error, FsError::not_directory);
}

TEST_F(PlatformTest, CreateFoldersMakesEveryAncestor) {
  EXPECT_EQ(platform::create_folders(at("a/b/c/")), FsError::none);
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_EQ(platform::create_folders(at("a/b")), FsError::none);
  write_file(root_ / "plain", "");
  EXPECT_NE(platform::create_folders(at("plain")), FsError::none);
}

TEST_F(PlatformTest, ReplaceFileNeverWritesThroughAPlantedLink) {
  SKIP_WITHOUT_LINKS();
  const fs::path target = root_ / "status.json";
  const fs::path temp = root_ / "status.tmp";
  const fs::path victim = root_ / "victim";
  write_file(target, "old");
  write_file(victim, "precious");
  fs::create_symlink(victim, temp);

  EXPECT_EQ(platform::replace_file(target.string(), temp.string(), "new"), FsError::none);
  EXPECT_EQ(test_support::read_file(target), "new");
  EXPECT_EQ(test_support::read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST_F(PlatformTest, ReplaceFileFailureLeavesTargetAndNoTemporary) {
  const fs::path temp = root_ / "x.tmp";
  // The target is a non-empty folder, so the rename must fail.
  fs::create_directories(root_ / "target" / "inside");
  EXPECT_NE(platform::replace_file(at("target"), temp.string(), "new"), FsError::none);
  EXPECT_TRUE(fs::is_directory(root_ / "target" / "inside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
}

TEST(PlatformPaths, ComponentsContainmentNamesAndExtensions) {
  SKIP_WITHOUT_POSIX_PATHS();
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(platform::path_components("/a//b/./c/"), (Parts{"a", "b", ".", "c"}));
  EXPECT_EQ(platform::path_components("/"), Parts{});

  struct Within {
    const char* folder;
    const char* path;
    bool expected;
  };
  const std::vector<Within> within = {
      {"/h/.ssh", "/h/.ssh", true},       {"/h/.ssh", "/h//.ssh/x/", true},
      {"/h/.ssh", "/h/.sshx", false},     {"/h/.ssh", "/h", false},
      {"/h/.aws", "/h/.aws-backup", false}, {"/", "/x", true},
      {"h/.ssh", "h/.ssh/k", true},       {"h/.ssh", "/h/.ssh/k", false},
      {"", "/x", false},
  };
  for (const Within& row : within) {
    EXPECT_EQ(platform::path_within(row.folder, row.path), row.expected)
        << row.folder << " vs " << row.path;
  }

  EXPECT_EQ(platform::final_name("/a/b/"), "b");
  EXPECT_EQ(platform::final_name("/"), "");
  EXPECT_EQ(platform::join_path("", ".config/x"), "/.config/x");

  const std::vector<std::pair<std::string, std::string>> extensions = {
      {"notes.txt", "notes.plovik-tmp-4321"},
      {"archive.tar.gz", "archive.tar.plovik-tmp-4321"},
      {"Makefile", "Makefile.plovik-tmp-4321"},
      {".profile", ".profile.plovik-tmp-4321"},
      {"/d.x/notes.txt", "/d.x/notes.plovik-tmp-4321"},
  };
  for (const auto& [name, expected] : extensions) {
    EXPECT_EQ(platform::replace_extension(name, "plovik-tmp-4321"), expected) << name;
  }
}

TEST_F(PlatformTest, EveryPathCallRefusesANul) {
  write_file(root_ / "a", "a");
  const std::string with_nul = at("a") + std::string("\0/ignored", 9);
  EXPECT_EQ(platform::metadata(with_nul, false).error, FsError::invalid);
  EXPECT_EQ(platform::canonical_path(with_nul).error, FsError::invalid);
  EXPECT_EQ(platform::read_file(with_nul, 10, true).error, FsError::invalid);
  EXPECT_EQ(platform::open_folder_path(root_.string() + std::string("\0", 1), true).error,
            FsError::invalid);
  EXPECT_EQ(platform::create_folders(with_nul), FsError::invalid);
  EXPECT_EQ(platform::remove_file(with_nul), FsError::invalid);
  EXPECT_EQ(platform::replace_file(with_nul, at("t"), "x"), FsError::invalid);
  const auto folder = platform::open_folder_path(root_.string(), false);
  ASSERT_TRUE(folder.ok());
  const std::string name("a\0b", 3);
  EXPECT_EQ(folder.value.entry_metadata(name, false).error, FsError::invalid);
  EXPECT_EQ(folder.value.open_for_reading(name).error, FsError::invalid);
  EXPECT_EQ(folder.value.create_new(name, false).error, FsError::invalid);
  EXPECT_EQ(folder.value.make_folder(name), FsError::invalid);
  EXPECT_EQ(folder.value.remove_file(name), FsError::invalid);
  EXPECT_TRUE(fs::exists(root_ / "a"));
}

TEST_F(PlatformTest, FoldersOpenWithoutLinksAndActOnNames) {
  SKIP_WITHOUT_LINKS();
  fs::create_directories(root_ / "real" / "sub");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  EXPECT_TRUE(platform::open_folder_path(at("real/sub"), false).ok());
  EXPECT_TRUE(platform::open_folder_path(at("link/sub"), true).ok());
  EXPECT_FALSE(platform::open_folder_path(at("link/sub"), false).ok());
  EXPECT_FALSE(platform::open_folder_path(at("real/sub/.."), false).ok());

  const auto real = platform::open_folder_path(at("real"), false);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real.value.final_path().path, at("real"));
  EXPECT_FALSE(real.value.open_folder("..").ok());
  EXPECT_FALSE(platform::open_folder_path(root_.string(), false).value.open_folder("link").ok());

  // Create-new is exclusive, also against a dangling link.
  fs::create_symlink(root_ / "nowhere", root_ / "real" / "dangling");
  EXPECT_EQ(real.value.create_new("dangling", false).error, FsError::exists);
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  auto created = real.value.create_new("new", true);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created.value.write_all("content"), FsError::none);
  EXPECT_EQ(created.value.sync(), FsError::none);
  EXPECT_EQ(created.value.close(), FsError::none);
  EXPECT_EQ(fs::status(root_ / "real" / "new").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(real.value.create_new("new", false).error, FsError::exists);

  // Renaming without replacing refuses a taken name; with replacing it does
  // not follow a link at the destination.
  write_file(root_ / "real" / "other", "other");
  EXPECT_EQ(platform::rename_entry(real.value, "new", real.value, "other", false),
            FsError::exists);
  EXPECT_EQ(test_support::read_file(root_ / "real" / "other"), "other");
  EXPECT_EQ(platform::rename_entry(real.value, "new", real.value, "dangling", true),
            FsError::none);
  EXPECT_EQ(test_support::read_file(root_ / "real" / "dangling"), "content");
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_EQ(real.value.remove_file("dangling"), FsError::none);
  EXPECT_EQ(real.value.remove_empty_folder("sub"), FsError::none);
  EXPECT_FALSE(fs::exists(root_ / "real" / "sub"));
}

// A link is never opened for reading, even one to a regular file; a FIFO is
// opened without waiting for a writer.
TEST_F(PlatformTest, OpenForReadingNeverFollowsALink) {
  SKIP_WITHOUT_LINKS();
  write_file(root_ / "file", "content");
  fs::create_symlink(root_ / "file", root_ / "link");
  const auto folder = platform::open_folder_path(root_.string(), false);
  ASSERT_TRUE(folder.ok());
  const auto file = folder.value.open_for_reading("file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value.read(100).bytes, "content");
  EXPECT_FALSE(folder.value.open_for_reading("link").ok());
}

TEST_F(PlatformTest, IdentitiesTellObjectsNotNames) {
  fs::create_directories(root_ / "a" / "b");
  write_file(root_ / "a" / "b" / "f", "f");
  fs::create_hard_link(root_ / "a" / "b" / "f", root_ / "hard");
  const auto identity = [&](const std::string& relative) {
    return platform::metadata(at(relative), false).identity;
  };
  EXPECT_EQ(identity("hard"), identity("a/b/f"));
  EXPECT_FALSE(identity("a") == identity("a/b"));
  // Two file systems may use the same numbers for their own objects (here
  // both roots are number 1): the file system counts too.
  const platform::Metadata proc = platform::metadata("/proc", false);
  const platform::Metadata sys = platform::metadata("/sys", false);
  if (platform::is_absolute("/proc") && proc.ok() && sys.ok()) {
    EXPECT_FALSE(proc.identity == sys.identity);
  }

  const auto way = platform::identities_along(at("a/b/f"));
  const std::size_t depth = platform::path_components(at("a/b/f")).size();
  ASSERT_EQ(way.size(), depth + 1) << "the root and every component";
  EXPECT_EQ(way.front(), platform::metadata(root_.root_path().string(), false).identity);
  EXPECT_EQ(way[depth - 1], identity("a/b"));
  EXPECT_EQ(way.back(), identity("a/b/f"));
  // Ends at a missing name, and at a link (not followed).
  EXPECT_EQ(platform::identities_along(at("a/missing/x")).size(), depth - 1);
  if (!test_support::can_make_links()) return;
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  EXPECT_FALSE(identity("link") == identity("a")) << "a link is an object of its own";
  EXPECT_EQ(platform::identities_along(at("link/b")).size(), depth - 1);
}

TEST_F(PlatformTest, CanonicalLocationFollowsLinksPastWhatExists) {
  SKIP_WITHOUT_POSIX_PATHS();
  fs::create_directories(root_ / "real" / "sub");
  fs::create_directory_symlink(root_ / "real", root_ / "absolute");
  fs::create_directory_symlink("real/sub", root_ / "relative");
  fs::create_directory_symlink(root_ / "gone" / "deeper", root_ / "dangling");
  fs::create_directory_symlink("loop", root_ / "loop");
  struct Row {
    const char* name;
    std::string path;
    std::optional<std::string> expected;  // nothing: fails
  };
  const std::vector<Row> rows = {
      {"an existing folder", at("real/sub"), at("real/sub")},
      {"missing names appended", at("real/new/names"), at("real/new/names")},
      {"through an absolute link", at("absolute/sub/x"), at("real/sub/x")},
      {"through a relative link", at("relative/x"), at("real/sub/x")},
      {"a dangling link is followed", at("dangling/x"), at("gone/deeper/x")},
      {"current-folder steps", at("./real/./sub"), at("real/sub")},
      {"a loop", at("loop/x"), std::nullopt},
      {"a relative path", "real/sub", std::nullopt},
  };
  for (const Row& row : rows) {
    const platform::PathResult got = platform::canonical_location(row.path);
    EXPECT_EQ(got.ok() ? std::optional(got.path) : std::nullopt, row.expected) << row.name;
  }
}

TEST_F(PlatformTest, AFolderOpenRefusesTheFoldersItIsTold) {
  fs::create_directories(root_ / "a" / "b" / "c");
  const platform::FileIdentity b = platform::metadata(at("a/b"), false).identity;
  const std::vector<platform::FileIdentity> refused = {b};
  EXPECT_EQ(platform::open_folder_path(at("a/b/c"), false, refused).error, FsError::refused);
  EXPECT_EQ(platform::open_folder_path(at("a/b"), false, refused).error, FsError::refused);
  EXPECT_EQ(platform::open_folder_path(at("a/b"), true, refused).error, FsError::refused);
  EXPECT_TRUE(platform::open_folder_path(at("a"), false, refused).ok());
}

TEST_F(PlatformTest, ExchangeSwapsTwoNamesAtomically) {
  SKIP_WITHOUT_POSIX_PATHS();
  write_file(root_ / "file", "content");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  const auto folder = platform::open_folder_path(root_.string(), false);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(platform::exchange_entries(folder.value, "file", folder.value, "dangling"),
            FsError::none);
  EXPECT_EQ(test_support::read_file(root_ / "dangling"), "content");
  EXPECT_TRUE(fs::is_symlink(root_ / "file"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_EQ(platform::exchange_entries(folder.value, "file", folder.value, "missing"),
            FsError::not_found);
}

}  // namespace
