#include "protocol.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using protocol::Result;

TEST(ProtocolTest, ReplyEnvelopesAreCompactWithSortedKeys) {
  struct Row {
    const char* name;
    json reply;
    std::string text;
  };
  const Row rows[] = {
      {"success", protocol::reply("id-1", Result::success({{"b", 1}, {"a", "x"}})),
       R"({"data":{"a":"x","b":1},"id":"id-1","ok":true,"type":"fs_result"})"},
      {"failure", protocol::reply("id-2", Result::failure("unknown operation")),
       R"({"error":"unknown operation","id":"id-2","ok":false,"type":"fs_result"})"},
      {"empty failure message is still a failure", protocol::reply("", Result::failure("")),
       R"({"error":"","id":"","ok":false,"type":"fs_result"})"},
      {"invalid UTF-8 replaced", json{{"path", "a\xFF"}}, "{\"path\":\"a\xEF\xBF\xBD\"}"},
      {"control characters escaped", json{{"t", "\x01\n\"\\"}}, R"({"t":"\u0001\n\"\\"})"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(protocol::serialize(row.reply), row.text) << row.name;
  }
}

TEST(ProtocolTest, RequestIdIsTheStringOrEmpty) {
  EXPECT_EQ(protocol::request_id(json{{"id", "abc"}}), "abc");
  EXPECT_EQ(protocol::request_id(json{{"id", 7}}), "");
  EXPECT_EQ(protocol::request_id(json::array()), "");
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Objects nested `depth` deep, each the value of the key "a".
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

std::string values(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 1; i < count; ++i) text += i == 1 ? "0" : ",0";
  return text + "]";
}

TEST(ProtocolTest, RequestsBeyondTheDepthOrValueLimitAreNotJson) {
  struct Row {
    const char* name;
    std::string text;
    bool parsed;
  };
  const Row rows[] = {
      {"request", R"({"type":"fs_request","id":"x","mode":"stat","path":"/"})", true},
      {"256 levels", nested(256), true},
      {"257 levels", nested(257), false},
      {"256 levels of objects", nested_objects(256), true},
      {"257 levels of objects", nested_objects(257), false},
      {"two million levels", nested(2'000'000), false},
      {"4096 values", values(4096), true},
      {"4097 values", values(4097), false},
      {"not JSON", "{\"type\":", false},
      {"trailing text", "{} x", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(protocol::parse_request(row.text).has_value(), row.parsed) << row.name;
  }
}

}  // namespace
