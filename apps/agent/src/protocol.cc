#include "protocol.h"

namespace protocol {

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
