#include "test_fs.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

const std::string ID = "0123456789abcdef0123456789abcdef0123";  // 36 bytes

json request(const std::string& mode, const std::optional<std::string>& path) {
  json out = {{"id", ID}, {"mode", mode}, {"type", "fs_request"}, {"demo", true}};
  if (path) out["path"] = *path;
  return out;
}

json failure(const std::string& message, const std::string& id = ID) {
  return {{"error", message}, {"id", id}, {"ok", false}, {"type", "fs_result"}};
}

// A temporary HOME holding a test folder; USERPROFILE is cleared so that
// nothing of the real user's leaks in. Both are restored afterwards.
class TestFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LINKS();
    env_.set("HOME", home_.string());
    env_.set("USERPROFILE", std::nullopt);
    build_test_folder();
  }

  void build_test_folder() {
    const fs::path t = folder();
    fs::create_directories(t / "docs");
    write_file(t / "hello.txt", "hello");
    write_file(t / "docs" / "note.txt", "note");
    fs::create_directories(t / "sorted" / "B");
    write_file(t / "sorted" / "b", "");
    write_file(t / "sorted" / "a", "");
    fs::create_directories(t / "names");
    write_file(t / "names" / "bad\xFFname", "");
    fs::create_symlink(t / "hello.txt", t / "link_in");
    fs::create_directory_symlink(t / "docs", t / "dir_link");
    fs::create_directories(t / "links");
    fs::create_symlink(home_ / "outside.txt", t / "links" / "out");
    write_file(home_ / "outside.txt", "outside");
    write_file(t / "exact.txt", std::string(16384, 'x'));
    write_file(t / "over.txt", std::string(16385, 'x'));
    write_file(t / "latin1.txt", "\xFF");
    write_file(t / std::string(240, 'n'), "240");
    write_file(t / std::string(241, 'n'), "241");
  }

  fs::path folder() const { return home_ / "Plovik-Test"; }

  void write_settings(const std::string& text) const {
    const fs::path dir = home_ / ".config" / "plovik";
    fs::create_directories(dir);
    write_file(dir / "access-policy.json", text);
  }

  const test_support::TempFolder temp_{"test-fs"};
  const fs::path home_ = temp_.path();
  test_support::ScopedEnv env_;
};

