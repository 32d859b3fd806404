// What every module shares about the gateway's messages: the result of one
// operation, the reply envelope and the single way JSON leaves the agent.
#ifndef PLOVIK_PROTOCOL_H_
#define PLOVIK_PROTOCOL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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
  const std::string& message() const { return message_; }

 private:
  Result(bool ok, json data, std::string message)
      : ok_(ok), data_(std::move(data)), message_(std::move(message)) {}
  bool ok_;
  json data_;
  std::string message_;
};

// The deepest nesting a request may have; no valid request nests deeper than
// a handful of levels.
constexpr std::size_t MAX_REQUEST_DEPTH = 256;

// Parses one message from the gateway. Nothing when it is not JSON, or when
// it nests deeper than MAX_REQUEST_DEPTH: such a text is refused before it is
// built, so a hostile message costs no more memory than its own size allows.
std::optional<json> parse_request(std::string_view text);

// The request's "id" when it is a string, else the empty string.
std::string request_id(const json& request);

// {"data":...,"id":...,"ok":true,"type":"fs_result"} or the failure form.
json reply(const std::string& id, const Result& result);

// Compact JSON, keys in byte order, invalid UTF-8 replaced by U+FFFD. Every
// frame, status file and event line goes through here.
std::string serialize(const json& value);

}  // namespace protocol

#endif  // PLOVIK_PROTOCOL_H_
