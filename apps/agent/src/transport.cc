#include "transport.h"

#include <boost/url/parse.hpp>

namespace transport {

std::optional<Endpoint> parse_url(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto& uri = *parsed;
  const bool secure = uri.scheme() == "wss";
  if (!secure && uri.scheme() != "ws") return std::nullopt;
  if (!uri.has_authority() || uri.host_address().empty()) return std::nullopt;
  Endpoint endpoint;
  endpoint.secure = secure;
  endpoint.host = uri.host_address();
  endpoint.port = uri.has_port() ? std::string(uri.port()) : secure ? "443" : "80";
  if (endpoint.port.empty()) return std::nullopt;
  endpoint.host_header = uri.encoded_host_and_port();
  endpoint.target = uri.encoded_path().empty() ? "/" : std::string(uri.encoded_path());
  if (uri.has_query()) endpoint.target += "?" + std::string(uri.encoded_query());
  endpoint.has_userinfo = uri.has_userinfo();
  return endpoint;
}

}  // namespace transport