TEST_F(TestFsTest, ListAndReadInsideTheTestFolder) {
  struct Row {
    const char* name;
    json request;
    json reply;
  };
  const json sorted_entries = json::array({{{"name", "B"}, {"type", "directory"}},
                                           {{"name", "a"}, {"type", "file"}},
                                           {{"name", "b"}, {"type", "file"}}});
  auto listed = [&](const std::string& path, const json& entries) {
    return json{{"data",
                 {{"entries", entries}, {"path", path}, {"readOnly", true}, {"root", "Plovik-Test"}}},
                {"id", ID},
                {"ok", true},
                {"type", "fs_result"}};
  };
  auto read = [&](const std::string& path, const std::string& content) {
    return json{{"data",
                 {{"content", content}, {"path", path}, {"readOnly", true}, {"root", "Plovik-Test"}}},
                {"id", ID},
                {"ok", true},
                {"type", "fs_result"}};
  };
  const std::vector<Row> rows = {
      {"list sorts by bytes", request("list", "sorted"), listed("sorted", sorted_entries)},
      {"list with dot steps echoes the path", request("list", "./sorted/."),
       listed("./sorted/.", sorted_entries)},
      {"list types links as symlink", request("list", "links"),
       listed("links", json::array({{{"name", "out"}, {"type", "symlink"}}}))},
      {"list replaces invalid UTF-8 in names", request("list", "names"),
       listed("names", json::array({{{"name", "bad\xEF\xBF\xBDname"}, {"type", "file"}}}))},
      {"read a file", request("read", "hello.txt"), read("hello.txt", "hello")},
      {"read through a dot step", request("read", "docs/./note.txt"),
       read("docs/./note.txt", "note")},
      {"read exactly 16384 bytes", request("read", "exact.txt"),
       read("exact.txt", std::string(16384, 'x'))},
      {"read a path of 240 bytes", request("read", std::string(240, 'n')),
       read(std::string(240, 'n'), "240")},

      {"a parent step", request("list", "docs/../docs"), failure("invalid relative path")},
      {"a parent step alone", request("list", ".."), failure("invalid relative path")},
      {"an absolute path", request("read", folder().string() + "/hello.txt"),
       failure("invalid relative path")},
      {"the root", request("list", "/"), failure("invalid relative path")},
      {"a NUL byte", request("read", std::string("hello.txt\0", 10)),
       failure("invalid relative path")},
      {"a path of 241 bytes", request("read", std::string(241, 'n')),
       failure("invalid relative path")},
      {"a link as the last step", request("read", "link_in"), failure("symlinks are not allowed")},
      {"a link on the way", request("read", "dir_link/note.txt"),
       failure("symlinks are not allowed")},
      {"a link pointing out", request("read", "links/out"), failure("symlinks are not allowed")},
      {"a missing file", request("read", "missing.txt"), failure("path not found")},
      {"below a file", request("read", "hello.txt/x"), failure("path not found")},
      {"16385 bytes", request("read", "over.txt"), failure("not a small text file")},
      {"a folder read", request("read", "docs"), failure("not a small text file")},
      {"invalid UTF-8 content", request("read", "latin1.txt"),
       failure("only UTF-8 text is supported")},
      {"a file listed", request("list", "hello.txt"), failure("not a directory")},
      {"another operation", request("write", "hello.txt"), failure("unsupported operation")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(test_fs::handle(row.request), row.reply) << row.name;
  }
}

TEST_F(TestFsTest, MissingPathListsTheTestFolder) {
  json without_path = request("list", std::nullopt);
  json wrong_type = request("list", std::nullopt);
  wrong_type["path"] = 7;
  for (const json& req : {without_path, wrong_type, request("list", ""), request("list", ".")}) {
    const json reply = test_fs::handle(req);
    ASSERT_EQ(reply["ok"], true) << req.dump();
    const json& entries = reply["data"]["entries"];
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const json& a, const json& b) {
                                 return a["name"].get<std::string>() <
                                        b["name"].get<std::string>();
                               }))
        << req.dump();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        json{{"name", "link_in"}, {"type", "symlink"}}),
              entries.end())
        << req.dump();
  }
  EXPECT_EQ(test_fs::handle(without_path)["data"]["path"], ".");
  EXPECT_EQ(test_fs::handle(request("list", ""))["data"]["path"], "");
}

TEST_F(TestFsTest, AListingHoldsAtMostAHundredEntries) {
  fs::create_directories(folder() / "many");
  for (int i = 0; i < 150; ++i) write_file(folder() / "many" / ("f" + std::to_string(i)), "");
  const json reply = test_fs::handle(request("list", "many"));
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["data"]["entries"].size(), 100u);
}

TEST_F(TestFsTest, RequestIdMustBe36Bytes) {
  struct Row {
    const char* name;
    json id;
    std::string echoed;
  };
  const std::vector<Row> rows = {
      {"35 characters", std::string(35, 'a'), std::string(35, 'a')},
      {"37 characters", std::string(37, 'a'), std::string(37, 'a')},
      {"a number", 12, ""},
      {"null", nullptr, ""},
  };
  for (const Row& row : rows) {
    json req = request("list", ".");
    req["id"] = row.id;
    EXPECT_EQ(test_fs::handle(req), failure("invalid request id", row.echoed)) << row.name;
  }
  json missing = request("list", ".");
  missing.erase("id");
  EXPECT_EQ(test_fs::handle(missing), failure("invalid request id", ""));
  EXPECT_EQ(test_fs::handle(json::array()), failure("invalid request id", ""));

  json any_bytes = request("read", "hello.txt");
  any_bytes["id"] = "  !! not hexadecimal at all ......!!";
  EXPECT_EQ(test_fs::handle(any_bytes)["ok"], true);
}

TEST_F(TestFsTest, TestFolderMustBeARealFolder) {
  const fs::path real = home_ / "real";
  fs::rename(folder(), real);
  EXPECT_EQ(test_fs::handle(request("list", ".")), failure("test folder missing"));

  fs::create_directory_symlink(real, folder());
  EXPECT_EQ(test_fs::handle(request("list", ".")), failure("test folder unavailable"));

  fs::remove(folder());
  write_file(folder(), "");
  EXPECT_EQ(test_fs::handle(request("list", ".")), failure("test folder unavailable"));
}

