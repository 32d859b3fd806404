#include "protocol.h"

namespace protocol {
namespace {

// The library's own tree builder, with counts in front of it: the parse
// stops at the first container that goes too deep and at the first value
// beyond the limit.
class LimitedBuilder {
 public:
  explicit LimitedBuilder(json& result) : builder_(result, false) {}

  bool null() { return counted() && builder_.null(); }
  bool boolean(bool value) { return counted() && builder_.boolean(value); }
  bool number_integer(json::number_integer_t value) {
    return counted() && builder_.number_integer(value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    return counted() && builder_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return counted() && builder_.number_float(value, text);
  }
  bool string(json::string_t& value) { return counted() && builder_.string(value); }
  bool binary(json::binary_t& value) { return counted() && builder_.binary(value); }
  bool key(json::string_t& value) { return builder_.key(value); }
  bool start_object(std::size_t size) {
    return counted() && ++depth_ <= MAX_REQUEST_DEPTH && builder_.start_object(size);
  }
  bool start_array(std::size_t size) {
    return counted() && ++depth_ <= MAX_REQUEST_DEPTH && builder_.start_array(size);
  }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return builder_.parse_error(position, token, error);
  }

 private:
  bool counted() { return ++values_ <= MAX_REQUEST_VALUES; }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

std::optional<json> parse_request(std::string_view text) {
  json result;
  LimitedBuilder builder(result);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return result;
}

std::string request_id(const json& request) {
  if (!request.is_object()) return {};
  const auto it = request.find("id");
  if (it == request.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

json reply(const std::string& id, const Result& result) {
  if (result.ok()) {
    return {{"data", result.data()}, {"id", id}, {"ok", true}, {"type", "fs_result"}};
  }
  return {{"error", result.message()}, {"id", id}, {"ok", false}, {"type", "fs_result"}};
}

std::string serialize(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace protocol
