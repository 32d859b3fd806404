// What every module shares about the gateway's messages: the result of one
// operation, the reply envelope and the single way JSON leaves the agent.
#ifndef PLOVIK_PROTOCOL_H_
#define PLOVIK_PROTOCOL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace protocol {

using nlohmann::json;

// A JSON result object or one fixed error message.
class Result {
 public:
  static Result success(json data) { return Result(true, std::move(data), {}); }
  static Result failure(std::string_view message) {
    return Result(false, nullptr, std::string(message));
  }
  bool ok() const { return ok_; }
  const json& data() const { return data_; }
  // Moves the result object out, leaving null behind.
  json take_data() { return std::move(data_); }
  const std::string& message() const { return message_; }

 private:
  Result(bool ok, json data, std::string message)
      : ok_(ok), data_(std::move(data)), message_(std::move(message)) {}
  bool ok_;
  json data_;
  std::string message_;
};

// The deepest nesting and the most values (scalars, arrays, objects) a
// request may have. No valid request nests deeper than a handful of levels
// or holds more than a few dozen values; a tree node costs many times the
// bytes of its text, so these bound what one message can cost.
constexpr std::size_t MAX_REQUEST_DEPTH = 256;
constexpr std::size_t MAX_REQUEST_VALUES = 4096;

// Parses one message from the gateway. Nothing when it is not JSON, or when
// it goes beyond either limit above: the parse stops there, before the tree
// grows, so a hostile message costs little more memory than its own size.
std::optional<json> parse_request(std::string_view text);

// The request's "id" when it is a string, else the empty string.
std::string request_id(const json& request);

// {"data":...,"id":...,"ok":true,"type":"fs_result"} or the failure form.
// Takes the result by value so that a temporary's data (a whole file's text)
// is moved into the envelope, not copied.
json reply(const std::string& id, Result result);

// Compact JSON, keys in byte order, invalid UTF-8 replaced by U+FFFD. Every
// frame, status file and event line goes through here.
std::string serialize(const json& value);

// What serialize(value) gives once the node `slot` inside `value` (found by
// its address) is replaced by the value whose serialize() output `raw` is:
// `raw` is copied in as it is, so it must come from serialize(). A reply
// that carries one value twice, as structure and as its text, has the value
// serialized once this way.
std::string serialize(const json& value, const json& slot, std::string_view raw);

}  // namespace protocol

#endif  // PLOVIK_PROTOCOL_H_
