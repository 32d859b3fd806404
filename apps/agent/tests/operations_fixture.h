// What the operation tests share: the dispatcher run to completion, a
// request of a mode, the outcome of a reply, and a temporary home folder.
#ifndef PLOVIK_OPERATIONS_FIXTURE_H_
#define PLOVIK_OPERATIONS_FIXTURE_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "operations.h"
#include "test_support.h"

namespace operations_fixture {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::write_file;

inline const std::string ID = "0123456789abcdef0123456789ABCDEF-123";  // 36 bytes

// Runs the dispatcher to completion on a private io_context.
inline json call(const json& request) {
  boost::asio::io_context io;
  operations::RequestContext context{std::nullopt, io.get_executor(), io.get_executor()};
  json reply;
  boost::asio::co_spawn(io, operations::handle(request, context),
                        [&](std::exception_ptr, json value) { reply = std::move(value); });
  io.run();
  return reply;
}

inline json request(const std::string& mode, json fields = json::object()) {
  fields["type"] = "fs_request";
  fields["id"] = ID;
  fields["mode"] = mode;
  return fields;
}

// The error of a reply, or "ok" for a success.
inline std::string outcome(const json& reply) {
  if (reply.value("ok", false)) return "ok";
  return reply.value("error", std::string("<no error>"));
}

// A temporary home folder (HOME set, USERPROFILE and APPDATA cleared) holding the access
// settings file when a test writes one.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    env_.set("USERPROFILE", std::nullopt);
    env_.set("APPDATA", std::nullopt);
  }

  void settings(const std::string& text) {
    fs::create_directories(home_ / ".config" / "plovik");
    write_file(home_ / ".config" / "plovik" / "access-policy.json", text);
  }

  void restricted(const std::vector<std::string>& allowed) {
    settings(json{{"mode", "restricted"}, {"allowedPaths", allowed}}.dump());
  }

  std::string at(const std::string& relative) const { return (home_ / relative).string(); }

  test_support::TempFolder temp_{"operations"};
  const fs::path home_ = temp_.path();
  test_support::ScopedEnv env_;
};

}  // namespace operations_fixture

#endif  // PLOVIK_OPERATIONS_FIXTURE_H_
