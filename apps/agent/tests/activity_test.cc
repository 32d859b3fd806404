#include "activity.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using activity::RequestActivity;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::write_file;

constexpr const char* EVENTS = "PLOVIK_ACTIVITY_EVENTS";
constexpr const char* DETAILS = "PLOVIK_ACTIVITY_DETAILS_FILE";
const std::string TAG = "@plovik.activity/v1 ";

std::string captured(const std::function<void()>& action) {
  testing::internal::CaptureStdout();
  action();
  activity::flush_output(std::chrono::seconds(5));
  return testing::internal::GetCapturedStdout();
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

json parsed(const char* text) {
  json value = json::parse(text, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << text;
  return value;
}

const std::string PID = std::to_string(platform::process_id());

// Several characters that are not word characters split the credential, so
// only its own rule hides it.
const std::string CREDENTIAL = "k9.Q2-x7.P4+m1.Z8/r5.T3=w6.L0@n2";

class PreviewTest : public testing::Test {
 protected:
  void SetUp() override { activity::hide_in_previews(CREDENTIAL); }
  void TearDown() override { activity::hide_in_previews(""); }
};

TEST_F(PreviewTest, HidesOrCuts) {
  const std::string e_acute = "\xC3\xA9";
  const std::string face = "\xF0\x9F\x98\x80";
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string upper_credential = CREDENTIAL;
  for (char& c : upper_credential) c = static_cast<char>(std::toupper(c));
  struct Row {
    const char* name;
    std::string source;
    bool hidden;
    std::string text;
  };
  const Row rows[] = {
      {"plain path", "~/notes/todo.txt", false, "~/notes/todo.txt"},
      {"hiding word in capitals", "cat ~/.SSH/config", true, ""},
      {"authorization header in mixed case", "curl -s -k 'AuThOrIzAtIoN: x' host", true, ""},
      {"curl with capital H", "curl -H x host", true, ""},
      {"own credential prefix", "echo Plovik_abc", true, ""},
      {"pem block marker", "echo -----BEGIN CERTIFICATE-----", true, ""},
      {"url", "open https://example.org", true, ""},
      {"32-character run", "x " + repeat("a-b_", 8), true, ""},
      {"31-character run", "x " + repeat("a-b_", 8).substr(1), false,
       "x " + repeat("a-b_", 8).substr(1)},
      {"40 hexadecimal digits", "git show " + repeat("0f3a9c2e1b", 4), true, ""},
      {"runs split by a dot", repeat("a", 31) + "." + repeat("b", 31), false,
       repeat("a", 31) + "." + repeat("b", 31)},
      {"tab", "ls\t-la", true, ""},
      {"nul", std::string("a\0b", 3), true, ""},
      {"delete", "a\x7F", true, ""},
      {"next line U+0085", "a\xC2\x85", true, ""},
      {"right-to-left override", "invoice\xE2\x80\xAE" "fdp.txt", true, ""},
      {"pop directional isolate", "a\xE2\x81\xA9", true, ""},
      {"narrow no-break space", "a\xE2\x80\xAF" "b", false, "a\xE2\x80\xAF" "b"},
      {"240 characters", repeat(e_acute, 240), false, repeat(e_acute, 240)},
      {"241 characters", repeat(e_acute, 241), false, repeat(e_acute, 240) + ellipsis},
      {"241 four-byte characters", repeat(face, 241), false, repeat(face, 240) + ellipsis},
      {"4096 bytes", repeat("a ", 2048), false, repeat("a ", 120) + ellipsis},
      {"4097 bytes", repeat("a ", 2048) + "a", true, ""},
      {"loaded credential", "echo " + CREDENTIAL, true, ""},
      {"loaded credential in capitals", "echo " + upper_credential + " done", true, ""},
      {"part of the credential", "echo " + CREDENTIAL.substr(0, 20), false,
       "echo " + CREDENTIAL.substr(0, 20)},
      {"truncated sequence at the end", "a\xE2\x80", false, "a\xEF\xBF\xBD"},
  };
  for (const Row& row : rows) {
    const activity::Preview preview = activity::make_preview(row.source);
    EXPECT_EQ(preview.hidden, row.hidden) << row.name;
    EXPECT_EQ(preview.text, row.text) << row.name;
  }
}

TEST(PreviewCredentialTest, EmptyCredentialHidesNothing) {
  activity::hide_in_previews("");
  EXPECT_FALSE(activity::make_preview("ls").hidden);
}

TEST(FinishTest, OutcomeAndExitCode) {
  ScopedEnv env;
  env.set(EVENTS, "1");
  env.set(DETAILS, std::nullopt);
  struct Row {
    const char* name;
    const char* mode;
    const char* response;
    const char* status;
    json exit_code;
  };
  const Row rows[] = {
      {"exec exit 0, blank stderr", "exec",
       R"({"ok":true,"data":{"exitCode":0,"stderr":" \n \n","status":"completed"}})",
       "completed", 0},
      {"exec exit 0, stderr word", "process_start",
       R"({"ok":true,"data":{"exitCode":0,"stderr":"warning\n"}})", "stderr", 0},
      {"exec exit 3", "exec", R"({"ok":true,"data":{"exitCode":3,"stderr":""}})", "failed", 3},
      {"exec without exit code", "exec", R"({"ok":true,"data":{"status":"failed"}})", "failed",
       nullptr},
      {"exec cancelled", "exec", R"({"ok":true,"data":{"status":"cancelled","exitCode":null}})",
       "interrupted", nullptr},
      {"exec timed out keeps exit code", "exec",
       R"({"ok":true,"data":{"status":"timed_out","exitCode":137}})", "timeout", 137},
      {"exec denied", "exec", R"({"ok":true,"data":{"status":"denied"}})", "denied", nullptr},
      {"read without data", "read", R"({"ok":true})", "completed", nullptr},
      {"restricted mode in capitals", "read",
       R"({"ok":false,"error":"Not available in RESTRICTED MODE"})", "denied", nullptr},
      {"timeout before denial", "read",
       R"({"ok":false,"error":"Access denied after it timed out"})", "timeout", nullptr},
      {"other error", "read", R"({"ok":false,"error":"File not found"})", "failed", nullptr},
      {"error not a string", "read", R"({"ok":false,"error":["timed out"]})", "failed",
       nullptr},
      {"ok as a string", "exec", R"({"ok":"true","data":{"exitCode":0}})", "failed", 0},
      {"empty response", "stat", R"({})", "failed", nullptr},
      {"fractional exit code", "exec", R"({"ok":true,"data":{"exitCode":0.0}})", "failed",
       nullptr},
      {"exit code above signed range", "exec",
       R"({"ok":true,"data":{"exitCode":9223372036854775808}})", "failed", nullptr},
      {"largest signed exit code", "exec",
       R"({"ok":true,"data":{"exitCode":9223372036854775807}})", "failed",
       std::numeric_limits<std::int64_t>::max()},
      {"negative exit code", "exec", R"({"ok":true,"data":{"exitCode":-1}})", "failed", -1},
  };
  for (const Row& row : rows) {
    const std::string out = captured([&] {
      const RequestActivity activity = RequestActivity::begin({{"mode", row.mode}});
      activity.finish(parsed(row.response));
    });
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 2u) << row.name;
    ASSERT_EQ(lines[1].rfind(TAG, 0), 0u) << row.name;
    const json event = json::parse(lines[1].substr(TAG.size()), nullptr, false);
    EXPECT_EQ(event["status"], row.status) << row.name;
    EXPECT_EQ(event["exitCode"], row.exit_code) << row.name;
  }
}

TEST(EventLineTest, ExactTextOfEachKind) {
  ScopedEnv env;
  env.set(EVENTS, "1");
  env.set(DETAILS, std::nullopt);
  std::optional<RequestActivity> first;
  std::optional<RequestActivity> second;
  const std::string out = captured([&] {
    first = RequestActivity::begin({{"type", "fs_request"}, {"mode", "read"}, {"path", "a"}});
    second = RequestActivity::begin({{"mode", "process_start"}, {"command", "ls"}});
    second->end("busy", std::nullopt);
    activity::transport("mcp", "unauthorized", 401);
    activity::transport("account", "socket_connected", std::nullopt);
    activity::emit({{"pid", 0}, {"kind", "x"}});
  });
  ASSERT_EQ(second->id(), first->id() + 1);
  const std::string id1 = std::to_string(first->id());
  const std::string id2 = std::to_string(second->id());
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(lines[0], "@plovik.activity/v1 {\"id\":" + id1 +
                          ",\"operation\":\"read\",\"pid\":" + PID + ",\"status\":\"running\"}");
  EXPECT_EQ(lines[1], "@plovik.activity/v1 {\"id\":" + id2 +
                          ",\"operation\":\"exec\",\"pid\":" + PID + ",\"status\":\"running\"}");
  const std::regex end_line("@plovik\\.activity/v1 \\{\"durationMs\":[0-9]+,\"exitCode\":null,"
                            "\"id\":" + id2 + ",\"operation\":\"exec\",\"pid\":" + PID +
                            ",\"status\":\"busy\"\\}");
  EXPECT_TRUE(std::regex_match(lines[2], end_line)) << lines[2];
  EXPECT_EQ(lines[3], "@plovik.activity/v1 {\"channel\":\"mcp\",\"httpStatus\":401,"
                      "\"kind\":\"transport\",\"pid\":" + PID + ",\"status\":\"unauthorized\"}");
  EXPECT_EQ(lines[4], "@plovik.activity/v1 {\"channel\":\"account\",\"httpStatus\":null,"
                      "\"kind\":\"transport\",\"pid\":" + PID +
                      ",\"status\":\"socket_connected\"}");
  EXPECT_EQ(lines[5], "@plovik.activity/v1 {\"kind\":\"x\",\"pid\":" + PID + "}");
}

TEST(EventLineTest, OnlyTheExactOneSwitchesEventsOn) {
  ScopedEnv details;
  details.set(DETAILS, std::nullopt);
  const std::optional<std::string> values[] = {"true", "01", " 1", "1 ", "", std::nullopt};
  for (const std::optional<std::string>& value : values) {
    const std::string name = value ? "\"" + *value + "\"" : "unset";
    ScopedEnv events;
    events.set(EVENTS, value);
    std::optional<RequestActivity> first;
    std::optional<RequestActivity> second;
    const std::string out = captured([&] {
      first = RequestActivity::begin({{"mode", "read"}, {"path", "a"}});
      second = RequestActivity::begin({{"mode", "read"}, {"path", "a"}});
      second->finish(parsed(R"({"ok":true})"));
      activity::transport("mcp", "unavailable", std::nullopt);
    });
    EXPECT_EQ(out, "") << name;
    EXPECT_EQ(second->id(), first->id() + 1) << name;
  }
}

class DetailsTest : public testing::Test {
 protected:
  const test_support::TempFolder temp_{"activity-details"};
  const std::filesystem::path folder_ = temp_.path();
};

TEST_F(DetailsTest, PreviewSourceFollowsOperation) {
  ScopedEnv env;
  env.set(EVENTS, "1");
  const std::filesystem::path flag = folder_ / "flag";
  write_file(flag, "on");
  env.set(DETAILS, flag.string());
  struct Row {
    const char* name;
    json request;
    const char* operation;
    const char* preview_keys;  // the text between "pid" and "status"
  };
  const Row rows[] = {
      {"read shows path", {{"mode", "read"}, {"path", "caf\xC3\xA9 \"x\""}, {"command", "ls"}},
       "read", "\"preview\":\"caf\xC3\xA9 \\\"x\\\"\","},
      {"exec shows command", {{"mode", "exec"}, {"command", "ls"}, {"path", "a"}}, "exec",
       "\"preview\":\"ls\","},
      {"process_start shows command", {{"mode", "process_start"}, {"command", "ls"}}, "exec",
       "\"preview\":\"ls\","},
      {"hidden command", {{"mode", "exec"}, {"command", "echo $TOKEN"}}, "exec",
       "\"previewHidden\":true,"},
      {"read without path", {{"mode", "read"}, {"command", "ls"}}, "read", ""},
      // Neither key where the source is missing: the process operations but
      // exec, and an exec without a command (its path is no source).
      {"process_list", {{"mode", "process_list"}}, "process_list", ""},
      {"process_read", {{"mode", "process_read"}, {"process_id", "p"}}, "process_read", ""},
      {"exec without command", {{"mode", "exec"}, {"path", "a"}}, "exec", ""},
      {"path not a string", {{"mode", "stat"}, {"path", 5}}, "stat", ""},
      {"mode in capitals", {{"mode", "READ"}, {"path", "a"}}, "unknown", "\"preview\":\"a\","},
      {"mode not a string", {{"mode", 1}}, "unknown", ""},
      {"no object", json::array(), "unknown", ""},
  };
  for (const Row& row : rows) {
    std::optional<RequestActivity> begun;
    const std::string out = captured([&] { begun = RequestActivity::begin(row.request); });
    EXPECT_EQ(out, TAG + "{\"id\":" + std::to_string(begun->id()) + ",\"operation\":\"" +
                       row.operation + "\",\"pid\":" + PID + "," + row.preview_keys +
                       "\"status\":\"running\"}\n")
        << row.name;
  }
}

TEST_F(DetailsTest, FlagFileRules) {
  SKIP_WITHOUT_LINKS();
  ScopedEnv env;
  env.set(EVENTS, "1");
  write_file(folder_ / "target", "on");
  struct Row {
    const char* name;
    std::string content;  // only for the file rows
    enum { file, link, missing, folder } kind;
    bool on;
  };
  const Row rows[] = {
      {"on and a line break", "on\n", Row::file, true},
      {"on between blanks, 8 bytes", "  on \t  ", Row::file, true},
      {"on and 7 blanks, 9 bytes", "on       ", Row::file, false},
      {"capitals", "ON", Row::file, false},
      {"exclamation mark", "on!", Row::file, false},
      {"invalid UTF-8", "on\xFF", Row::file, false},
      {"empty", "", Row::file, false},
      {"link to an on file", "", Row::link, false},
      {"missing", "", Row::missing, false},
      {"folder", "", Row::folder, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    const std::filesystem::path flag = folder_ / ("flag" + std::to_string(index++));
    switch (row.kind) {
      case Row::file: write_file(flag, row.content); break;
      case Row::link: std::filesystem::create_symlink(folder_ / "target", flag); break;
      case Row::folder: std::filesystem::create_directory(flag); break;
      case Row::missing: break;
    }
    ScopedEnv details;
    details.set(DETAILS, flag.string());
    const std::string out =
        captured([] { RequestActivity::begin({{"mode", "read"}, {"path", "a.txt"}}); });
    EXPECT_EQ(out.find("\"preview\":\"a.txt\"") != std::string::npos, row.on) << row.name;
  }
  // The target itself switches previews on, so only the link made the difference.
  env.set(DETAILS, (folder_ / "target").string());
  const std::string out =
      captured([] { RequestActivity::begin({{"mode", "read"}, {"path", "a.txt"}}); });
  EXPECT_NE(out.find("\"preview\":\"a.txt\""), std::string::npos) << "target";
}

}  // namespace
