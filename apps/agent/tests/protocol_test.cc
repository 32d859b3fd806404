#include "protocol.h"

#include <gtest/gtest.h>

#include <random>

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

// Strings whose bytes lean towards the ones a serialiser can get wrong:
// control characters, quotation marks, reverse solidi, DEL, and the pieces
// of multi-byte sequences, valid and not (stray continuation bytes,
// overlong forms, encoded surrogates, beyond U+10FFFF, cut short), between
// runs of plain ASCII long enough to be scanned eight bytes at a time.
std::string generated_string(std::mt19937& random) {
  using namespace std::string_view_literals;
  static constexpr std::string_view PIECES[] = {
      "a", "Z", " ", "~", "\"", "\\", "/", "\x7F", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1F",
      "\0"sv, "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xEF\xBB\xBF",
      "\xE2\x80\xA8", "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80",
      "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFE", "\xFF", "\xC3", "\xE2\x82",
      "\xF0\x9F\x98", "abcdefg", "0123456789abcdefghijklmnopqrstu"};
  std::uniform_int_distribution<std::size_t> piece(0, std::size(PIECES) - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::string text;
  for (int i = length(random); i > 0; --i) text += PIECES[piece(random)];
  return text;
}

json generated_value(std::mt19937& random, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 6 : 8);
  switch (kind(random)) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return static_cast<std::int64_t>(random()) - (1LL << 31);
    case 3: return static_cast<std::uint64_t>(random()) << 32 | random();
    case 4: return static_cast<double>(random()) / 7.0 - 1e5;
    case 5:
    case 6: return generated_string(random);
    case 7: {
      json array = json::array();
      for (int i = random() % 4; i > 0; --i) array.push_back(generated_value(random, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      for (int i = random() % 4; i > 0; --i) {
        object[generated_string(random)] = generated_value(random, depth + 1);
      }
      return object;
    }
  }
}

// The serialiser writes its own fast path for strings: its output must be
// the library's, byte for byte, for every value.
TEST(ProtocolTest, SerializeWritesWhatTheLibraryWrites) {
  std::mt19937 random(20261224);
  for (int i = 0; i < 200'000; ++i) {
    const json value = generated_value(random, 0);
    const std::string expected = value.dump(-1, ' ', false, json::error_handler_t::replace);
    ASSERT_EQ(protocol::serialize(value), expected) << "value " << i;
  }
  const std::string long_text(70'000, 'x');
  const json large = {{"content", long_text + "\n\x01\"" + long_text + "\xE2\x82\xAC"}};
  EXPECT_EQ(protocol::serialize(large), large.dump(-1, ' ', false, json::error_handler_t::replace));
  // Found invalid only at its end, after everything before was written.
  const json invalid_at_end = {{"a", long_text}, {"b", long_text + "\n\xC3"}};
  EXPECT_EQ(protocol::serialize(invalid_at_end),
            invalid_at_end.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A value spliced in serialized gives what the tree holding the value
// itself gives, wherever the placeholder sits; nodes equal to the
// placeholder but elsewhere stay as they are.
TEST(ProtocolTest, SpliceWritesWhatTheWholeTreeWrites) {
  const json data = {{"entries", {{{"name", "a\"b\\\n\xC3\xA9"}, {"size", 3}}}}, {"limit", 200}};
  struct Row {
    const char* name;
    json tree;                        // with a null placeholder
    std::vector<std::string> place;   // the path to it
  };
  const Row rows[] = {
      {"object member", {{"a", nullptr}, {"result", {{"content", "x"}, {"s", nullptr}}}},
       {"result", "s"}},
      {"array element", {{"list", {nullptr, nullptr, 1}}}, {"list", "1"}},
      {"the whole value", nullptr, {}},
  };
  for (const Row& row : rows) {
    json whole = row.tree;
    json::json_pointer pointer;
    for (const std::string& step : row.place) pointer /= step;
    whole[pointer] = data;
    const json& slot = row.tree[pointer];
    EXPECT_EQ(protocol::serialize(row.tree, slot, protocol::serialize(data)),
              protocol::serialize(whole))
        << row.name;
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
