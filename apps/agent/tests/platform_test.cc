#include "platform.h"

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

}  // namespace
