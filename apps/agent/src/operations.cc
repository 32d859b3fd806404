#include "operations.h"

#include "protocol.h"

namespace operations {
namespace {
constexpr std::string_view UNKNOWN_OPERATION = "unknown operation";
}  // namespace

// No file or process operation exists yet: the honest answer to every request
// is that the agent does not know it.
boost::asio::awaitable<nlohmann::json> handle(const nlohmann::json& request, RequestContext&) {
  co_return protocol::reply(protocol::request_id(request),
                            protocol::Result::failure(UNKNOWN_OPERATION));
}

}  // namespace operations