TEST_F(TestFsTest, ObeysTheAccessSettings) {
  const std::string t = folder().string();
  struct Row {
    const char* name;
    std::optional<std::string> settings;  // nothing: no settings file
    json request;
    bool ok;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no settings file means full", std::nullopt, request("read", "hello.txt"), true, ""},
      {"full", R"({"mode":"full"})", request("read", "hello.txt"), true, ""},
      {"restricted without the test folder", R"({"mode":"restricted","allowedPaths":["/nowhere"]})",
       request("list", "."), false, "path not allowed by device access settings"},
      {"restricted with the test folder",
       R"({"mode":"restricted","allowedPaths":[")" + t + R"("]})", request("read", "hello.txt"),
       true, ""},
      {"restricted with a subfolder: inside it",
       R"({"mode":"restricted","allowedPaths":[")" + t + R"(/docs"]})",
       request("read", "docs/note.txt"), true, ""},
      {"restricted with a subfolder: beside it",
       R"({"mode":"restricted","allowedPaths":[")" + t + R"(/docs"]})",
       request("read", "hello.txt"), false, "path not allowed by device access settings"},
      {"status_only", R"({"mode":"status_only"})", request("read", "hello.txt"), false,
       "device access is disabled in Plovik settings"},
      {"unusable settings", R"({"mode":"Full"})", request("read", "hello.txt"), false,
       "device access is disabled in Plovik settings"},
  };
  for (const Row& row : rows) {
    const fs::path settings = home_ / ".config" / "plovik" / "access-policy.json";
    fs::remove(settings);
    if (row.settings) write_settings(*row.settings);
    const json reply = test_fs::handle(row.request);
    EXPECT_EQ(reply["ok"], row.ok) << row.name;
    if (!row.ok) {
      EXPECT_EQ(reply, failure(row.error)) << row.name;
    }
  }
}

TEST_F(TestFsTest, NeedsHomeAndASettingsLocation) {
  env_.set("USERPROFILE", home_.string());
  env_.set("HOME", std::nullopt);
  EXPECT_EQ(test_fs::handle(request("list", ".")), failure("home unavailable"));
  env_.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(test_fs::handle(request("list", ".")), failure("device policy missing"));
}

// While a thread swaps a folder inside the test folder, or the test folder
// itself, for a link to a look-alike folder outside, no read or
// listing may ever show anything from outside.
TEST_F(TestFsTest, AFolderSwappedForALinkNeverLeadsOutside) {
  const fs::path outside = home_ / "outside";
  fs::create_directories(outside / "docs");
  write_file(outside / "docs" / "note.txt", "OUTSIDE");
  write_file(outside / "docs" / "outside_only", "");
  write_file(outside / "hello.txt", "OUTSIDE");
  write_file(outside / "outside_only", "");

  std::atomic<bool> stop = false;
  const auto flip = [&stop](fs::path place, fs::path link_target) {
    return std::thread([&stop, place, link_target] {
      const fs::path aside = place.string() + ".aside";
      std::error_code ignored;
      while (!stop) {
        fs::rename(place, aside, ignored);
        fs::create_directory_symlink(link_target, place, ignored);
        fs::remove(place, ignored);
        fs::rename(aside, place, ignored);
      }
    });
  };
  // One swap at a time: a swap of the test folder would otherwise carry the
  // other thread's renames outside, and outside content in.
  int served = 0;
  for (const auto& [place, link_target] :
       {std::pair{folder() / "docs", outside / "docs"}, std::pair{folder(), outside}}) {
    stop = false;
    std::thread flipper = flip(place, link_target);
    for (int i = 0; i < 3000; ++i) {
      for (const json& r : {request("read", "docs/note.txt"), request("list", "docs"),
                            request("read", "hello.txt"), request("list", std::nullopt)}) {
        const json reply = test_fs::handle(r);
        const std::string text = reply.dump();
        EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << text;
        EXPECT_EQ(text.find("outside_only"), std::string::npos) << text;
        served += reply["ok"].get<bool>() ? 1 : 0;
      }
    }
    stop = true;
    flipper.join();
  }
  EXPECT_GT(served, 0) << "the race must also let requests through";
}

}  // namespace
