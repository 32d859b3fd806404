#include "policy.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using policy::AccessMode;
using policy::AccessSettings;
using test_support::ScopedEnv;
using test_support::TempFolder;
using test_support::write_file;

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// ---------------------------------------------------------------------------
// Reading rules

struct ParseRow {
  const char* name;
  std::string text;
  std::optional<AccessMode> mode;  // nothing: the file is unusable
  std::vector<std::string> paths;
  bool protect = false;  // "protectFoldersFromJobs"
};

const std::vector<ParseRow>& parse_rows() {
  static const std::vector<ParseRow> rows = {
      {"restricted with paths", R"({"mode":"restricted","allowedPaths":["/a","/b/c.txt"]})",
       AccessMode::restricted, {"/a", "/b/c.txt"}},
      {"keys in any order", R"({"allowedPaths":["/a"],"mode":"full"})", AccessMode::full, {"/a"}},
      {"status_only", R"({"mode":"status_only"})", AccessMode::status_only, {}},
      {"restricted without allowedPaths", R"({"mode":"restricted"})", AccessMode::restricted, {}},
      {"paths kept exactly as written",
       R"({"mode":"restricted","allowedPaths":[" /a/ ","rel","/a","/a",""]})",
       AccessMode::restricted, {" /a/ ", "rel", "/a", "/a", ""}},
      {"other keys ignored whatever they hold",
       R"({"x":{"y":[1,{"z":null}],"s":"t"},"mode":"full","w":[[]],"n":1.5e300,"b":false})",
       AccessMode::full, {}},
      {"repeated key inside an ignored value", R"({"mode":"full","x":{"k":1,"k":2}})",
       AccessMode::full, {}},
      {"the four whitespace characters around",
       " \t\r\n{ \"mode\" : \"full\" , \"allowedPaths\" : [ ] } \t\r\n", AccessMode::full, {}},
      {"mode as a single-key object",
       R"({"mode":{"restricted":null},"allowedPaths":["/a"]})", AccessMode::restricted, {"/a"}},
      {"record as a one-element array", R"(["full"])", AccessMode::full, {}},
      {"record as a two-element array", R"(["restricted",["/a"]])", AccessMode::restricted,
       {"/a"}},
      {"array record with object mode", R"([{"status_only":null}])", AccessMode::status_only, {}},
      {"ignored value nested 200 deep", R"({"mode":"full","deep":)" + nested_arrays(200) + "}",
       AccessMode::full, {}},
      {"escaped text in a path", R"({"mode":"restricted","allowedPaths":["/caf\u00e9"]})",
       AccessMode::restricted, {"/caf\xC3\xA9"}},

      {"jobs protected", R"({"protectFoldersFromJobs":true,"mode":"full"})", AccessMode::full, {},
       true},
      {"jobs not protected", R"({"mode":"full","protectFoldersFromJobs":false})", AccessMode::full,
       {}},
      {"protection beside restricted paths",
       R"({"mode":"restricted","allowedPaths":["/a"],"protectFoldersFromJobs":true})",
       AccessMode::restricted, {"/a"}, true},

      {"protection given as 1", R"({"mode":"full","protectFoldersFromJobs":1})", std::nullopt, {}},
      {"protection given as text", R"({"mode":"full","protectFoldersFromJobs":"true"})",
       std::nullopt, {}},
      {"protection null", R"({"mode":"full","protectFoldersFromJobs":null})", std::nullopt, {}},
      {"protection an object", R"({"mode":"full","protectFoldersFromJobs":{}})", std::nullopt, {}},
      {"protection given twice",
       R"({"mode":"full","protectFoldersFromJobs":true,"protectFoldersFromJobs":true})",
       std::nullopt, {}},
      {"empty text", "", std::nullopt, {}},
      {"only whitespace", " \n", std::nullopt, {}},
      {"null", "null", std::nullopt, {}},
      {"a bare mode string", R"("full")", std::nullopt, {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"full\"}", std::nullopt, {}},
      {"capital Full", R"({"mode":"Full"})", std::nullopt, {}},
      {"mode given twice", R"({"mode":"full","mode":"full"})", std::nullopt, {}},
      {"allowedPaths given twice", R"({"mode":"full","allowedPaths":[],"allowedPaths":[]})",
       std::nullopt, {}},
      {"ignored key of the record given twice", R"({"mode":"full","x":1,"x":1})", std::nullopt,
       {}},
      {"missing mode", R"({"allowedPaths":[]})", std::nullopt, {}},
      {"misspelled mode key", R"({"Mode":"full"})", std::nullopt, {}},
      {"mode a number", R"({"mode":1})", std::nullopt, {}},
      {"mode null", R"({"mode":null})", std::nullopt, {}},
      {"allowedPaths null", R"({"mode":"restricted","allowedPaths":null})", std::nullopt, {}},
      {"allowedPaths holding a number", R"({"mode":"restricted","allowedPaths":["/a",1]})",
       std::nullopt, {}},
      {"allowedPaths a string", R"({"mode":"restricted","allowedPaths":"/a"})", std::nullopt, {}},
      {"trailing letter", R"({"mode":"full"}x)", std::nullopt, {}},
      {"a second object", R"({"mode":"full"}{})", std::nullopt, {}},
      {"trailing NUL", std::string(R"({"mode":"full"})") + '\0', std::nullopt, {}},
      {"NUL then garbage", std::string(R"({"mode":"full"})") + '\0' + "x", std::nullopt, {}},
      {"trailing form feed", "{\"mode\":\"full\"}\f", std::nullopt, {}},
      {"trailing no-break space", "{\"mode\":\"full\"}\xC2\xA0", std::nullopt, {}},
      {"trailing comment", "{\"mode\":\"full\"}//", std::nullopt, {}},
      {"truncated", R"({"mode":"full")", std::nullopt, {}},
      {"mode object with a value", R"({"mode":{"full":1}})", std::nullopt, {}},
      {"mode object with two keys", R"({"mode":{"full":null,"restricted":null}})",
       std::nullopt, {}},
      {"mode object with a repeated key", R"({"mode":{"full":null,"full":null}})", std::nullopt,
       {}},
      {"empty array record", "[]", std::nullopt, {}},
      {"three-element array record", R"(["full",[],[]])", std::nullopt, {}},
      {"array record with null paths", R"(["full",null])", std::nullopt, {}},
      {"invalid UTF-8 in an ignored string", "{\"mode\":\"full\",\"x\":\"\xFF\"}", std::nullopt,
       {}},
      {"ignored value nested 300 deep", R"({"mode":"full","deep":)" + nested_arrays(300) + "}",
       std::nullopt, {}},
      {"hostile nesting 100000 deep", nested_arrays(100000), std::nullopt, {}},
  };
  return rows;
}

TEST(PolicyParse, FollowsTheReadingRules) {
  for (const ParseRow& row : parse_rows()) {
    const auto parsed = policy::parse_settings(row.text);
    if (!row.mode) {
      EXPECT_FALSE(parsed.has_value()) << row.name;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << row.name;
    EXPECT_EQ(parsed->mode, *row.mode) << row.name;
    EXPECT_EQ(parsed->allowed_paths, row.paths) << row.name;
    EXPECT_EQ(parsed->protect_folders_from_jobs, row.protect) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Loading the file

TEST(PolicyLoad, FallsBackByWhatLiesAtThePath) {
  SKIP_WITHOUT_LINKS();
  TempFolder temp{"policy"};
  const fs::path& root = temp.path();
  write_file(root / "valid.json", R"({"mode":"restricted","allowedPaths":["/x"]})");
  write_file(root / "empty.json", "");
  write_file(root / "latin1.json", "{\"mode\":\"full\",\"x\":\"caf\xE9\"}");
  fs::create_directory(root / "folder.json");
  fs::create_symlink(root / "valid.json", root / "link.json");
  fs::create_symlink(root / "nowhere.json", root / "dangling.json");
  write_file(root / "plain-file", "x");

  struct Row {
    const char* name;
    fs::path path;
    AccessMode mode;
    std::vector<std::string> paths;
  };
  const std::vector<Row> rows = {
      {"a valid file", root / "valid.json", AccessMode::restricted, {"/x"}},
      {"no file", root / "missing.json", AccessMode::full, {}},
      {"no folder above the file", root / "missing" / "access-policy.json", AccessMode::full, {}},
      // Not "does not exist": something unexpected stands in the way, so the
      // reader fails closed.
      {"a file where a folder should be", root / "plain-file" / "access-policy.json",
       AccessMode::status_only, {}},
      {"an empty file", root / "empty.json", AccessMode::status_only, {}},
      {"invalid UTF-8", root / "latin1.json", AccessMode::status_only, {}},
      {"a folder", root / "folder.json", AccessMode::status_only, {}},
      {"a link to a valid file", root / "link.json", AccessMode::status_only, {}},
      {"a dangling link", root / "dangling.json", AccessMode::status_only, {}},
  };
  for (const Row& row : rows) {
    const AccessSettings settings = AccessSettings::load(row.path.string());
    EXPECT_EQ(settings.mode, row.mode) << row.name;
    EXPECT_EQ(settings.allowed_paths, row.paths) << row.name;
  }
}

TEST(PolicyLoad, UnreadableFileIsStatusOnly) {
  TempFolder temp{"policy"};
  const fs::path file = temp.path() / "access-policy.json";
  write_file(file, R"({"mode":"full"})");
  fs::permissions(file, fs::perms::none);
  if (std::ifstream(file).is_open()) {
    // The ordinary-user run must really run it.
    if (std::getenv("PLOVIK_REQUIRE_ORDINARY_USER")) FAIL() << "permissions do not bind this user";
    GTEST_SKIP() << "permissions do not bind this user";
  }
  EXPECT_EQ(AccessSettings::load(file.string()).mode, AccessMode::status_only);
}

TEST(PolicyLoad, ReadsTheFileAfreshEachTime) {
  TempFolder temp{"policy"};
  const fs::path file = temp.path() / "access-policy.json";
  write_file(file, R"({"mode":"full"})");
  EXPECT_EQ(AccessSettings::load(file.string()).mode, AccessMode::full);
  write_file(file, R"({"mode":"restricted"})");
  EXPECT_EQ(AccessSettings::load(file.string()).mode, AccessMode::restricted);
}

// ---------------------------------------------------------------------------
// Where the file lies

TEST(PolicyLocation, DefaultPathAndHomeFolderFromTheEnvironment) {
  SKIP_WITHOUT_POSIX_PATHS();
  struct Row {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> userprofile;
    std::optional<std::string> default_path;
    std::optional<std::string> home_folder;
  };
  const std::vector<Row> rows = {
      {"HOME wins", "/h", "/u", "/h/.config/plovik/access-policy.json", "/h"},
      {"HOME ending in a separator", "/h/", std::nullopt, "/h/.config/plovik/access-policy.json",
       "/h/"},
      {"HOME used unchanged", " /h ", std::nullopt, " /h /.config/plovik/access-policy.json",
       " /h "},
      {"USERPROFILE when HOME is unset", std::nullopt, "/u",
       "/u/.config/plovik/access-policy.json", "/u"},
      {"neither set", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // One reading of the home folder for the settings and everything else.
      {"HOME not UTF-8", "/h\xFF", "/u", "/u/.config/plovik/access-policy.json", "/u"},
      {"empty HOME joins at the root", "", "/u", "/.config/plovik/access-policy.json", ""},
  };
  for (const Row& row : rows) {
    ScopedEnv env;
    env.set("HOME", row.home);
    env.set("USERPROFILE", row.userprofile);
    EXPECT_EQ(AccessSettings::default_path(), row.default_path) << row.name;
    EXPECT_EQ(policy::home_folder(), row.home_folder) << row.name;
  }
}

// ---------------------------------------------------------------------------
// The path test

class PolicyPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LINKS();
    const fs::path& r = temp_.path();
    fs::create_directories(r / "data" / "sub");
    write_file(r / "data" / "inner.txt", "in");
    fs::create_directories(r / "database");
    write_file(r / "database" / "x.txt", "x");
    fs::create_directories(r / "outside");
    write_file(r / "outside" / "secret.txt", "s");
    fs::create_symlink(r / "outside" / "secret.txt", r / "data" / "out_link");
    fs::create_symlink(r / "data" / "inner.txt", r / "outside" / "in_link");
    fs::create_directory_symlink(r / "data", r / "outside" / "dir_link");
    fs::create_directories(r / "files");
    write_file(r / "files" / "f.txt", "f");
    write_file(r / "files" / "g.txt", "g");
  }

  // "{R}" in `pattern` stands for the temporary root.
  std::string at(const std::string& pattern) const {
    std::string out = pattern;
    const std::string root = temp_.path().string();
    for (auto pos = out.find("{R}"); pos != std::string::npos; pos = out.find("{R}")) {
      out.replace(pos, 3, root);
    }
    return out;
  }

  AccessSettings settings(AccessMode mode, const std::vector<std::string>& allowed) const {
    AccessSettings out{mode, {}};
    for (const std::string& entry : allowed) out.allowed_paths.push_back(at(entry));
    return out;
  }

  TempFolder temp_{"policy"};
};

TEST_F(PolicyPathTest, RestrictedComparesResolvedPathsByComponent) {
  // Entries that are relative or gone come first: they must be skipped
  // without hiding the entries after them.
  const AccessSettings restricted = settings(
      AccessMode::restricted, {"data", "{R}/gone", "{R}/data", "{R}/files/f.txt"});
  struct Row {
    const char* name;
    std::string path;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"the allowed folder itself", "{R}/data", true},
      {"the allowed folder with dots and separators", "{R}//data/./", true},
      {"a file in the allowed folder", "{R}/data/inner.txt", true},
      {"a subfolder of the allowed folder", "{R}/data/sub", true},
      {"a new file directly inside", "{R}/data/new.txt", true},
      {"a new file in a missing subfolder", "{R}/data/missing/new.txt", false},
      {"a link inside pointing out", "{R}/data/out_link", false},
      {"a link outside pointing in", "{R}/outside/in_link", true},
      {"through a folder link pointing in", "{R}/outside/dir_link/inner.txt", true},
      {"a sibling whose name begins alike", "{R}/database", false},
      {"a file in that sibling", "{R}/database/x.txt", false},
      {"the parent of the allowed folder", "{R}", false},
      {"a parent step out of the allowed folder", "{R}/data/../outside/secret.txt", false},
      {"a file outside", "{R}/outside/secret.txt", false},
      {"the allowed file", "{R}/files/f.txt", true},
      {"a file beside the allowed file", "{R}/files/g.txt", false},
      {"a new file beside the allowed file", "{R}/files/new.txt", false},
      {"a name below the allowed file", "{R}/files/f.txt/x", false},
      {"a relative path", "data", false},
      {"the root", "/", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(restricted.can_access_path(at(row.path)), row.expected) << row.name;
  }
}

TEST_F(PolicyPathTest, AllowedEntriesAreResolvedToo) {
  struct Row {
    const char* name;
    std::vector<std::string> allowed;
    std::string path;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"an entry with a trailing separator", {"{R}/data/"}, "{R}/data/inner.txt", true},
      {"an entry through a folder link", {"{R}/outside/dir_link"}, "{R}/data/inner.txt", true},
      {"an entry with a parent step", {"{R}/outside/../data"}, "{R}/data/sub", true},
      {"an entry that is a link to a file", {"{R}/outside/in_link"}, "{R}/data/inner.txt", true},
      {"an empty list", {}, "{R}/data", false},
      {"only skipped entries", {"data", "{R}/gone", ""}, "{R}/data", false},
      {"the root covers everything", {"/"}, "{R}/outside/secret.txt", true},
  };
  for (const Row& row : rows) {
    const AccessSettings restricted = settings(AccessMode::restricted, row.allowed);
    EXPECT_EQ(restricted.can_access_path(at(row.path)), row.expected) << row.name;
  }
}

TEST_F(PolicyPathTest, AllowedFilePassesOnlyWhileItExists) {
  const AccessSettings restricted = settings(AccessMode::restricted, {"{R}/files/f.txt"});
  EXPECT_TRUE(restricted.can_access_path(at("{R}/files/f.txt")));
  fs::remove(temp_.path() / "files" / "f.txt");
  EXPECT_FALSE(restricted.can_access_path(at("{R}/files/f.txt")));
}

TEST_F(PolicyPathTest, FullAndStatusOnlyIgnoreTheList) {
  struct Row {
    const char* name;
    AccessMode mode;
    std::string path;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"full: an existing absolute path", AccessMode::full, "{R}/outside/secret.txt", true},
      {"full: a missing absolute path", AccessMode::full, "{R}/no/such/thing", true},
      {"full: a relative path", AccessMode::full, "outside/secret.txt", false},
      {"full: an empty path", AccessMode::full, "", false},
      {"status_only: an allowed folder", AccessMode::status_only, "{R}/data", false},
      {"status_only: a missing path", AccessMode::status_only, "{R}/no/such/thing", false},
      {"status_only: a relative path", AccessMode::status_only, "data", false},
  };
  for (const Row& row : rows) {
    const AccessSettings s = settings(row.mode, {"{R}/data"});
    EXPECT_EQ(s.can_access_path(at(row.path)), row.expected) << row.name;
  }
}

TEST(PolicyIsInside, ComparesWholeComponents) {
  SKIP_WITHOUT_POSIX_PATHS();
  struct Row {
    const char* folder;
    const char* path;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"/a/data", "/a/data", true},      {"/a/data", "/a/data/x", true},
      {"/a/data", "/a/database", false}, {"/a/data", "/a", false},
      {"/", "/a", true},                 {"/a/data", "data", false},
      {"", "/a", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(policy::is_inside(row.folder, row.path), row.expected)
        << row.folder << " vs " << row.path;
  }
}

TEST(PolicyLoad, AFileOverOneMebibyteIsUnusable) {
  const TempFolder temp{"policy-size"};
  const fs::path file = temp.path() / "access-policy.json";
  const std::string record = R"({"mode":"full"})";
  write_file(file, record + std::string(1024 * 1024 - record.size(), ' '));
  EXPECT_EQ(AccessSettings::load(file.string()).mode, AccessMode::full) << "exactly 1 MiB";
  write_file(file, record + std::string(1024 * 1024 - record.size() + 1, ' '));
  EXPECT_EQ(AccessSettings::load(file.string()).mode, AccessMode::status_only) << "one byte more";
}

TEST(PolicyNul, AnEntryOrATargetHoldingANulIsNeverCut) {
  const TempFolder temp{"policy-nul"};
  fs::create_directories(temp.path() / "outside");
  fs::create_directories(temp.path() / "allowed");
  const std::string nul("\0", 1);
  AccessSettings s{AccessMode::restricted,
                   {(temp.path() / "outside").string() + nul + "/../allowed"}};
  EXPECT_FALSE(s.can_access_path((temp.path() / "outside" / "x").string()))
      << "the entry is skipped, not cut at the NUL";
  s.allowed_paths = {(temp.path() / "allowed").string()};
  EXPECT_TRUE(s.can_access_path((temp.path() / "allowed" / "x").string()));
  EXPECT_FALSE(s.can_access_path((temp.path() / "allowed").string() + nul + "/x"));
}

}  // namespace
