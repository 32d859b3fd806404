// Drives the request dispatcher with arbitrary requests over a temporary
// home folder. The first byte picks the access settings (none, restricted,
// status_only, full); the rest is the request's JSON text. Every reply must be
// one well-formed envelope.
//
// The tree holds no link that points out of it, and path arguments are kept
// relative to the home folder (a leading separator is dropped), so no request
// can name anything outside the tree. The process operations are left out:
// they would run the fuzzer's commands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "operations.h"
#include "platform/platform.h"
#include "protocol.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path tree_root() {
  static const fs::path root = fs::temp_directory_path() /
                               ("plovik-fuzz-operations-" + std::to_string(platform::process_id()));
  return root;
}

fs::path home() { return tree_root() / "home"; }

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

void build_tree() {
  std::error_code ignored;
  fs::remove_all(tree_root(), ignored);
  const fs::path h = home();
  fs::create_directories(h / "docs" / "deep" / "deeper");
  fs::create_directories(h / ".ssh");
  fs::create_directories(h / ".config" / "plovik");
  fs::create_directories(h / "Library" / "Keychains");
  write(h / "docs" / "notes.txt", "alpha beta beta gamma\n");
  write(h / "docs" / "latin1.txt", "caf\xE9");
  write(h / "docs" / "deep" / "Report.md", "report");
  write(h / ".ssh" / "id", "key");
  write(h / "big.txt", std::string(70000, 'x'));
  fs::create_symlink("docs/notes.txt", h / "notes_link", ignored);
  fs::create_directory_symlink("docs", h / "docs_link", ignored);
  fs::create_symlink("nowhere", h / "dangling", ignored);
  fs::create_directory_symlink(".ssh", h / "keys", ignored);
}

void set_settings(std::uint8_t selector) {
  const fs::path file = home() / ".config" / "plovik" / "access-policy.json";
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  switch (selector % 4) {
    case 0:
      fs::remove(file, ignored);
      return;
    case 1:
      write(file, json{{"mode", "restricted"}, {"allowedPaths", {(home() / "docs").string()}}}
                      .dump());
      return;
    case 2:
      write(file, R"({"mode":"status_only"})");
      return;
    default:
      write(file, R"({"mode":"full"})");
  }
}

// Keeps a path argument inside the home folder.
void confine(json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return;
  std::string value = it->get<std::string>();
  const bool tilde = value.rfind("~/", 0) == 0;
  std::string rest = tilde ? value.substr(2) : value;
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  *it = tilde ? "~/" + rest : rest;
}

bool is_process_operation(const json& request) {
  const auto mode = request.find("mode");
  if (mode == request.end() || !mode->is_string()) return false;
  const std::string& name = mode->get_ref<const std::string&>();
  return name == "exec" || name.rfind("process_", 0) == 0;
}

json call(const json& request) {
  boost::asio::io_context io;
  operations::RequestContext context{std::nullopt, io.get_executor(), io.get_executor()};
  json reply;
  boost::asio::co_spawn(io, operations::handle(request, context),
                        [&](std::exception_ptr error, json value) {
                          if (error) std::abort();
                          reply = std::move(value);
                        });
  io.run();
  return reply;
}

void check_envelope(const json& reply) {
  if (!reply.is_object() || reply.size() != 4) std::abort();
  if (reply.value("type", "") != "fs_result") std::abort();
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) std::abort();
  if (!reply.contains(ok->get<bool>() ? "data" : "error")) std::abort();
  if (protocol::serialize(reply).empty()) std::abort();
}

void remove_tree() {
  std::error_code ignored;
  fs::remove_all(tree_root(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_tree();
  std::atexit(remove_tree);
  ::setenv("HOME", home().c_str(), 1);
  ::unsetenv("USERPROFILE");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int runs = 0;
  if (size == 0) return 0;
  // A fresh tree now and then, and whenever a request removed the home folder.
  if (++runs % 2000 == 0 || !fs::exists(home())) build_tree();
  set_settings(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  json request = json::parse(text, nullptr, false);
  if (request.is_discarded()) return 0;
  if (request.is_object()) {
    if (is_process_operation(request)) return 0;
    for (const char* key : {"path", "destination", "cwd"}) confine(request, key);
  }
  check_envelope(call(request));
  return 0;
}
