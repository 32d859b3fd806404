#include "platform/platform.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(ProtectionShield, MakesMissingFoldersPrivateAndNoticesAReplacedOne) {
  const test_support::TempFolder temp{"shield"};
  const fs::path home = temp.path();
  fs::create_directories(home / ".ssh");
  fs::permissions(home / ".ssh", fs::perms::owner_all | fs::perms::group_read);
  const std::string kept = (home / ".ssh").string();
  const std::string made = (home / "Library" / "Keychains").string();
  const auto prepared = platform::prepare_shield({kept, made}, (home / "no-token").string());
  ASSERT_TRUE(prepared.ok()) << prepared.failure;
  ASSERT_EQ(prepared.shield.folders.size(), 2u);
  EXPECT_FALSE(prepared.shield.hidden_file) << "a credential file that is not there is left out";
  struct stat info {};
  for (const fs::path& folder : {home / "Library", home / "Library" / "Keychains"}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder << ": made for the owner only";
  }
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0740u) << "an existing folder keeps its rights";
  EXPECT_TRUE(platform::shield_holds(prepared.shield));

  // Renamed away and made anew: no longer the folder noted.
  fs::rename(kept, home / ".ssh-old");
  fs::create_directory(kept);
  EXPECT_FALSE(platform::shield_holds(prepared.shield));
  fs::remove(kept);
  EXPECT_FALSE(platform::shield_holds(prepared.shield)) << "a folder gone";

  // A folder in the way that is a file: no shield.
  test_support::write_file(home / ".aws", "x");
  EXPECT_FALSE(platform::prepare_shield({(home / ".aws").string()}, std::nullopt).ok());
}

TEST(ProtectionShield, TheCredentialFileIsNamedByItsResolvedPath) {
  const test_support::TempFolder temp{"shield-token"};
  const fs::path home = temp.path();
  test_support::write_file(home / "token", "secret");
  fs::create_symlink(home / "token", home / "link");
  const auto prepared = platform::prepare_shield({}, (home / "link").string());
  ASSERT_TRUE(prepared.ok()) << prepared.failure;
  EXPECT_EQ(prepared.shield.hidden_file, fs::canonical(home / "token").string());
}

TEST(ProtectionEnvironment, TheValueIsOverwrittenWhereTheEnvironmentHoldsIt) {
  ::setenv("PLOVIK_TEST_ERASED", "credential-bytes", 1);
  const char* before = std::getenv("PLOVIK_TEST_ERASED");
  ASSERT_NE(before, nullptr);
  const std::size_t length = std::strlen(before);
  platform::erase_env_value("PLOVIK_TEST_ERASED");
  // The same bytes, now zero: nothing of the value is left to read.
  EXPECT_EQ(std::string(before, length), std::string(length, '\0'));
  EXPECT_STREQ(std::getenv("PLOVIK_TEST_ERASED"), "");
  ::unsetenv("PLOVIK_TEST_ERASED");
}

}  // namespace
