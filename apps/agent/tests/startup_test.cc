#include "startup.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct UrlRow {
  const char* name;
  std::string url;
  bool secure;
};

TEST(StartupUrls, SecureOrLoopbackWithPortOnly) {
  const UrlRow rows[] = {
      {"default", "ws://127.0.0.1:8788/agent/ws", true},
      {"localhost any port", "ws://localhost:1/x", true},
      {"secure", "wss://gateway.test/agent/ws", true},
      {"bare secure scheme", "wss://", true},
      {"loopback prefix that does not parse", "ws://127.0.0.1:notaport/", true},
      {"user information hiding another host", "ws://127.0.0.1:@192.0.2.7:80/agent/ws", false},
      {"localhost user information", "ws://localhost:x@192.0.2.7/", false},
      {"loopback prefix naming another host", "ws://localhost:80@evil.test/", false},
      {"loopback without port", "ws://127.0.0.1/x", false},
      {"other host", "ws://10.0.0.1:80/x", false},
      {"capital scheme", "WSS://gateway.test/", false},
      {"leading blank", " wss://gateway.test/", false},
      {"empty", "", false},
      {"http", "http://127.0.0.1:80/", false},
  };
  for (const UrlRow& row : rows) {
    EXPECT_EQ(startup::is_secure_url(row.url), row.secure) << row.name;
  }
}

TEST(StartupCredential, LengthAsciiAndNoWhitespace) {
  struct Row {
    const char* name;
    std::string credential;
    bool valid;
  };
  const Row rows[] = {
      {"31 bytes", std::string(31, 'c'), false},
      {"32 bytes", std::string(32, 'c'), true},
      {"256 bytes", std::string(256, 'c'), true},
      {"257 bytes", std::string(257, 'c'), false},
      {"inner blank", std::string(20, 'c') + " " + std::string(20, 'c'), false},
      {"inner vertical tab", std::string(20, 'c') + "\v" + std::string(20, 'c'), false},
      {"non-ASCII", std::string(32, 'c') + "\xC3\xA9", false},
      {"control character that is not white space", std::string(32, 'c') + "\x01", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(startup::is_valid_credential(row.credential), row.valid) << row.name;
  }
}

}  // namespace
